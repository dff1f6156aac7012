// Roll-up of ALIVE liveness probes.
//
// A working tunnel is probed every half minute or so; a line per probe would
// drown the route log.  The roll-up writes a line only for what is worth
// telling (the first probe, a recovery, slowness and its end, a clear change
// of round-trip time, a new route label) and otherwise counts the probe into
// a summary written once per period (600 s by its owner) or at the next
// noteworthy line.
//
// The operations answer the lines to write; the caller writes each with
// logReconnect("{}", line).  Times are passed in, so the owner's clock
// drives them.
//
// Thread-safety: every operation takes the roll-up's mutex for its whole run
// (the supervisor and the session end both use it).
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/config/routelog/routelog.h"

namespace config {

// A duration as hours, minutes and seconds with unit letters, leading zero
// units left out, rounded to whole seconds (45s, 2m5s, 1h0m10s, 0s).
std::string rollupDurationText(std::chrono::nanoseconds d);

class aliveRollup {
 public:
  explicit aliveRollup(std::chrono::nanoseconds every = std::chrono::seconds(600));
  aliveRollup(const aliveRollup&) = delete;
  aliveRollup& operator=(const aliveRollup&) = delete;

  // One ALIVE probe at `now`: its round-trip time, the slowness threshold
  // (0 for none) and the length of the outage it ends (0 for none).
  std::vector<std::string> alive(LogTime now, int64_t rttMs, int64_t slowOverMs,
                                 std::chrono::nanoseconds outage = std::chrono::nanoseconds(0));

  // " through <via>", or empty without a route label.
  std::string through();

  // The route label of the coming probes.
  std::vector<std::string> leg(std::string_view via);

  // A probe skipped because the system woke from sleep; true when the
  // caller is to write this skip in full.
  bool wake(LogTime now);

  // The probe series ends: the summary so far, and the next ALIVE line is
  // written plainly.
  std::vector<std::string> interrupt();

  // The pending line ("[hh:mm:ss] [reconnect] liveness (not summarised
  // yet): ..."), or empty when nothing is rolled up.  `now` stamps the line
  // when only skips are counted.
  std::string pending(LogTime now);

 private:
  std::string throughLocked() const;
  // The summary of the current period (appended to `out`), then a new period.
  void summaryLocked(std::vector<std::string>& out);

  std::mutex mu;  // guards everything below
  const std::chrono::nanoseconds every;
  std::string via;
  bool started = false;
  bool interrupted = false;
  bool slow = false;
  int64_t base = 0;
  int moveRun = 0;
  int n = 0;
  LogTime since{};
  std::vector<int64_t> rtts;
  int64_t lastRTT = 0;
  LogTime lastAt{};
  int wakes = 0;
  LogTime wakeSince{};
  std::optional<LogTime> lastWake;
};

}  // namespace config
