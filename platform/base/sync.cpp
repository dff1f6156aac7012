#include "platform/base/sync.h"

#include "platform/base/log.h"
#include "platform/base/task.h"

namespace base {

bool Signal::Fire() {
  std::vector<std::pair<uint64_t, std::function<void()>>> cbs;
  {
    std::lock_guard lk(mu_);
    if (fired_) return false;
    fired_ = true;
    cbs.swap(callbacks_);
    cv_.notify_all();
  }
  // Every callback runs even if one faults: the others may be what wakes a
  // waiter or cancels a child context.
  for (auto& [id, fn] : cbs) {
    try {
      fn();
    } catch (...) {
      slog::Error("signal callback fault contained", "panic", currentExceptionText());
    }
  }
  return true;
}

bool Signal::Fired() const {
  std::lock_guard lk(mu_);
  return fired_;
}

bool Signal::WaitUntil(Deadline deadline) const {
  std::unique_lock lk(mu_);
  if (!deadline) {
    cv_.wait(lk, [&] { return fired_; });
    return true;
  }
  return cv_.wait_until(lk, *deadline, [&] { return fired_; });
}

uint64_t Signal::OnFire(std::function<void()> fn) {
  {
    std::lock_guard lk(mu_);
    if (!fired_) {
      uint64_t id = nextId_++;
      callbacks_.emplace_back(id, std::move(fn));
      return id;
    }
  }
  try {
    fn();
  } catch (...) {
    slog::Error("signal callback fault contained", "panic", currentExceptionText());
  }
  return 0;
}

bool Signal::Remove(uint64_t id) {
  if (id == 0) return false;
  // The callback is destroyed after the lock is released: its captures'
  // destructors may use this signal again.
  std::function<void()> gone;
  std::lock_guard lk(mu_);
  for (auto it = callbacks_.begin(); it != callbacks_.end(); ++it) {
    if (it->first == id) {
      gone = std::move(it->second);
      callbacks_.erase(it);
      return true;
    }
  }
  return false;
}

size_t Signal::CallbackCount() const {
  std::lock_guard lk(mu_);
  return callbacks_.size();
}

int waitAny(const std::vector<SignalPtr>& signals, Deadline deadline) {
  for (size_t i = 0; i < signals.size(); ++i) {
    if (signals[i] && signals[i]->Fired()) return int(i);
  }
  struct Waiter {
    std::mutex mu;
    std::condition_variable cv;
    bool woke = false;
  };
  auto w = std::make_shared<Waiter>();
  std::vector<uint64_t> ids(signals.size(), 0);
  for (size_t i = 0; i < signals.size(); ++i) {
    if (!signals[i]) continue;
    ids[i] = signals[i]->OnFire([w] {
      std::lock_guard lk(w->mu);
      w->woke = true;
      w->cv.notify_all();
    });
  }
  {
    std::unique_lock lk(w->mu);
    if (deadline) {
      w->cv.wait_until(lk, *deadline, [&] { return w->woke; });
    } else {
      w->cv.wait(lk, [&] { return w->woke; });
    }
  }
  for (size_t i = 0; i < signals.size(); ++i) {
    if (signals[i]) signals[i]->Remove(ids[i]);
  }
  for (size_t i = 0; i < signals.size(); ++i) {
    if (signals[i] && signals[i]->Fired()) return int(i);
  }
  return -1;
}

}  // namespace base
