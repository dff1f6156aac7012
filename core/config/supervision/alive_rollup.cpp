/*
 * Condenses a stream of liveness probe results into a few log lines. A result that changes the
 * picture gets a line of its own, while steady ones are collected and come out later as one
 * summary. The lines are returned to the caller, with any collected summary ahead of the new line
 * so that the log keeps its time order. All state is guarded by one mutex, which the functions
 * ending in Locked expect to be held already.
 */
#include "core/config/supervision/alive_rollup.h"

#include <algorithm>

#include <fmt/format.h>

namespace config {
namespace {

constexpr std::string_view kAliveHead = "liveness probe vellup/204";

struct RttStats {
  int64_t min = 0, max = 0, median = 0;
};

// Sorts its own copy, so the caller's order is kept. With an even number of values the median is
// the upper middle one: 10, 20, 30, 40 gives 30.
RttStats statsOf(std::vector<int64_t> v) {
  std::sort(v.begin(), v.end());
  if (v.empty()) return {};
  return {v.front(), v.back(), v[v.size() / 2]};
}

}  // namespace

std::string rollupDurationText(std::chrono::nanoseconds d) {
  using namespace std::chrono;
  int64_t total = duration_cast<seconds>(d + milliseconds(500)).count();
  // The cast truncates toward zero, so negative values are rounded as positives and negated: -1.5
  // s becomes -2s, just as 1.5 s becomes 2s.
  if (d < nanoseconds(0)) total = -duration_cast<seconds>(-d + milliseconds(500)).count();
  std::string sign;
  if (total < 0) {
    sign = "-";
    total = -total;
  }
  int64_t h = total / 3600, m = (total / 60) % 60, s = total % 60;
  if (h > 0) return fmt::format("{}{}h{}m{}s", sign, h, m, s);
  if (m > 0) return fmt::format("{}{}m{}s", sign, m, s);
  return fmt::format("{}{}s", sign, s);
}

aliveRollup::aliveRollup(std::chrono::nanoseconds every_) : every(every_) {}

std::string aliveRollup::throughLocked() const { return via.empty() ? std::string() : " through " + via; }

std::string aliveRollup::through() {
  std::lock_guard lk(mu);
  return throughLocked();
}

void aliveRollup::summaryLocked(std::vector<std::string>& out) {
  if (n == 0 && wakes == 0) return;
  if (n == 0) {
    out.push_back(fmt::format("liveness: {} more wake/suspend skip(s) since {}", wakes, logStampOf(wakeSince)));
  } else {
    auto st = statsOf(rtts);
    std::string line = fmt::format("liveness: {} more probe(s){} ALIVE since {} (RTT {}-{} ms, median {})", n,
                                   throughLocked(), logStampOf(since), st.min, st.max, st.median);
    if (wakes > 0) line += fmt::format(", {} more wake/suspend skip(s)", wakes);
    out.push_back(std::move(line));
  }
  // Starts a new collection window; the reference RTT and the slow state are left as they are.
  n = 0;
  rtts.clear();
  wakes = 0;
  since = LogTime{};
  wakeSince = LogTime{};
}

std::vector<std::string> aliveRollup::alive(LogTime now, int64_t rttMs, int64_t slowOverMs,
                                            std::chrono::nanoseconds outage) {
  std::lock_guard lk(mu);
  std::vector<std::string> out;
  bool isSlow = slowOverMs > 0 && rttMs > slowOverMs;
  // Recovery needs an RTT of at most three quarters of the limit. With a limit of 400 ms, 401 is
  // slow, 300 is fast again, and 350 changes nothing, which prevents flapping.
  bool fastAgain = slow && slowOverMs > 0 && 3 * slowOverMs >= 4 * rttMs;

  int move = 0;
  if (started && base > 0) {
    // A move needs both a factor of two and 150 ms: from a base of 100, 250 counts; from 40, 100
    // does not.
    if (rttMs >= 2 * base && rttMs - base >= 150) {
      move = 1;
    } else if (base >= 2 * rttMs && base - rttMs >= 150) {
      move = -1;
    }
  }
  // Only moves in the same direction in a row add up; a steady probe resets the run to 0, so a
  // single outlier is not reported.
  if (move != 0 && moveRun != 0 && (move > 0) == (moveRun > 0)) {
    moveRun += move;
  } else {
    moveRun = move;
  }

  std::string head = fmt::format("{}{} → ALIVE", kAliveHead, throughLocked());
  std::string plain = fmt::format("{} ({}ms)", head, rttMs);
  if (isSlow) plain += fmt::format(" — slow (over {}ms)", slowOverMs);

  std::string line;
  // The first matching case picks the wording, so a slow reply after an outage is reported as the
  // recovery.
  if (!started) {
    line = plain;
  } else if (outage > std::chrono::nanoseconds(0)) {
    line = fmt::format("{} ({}ms) — the exit answers again after {}", head, rttMs, rollupDurationText(outage));
  } else if (interrupted) {
    line = plain;
  } else if (isSlow && !slow) {
    line = fmt::format("{} ({}ms) — slow (over {}ms)", head, rttMs, slowOverMs);
  } else if (fastAgain) {
    line = fmt::format("{} ({}ms) — fast again", head, rttMs);
  } else if (moveRun >= 2) {
    line = fmt::format("{} ({}ms) — slower than the {}ms before ({} probes in a row)", head, rttMs, base, moveRun);
  } else if (moveRun <= -2) {
    line = fmt::format("{} ({}ms) — faster than the {}ms before ({} probes in a row)", head, rttMs, base, -moveRun);
  }

  if (!line.empty()) {
    summaryLocked(out);
    out.push_back(std::move(line));
    started = true;
    interrupted = false;
    slow = isSlow ? true : (slow && !fastAgain);
    // The reference is the RTT of the last line written, not of the last probe, so gradual drift
    // still adds up against it.
    base = rttMs;
    moveRun = 0;
    return out;
  }

  if (n == 0) {
    // An earlier wake skip moves the start back, so the summary's time span covers the skips it
    // counts.
    since = (wakes > 0 && wakeSince < now) ? wakeSince : now;
  }
  n += 1;
  rtts.push_back(rttMs);
  lastRTT = rttMs;
  lastAt = now;
  if (now - since >= every) summaryLocked(out);
  return out;
}

std::vector<std::string> aliveRollup::leg(std::string_view newVia) {
  std::lock_guard lk(mu);
  std::vector<std::string> out;
  if (newVia == via) return out;
  // Must run before via changes, because the collected probes belong to the old one.
  summaryLocked(out);
  via = std::string(newVia);
  if (started) {
    interrupted = true;
    moveRun = 0;
  }
  return out;
}

bool aliveRollup::wake(LogTime now) {
  std::lock_guard lk(mu);
  // lastWake moves only when true is returned, so skips do not extend the pause: wakes at 0, 10,
  // 29 and 31 minutes give true, false, false, true.
  if (!lastWake || now - *lastWake >= std::chrono::minutes(30)) {
    lastWake = now;
    return true;
  }
  if (n == 0 && wakes == 0) wakeSince = now;
  wakes += 1;
  return false;
}

std::vector<std::string> aliveRollup::interrupt() {
  std::lock_guard lk(mu);
  interrupted = true;
  moveRun = 0;
  std::vector<std::string> out;
  summaryLocked(out);
  return out;
}

// Reads the collected window without clearing it, so the later summary still counts everything.
// With probes waiting, the stamp is the last probe's time, not now.
std::string aliveRollup::pending(LogTime now) {
  std::lock_guard lk(mu);
  if (n == 0) {
    if (wakes == 0) return "";
    return fmt::format("[{}] [reconnect] liveness (not summarised yet): {} wake/suspend skip(s) since {}",
                       logStampOf(now), wakes, logStampOf(wakeSince));
  }
  auto st = statsOf(rtts);
  std::string line = fmt::format(
      "[{}] [reconnect] liveness (not summarised yet): {} probe(s){} ALIVE since {} (RTT {}-{} ms, median {}; the "
      "last {}ms at {})",
      logStampOf(lastAt), n, throughLocked(), logStampOf(since), st.min, st.max, st.median, lastRTT,
      logStampOf(lastAt));
  if (wakes > 0) line += fmt::format(", {} wake/suspend skip(s)", wakes);
  return line;
}

}  // namespace config
