#include "platform/engine/task_set.h"

#include <cstring>
#include <list>
#include <mutex>

#include "platform/base/log.h"
#include "platform/base/sync.h"

namespace engine {

std::atomic<int64_t> taskSetCloseWaitMs{5000};

// The counters of one set.  Each task holds the state (not the set) until
// it has ended: the last of them frees it when the set is already gone.
struct TaskSet::State {
  struct Kind {
    const char* name;
    int running = 0;
    uint64_t started = 0;
  };

  mutable std::mutex mu;
  base::CondVar cv;
  // Guarded by mu:
  std::list<Kind> kinds;  // one per name, never removed (stable addresses)
  int running = 0;
  uint64_t started = 0;
  bool closed = false;
  bool closersRan = false;
  bool setGone = false;  // the TaskSet was destroyed; the last task frees the state
  std::vector<std::function<void()>> closers;

  Kind* kindLocked(std::string_view name) {
    for (Kind& k : kinds) {
      if (name == k.name) return &k;
    }
    return nullptr;
  }
};

namespace {

// The set and kind of the task that runs here (Close does not wait for it).
const base::TaskLocal<const TaskSet::State*> taskSetOfThread;
const base::TaskLocal<const void*> taskKindOfThread;

// A task of `kind` has ended (or never started): counts it off, and frees
// the state when it was the last task of a set already gone.
void countOff(TaskSet::State* st, TaskSet::State::Kind* kind);

}  // namespace

TaskSet::TaskSet() : state_(new State()) {}

TaskSet::~TaskSet() {
  bool free = false;
  {
    std::lock_guard lk(state_->mu);
    state_->closed = true;
    state_->closers.clear();
    state_->setGone = true;
    free = state_->running == 0;
  }
  if (free) delete state_;
}

bool TaskSet::Spawn(const char* name, std::function<void()> fn, base::TaskOptions opts) {
  State* st = state_;
  State::Kind* kind = nullptr;
  {
    std::lock_guard lk(st->mu);
    if (st->closed) {
      slog::Debug("engine: task refused: the instance is closing", "task", name);
      return false;
    }
    kind = st->kindLocked(name);
    if (!kind) kind = &st->kinds.emplace_back(State::Kind{name});
    ++kind->running;
    ++kind->started;
    ++st->running;
    ++st->started;
  }
  // Both handlers capture two plain pointers: they fit in std::function's
  // own storage, so counting a task allocates nothing.
  opts.onStarted = [st, kind] {
    taskSetOfThread.set(st);
    taskKindOfThread.set(kind);
  };
  opts.onEnded = [st, kind] {
    taskSetOfThread.set(nullptr);
    taskKindOfThread.set(nullptr);
    countOff(st, kind);
  };
  base::Task t = base::spawn(name, std::move(fn), std::move(opts));
  if (!t.Joinable()) {
    countOff(st, kind);
    return false;
  }
  t.Detach();
  return true;
}

void TaskSet::SpawnOrRun(const char* name, std::function<void()> fn, base::TaskOptions opts) {
  // Spawn takes a copy: a refused task has neither run it nor kept it.
  if (!Spawn(name, fn, std::move(opts))) fn();
}

void TaskSet::OnClose(std::function<void()> fn) {
  if (!fn) return;
  {
    std::lock_guard lk(state_->mu);
    if (!state_->closersRan) {
      state_->closers.push_back(std::move(fn));
      return;
    }
  }
  fn();
}

bool TaskSet::Close(base::Duration wait) {
  std::vector<std::function<void()>> closers;
  {
    std::lock_guard lk(state_->mu);
    state_->closed = true;
    if (!state_->closersRan) {
      state_->closersRan = true;
      closers.swap(state_->closers);
    }
  }
  for (auto& fn : closers) fn();
  closers.clear();

  const int self = taskSetOfThread.get() == state_ ? 1 : 0;
  std::unique_lock lk(state_->mu);
  if (state_->cv.wait_for(lk, wait, [&] { return state_->running <= self; })) return true;
  for (const State::Kind& k : state_->kinds) {
    const int left = k.running - (self && taskKindOfThread.get() == &k ? 1 : 0);
    if (left > 0) slog::Error("engine: task did not end in time", "task", k.name, "running", left);
  }
  return false;
}

bool TaskSet::Closed() const {
  std::lock_guard lk(state_->mu);
  return state_->closed;
}

int TaskSet::Running() const {
  std::lock_guard lk(state_->mu);
  return state_->running;
}

int TaskSet::Running(std::string_view name) const {
  std::lock_guard lk(state_->mu);
  const State::Kind* k = state_->kindLocked(name);
  return k ? k->running : 0;
}

uint64_t TaskSet::Started() const {
  std::lock_guard lk(state_->mu);
  return state_->started;
}

uint64_t TaskSet::Started(std::string_view name) const {
  std::lock_guard lk(state_->mu);
  const State::Kind* k = state_->kindLocked(name);
  return k ? k->started : 0;
}

namespace {

void countOff(TaskSet::State* st, TaskSet::State::Kind* kind) {
  bool free = false;
  {
    std::lock_guard lk(st->mu);
    --kind->running;
    --st->running;
    // Only a closing set has waiters (one may wait for all but its own).
    if (st->closed) st->cv.notify_all();
    free = st->setGone && st->running == 0;
  }
  if (free) delete st;
}

}  // namespace

bool SpawnTask(TaskSet* set, const char* name, std::function<void()> fn, base::TaskOptions opts) {
  if (set) return set->Spawn(name, std::move(fn), std::move(opts));
  base::Task t = base::spawn(name, std::move(fn), std::move(opts));
  if (!t.Joinable()) return false;
  t.Detach();
  return true;
}

bool SpawnTask(const TaskSetPtr& set, const char* name, std::function<void()> fn, base::TaskOptions opts) {
  return SpawnTask(set.get(), name, std::move(fn), std::move(opts));
}

}  // namespace engine
