// A settable clock for the route-log tests.
#pragma once

#include <ctime>

#include "core/config/routelog/routelog.h"

namespace config::testing {

inline LogTime& fakeNow() {
  static LogTime t{};
  return t;
}
inline LogTime fakeClock() { return fakeNow(); }

// A local time on a fixed day.
inline LogTime localTime(int h, int m, int s) {
  struct tm tm {};
  tm.tm_year = 2026 - 1900;
  tm.tm_mon = 5;
  tm.tm_mday = 14;
  tm.tm_hour = h;
  tm.tm_min = m;
  tm.tm_sec = s;
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

}  // namespace config::testing
