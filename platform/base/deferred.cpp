#include "platform/base/deferred.h"

#include "platform/base/runtime.h"
#include "platform/base/task.h"

namespace base {

namespace {

struct deferredWork {
  const void* key;
  void (*fn)(void*);
  void* arg;
};

// Enough for the devices one thread writes to within a section.
constexpr size_t kMaxDeferred = 4;

struct deferState {
  int depth = 0;
  bool running = false;
  size_t count = 0;
  deferredWork work[kMaxDeferred];
};

thread_local deferState tlsDefer;

// A pooled task may wait inside a section and go on on another thread: its
// sections are its own, kept with the task until it ends.
const TaskLocal<deferState*> taskDefer;

void freeTaskDefer() {
  delete taskDefer.get();
  taskDefer.set(nullptr);
}

deferState& deferOfCaller() {
  if (!InPooledTask()) return tlsDefer;
  deferState* s = taskDefer.get();
  if (!s) {
    static const bool hooked = (AtTaskEnd(&freeTaskDefer), true);
    (void)hooked;
    s = new deferState();
    taskDefer.set(s);
  }
  return *s;
}

}  // namespace

DeferSection::DeferSection() { ++deferOfCaller().depth; }

DeferSection::~DeferSection() {
  Run();
  --deferOfCaller().depth;
}

void DeferSection::Run() {
  deferState& s = deferOfCaller();
  if (s.running) return;
  s.running = true;
  // Each piece is taken off the list before it runs.
  while (s.count > 0) {
    const deferredWork w = s.work[0];
    for (size_t i = 1; i < s.count; ++i) s.work[i - 1] = s.work[i];
    --s.count;
    w.fn(w.arg);
  }
  s.running = false;
}

Deferred Defer(const void* key, void (*fn)(void*), void* arg) {
  deferState& s = deferOfCaller();
  if (s.depth == 0 || s.running) return Deferred::No;
  for (size_t i = 0; i < s.count; ++i) {
    if (s.work[i].key == key) return Deferred::Already;
  }
  if (s.count == kMaxDeferred) return Deferred::No;
  s.work[s.count++] = {key, fn, arg};
  return Deferred::Added;
}

}  // namespace base
