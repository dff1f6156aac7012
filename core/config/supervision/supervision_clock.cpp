/*
 * Serves wall and steady time through two replaceable function pointers, using the platform clock
 * wherever a pointer is null.
 */
#include "core/config/supervision/supervision_clock.h"

#include <atomic>

namespace config {
namespace {
std::atomic<UnixMilliFn> gUnixMilli{nullptr};
std::atomic<SteadyNowFn> gSteady{nullptr};
}  // namespace

int64_t supervisionUnixMilli() {
  if (auto fn = gUnixMilli.load(std::memory_order_acquire)) return fn();
  return base::UnixMilli();
}

base::TimePoint supervisionSteadyNow() {
  if (auto fn = gSteady.load(std::memory_order_acquire)) return fn();
  return base::Now();
}

// The stores are separate, so a concurrent reader may see one clock replaced before the other.
void setSupervisionClocks(UnixMilliFn unixMilli, SteadyNowFn steady) {
  gUnixMilli.store(unixMilli, std::memory_order_release);
  gSteady.store(steady, std::memory_order_release);
}

}  // namespace config
