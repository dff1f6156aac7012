// A lock for tasks: `Mutex` is std::mutex's counterpart whose waiters
// suspend (a pooled task) instead of blocking a pool thread, for locks that
// many tasks take and one may hold for a while (a packet stack's lock held
// around its timers).  It spins briefly first: most holds are short.
//
//   base::Mutex mu;
//   std::lock_guard lk(mu);   // or std::unique_lock, with base::CondVar
//
// Thread-safety: as std::mutex; a task may unlock it on another thread than
// the one it locked it on (it may have moved at a wait in between).
#pragma once

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>

#include "platform/base/runtime.h"

namespace base {

class Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  bool try_lock() {
    int expected = 0;
    return state_.compare_exchange_strong(expected, 1, std::memory_order_acquire, std::memory_order_relaxed);
  }
  void lock() {
    if (try_lock()) return;
    lockSlow();
  }
  void unlock() {
    if (state_.exchange(0, std::memory_order_release) == 2) wakeOne();
  }

 private:
  void lockSlow();
  void wakeOne();

  // 0: free; 1: held; 2: held, and tasks may be waiting.
  std::atomic<int> state_{0};
  std::mutex qmu_;  // guards q_
  std::deque<std::shared_ptr<Waiter>> q_;
};

}  // namespace base
