// Contained background tasks and the supervisor's waits.
//
// A background task of the core never takes the process (and with it the
// user's tunnel) down: a fault escaping it is caught at its top, written as
// a "[reconnect]" line and the task ends.  The liveness supervisor is
// restarted after a pause of one probe interval, at most four times.
//
//   base::spawn("prefetch", [] { containPanic("background config prefetch", [] { ... }); });
//   runContained(epoch, "liveness supervisor", body);   // blocks its task
//
// The supervisor's waits end early on a kick (a value on its channel), keep
// the reconnect verdict's stamp fresh while they last, and stretch while
// the tunnel carries no traffic (the tunnel's byte counter is the activity
// source).
//
// Thread-safety: the hooks and the activity source are swapped atomically;
// the waits block only the calling task.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/base/sync.h"
#include "platform/base/time.h"

namespace config {

using kickChan = std::shared_ptr<base::Channel<int>>;

// ---- Contained tasks ----

// Writes "%s: recovered a panic — contained, the tunnel stays up: %v".
void logContainedPanic(std::string_view name, std::string_view fault);
// Runs `body`; a fault escaping it is logged under `name` and swallowed.
// Answers false when the body faulted.
bool containPanic(std::string_view name, const std::function<void()>& body);

// Pause before a contained restart (one probe interval by default).
extern std::function<base::Duration()> panicRestartPause;
// Contained faults after which runContained gives up (5).
inline constexpr int kContainedGiveUp = 5;

// Runs `body` until it returns normally, faults five times, or `epoch`
// (0 = none) is no longer current.
void runContained(int64_t epoch, std::string_view name, const std::function<void()>& body);

// ---- Waits ----

// The verdict re-stamp spacing during long waits (one probe interval).
extern std::function<base::Duration()> heartbeatInterval;

// Waits `d` or until a value arrives on `kick` (taken off); true when kicked.
bool reconnSleepKick(base::Duration d, const kickChan& kick);
// The same in heartbeat slices: the verdict is re-stamped after each slice
// but the last, and a new epoch ends the wait (false).
bool reconnSleepWithHeartbeatKick(base::Duration d, int64_t epoch, const kickChan& kick);

// The tunnel's byte counter (uplink + downlink), or none.
void SetTunnelActivitySource(std::function<uint64_t()> source);
// (count, true) from the installed counter; (0, false) without one.
std::pair<uint64_t, bool> tunnelActivityMark();

class livenessIdle {
 public:
  // After an ALIVE probe: remember the activity count.
  void arm();
  void clear() { armed = false; }
  struct waited {
    base::Duration total{};
    bool kicked = false;
  };
  // Waits `interval`; when it is the normal probe interval and the tunnel
  // carried no byte since the mark, stretches the wait in slices up to
  // `idleSpan` after the mark.
  waited waitKick(base::Duration interval, base::Duration normal, base::Duration idleSpan, base::Duration slice,
                  int64_t epoch, const kickChan& kick);

 private:
  bool armed = false;
  uint64_t mark = 0;
  base::TimePoint at{};
};

}  // namespace config
