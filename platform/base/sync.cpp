#include "platform/base/sync.h"

#include <algorithm>

#include "platform/base/log.h"
#include "platform/base/mutex.h"
#include "platform/base/spin.h"
#include "platform/base/task.h"

namespace base {

namespace {

// Takes the first waiter of `q` (guarded by `mu`) and wakes it, outside
// the lock.
void wakeFirst(std::mutex& mu, std::deque<std::shared_ptr<Waiter>>& q) {
  std::shared_ptr<Waiter> w;
  {
    std::lock_guard lk(mu);
    if (q.empty()) return;
    w = std::move(q.front());
    q.pop_front();
  }
  w->Wake();
}

}  // namespace

bool Signal::Fire() {
  std::vector<Callback> cbs;
  {
    std::lock_guard lk(mu_);
    if (fired_) return false;
    fired_ = true;
    cbs.swap(callbacks_);
    removed_ = 0;
  }
  // Every callback runs even if one faults: the others may be what wakes a
  // waiter or cancels a child context.
  for (Callback& cb : cbs) {
    if (cb.removed) continue;
    try {
      cb.fn();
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
  if (Fired()) return true;
  auto w = Waiter::Reusable();
  uint64_t id = addCallback([w] { w->Wake(); });
  if (id == 0) return true;
  while (!Fired()) {
    if (!w->Wait(deadline) && deadline && Now() >= *deadline) break;
  }
  removeCallback(id);
  return Fired();
}

uint64_t Signal::OnFire(std::function<void()> fn) { return addCallback(std::move(fn)); }

bool Signal::Remove(uint64_t id) { return removeCallback(id); }

uint64_t Signal::addCallback(std::function<void()> fn) const {
  {
    std::lock_guard lk(mu_);
    if (!fired_) {
      uint64_t id = nextId_++;
      callbacks_.push_back(Callback{id, std::move(fn)});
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

bool Signal::removeCallback(uint64_t id) const {
  if (id == 0) return false;
  // The callback is destroyed after the lock is released: its captures'
  // destructors may use this signal again.
  std::function<void()> gone;
  std::lock_guard lk(mu_);
  auto it = std::lower_bound(callbacks_.begin(), callbacks_.end(), id,
                             [](const Callback& c, uint64_t want) { return c.id < want; });
  if (it == callbacks_.end() || it->id != id || it->removed) return false;
  gone = std::move(it->fn);
  if (it + 1 == callbacks_.end()) {
    // The latest (a wait that ends takes its own back): no gap is left.
    callbacks_.pop_back();
    while (!callbacks_.empty() && callbacks_.back().removed) {
      callbacks_.pop_back();
      --removed_;
    }
    return true;
  }
  it->fn = nullptr;
  it->removed = true;
  // The gaps go once they are half the list: a removal costs O(1) on
  // average besides its search.
  if (++removed_ >= 8 && removed_ * 2 >= callbacks_.size()) {
    std::erase_if(callbacks_, [](const Callback& c) { return c.removed; });
    removed_ = 0;
  }
  return true;
}

size_t Signal::CallbackCount() const {
  std::lock_guard lk(mu_);
  return callbacks_.size() - removed_;
}

int waitAny(const std::vector<SignalPtr>& signals, Deadline deadline) {
  for (size_t i = 0; i < signals.size(); ++i) {
    if (signals[i] && signals[i]->Fired()) return int(i);
  }
  auto w = Waiter::Reusable();
  std::vector<uint64_t> ids(signals.size(), 0);
  bool any = false;
  for (size_t i = 0; i < signals.size(); ++i) {
    if (!signals[i]) continue;
    ids[i] = signals[i]->OnFire([w] { w->Wake(); });
    any |= ids[i] == 0;
  }
  while (!any) {
    if (w->Wait(deadline)) break;
    if (deadline && Now() >= *deadline) break;
  }
  for (size_t i = 0; i < signals.size(); ++i) {
    if (signals[i]) signals[i]->Remove(ids[i]);
  }
  for (size_t i = 0; i < signals.size(); ++i) {
    if (signals[i] && signals[i]->Fired()) return int(i);
  }
  return -1;
}

void CondVar::notify_one() { wakeFirst(mu_, waiters_); }

void CondVar::notify_all() {
  // Woken in place, under the lock: nothing is allocated (a notify on every
  // packet), and a wake only schedules the waiter.
  std::lock_guard lk(mu_);
  for (auto& w : waiters_) w->Wake();
  waiters_.clear();
}

std::shared_ptr<Waiter> CondVar::enqueue() {
  auto w = Waiter::Reusable();
  std::lock_guard lk(mu_);
  waiters_.push_back(w);
  return w;
}

bool CondVar::dequeue(const Waiter* w) {
  std::lock_guard lk(mu_);
  for (auto it = waiters_.begin(); it != waiters_.end(); ++it) {
    if (it->get() == w) {
      waiters_.erase(it);
      return true;
    }
  }
  return false;
}

void Mutex::lockSlow() {
  // Most holds are short: a brief look before waiting.
  for (int i = 0; i < 64; ++i) {
    if (state_.load(std::memory_order_relaxed) == 0 && try_lock()) return;
    CpuRelax();
  }
  for (;;) {
    std::shared_ptr<Waiter> w;
    {
      std::lock_guard lk(qmu_);
      // Marked as waited for before the queue is looked at by an unlock:
      // the unlock that sees the mark finds this waiter queued (it takes
      // qmu_ after us).
      if (state_.exchange(2, std::memory_order_acquire) == 0) return;
      w = Waiter::Reusable();
      q_.push_back(w);
    }
    (void)w->Wait(std::nullopt);
    if (state_.exchange(2, std::memory_order_acquire) == 0) return;
  }
}

void Mutex::wakeOne() { wakeFirst(qmu_, q_); }

}  // namespace base
