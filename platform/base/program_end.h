// A program's end under tasks.
//
// A pooled task that still runs while exit destroys the objects it uses (a
// static's buffer, a registry, main's locals) faults, so a program ends its
// tasks first, while all of those are still there: EndTasks(limit), which
// EndOfMain calls before main returns (and before main's locals go, where
// main can), and the pool's exit handler for a program that calls exit
// (after exit destroyed the statics made since the pool started, which a
// task may still use).
//  - It stops new work: a spawn after it starts no task (the handle is not
//    joinable, as when a task cannot start, and `fn` is not run).
//  - It cancels every task: TasksEnding() fires, and with it every context
//    made from the background one (a flow's, a dial's, a watch's), so that
//    a task waiting on its context ends; the owner of a task that waits on
//    something else (a ticker, a queue) may end it from there.
//  - It waits, bounded by `limit`, for the pooled tasks to end: until none
//    is left, or none has run, waited to run or ended for a moment (those
//    left wait for what does not come at the end; the moment is longer once
//    tasks were seen ending), or `limit` passed.  A task held in a system
//    call is not waited for: one the pool's monitor caught blocking its
//    thread, or one whose thread sleeps there and has not run for a quarter
//    second (a read nothing answers); a thread the system is at work for
//    (a disk write) is.
//  - Then the pool runs no task again: one parked at the end stays parked
//    whatever wakes it (a destructor closing what it waits on), and a Join
//    of it returns at once, as it will never touch anything again.
// kQuiet when the pool is quiet; kHeldInSystem when a task is held in a
// system call, from which it may return into the process at any time
// unseen, and kStillRunning (logged with the number of tasks left) when a
// task still runs at the bound.  Called in a pooled task, it does not wait
// for that task.  Called again, it waits again.
//
// EndOfMain returns `code` when the pool is quiet; otherwise the process
// leaves with `code` at once, without running the destructors a task could
// fault on (with a warning when a task still ran at the bound).
#pragma once

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "platform/base/runtime.h"
#include "platform/base/sync.h"

namespace base {

enum class TasksEnd { kQuiet, kHeldInSystem, kStillRunning };
TasksEnd EndTasks(Duration limit);
// Fired when EndTasks begins (never before).
std::shared_ptr<Signal> TasksEnding();
// EndTasks has begun: a spawn starts no task.
bool TasksEndBegan();

inline int EndOfMain(int code, const char* program, Duration limit = kTasksAtExitWait) {
  const TasksEnd how = EndTasks(limit);
  if (how == TasksEnd::kQuiet) return code;
  if (how == TasksEnd::kStillRunning) std::fprintf(stderr, "%s: warning: tasks were still running at the exit\n", program);
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(code);
}

}  // namespace base
