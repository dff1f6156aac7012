// How a task runs: stackful tasks on a small pool of threads.
//
// Why this mechanism.  A tunnel carries tens of thousands of flows and
// almost all of them wait almost all of the time (for bytes, a deadline, a
// signal).  The code that drives a flow reads top to bottom in the blocking
// style (Read, Write, Wait, a context's cancellation closing a socket), and
// its contracts (cancellation, deadlines, TaskSet closing, fault
// containment, the idle-buffer lending) are written for it.  Readiness-
// driven relays would keep only the copy loops cheap and turn every
// handshake, dial, probe and watch into a state machine; a thread per task
// costs a kernel task and its stack pages each, and a machine stops near
// 32,768 of them.  A task here is a stackful coroutine instead: its own
// small stack (mapped on demand, so an idle task holds only the pages it
// touched) switched in and out with Boost.Context's fcontext in a few
// nanoseconds, run by a pool of worker threads sized by the CPUs.  The
// runtime's blocking calls (a Signal's wait, a Channel, a CondVar, a timer's
// sleep, a socket's wait for readiness) suspend the task and give the
// thread to the next one; a socket's readiness comes from one epoll set,
// which an idle worker waits on itself.  A woken task is handed straight to
// the worker that went idle last (its caches warm), which looks for it a
// few tens of microseconds before it sleeps: a busy flow's next wake-up
// then costs neither side a system call.  Only that worker looks: one
// that another went idle after sleeps at once, as no wake-up comes to it
// first.  Code above the kit keeps its
// shape.
//
// The rules a task keeps:
//  - It waits only through the kit (Signal, Channel, CondVar, waitAny,
//    SleepFor, Ticker, connections).  An OS-blocking wait (a
//    std::condition_variable, sleep_for, a blocking read, a library call
//    that blocks) holds a pool thread: the pool's monitor flags it (a
//    warning naming the task and where in the system it waits, at most once
//    a minute per task name, and BlockingWaitsFlagged) and adds a thread so
//    that the others still run.  Work that must block (the system resolver,
//    a file read, a child process) runs on a task of its own thread
//    (TaskOptions::ownThread).
//  - A task may move to another pool thread at every wait, so a
//    thread_local read after a wait may belong to another task: per-task
//    state lives in a TaskLocal.  A std::mutex may be held only across code
//    that does not wait.
//  - The stack is fixed (TaskOptions::stackSize, sanitizer builds give it
//    room of their own) and ends in a guard page while the process has
//    memory mappings to spare for one (an overflow past an unguarded end is
//    caught when the task suspends or ends, and stops the process).
//
// ZEPHLIN_TASKS=threads in the environment runs every task on a thread of
// its own instead (the former runtime, for comparison and diagnosis).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <utility>

#include "platform/base/time.h"

namespace base {

namespace detail {
struct Fiber;
}

// Whether tasks run on the pool (true unless ZEPHLIN_TASKS=threads).
bool PooledTasks();

// The calling code runs in a pooled task.
bool InPooledTask();
// The calling thread is one of the pool's workers.
bool OnPoolThread();
// The name of the calling task ("" outside one).
std::string CurrentTaskName();
// The stack of the calling pooled task: its low end and size (0 outside).
std::pair<uintptr_t, size_t> CurrentTaskStack();

// Gives the pool thread to the other runnable tasks once (a no-op outside a
// pooled task).
void YieldTask();

// The pool's figures, for tests and benchmarks.
struct PoolStats {
  size_t workers = 0;        // threads of the pool now (including added ones)
  size_t tasks = 0;          // pooled tasks alive
  size_t blockingFlagged = 0;  // OS-blocking waits the monitor caught
};
PoolStats TaskPoolStats();
// The number of OS-blocking waits on pool threads caught so far.
size_t BlockingWaitsFlagged();

// The process's end.  A pooled task that still runs while exit destroys
// the objects it uses (a static's buffer, a registry) faults, so the end
// waits for the tasks first: until none is left, or none has run, waited
// to run or ended for a moment (those left wait for what does not come at
// the end: a connection, a tick, a signal; the moment is longer once tasks
// were seen ending), or `limit` passed, which is logged with the number of
// tasks left (false then).  A task held in a system call (its thread
// asleep there and not run for a quarter second: a read nothing answers)
// waits for what the end does not bring either, but may return into the
// process at any time unseen: the wait then ends at once with false, logged
// likewise (a thread the system is at work for, in a disk write, is waited
// for).  The pool installs
// this wait as an exit handler when it starts, bounded by
// kTasksAtExitWait; a program's main calls it before it returns, as the
// objects made after the pool started are destroyed before that handler
// runs.  Called in a pooled task, it does not wait for that task.
inline constexpr Duration kTasksAtExitWait = std::chrono::seconds(10);
bool WaitForTasksAtExit(Duration limit);

// A wake-up permit: Wait returns once Wake was called (before or during
// the wait) or the deadline passed, and consumes the permit.  In a pooled
// task the wait suspends the task; elsewhere it blocks the thread.  Wake may
// be called from any thread, also from a timer or a signal callback.
//
// Whoever may still wake a waiter holds a reference to it; the kit's own
// waits take theirs from Waiter::Reusable, which hands the caller (task or
// thread) the same waiter again while nobody else holds it, so that a wait
// allocates nothing.
class Waiter : public std::enable_shared_from_this<Waiter> {
 public:
  static std::shared_ptr<Waiter> Make() { return std::make_shared<Waiter>(); }
  // A waiter for one wait of the calling task (or thread): the one it used
  // last when no reference to it is left elsewhere, else a new one.  Its
  // permit is consumed (a Wake that came after the last wait returned
  // counts for the next one, as with any waiter).
  static std::shared_ptr<Waiter> Reusable();
  // True when woken by Wake, false on time-out.
  bool Wait(Deadline deadline);
  void Wake();

  Waiter() = default;
  Waiter(const Waiter&) = delete;
  Waiter& operator=(const Waiter&) = delete;

 private:
  void wakeFrom(bool timer);
  static void wakeByTimer(void* self);
  // Parks the task that left its stack to wait on `self` (a Waiter).
  static void parkAfter(detail::Fiber* f, void* self);
  enum : int { kIdle = 0, kParked = 1, kNotified = 2 };
  std::atomic<int> state_{kIdle};
  std::atomic<bool> woken_{false};  // a Wake (not the deadline) came
  // A thread (not a task) sleeps on cv_: a wake takes mu_ to notify it.
  std::atomic<bool> threadWaiting_{false};
  detail::Fiber* fiber_ = nullptr;
  // Outside pooled tasks.
  std::mutex mu_;
  std::condition_variable cv_;
};

// Per-task storage of a pointer: each task (and each thread outside pooled
// tasks) sees its own value, nullptr at first.  For the state a
// thread_local would hold in a thread-per-task runtime.  Declare at
// namespace scope; at most kMaxTaskLocals in the process.
inline constexpr size_t kMaxTaskLocals = 16;
namespace detail {
size_t allocTaskLocal();
void** taskLocalSlots();
}  // namespace detail
template <class T>
class TaskLocal {
  static_assert(std::is_pointer_v<T>, "TaskLocal holds a pointer");

 public:
  TaskLocal() : slot_(detail::allocTaskLocal()) {}
  T get() const { return static_cast<T>(const_cast<void*>(static_cast<const void*>(detail::taskLocalSlots()[slot_]))); }
  void set(T v) const { detail::taskLocalSlots()[slot_] = const_cast<void*>(static_cast<const void*>(v)); }

 private:
  size_t slot_;
};

// The reactor: readiness of descriptors for the sockets of the kit.  With
// pooled tasks the pool's idle workers wait on it themselves (one at a time,
// after a short look for work), so that a socket's event runs its task on
// the thread that saw it; with ZEPHLIN_TASKS=threads a thread of its own
// waits on it.
class PollTarget {
 public:
  virtual ~PollTarget() = default;
  // Called with the epoll events seen, on whichever thread polled.
  virtual void OnPollEvents(uint32_t events) = 0;
};
// Registers `fd` (edge-triggered, read and write) for `t`; returns a key
// for PollForget, 0 on failure.  Events may still reach `t` until
// PollForget returns.
uint64_t PollRegister(int fd, PollTarget* t);
// Waits until `fd` is ready for `events` (POLLIN, POLLOUT; an error or a
// hang-up also ends the wait) or `deadline` passes; true when ready.  In a
// pooled task it suspends the task (the fd must not be registered with the
// reactor already), elsewhere it polls.  For descriptors that are not the
// kit's sockets (a datagram socket of a device, a pidfd).
bool WaitFd(int fd, short events, Deadline deadline);
// Takes `fd` out of the reactor: before the fd is closed or handed on.
void PollDetach(int fd);
// Forgets `key` (0: nothing): no event reaches its target afterwards.
void PollForget(uint64_t key);

namespace detail {
struct TaskCore;
// Starts `core` as a pooled task (task.cpp's spawn); false when it cannot.
bool spawnPooled(const std::shared_ptr<TaskCore>& core);
// Runs the body of a task (its function, containment and end), on whatever
// runs it.
void runTaskBody(TaskCore& core, bool ownThread);
// The pooled task running here (nullptr outside one).
TaskCore* currentTaskCore();
}  // namespace detail

}  // namespace base
