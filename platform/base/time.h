// Time vocabulary of the runtime kit: durations and points of the steady
// clock.  Wall-clock time is used only where a stored value is wall time.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace base {

using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;
using Duration = Clock::duration;
using std::chrono::hours;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

inline TimePoint Now() { return Clock::now(); }

// Milliseconds since the Unix epoch (wall clock).
inline int64_t UnixMilli() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// An optional point in time: nullopt means "never".
using Deadline = std::optional<TimePoint>;

}  // namespace base
