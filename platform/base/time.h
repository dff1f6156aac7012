// Time vocabulary of the runtime kit: durations and points of the steady
// clock.  Wall-clock time is used only where a stored value is wall time.
#pragma once

#include <atomic>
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

// A duration setting kept as milliseconds in an atomic, read at each use so
// a test can run the timer short.
inline Duration SettingMs(const std::atomic<int64_t>& ms) { return milliseconds(ms.load()); }

// An optional point in time: nullopt means "never".
using Deadline = std::optional<TimePoint>;

}  // namespace base
