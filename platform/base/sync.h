// Small synchronisation vocabulary: one-shot signals, channels, waitAny,
// and a condition variable.  Every wait here suspends a pooled task instead
// of blocking its thread (runtime.h).
//
// `Signal` is a one-shot event (like a closed channel): once fired it
// stays fired.  Waiters block on it; callbacks registered with OnFire run
// exactly once, on the firing thread (or at once if already fired).  A
// callback that throws is logged and contained; the others still run.
//
// `Channel<T>` is a bounded FIFO with non-blocking send, blocking and timed
// receive, and close.
//
// `CondVar` is std::condition_variable's counterpart for the kit: the same
// calls, on a std::unique_lock of any mutex; a task that waits on it holds
// no thread.  The mutex itself must only guard code that does not wait.
//
// Thread-safety: all operations of all of them may be called from any
// thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <vector>

#include "platform/base/runtime.h"
#include "platform/base/time.h"

namespace base {

class CondVar {
 public:
  CondVar() = default;
  CondVar(const CondVar&) = delete;
  CondVar& operator=(const CondVar&) = delete;

  void notify_one();
  void notify_all();

  template <class Lock>
  void wait(Lock& lk) {
    (void)waitUntil(lk, std::nullopt);
  }
  template <class Lock, class Pred>
  void wait(Lock& lk, Pred pred) {
    while (!pred()) wait(lk);
  }
  template <class Lock, class C, class D>
  std::cv_status wait_until(Lock& lk, const std::chrono::time_point<C, D>& tp) {
    return waitUntil(lk, toSteady(tp)) ? std::cv_status::no_timeout : std::cv_status::timeout;
  }
  template <class Lock, class C, class D, class Pred>
  bool wait_until(Lock& lk, const std::chrono::time_point<C, D>& tp, Pred pred) {
    const TimePoint until = toSteady(tp);
    while (!pred()) {
      if (!waitUntil(lk, until) && Now() >= until) return pred();
    }
    return true;
  }
  template <class Lock, class R, class P>
  std::cv_status wait_for(Lock& lk, const std::chrono::duration<R, P>& d) {
    return wait_until(lk, Now() + std::chrono::duration_cast<Duration>(d));
  }
  template <class Lock, class R, class P, class Pred>
  bool wait_for(Lock& lk, const std::chrono::duration<R, P>& d, Pred pred) {
    return wait_until(lk, Now() + std::chrono::duration_cast<Duration>(d), std::move(pred));
  }

 private:
  template <class C, class D>
  static TimePoint toSteady(const std::chrono::time_point<C, D>& tp) {
    if constexpr (std::is_same_v<C, Clock>) {
      return std::chrono::time_point_cast<Duration>(tp);
    } else {
      return Now() + std::chrono::duration_cast<Duration>(tp - C::now());
    }
  }
  // Enqueues a waiter, releases `lk` while it waits, takes it again; true
  // when notified (or woken spuriously), false on time-out.
  template <class Lock>
  bool waitUntil(Lock& lk, Deadline until) {
    auto w = enqueue();
    lk.unlock();
    bool woke = w->Wait(until);
    lk.lock();
    if (!woke) woke = !dequeue(w.get());
    return woke;
  }
  std::shared_ptr<Waiter> enqueue();
  // Removes `w` if still queued; false when a notify took it meanwhile.
  bool dequeue(const Waiter* w);

  std::mutex mu_;
  std::deque<std::shared_ptr<Waiter>> waiters_;
};

class Signal {
 public:
  Signal() = default;
  Signal(const Signal&) = delete;
  Signal& operator=(const Signal&) = delete;

  static std::shared_ptr<Signal> Make() { return std::make_shared<Signal>(); }

  // Fires the signal; returns true if this call fired it.
  bool Fire();
  bool Fired() const;
  // Waits until fired or `deadline`; true if fired.
  bool WaitUntil(Deadline deadline) const;
  bool WaitFor(Duration d) const { return WaitUntil(Now() + d); }
  void Wait() const { WaitUntil(std::nullopt); }

  // Runs `fn` once when the signal fires (at once, on this thread, if it
  // already has).  Returns an id for Remove; 0 when `fn` already ran.
  uint64_t OnFire(std::function<void()> fn);
  // Unregisters a callback; true if it was removed before running.
  bool Remove(uint64_t id);
  // The number of callbacks registered and not yet run or removed.
  size_t CallbackCount() const;

 private:
  // OnFire and Remove, also for a waiter of a const signal (its callbacks
  // are not the signal's state, which is only whether it fired).
  uint64_t addCallback(std::function<void()> fn) const;
  bool removeCallback(uint64_t id) const;

  struct Callback {
    uint64_t id;
    std::function<void()> fn;
    bool removed = false;  // stays in place until the list is compacted
  };

  mutable std::mutex mu_;
  bool fired_ = false;
  mutable uint64_t nextId_ = 1;
  // In the order registered, which is the ids' order: a removal finds its
  // callback by binary search and leaves a gap, and the gaps go once they
  // are half the list (every flow registers on its context's signal and
  // removes itself when it ends, so the list is long and changes often).
  mutable std::vector<Callback> callbacks_;
  mutable size_t removed_ = 0;
};
using SignalPtr = std::shared_ptr<Signal>;

// Waits until one of `signals` fires or `deadline` passes.  Returns the index
// of a fired signal (the lowest), or -1 on time-out.
int waitAny(const std::vector<SignalPtr>& signals, Deadline deadline);

template <typename T>
class Channel {
 public:
  explicit Channel(size_t capacity) : cap_(capacity == 0 ? 1 : capacity) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Non-blocking send: false when full or closed.
  bool TrySend(T v) {
    std::lock_guard lk(mu_);
    if (closed_ || q_.size() >= cap_) return false;
    q_.push_back(std::move(v));
    cv_.notify_one();
    return true;
  }
  // Blocking send until there is room, the channel closes, or `deadline`.
  bool SendUntil(T v, Deadline deadline) {
    std::unique_lock lk(mu_);
    auto ready = [&] { return closed_ || q_.size() < cap_; };
    if (deadline) {
      if (!cv_.wait_until(lk, *deadline, ready)) return false;
    } else {
      cv_.wait(lk, ready);
    }
    if (closed_) return false;
    q_.push_back(std::move(v));
    cv_.notify_all();
    return true;
  }
  std::optional<T> TryRecv() {
    std::lock_guard lk(mu_);
    if (q_.empty()) return std::nullopt;
    T v = std::move(q_.front());
    q_.pop_front();
    cv_.notify_all();
    return v;
  }
  // Waits for a value until `deadline`; nullopt on time-out or when closed
  // and drained.
  std::optional<T> RecvUntil(Deadline deadline) {
    std::unique_lock lk(mu_);
    auto ready = [&] { return closed_ || !q_.empty(); };
    if (deadline) {
      if (!cv_.wait_until(lk, *deadline, ready)) return std::nullopt;
    } else {
      cv_.wait(lk, ready);
    }
    if (q_.empty()) return std::nullopt;
    T v = std::move(q_.front());
    q_.pop_front();
    cv_.notify_all();
    return v;
  }
  std::optional<T> RecvFor(Duration d) { return RecvUntil(Now() + d); }
  std::optional<T> Recv() { return RecvUntil(std::nullopt); }

  void Close() {
    std::lock_guard lk(mu_);
    closed_ = true;
    cv_.notify_all();
  }
  bool Closed() const {
    std::lock_guard lk(mu_);
    return closed_;
  }
  size_t Size() const {
    std::lock_guard lk(mu_);
    return q_.size();
  }

 private:
  mutable std::mutex mu_;
  CondVar cv_;
  std::deque<T> q_;
  size_t cap_;
  bool closed_ = false;
};

}  // namespace base
