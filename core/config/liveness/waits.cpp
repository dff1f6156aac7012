/*
 * Contains faults of background bodies and provides the sleeps of a probing loop. runContained
 * repeats a body through containPanic and pauses in the heartbeat wait, which is itself cut into
 * reconnSleepKick slices. livenessIdle uses both waits: arm records a counter reading and a time,
 * and the next waitKick uses them up to decide whether to sleep on. The connection epoch is the
 * shared stop signal; it is compared after a sleep and does not wake a sleeper.
 */
#include "core/config/liveness/waits.h"

#include <thread>

#include "core/config/liveness/live_transport.h"
#include "core/config/liveness/supervisor.h"
#include "core/config/supervision/epoch.h"
#include "core/config/supervision/reconnect_log.h"
#include "platform/base/task.h"
#include "platform/base/timer.h"

namespace config {

// ---- Contained tasks ----

void logContainedPanic(std::string_view name, std::string_view fault) {
  // Called from containPanic's handler, so an exception from formatting or writing the line would
  // escape the containment if it were let through.
  try {
    logReconnect("{}: recovered a panic — contained, the tunnel stays up: {}", name, fault);
  } catch (...) {
  }
}

bool containPanic(std::string_view name, const std::function<void()>& body) {
  try {
    body();
    return true;
  } catch (...) {
    logContainedPanic(name, base::currentExceptionText());
    return false;
  }
}

std::function<base::Duration()> panicRestartPause = [] { return reconnectProbeInterval(); };

void runContained(int64_t epoch, std::string_view name, const std::function<void()>& body) {
  int n = 0;
  for (;;) {
    if (containPanic(name, body)) return;
    ++n;
    if (n >= kContainedGiveUp) {
      logReconnect("{}: {} panics recovered — giving up on this vorrel (the tunnel stays up, unsupervised)", name, n);
      return;
    }
    if (epoch != 0 && epoch != currentConnEpoch()) return;
    base::Duration pause = panicRestartPause ? panicRestartPause() : reconnectProbeInterval();
    if (epoch != 0) {
      reconnSleepWithHeartbeatKick(pause, epoch, nullptr);
      // The wait returns false both on timeout and on a new epoch, so the epoch is compared again
      // before the body restarts.
      if (epoch != currentConnEpoch()) return;
    } else {
      base::SleepFor(pause);
    }
  }
}

// ---- Waits ----

std::function<base::Duration()> heartbeatInterval = [] { return reconnectProbeInterval(); };

bool reconnSleepKick(base::Duration d, const kickChan& kick) {
  if (!kick) {
    if (d > base::Duration::zero()) base::SleepFor(d);
    return false;
  }
  return kick->RecvFor(d).has_value();
}

bool reconnSleepWithHeartbeatKick(base::Duration d, int64_t epoch, const kickChan& kick) {
  base::Duration h = heartbeatInterval ? heartbeatInterval() : base::Duration::zero();
  // A wait no longer than one heartbeat is not sliced and does not look at the epoch, so callers
  // compare it themselves.
  if (h <= base::Duration::zero() || h >= d) return reconnSleepKick(d, kick);
  base::Duration remaining = d;
  while (remaining > base::Duration::zero()) {
    base::Duration slice = std::min(remaining, h);
    if (reconnSleepKick(slice, kick)) return true;
    // Checked before the re-stamp so that a superseded epoch does not refresh the verdict. With d
    // = 25 ms and h = 10 ms the slices are 10, 10 and 5, with stamps after the first two.
    if (currentConnEpoch() != epoch) return false;
    remaining -= slice;
    if (remaining > base::Duration::zero()) reconnectVerdictRestamp();
  }
  return false;
}

namespace {
std::atomic<std::shared_ptr<const std::function<uint64_t()>>> activitySource;
}

void SetTunnelActivitySource(std::function<uint64_t()> source) {
  if (!source) {
    activitySource.store(nullptr);
    return;
  }
  activitySource.store(std::make_shared<const std::function<uint64_t()>>(std::move(source)));
}

std::pair<uint64_t, bool> tunnelActivityMark() {
  // The local shared_ptr keeps the function alive during the call even if another thread replaces
  // the source meanwhile.
  auto f = activitySource.load();
  if (!f) return {0, false};
  return {(*f)(), true};
}

void livenessIdle::arm() {
  auto [n, ok] = tunnelActivityMark();
  armed = ok;
  mark = n;
  at = base::Now();
}

livenessIdle::waited livenessIdle::waitKick(base::Duration interval, base::Duration normal, base::Duration idleSpan,
                                            base::Duration slice, int64_t epoch, const kickChan& kick) {
  const bool wasArmed = armed;
  // Disarmed up front, so one arm() allows one stretch, however this wait ends.
  armed = false;
  if (reconnSleepWithHeartbeatKick(interval, epoch, kick)) return {interval, true};
  base::Duration total = interval;
  for (;;) {
    if (interval != normal || !wasArmed || currentConnEpoch() != epoch) return {total, false};
    auto [n, ok] = tunnelActivityMark();
    if (!ok || n != mark) return {total, false};
    // The span counts from arm(), so the interval already slept uses part of it: a 150 ms span and
    // a 20 ms interval leave about 130 ms.
    base::Duration g = idleSpan - (base::Now() - at);
    if (g <= base::Duration::zero()) return {total, false};
    g = std::min(g, slice);
    total += g;
    if (reconnSleepKick(g, kick)) return {total, true};
  }
}

}  // namespace config
