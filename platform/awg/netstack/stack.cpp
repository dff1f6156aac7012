#include "platform/awg/netstack/stack.h"

#include <chrono>
#include <thread>

#include "lwip/init.h"
#include "lwip/timeouts.h"
#include "platform/base/task.h"
#include "platform/base/timer.h"

namespace awg::netstack {

std::mutex& StackMu() {
  static std::mutex mu;
  return mu;
}

void EnsureStarted() {
  static std::once_flag once;
  std::call_once(once, [] {
    {
      std::lock_guard<std::mutex> lk(StackMu());
      lwip_init();
    }
    // The stack's timers (retransmission, delayed ACKs, TIME-WAIT) run for
    // the life of the process, like the stack's own global state.
    base::spawn("awgnet-timers", [] {
      while (true) {
        base::SleepFor(std::chrono::milliseconds(50));
        std::lock_guard<std::mutex> lk(StackMu());
        sys_check_timeouts();
      }
    }).Detach();
  });
}

}  // namespace awg::netstack
