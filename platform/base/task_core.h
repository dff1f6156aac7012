// The state of one task shared by its handle and whatever runs it (a pool
// thread or a thread of its own).  Private to the task runtime.
#pragma once

#include <pthread.h>

#include <atomic>
#include <functional>
#include <string>

#include "platform/base/sync.h"
#include "platform/base/task.h"

namespace base::detail {

struct TaskCore {
  std::string name;
  std::function<void()> fn;
  TaskOptions opts;
  // Fired once the task is over (after onEnded) and its stack given back.
  SignalPtr ended = Signal::Make();
  bool pooled = false;
  pthread_t th{};  // own-thread tasks
};

// The process's end is over: no pooled task runs again (EndTasks).
bool tasksFrozen();

}  // namespace base::detail
