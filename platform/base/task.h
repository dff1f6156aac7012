// Tasks: named threads with a small stack and fault containment.
//
//   Task t = spawn("relay-up", [conn] { ... });
//   t.Join();            // or let the handle go: the thread then runs detached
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

struct TaskOptions {
  // Stack size; sanitizer builds add room of their own.
  size_t stackSize = 256 * 1024;
  // Called (on the task's thread) with the fault's text when `fn` throws.
  std::function<void(const std::string& fault)> onFault;
  // Called on the task's thread before `fn` (an owner marks the thread as
  // one of its tasks there).
  std::function<void()> onStarted;
  // Called on the task's thread once `fn` has returned (or faulted),
  // everything it captured is destroyed and the per-thread state named by
  // AtTaskEnd is released.  An owner that waits for this instead of for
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
  // A handle dropped without Join detaches the thread.
  ~Task();

  bool Joinable() const { return joinable_; }
  void Join();
  void Detach();

 private:
  friend Task spawn(std::string name, std::function<void()> fn, TaskOptions opts);
  pthread_t th_{};
  bool joinable_ = false;
};

// Starts `fn` on a new thread named `name` (the first 15 bytes).  If the
// thread cannot be started, `fn` is not run and the returned handle is not
// joinable; the failure is logged.  When `fn` returns, the stack pages below
// the task's first frames go back to the system before the thread library
// keeps the stack for a later task.
Task spawn(std::string name, std::function<void()> fn, TaskOptions opts = {});

// Registers `release` to run on every task's thread when the task's `fn`
// has returned and its captures are gone, before `onEnded`: it frees the
// per-thread state a library keeps until thread exit (OpenSSL's error queue
// and random generators), so that a detached task's state is gone by the
// time its owner stops waiting for it.  Registering the same function again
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
