// Small synchronisation vocabulary: one-shot signals, channels, waitAny.
//
// `Signal` is a one-shot event (like a closed channel): once fired it
// stays fired.  Waiters block on it; callbacks registered with OnFire run
// exactly once, on the firing thread (or at once if already fired).  A
// callback that throws is logged and contained; the others still run.
//
// `Channel<T>` is a bounded FIFO with non-blocking send, blocking and timed
// receive, and close.
//
// Thread-safety: all operations of both may be called from any thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/base/time.h"

namespace base {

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
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool fired_ = false;
  uint64_t nextId_ = 1;
  std::vector<std::pair<uint64_t, std::function<void()>>> callbacks_;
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
  std::condition_variable cv_;
  std::deque<T> q_;
  size_t cap_;
  bool closed_ = false;
};

}  // namespace base
