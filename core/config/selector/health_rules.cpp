/*
 * Computes the waits, verdicts, leg orders and RTT comparisons the selector acts on. The functions
 * take the current time as an argument and read no clock, so a result depends on the input and on
 * the ladders. Those are shared globals, each guarded by its own mutex. Stall, alarm and RTT state
 * is passed in by reference and updated in place without a lock, so the caller must keep it
 * between calls and serialise access. RTT samples pass through selTakeSample into a score; values
 * from the latest samples go through selRankSampleValue to selRankPick.
 */
#include "core/config/selector/health_rules.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

namespace config {

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

std::vector<base::Duration> hrLadderOf(std::initializer_list<int64_t> secs) {
  std::vector<base::Duration> v;
  for (int64_t s : secs) v.push_back(seconds(s));
  return v;
}

base::Duration hrMs(double ms) { return std::chrono::duration_cast<base::Duration>(std::chrono::duration<double, std::milli>(ms)); }

bool hrIsUDPClass(std::string_view cls) { return cls == "quic" || cls == "awg"; }

// Splits an order into the three identity groups: other server, other
// UDP-based legs after a UDP-based leg died, the dead leg's own server.
std::vector<std::string> hrByIdentity(const selLegView& dead, const std::vector<const selLegView*>& order) {
  std::vector<std::string> other, udp, same;
  const bool deadUDP = hrIsUDPClass(dead.cls);
  for (const auto* l : order) {
    // The server test comes first, so a UDP-based leg on the dead leg's server still goes last.
    // With a dead awg leg on server A, the order A-quic, B-quic, B-other becomes B-other, B-quic,
    // A-quic. Within a group the incoming order is kept.
    if (l->fate == dead.fate) {
      same.push_back(l->tag);
    } else if (deadUDP && hrIsUDPClass(l->cls)) {
      udp.push_back(l->tag);
    } else {
      other.push_back(l->tag);
    }
  }
  other.insert(other.end(), udp.begin(), udp.end());
  other.insert(other.end(), same.begin(), same.end());
  return other;
}

}  // namespace

// ---- Ladders ----

selLadder::selLadder(std::initializer_list<int64_t> secs) : steps_(hrLadderOf(secs)), initial_(steps_) {}

// Steps outside the ladder are clamped, so callers can let their counters climb freely: with its
// initial steps, selFailbackLadder gives 2400 s for step 7 and 300 s for step -1. An empty ladder
// gives 60 s.
base::Duration selLadder::at(int step) const {
  std::lock_guard lk(mu_);
  if (steps_.empty()) return seconds(60);
  if (step < 0) step = 0;
  if (step >= static_cast<int>(steps_.size())) step = static_cast<int>(steps_.size()) - 1;
  return steps_[step];
}

int selLadder::size() const {
  std::lock_guard lk(mu_);
  return static_cast<int>(steps_.size());
}

void selLadder::set(std::vector<base::Duration> steps) {
  std::lock_guard lk(mu_);
  // Leaves initial_ alone, so reset() can bring back the steps given at construction.
  steps_ = std::move(steps);
}

void selLadder::reset() {
  std::lock_guard lk(mu_);
  steps_ = initial_;
}

// The steps are in seconds.
selLadder selFailbackLadder{300, 600, 1200, 2400};
selLadder selBulkLadder{600, 1800, 7200};
selLadder selAlarmLadder{10, 30, 60, 300};
selLadder selUDPBackLadder{60, 300, 600, 1200, 2400};
selLadder selDegradeLadder{600, 1200, 2400};
selLadder selMinDwell{60};

// ---- Evidence and confirm waits ----

base::Duration selBaseWait(double scoreMs) {
  // Three times the score, held between 1.5 s and 5 s: a score of 200 ms gives 1.5 s, 1000 ms
  // gives 3 s, 2000 ms gives 5 s. Without a score the longest wait applies.
  if (scoreMs <= 0) return seconds(5);
  return std::clamp(hrMs(3 * scoreMs), base::Duration(milliseconds(1500)), base::Duration(seconds(5)));
}

base::Duration selSilenceWait(double scoreMs) { return std::max(selBaseWait(scoreMs), base::Duration(seconds(3))); }

selWaits selConfirmWaits(double scoreMs, bool haveLeg, int from, bool stage2, bool slow, bool bulk) {
  // Bulk checks have fixed times, and neither the score nor the slow flag alters them.
  if (bulk) return {seconds(9), seconds(9)};
  selWaits w{haveLeg ? selBaseWait(scoreMs) : base::Duration(seconds(5)), seconds(5)};
  // From here on the waits are only ever raised, so a long wait derived from the score is not cut
  // short.
  if (from != 0 && !stage2) w.wait = std::max(w.wait, base::Duration(seconds(3)));
  if (slow) {
    w.wait = std::max(w.wait, base::Duration(seconds(15)));
    w.timeout = std::max(w.timeout, base::Duration(seconds(15)));
  }
  return w;
}

// Prefers at over streakFrom. A start that is unset, in the future or more than 36 s old is
// replaced by 6 s ago, so the result is never later than now nor more than 36 s back.
base::TimePoint selSinceOf(base::TimePoint at, base::TimePoint streakFrom, base::TimePoint now) {
  base::TimePoint since = at != base::TimePoint{} ? at : streakFrom;
  if (since == base::TimePoint{} || since > now || now - since > seconds(36)) since = now - seconds(6);
  return since;
}

bool selUplinkBusy(base::TimePoint upAt, base::TimePoint now) {
  return upAt != base::TimePoint{} && now - upAt < seconds(6);
}

bool selUplinkTail(base::TimePoint upAt, base::TimePoint now) {
  return upAt != base::TimePoint{} && now - upAt < seconds(60);
}

// ---- Bulk-check families ----

selFamily selFamilyOf(const selFamilyFlags& f) {
  // The order of the tests is the precedence: with both wd and pair set, the watchdog family wins.
  // The from value counts only when none of the flags is set.
  if (f.wd) return kFamWatchdog;
  if (f.fresh) return kFamFresh;
  if (f.one) return kFamOne;
  if (f.pair) return kFamPair;
  if (f.dns) return kFamDNS;
  if (f.from == 1) return kFamDeep;
  return kFamBand;
}

std::string_view selFamilyText(selFamily f) {
  switch (f) {
    case kFamBand: return "the stall band's bulk checks";
    case kFamDeep: return "the stalled connections' bulk checks";
    case kFamFresh: return "the fresh-carrier bulk checks";
    case kFamOne: return "the one-destination stall band's bulk checks";
    case kFamWatchdog: return "the XHTTP watchdog's bulk checks";
    case kFamPair: return "the twice rule's bulk checks";
    case kFamDNS: return "the DNS-carrier bulk checks";
    default: return "";
  }
}

std::string_view selFamilySuffix(selFamily f) {
  // The family value is the index, so the entries must stay in the order of the enum.
  static constexpr std::string_view kSuffix[kFamilies] = {"weak", "deep", "fresh", "one", "wd", "pair", "dns"};
  return f >= 0 && f < kFamilies ? kSuffix[f] : "";
}

// While the other pass still stands, the hold is limited to 1800 s: two passes would give 7200 s
// from the initial ladder and are capped, while none gives 600 s and stays as it is.
selPassHold selBandPassHold(int passes, base::TimePoint otherPassUntil, base::TimePoint now) {
  selPassHold h{selBulkLadder.at(passes), false};
  if (now < otherPassUntil && h.hold > seconds(1800)) {
    h.hold = seconds(1800);
    h.capped = true;
  }
  return h;
}

// The first two holds are fixed, then the bulk ladder takes over from its start: streak 2 gives
// 600 s, 3 gives 1800 s, 4 and above 7200 s with the initial steps.
base::Duration selUnsettledHold(int streak) {
  if (streak <= 0) return seconds(30);
  if (streak == 1) return seconds(300);
  return selBulkLadder.at(streak - 2);
}

selStallStep selStallLadder(selStallState& s, base::TimePoint now) {
  // After 900 s without an alarm the count starts again. The step is read before the count rises,
  // so in an unbroken run the initial holds are 10, 30, 60 and 300 s, and the flag is first true
  // on the fifth alarm.
  if (s.at != base::TimePoint{} && now - s.at >= seconds(900)) s.alarms = 0;
  selStallStep r{selAlarmLadder.at(s.alarms), s.alarms >= 4};
  s.alarms++;
  s.at = now;
  s.hold = now + r.hold;
  return r;
}

// ---- Probe results ----

selBulkVerdict selBulkOutcome(const selResult& r, bool again, bool twice, bool slow) {
  if (selSaysNothing(r)) return selBulkVerdict::kNoVerdict;
  // On a slow leg a missing answer alone is not a stall and falls through to the ok test; a freeze
  // still is.
  const bool stalled = r.frozen || (r.noResp && !slow);
  if (stalled) {
    // A first stall without a freeze is always repeated, a first freeze only under twice. A stall
    // on the repeat counts as frozen.
    if (!again && (twice || !r.frozen)) return selBulkVerdict::kRepeat;
    return selBulkVerdict::kFrozen;
  }
  return r.ok ? selBulkVerdict::kPassed : selBulkVerdict::kUnsettled;
}

std::string bulkFrozenAt(const selResult& r) {
  if (r.rx < 24576) return fmt::format("{} B", r.rx);
  return fmt::format("{} B ({} B of the body)", r.rx, r.body);
}

std::string bulkStallText(const selResult& r) { return r.frozen ? "frozen after " + bulkFrozenAt(r) : r.err; }

std::string legOrdinal(int n) {
  std::string_view suf = "th";
  const int h = n % 100;
  // The last two digits decide first: 11 and 111 take "th", while 21 takes "st".
  if (h != 11 && h != 12 && h != 13) {
    switch (n % 10) {
      case 1: suf = "st"; break;
      case 2: suf = "nd"; break;
      case 3: suf = "rd"; break;
      default: break;
    }
  }
  return fmt::format("{}{}", n, suf);
}

std::pair<std::string, std::string> legBulkVerdict(const selResult& r) {
  // The first match wins, so a cancelled or local result is never reported as a fault of the leg.
  // The ok flag is not read here, so passes must be told apart before the call.
  if (r.cancelled) return {"cancelled", "no result"};
  if (r.local) return {"local", "the device's own refusal"};
  if (r.frozen) return {"frozen", fmt::format("after {} B", r.rx)};
  if (r.noResp && r.cut) return {"cut", fmt::format("after {} B", r.rx)};
  if (r.noResp) return {"unanswered", fmt::format("after {} B", r.rx)};
  if (r.silent) return {"silent", "nothing came back"};
  if (!r.inconclusive) return {"silent", "no result in its time"};
  return {"inconclusive", fmt::format("{} B", r.rx)};
}

// ---- False alarms ----

bool selAlarmTwice(selAlarmState& s, base::TimePoint now) {
  // Stamps lastAlarm on every call, so it must run once per alarm: a second call for the same
  // alarm would report it as repeated. An hour of quiet resets the climb.
  const bool had = s.lastAlarm != base::TimePoint{};
  if (had && now - s.lastAlarm >= seconds(3600)) s.alarms = 0;
  const bool twice = had && now - s.lastAlarm <= seconds(60);
  s.lastAlarm = now;
  return twice;
}

selAlarmStep selAlarmClimb(selAlarmState& s) {
  // Takes the hold and the count before the increment, so the first alarm reports 0 earlier ones.
  selAlarmStep a{selAlarmLadder.at(s.alarms), s.alarms};
  s.alarms++;
  return a;
}

// ---- Legs as the failover sees them ----

bool selStepElapsed(const selLegView& l, bool fbBusy, base::TimePoint now) {
  return !fbBusy && now - l.deadAt >= selFailbackLadder.at(l.fbStep);
}

std::vector<std::string> selCandidateOrder(const selLegView& dead, const std::vector<selLegView>& set,
                                           base::TimePoint now) {
  // Ranks by state first: good legs by latest answer, then unknown ones, then dead ones whose step
  // has run. hrByIdentity regroups that list, so an unknown leg on another server comes before a
  // good one on the dead leg's server. The pointers refer into set and must not outlive it.
  std::vector<const selLegView*> good, unknown, gone;
  for (const auto& l : set) {
    if (l.tag == dead.tag) continue;
    if (l.st == "good") {
      good.push_back(&l);
    } else if (l.st == "unknown") {
      unknown.push_back(&l);
    } else if (l.st == "dead" && now - l.deadAt >= selFailbackLadder.at(l.fbStep)) {
      gone.push_back(&l);
    }
  }
  std::stable_sort(good.begin(), good.end(),
                   [](const selLegView* a, const selLegView* b) { return a->lastGood > b->lastGood; });
  good.insert(good.end(), unknown.begin(), unknown.end());
  good.insert(good.end(), gone.begin(), gone.end());
  return hrByIdentity(dead, good);
}

std::pair<std::vector<std::string>, std::vector<std::string>> selLastResort(
    const selLegView& dead, const std::vector<selLegView>& set, const std::vector<std::string>& asked,
    base::Duration firstRecheck, base::TimePoint now) {
  std::vector<std::string> raceOnly;
  std::vector<const selLegView*> earlier;
  for (const auto& l : set) {
    if (l.tag == dead.tag || l.st != "dead") continue;
    if (std::find(asked.begin(), asked.end(), l.tag) != asked.end()) continue;
    // Such legs skip the cause and time tests and keep the order of set, while the others must
    // have died plainly and not been probed within firstRecheck.
    if (l.raceOnly) {
      raceOnly.push_back(l.tag);
    } else if ((l.cause == "hello" || l.cause == "rst" || l.cause == "probe") &&
               now - l.lastProbe >= firstRecheck) {
      earlier.push_back(&l);
    }
  }
  return {raceOnly, hrByIdentity(dead, earlier)};
}

bool legCooling(bool memCooled, base::TimePoint lastGood, base::TimePoint memAt, base::TimePoint memUntil,
                base::TimePoint t) {
  // An answer newer than the remembered cooling lifts it early. An unset memUntil means it has no
  // end of its own.
  return memCooled && !(lastGood > memAt) && (memUntil == base::TimePoint{} || t < memUntil);
}

double selServedCost(double cost) { return cost < 1 ? 1 : cost; }

// Either an earlier order or a lower cost is enough, so two legs can each be preferred to the
// other: order 1 at cost 3 against order 2 at cost 1. It is therefore no use as a sort comparison.
bool selPreferred(int orderP, double costP, int orderA, double costA) {
  return orderP < orderA || selServedCost(costP) < selServedCost(costA);
}

// ---- RTT samples, degradation and rank ----

double selTakeSample(selRTT& r, int64_t ms) {
  // The reference holds the score from before the slow spell. With a score of 400, a 1300 ms
  // sample exceeds 1200, so the reference becomes 400 and the score 0.7 × 400 + 0.3 × 1300 = 670.
  // The next 1300 ms is still measured against 400; against 670 it would pass as normal.
  const double base = r.degRefMs > 0 ? r.degRefMs : r.scoreMs;
  if (base <= 0) {
    r.degRefMs = 0;
  } else if (static_cast<double>(ms) > std::max(900.0, 3 * base)) {
    if (r.degRefMs <= 0) r.degRefMs = r.scoreMs;
  } else {
    r.degRefMs = 0;
  }
  // Raised to at least 1 ms, because a score of 0 means "none yet". The first sample is taken over
  // unsmoothed.
  const double s = static_cast<double>(std::max<int64_t>(ms, 1));
  r.scoreMs = r.scoreMs <= 0 ? s : 0.7 * r.scoreMs + 0.3 * s;
  return s;
}

// Three times the reference, or the score if none is held, but never below 900 ms: 200 gives 900,
// 400 gives 1200.
int64_t selBadRTT(const selRTT& r) {
  const double ref = r.degRefMs > 0 ? r.degRefMs : r.scoreMs;
  const auto v = static_cast<int64_t>(3 * ref);
  return v > 900 ? v : 900;
}

// Against 2000 ms, a leg at 1000 ms is taken. Against 3000 ms, one at 1300 ms is refused despite
// being twice as fast, because it is not under 1200 ms.
bool selDegradeTakes(double bestMs, int64_t rttMs) { return 2 * bestMs <= static_cast<double>(rttMs) && bestMs < 1200; }

int64_t selRankTolerance(bool polSet, int64_t polMs, bool planSet, int64_t planMs) {
  // Zero is a valid tolerance. A value outside 0 to 5000 is passed over, not clamped, and the next
  // source is tried.
  if (polSet && polMs >= 0 && polMs <= 5000) return polMs;
  if (planSet && planMs >= 0 && planMs <= 5000) return planMs;
  return 200;
}

std::pair<bool, double> selRankSampleValue(const selMsAt& s1, const selMsAt& s2, double cost, base::TimePoint now,
                                           bool failback, base::TimePoint fbPassAt) {
  if (s2.second == base::TimePoint{}) return {false, 0};
  base::Duration window = seconds(60);
  // For a failback, a sample taken up to 13 s after the pass at fbPassAt stays usable for 120 s
  // instead of 60 s.
  if (failback && fbPassAt != base::TimePoint{} && s2.second >= fbPassAt && s2.second - fbPassAt <= seconds(13)) {
    window += seconds(60);
  }
  if (now - s2.second > window) return {false, 0};
  double v = s2.first;
  // The worse of two close samples counts, so one lucky answer cannot win: 180 and 240 ms at cost
  // 1.5 give 240 × 1.5 = 360.
  if (s1.second != base::TimePoint{} && s2.second - s1.second <= seconds(60) && s1.first > v) v = s1.first;
  return {true, v * selServedCost(cost)};
}

bool selRankConfirmed(const selMsAt& s1, const selMsAt& s2, base::TimePoint now) {
  return s1.second != base::TimePoint{} && s2.second != base::TimePoint{} && s2.second - s1.second <= seconds(60) &&
         now - s2.second <= seconds(60);
}

// Finds the lowest value first, then returns the first entry within the tolerance of it. With
// values 250, 400, 100 and a tolerance of 200 the limit is 300, so index 0 wins although index 2
// is fastest. If no entry has a value it returns -1 and leaves best untouched.
int selRankPick(const std::vector<selRankCand>& c, int64_t tolMs, double* best) {
  bool any = false;
  double b = 0;
  for (const auto& x : c) {
    if (x.has && (!any || x.value < b)) {
      b = x.value;
      any = true;
    }
  }
  if (!any) return -1;
  if (best) *best = b;
  for (size_t i = 0; i < c.size(); i++) {
    if (c[i].has && c[i].value <= b + static_cast<double>(tolMs)) return static_cast<int>(i);
  }
  return -1;
}

int64_t selScoreMs(double ms) {
  // Written as a negation so that NaN gives 0 as well. A positive score below 1 ms is reported as
  // 1, which keeps 0 for "no score".
  if (!(ms > 0)) return 0;
  return std::max<int64_t>(1, static_cast<int64_t>(ms));
}

}  // namespace config
