#include "platform/base/task.h"

#include <execinfo.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <atomic>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <utility>

#include "platform/base/log.h"
#include "platform/base/program_end.h"
#include "platform/base/runtime.h"
#include "platform/base/task_core.h"

namespace base {

namespace {

// The usable stack of a task started by spawn: its low end and size, found
// on the first ReleaseUnusedStack (size 0: not a task, or not known).
struct TaskStack {
  bool isTask = false;
  bool looked = false;
  uintptr_t low = 0;
  size_t size = 0;
};
thread_local TaskStack taskStackOfThread;

// The functions AtTaskEnd registered: a fixed table read without a lock at
// every task's end (static storage, so tasks still ending at exit find it).
constexpr size_t kMaxTaskEndHooks = 8;
std::atomic<void (*)()> taskEndHooks[kMaxTaskEndHooks];
std::atomic<size_t> taskEndHookCount{0};
std::mutex taskEndHookMu;  // serialises registration

void runTaskEndHooks() {
  const size_t n = taskEndHookCount.load(std::memory_order_acquire);
  for (size_t i = 0; i < n; ++i) taskEndHooks[i].load(std::memory_order_relaxed)();
}

void* taskThreadMain(void* arg) {
  auto* holder = static_cast<std::shared_ptr<detail::TaskCore>*>(arg);
  std::shared_ptr<detail::TaskCore> core = std::move(*holder);
  delete holder;
  taskStackOfThread.isTask = true;
  pthread_setname_np(pthread_self(), core->name.substr(0, 15).c_str());
  detail::runTaskBody(*core, true);
  // The stack goes on to the next task (the thread library keeps ended
  // tasks' stacks for reuse, with what their deepest calls touched): given
  // back first, so that a task that then waits long holds only its own.
  ReleaseUnusedStack();
  core->ended->Fire();
  return nullptr;
}

}  // namespace

void detail::runTaskBody(TaskCore& core, bool ownThread) {
  (void)ownThread;
  try {
    if (core.opts.onStarted) core.opts.onStarted();
    core.fn();
  } catch (...) {
    std::string what = currentExceptionText();
    slog::Error("task fault contained", "task", core.name, "panic", what);
    if (core.opts.onFault) {
      try {
        core.opts.onFault(what);
      } catch (...) {
        slog::Error("task fault handler failed", "task", core.name);
      }
    }
  }
  // What `fn` captured goes first, in this task, then the thread's library
  // state: the owner hears of the end (onEnded) only after both.
  core.fn = nullptr;
  core.opts.onFault = nullptr;
  core.opts.onStarted = nullptr;
  runTaskEndHooks();
  if (core.opts.onEnded) {
    try {
      core.opts.onEnded();
    } catch (...) {
      slog::Error("task end handler failed", "task", core.name);
    }
    core.opts.onEnded = nullptr;
  }
}

void AtTaskEnd(void (*release)()) {
  if (!release) return;
  std::lock_guard lk(taskEndHookMu);
  const size_t n = taskEndHookCount.load(std::memory_order_relaxed);
  for (size_t i = 0; i < n; ++i) {
    if (taskEndHooks[i].load(std::memory_order_relaxed) == release) return;
  }
  if (n == kMaxTaskEndHooks) {
    slog::Error("task end hook not registered: the table is full");
    return;
  }
  taskEndHooks[n].store(release, std::memory_order_relaxed);
  taskEndHookCount.store(n + 1, std::memory_order_release);
}

Task::Task(Task&& o) noexcept : core_(std::move(o.core_)) {}

Task& Task::operator=(Task&& o) noexcept {
  if (this != &o) {
    Detach();
    core_ = std::move(o.core_);
  }
  return *this;
}

Task::~Task() { Detach(); }

void Task::Join() {
  if (!core_) return;
  std::shared_ptr<detail::TaskCore> c = std::move(core_);
  if (c->pooled) {
    // From inside the task itself: nothing to wait for (it would never end).
    if (InPooledTask() && detail::currentTaskCore() == c.get()) return;
    // After the process's end the task never runs again: it touches nothing
    // of the joiner's any more.
    while (!c->ended->WaitFor(std::chrono::milliseconds(100))) {
      if (detail::tasksFrozen()) return;
    }
    return;
  }
  if (pthread_equal(c->th, pthread_self())) {
    pthread_detach(c->th);
    return;
  }
  // The body's end first (a pooled caller suspends meanwhile), then the
  // thread's last steps, which take no time.
  c->ended->Wait();
  pthread_join(c->th, nullptr);
}

void Task::Detach() {
  if (!core_) return;
  std::shared_ptr<detail::TaskCore> c = std::move(core_);
  if (!c->pooled) pthread_detach(c->th);
}

Task spawn(std::string name, std::function<void()> fn, TaskOptions opts) {
  if (TasksEndBegan()) {
    // The process's end stopped new work: what the task would do is not
    // done, as when it cannot start.
    slog::Debug("task not started: the process is ending", "task", name);
    return Task();
  }
  auto core = std::make_shared<detail::TaskCore>();
  core->name = std::move(name);
  core->fn = std::move(fn);
  core->opts = std::move(opts);
  Task t;
  if (PooledTasks() && !core->opts.ownThread) {
    core->pooled = true;
    if (!detail::spawnPooled(core)) {
      slog::Error("task start failed", "task", core->name, "err", "no memory for its stack");
      return t;
    }
    t.core_ = std::move(core);
    return t;
  }
  size_t stack = core->opts.stackSize;
#if defined(ZEPHLIN_SANITIZED)
  stack = stack * 4 + 512 * 1024;  // ASan's redzones need room
#endif
  if (stack < 64 * 1024) stack = 64 * 1024;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, stack);
  auto* holder = new std::shared_ptr<detail::TaskCore>(core);
  int rc = pthread_create(&core->th, &attr, taskThreadMain, holder);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    slog::Error("task start failed", "task", core->name, "err", std::strerror(rc));
    delete holder;
    return t;
  }
  t.core_ = std::move(core);
  return t;
}

#if defined(ZEPHLIN_SANITIZED) || defined(__SANITIZE_ADDRESS__)
#define ZEPHLIN_PLAIN_STACKS 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZEPHLIN_PLAIN_STACKS 0
#endif
#endif
#ifndef ZEPHLIN_PLAIN_STACKS
#define ZEPHLIN_PLAIN_STACKS 1
#endif

__attribute__((noinline)) size_t ReleaseUnusedStack() {
#if ZEPHLIN_PLAIN_STACKS
  TaskStack pooled;
  if (InPooledTask()) {
    auto [low, size] = CurrentTaskStack();
    pooled.isTask = pooled.looked = true;
    pooled.low = low;
    pooled.size = size;
  }
  TaskStack& ts = pooled.isTask ? pooled : taskStackOfThread;
  if (!ts.isTask) return 0;
  if (!ts.looked) {
    ts.looked = true;
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
      void* addr = nullptr;
      size_t size = 0;
      if (pthread_attr_getstack(&attr, &addr, &size) == 0) {
        ts.low = reinterpret_cast<uintptr_t>(addr);
        ts.size = size;
      }
      pthread_attr_destroy(&attr);
    }
  }
  if (ts.size == 0) return 0;
  // Everything below this frame is free to drop; the margin keeps clear of
  // this frame and of the call below (madvise needs next to nothing).
  constexpr uintptr_t kMargin = 1024;
  const uintptr_t here = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
  const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  if (here < ts.low + kMargin || here > ts.low + ts.size) return 0;
  const uintptr_t end = (here - kMargin) & ~(page - 1);
  if (end <= ts.low) return 0;
  if (madvise(reinterpret_cast<void*>(ts.low), end - ts.low, MADV_DONTNEED) != 0) return 0;
  return end - ts.low;
#else
  return 0;
#endif
}

std::string currentExceptionText() {
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (const std::string& s) {
    return s;
  } catch (const char* s) {
    return s;
  } catch (...) {
    return "unknown fault";
  }
}

std::string stackText(size_t maxBytes) {
  void* frames[64];
  int n = backtrace(frames, 64);
  char** syms = backtrace_symbols(frames, n);
  std::string out;
  for (int i = 1; syms && i < n; ++i) {
    out += syms[i];
    out += '\n';
    if (out.size() >= maxBytes) break;
  }
  free(syms);
  if (out.size() > maxBytes) out.resize(maxBytes);
  return out;
}

}  // namespace base
