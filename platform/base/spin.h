// Short busy-waits for the packet path's hand-offs.
//
// On the machines the tunnel runs on, putting a thread to sleep and waking
// it again costs tens of microseconds, and the next packet of a busy flow
// usually comes sooner than that.  A thread that expects more work at once
// looks for it for a bounded while before it sleeps; the side that hands
// work over then finds nobody asleep and makes no wake-up call either.
#pragma once

#include <chrono>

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

}  // namespace base
