// Short busy-waits for the packet path's hand-offs.
//
// On the machines the tunnel runs on, putting a thread to sleep and waking
// it again costs tens of microseconds, and the next packet of a busy flow
// usually comes sooner than that.  A thread that expects more work at once
// looks for it for a bounded while before it sleeps; the side that hands
// work over then finds nobody asleep and makes no wake-up call either.
#pragma once

#include <atomic>
#include <chrono>
#include <algorithm>
#include <cstdint>

namespace base {

inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// Calls `ready` until it answers true or `d` has passed; returns its last
// answer.  `ready` must be cheap and must not block (an atomic load).
template <class Ready>
bool SpinFor(std::chrono::nanoseconds d, Ready ready) {
  const auto until = std::chrono::steady_clock::now() + d;
  for (;;) {
    if (ready()) return true;
    if (std::chrono::steady_clock::now() >= until) return ready();
    for (int i = 0; i < 16; ++i) CpuRelax();
  }
}

// Whether a waiter looks for work before it sleeps: yes while its work keeps
// coming within the look's time, no once a look found nothing, and yes again
// once a sleep ends within one look's time (a look would have caught it).
// A bulk transfer whose work comes that soon keeps looking; work that comes
// later than a look (a round trip longer than it, sparse traffic) costs a
// single fruitless look and then sleeps at once, instead of a fruitless look
// before every sleep, which on a busy machine takes the CPU from the threads
// that do the work.
//
// A short sleep does not always mean a look would have caught the work: when
// the threads that hand each other work share one CPU (the scheduler stacks
// them there once the other CPUs are busy), the look itself holds the CPU
// the work needs, so every look fails and every sleep is short.  Each
// fruitless look in a row therefore keeps the gate shut for twice as many
// short sleeps as the one before (1, 3, 7, ... up to kMaxShutSleeps); a look
// that finds work ends the penalty.  Meant for the waiting thread; the state
// is atomic only so that two waiters do not race on it.
class SpinGate {
 public:
  // The most sleeps a run of fruitless looks keeps the gate shut for.
  static constexpr int kMaxShutSleeps = 63;

  explicit SpinGate(std::chrono::nanoseconds look) : look_(look) {}

  // Looks for `ready` (see SpinFor) when the gate is open; false when it
  // found nothing or did not look, and the caller sleeps.
  template <class Ready>
  bool Look(Ready ready) {
    if (!IsOpen()) return false;
    const bool found = SpinFor(look_, ready);
    Looked(found);
    return found;
  }
  // For a caller that looks in its own way: whether to look, and whether
  // the look found work.
  bool IsOpen() const { return open_.load(std::memory_order_relaxed); }
  void Looked(bool found) {
    if (found) {
      misses_.store(0, std::memory_order_relaxed);
      shutFor_.store(0, std::memory_order_relaxed);
    } else {
      const int m = std::min(misses_.load(std::memory_order_relaxed) + 1, kMaxMissRun);
      misses_.store(m, std::memory_order_relaxed);
      shutFor_.store(std::min((1 << m) - 1, kMaxShutSleeps), std::memory_order_relaxed);
    }
    open_.store(found, std::memory_order_relaxed);
  }
  // Around the caller's sleep.
  void Sleeping() { sleptAt_.store(nowNs(), std::memory_order_relaxed); }
  void Woke() {
    const bool soon = nowNs() - sleptAt_.load(std::memory_order_relaxed) < kReopen * look_.count();
    const int shut = shutFor_.load(std::memory_order_relaxed);
    if (soon && shut > 0) {
      shutFor_.store(shut - 1, std::memory_order_relaxed);
      open_.store(false, std::memory_order_relaxed);
      return;
    }
    open_.store(soon, std::memory_order_relaxed);
  }

 private:
  static int64_t nowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }
  // A sleep shorter than this many look times reopens the gate: work that
  // came that soon, a look would have caught.
  static constexpr int64_t kReopen = 1;
  // Fruitless looks in a row that still double the penalty.
  static constexpr int kMaxMissRun = 6;
  const std::chrono::nanoseconds look_;
  std::atomic<bool> open_{true};
  std::atomic<int64_t> sleptAt_{0};
  std::atomic<int> misses_{0};   // fruitless looks in a row
  std::atomic<int> shutFor_{0};  // short sleeps that do not reopen the gate
};

}  // namespace base
