#include "platform/base/task.h"

#include <execinfo.h>

#include <cstring>
#include <exception>
#include <stdexcept>
#include <utility>

#include "platform/base/log.h"

namespace base {

namespace {

struct Start {
  std::string name;
  std::function<void()> fn;
  TaskOptions opts;
};

void* taskMain(void* arg) {
  std::unique_ptr<Start> st(static_cast<Start*>(arg));
  pthread_setname_np(pthread_self(), st->name.substr(0, 15).c_str());
  try {
    st->fn();
  } catch (...) {
    std::string what = currentExceptionText();
    slog::Error("task fault contained", "task", st->name, "panic", what);
    if (st->opts.onFault) {
      try {
        st->opts.onFault(what);
      } catch (...) {
        slog::Error("task fault handler failed", "task", st->name);
      }
    }
  }
  return nullptr;
}

}  // namespace

Task::Task(Task&& o) noexcept : th_(o.th_), joinable_(std::exchange(o.joinable_, false)) {}

Task& Task::operator=(Task&& o) noexcept {
  if (this != &o) {
    Detach();
    th_ = o.th_;
    joinable_ = std::exchange(o.joinable_, false);
  }
  return *this;
}

Task::~Task() { Detach(); }

void Task::Join() {
  if (!joinable_) return;
  joinable_ = false;
  if (pthread_equal(th_, pthread_self())) {
    pthread_detach(th_);
    return;
  }
  pthread_join(th_, nullptr);
}

void Task::Detach() {
  if (!joinable_) return;
  joinable_ = false;
  pthread_detach(th_);
}

Task spawn(std::string name, std::function<void()> fn, TaskOptions opts) {
  size_t stack = opts.stackSize;
#if defined(ZEPHLIN_SANITIZED)
  stack = stack * 4 + 512 * 1024;  // ASan's redzones need room
#endif
  if (stack < 64 * 1024) stack = 64 * 1024;
  auto* st = new Start{std::move(name), std::move(fn), std::move(opts)};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, stack);
  Task t;
  int rc = pthread_create(&t.th_, &attr, taskMain, st);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    slog::Error("task start failed", "task", st->name, "err", std::strerror(rc));
    delete st;
    return t;
  }
  t.joinable_ = true;
  return t;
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
