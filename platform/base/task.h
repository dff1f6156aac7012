// Tasks: named, with a small stack and fault containment.
//
//   Task t = spawn("relay-up", [conn] { ... });
//   t.Join();            // or let the handle go: the task then runs detached
//
// A task runs on the runtime's pool of threads and holds none while it
// waits through the kit (runtime.h says how and what a task must keep to);
// TaskOptions::ownThread gives one a thread of its own instead.
//
// A fault (an exception escaping `fn`) never takes the process down: it is
// logged at error level with the task's name, and `onFault` (if given) runs
// with its text.  What a task does after a fault is up to its contract.
//
// Thread-safety: a Task handle belongs to one owner; spawn may be called
// from any thread.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace base {

namespace detail {
struct TaskCore;
}

struct TaskOptions {
  // Stack size; sanitizer builds add room of their own.
  size_t stackSize = 256 * 1024;
  // Runs the task on a thread of its own, for work that blocks in the
  // system (a library call that cannot be interrupted, a blocking file or
  // device read): it then holds no pool thread while it does.
  bool ownThread = false;
  // Called (in the task) with the fault's text when `fn` throws.
  std::function<void(const std::string& fault)> onFault;
  // Called in the task before `fn` (an owner marks the task as one of its
  // own there, in a TaskLocal).
  std::function<void()> onStarted;
  // Called in the task once `fn` has returned (or faulted), everything it
  // captured is destroyed and the per-thread state named by AtTaskEnd is
  // released.  An owner that waits for this instead of for
  // `fn`'s own last line knows the task touches nothing of it any more,
  // even though the thread itself is still on its way out (which matters
  // for a detached task whose owner closes while the process exits).
  std::function<void()> onEnded;
};

class Task {
 public:
  Task() = default;
  Task(Task&&) noexcept;
  Task& operator=(Task&&) noexcept;
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;
  // A handle dropped without Join detaches the task.
  ~Task();

  bool Joinable() const { return core_ != nullptr; }
  // Waits until the task has ended (its onEnded included).  Joining from
  // inside the task itself detaches it instead.
  void Join();
  void Detach();

 private:
  friend Task spawn(std::string name, std::function<void()> fn, TaskOptions opts);
  std::shared_ptr<detail::TaskCore> core_;
};

// Starts `fn` as a task named `name` (a thread of its own is named with the
// first 15 bytes).  If the task cannot be started, `fn` is not run and the
// returned handle is not joinable; the failure is logged.  When `fn`
// returns, the stack pages below the task's first frames go back to the
// system before the stack is kept for a later task.
Task spawn(std::string name, std::function<void()> fn, TaskOptions opts = {});

// Registers `release` to run in every task when the task's `fn` has
// returned and its captures are gone, before `onEnded`: it frees the
// per-thread state a library keeps until thread exit (OpenSSL's error queue
// and random generators), so that a detached task's state is gone by the
// time its owner stops waiting for it.  A pooled task runs them on the pool
// thread it ends on: the state is made again for the next task that needs
// it.  Registering the same function again
// does nothing.  May be called from any thread.
void AtTaskEnd(void (*release)());

// Gives back to the system the pages of the calling task's stack below its
// current frame (less a small margin), which an earlier, deeper call left
// touched: a task that is about to wait for a long time (an idle flow's copy
// loop) then holds only the stack it uses.  Pages released are simply zero
// again when a later call reaches that deep.  Call it once before a long
// wait, never on a hot path.  Returns the bytes released: 0 on a thread not
// started by spawn and in sanitizer builds (whose stacks are not plain).
size_t ReleaseUnusedStack();

// The text of the exception being handled (inside a catch block).
std::string currentExceptionText();

// A short stack text of the calling thread (at most `maxBytes`), for fault
// reports.
std::string stackText(size_t maxBytes = 4096);

}  // namespace base
