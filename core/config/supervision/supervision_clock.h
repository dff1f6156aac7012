// Clocks of the session supervision.
//
// Every part of the supervision that stamps a file or measures a window asks
// these two functions, so tests can drive time.  Production code never sets
// them: wall time is the system clock (Unix milliseconds), durations use the
// steady clock.
//
// Thread-safety: the clocks may be replaced and read from any thread.
#pragma once

#include <chrono>
#include <cstdint>

#include "platform/base/time.h"

namespace config {

using UnixMilliFn = int64_t (*)();
using SteadyNowFn = base::TimePoint (*)();
using WallNowFn = std::chrono::system_clock::time_point (*)();

// Current Unix time in milliseconds.
int64_t supervisionUnixMilli();
// Current steady-clock time.
base::TimePoint supervisionSteadyNow();

// Replaces the clocks; nullptr restores the system's.
void setSupervisionClocks(UnixMilliFn unixMilli, SteadyNowFn steady);

}  // namespace config
