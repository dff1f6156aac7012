// The decision rules of the leg selector's health half, as plain functions.
//
// The selector's actor owns the state (legs, the running suspicion, the
// failover switch, the stay, the ranking); the steps that change it ask
// these functions what a piece of evidence, a probe result or a sample
// means.  Nothing here touches a selector, takes a lock or reads a clock:
// every instant comes in as an argument, so the rules are tested as tables.
//
//   auto w = selConfirmWaits(leg.scoreMs, true, sus.from, sus.stage2, sus.slow, false);
//   switch (selBulkOutcome({.frozen = r.frozen, ...}, sus.again, sus.twice, sus.slow)) { ... }
//
// Ladders are package settings with fixed values, read at each use; a test
// may shorten one with `set` (the production values are restored by
// `reset`).  A step past the end reads the last value, a negative step the
// first, an empty ladder reads as 60 s.
//
// Thread-safety: the ladders are guarded by their own mutex; every other
// function is pure.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/time.h"

namespace config {

// ---- Ladders ----

class selLadder {
 public:
  explicit selLadder(std::initializer_list<int64_t> secs);
  base::Duration at(int step) const;
  int size() const;
  void set(std::vector<base::Duration> steps);
  void reset();

 private:
  mutable std::mutex mu_;
  std::vector<base::Duration> steps_;  // guarded by mu_
  const std::vector<base::Duration> initial_;
};

// Fail-back delays (and the age a dead leg needs before a failover asks it):
// 300, 600, 1200, 2400 s.
extern selLadder selFailbackLadder;
// Bulk hold-offs after passes of a bulk-check family: 600, 1800, 7200 s.
extern selLadder selBulkLadder;
// False-alarm hold-offs and the stall ladder: 10, 30, 60, 300 s.
extern selLadder selAlarmLadder;
// UDP re-checks of balancers given up: 60, 300, 600, 1200, 2400 s.
extern selLadder selUDPBackLadder;
// Spacing of degradation attempts: 600, 1200, 2400 s.
extern selLadder selDegradeLadder;
// How long the active leg stays pinned before a fail-back may leave it
// (legMinDwell): one step, 60 s.
extern selLadder selMinDwell;

// ---- Evidence and confirm waits ----

// 3 × the leg's RTT score, clamped to 1.5–5 s; 5 s when the score is unknown.
base::Duration selBaseWait(double scoreMs);
// How long a new connection's early probe may stay silent before it counts
// as failed: the base wait, at least 3 s.  A wait of 5 s (or more) leaves
// the decision to the probe's own timeout.
base::Duration selSilenceWait(double scoreMs);

struct selWaits {
  base::Duration wait{};
  base::Duration timeout{};
};
// The deadline and probe timeout of a confirm.  `haveLeg` false means the
// suspected leg is gone (the base wait reads 5 s).
selWaits selConfirmWaits(double scoreMs, bool haveLeg, int from, bool stage2, bool slow, bool bulk);

// When the evidence against a leg began: `at` when set, else the start of
// the silent run; a zero, future or more-than-36-s-old start reads now − 6 s.
base::TimePoint selSinceOf(base::TimePoint at, base::TimePoint streakFrom, base::TimePoint now);

// An upload through the leg younger than 6 s: its uplink is busy, a failed
// check says "queue", not "dead".
bool selUplinkBusy(base::TimePoint upAt, base::TimePoint now);
// An upload younger than 60 s: the confirm is slow.
bool selUplinkTail(base::TimePoint upAt, base::TimePoint now);

// ---- Bulk-check families ----

enum selFamily : int {
  kFamBand = 0,
  kFamDeep = 1,
  kFamFresh = 2,
  kFamOne = 3,
  kFamWatchdog = 4,
  kFamPair = 5,
  kFamDNS = 6,
  kFamilies = 7,
};
struct selFamilyFlags {
  bool wd = false, fresh = false, one = false, pair = false, dns = false;
  int from = 0;
};
selFamily selFamilyOf(const selFamilyFlags& f);
std::string_view selFamilyText(selFamily f);
std::string_view selFamilySuffix(selFamily f);

// The hold a pass of family 0 or 1 earns: the bulk ladder's step at its
// pass count, at most 1800 s while the other of the two is held off by a
// pass (`otherPassUntil` after now).
struct selPassHold {
  base::Duration hold{};
  bool capped = false;
};
selPassHold selBandPassHold(int passes, base::TimePoint otherPassUntil, base::TimePoint now);
// The hold an inconclusive result earns with `streak` such results before
// it: 30 s, 300 s, then the bulk ladder.
base::Duration selUnsettledHold(int streak);

// The stall ladder: steps 10, 30, 60, 300 s; 900 s without a step start it
// again.  Applies one step to the leg's three stall fields.
struct selStallState {
  int alarms = 0;
  base::TimePoint hold{};
  base::TimePoint at{};
};
struct selStallStep {
  base::Duration hold{};
  bool atTop = false;  // the ladder was already at its top (4 or more steps)
};
selStallStep selStallLadder(selStallState& s, base::TimePoint now);

// ---- Probe results ----

// What a confirm or candidate probe reported, as the rules need it.
struct selResult {
  bool ok = false;
  bool cancelled = false;
  bool local = false;
  bool frozen = false;
  bool notEvidence = false;
  bool noResp = false;
  bool cut = false;
  bool silent = false;
  bool hard = false;
  bool inconclusive = false;
  bool timedOut = false;
  int64_t rx = 0;
  int64_t body = 0;
  std::string err;  // the short gist of the error
};
// The result says nothing about the leg.
inline bool selSaysNothing(const selResult& r) { return r.cancelled || r.local; }

enum class selBulkVerdict {
  kNoVerdict,   // cancelled or local: the suspicion ends without a verdict
  kRepeat,      // stalled: once more on a new connection
  kFrozen,      // declareDead as a freeze
  kPassed,      // no freeze: hold the family off
  kUnsettled,   // neither: hold the family off for a while
};
selBulkVerdict selBulkOutcome(const selResult& r, bool again, bool twice, bool slow);

// "8000 B", or "30000 B (29000 B of the body)" from 24576 bytes on.
std::string bulkFrozenAt(const selResult& r);
// "frozen after …" for a frozen result, else the error's gist.
std::string bulkStallText(const selResult& r);
// 1st, 2nd, 3rd, 4th, …, 11th, 12th, 13th, …, 21st.
std::string legOrdinal(int n);
// The outcome word and detail of a failed bulk probe in stage lists.
std::pair<std::string, std::string> legBulkVerdict(const selResult& r);

// ---- False alarms ----

struct selAlarmState {
  int alarms = 0;
  base::TimePoint lastAlarm{};
};
// Opens a false-alarm verdict: an hour without an alarm starts the ladder
// again; answers whether the previous alarm is at most 60 s old (the twice
// rule) and stamps `lastAlarm`.
bool selAlarmTwice(selAlarmState& s, base::TimePoint now);
// Climbs the ladder by one step: the hold-off this alarm earns, and the
// count before it (from 4 on the verdict line is repeat-gated).
struct selAlarmStep {
  base::Duration hold{};
  int oldAlarms = 0;
};
selAlarmStep selAlarmClimb(selAlarmState& s);

// ---- Legs as the failover sees them ----

struct selLegView {
  std::string tag;
  std::string st;      // "unknown", "good", "suspect", "dead", "broken"
  std::string cause;   // dead cause
  std::string fate;    // server identity
  std::string cls;     // plan class ("tls", "quic", "awg", ...)
  base::TimePoint lastGood{};
  base::TimePoint deadAt{};
  base::TimePoint lastProbe{};
  int fbStep = 0;
  bool raceOnly = false;
};

// A dead leg's fail-back step has run out (it may be asked again).
bool selStepElapsed(const selLegView& l, bool fbBusy, base::TimePoint now);

// The order in which a failover asks the legs of `set` (plan order) after
// `dead` died: good (most recently good first), unknown, then dead legs
// whose fail-back step ran out; legs on another server first, after a
// UDP-based leg the other UDP-based legs next, legs of the dead leg's own
// server last.
std::vector<std::string> selCandidateOrder(const selLegView& dead, const std::vector<selLegView>& set,
                                           base::TimePoint now);

// The last-resort round: dead legs left out of the regular order.  First
// the legs dead only from the connect race, then legs dead of a plain
// silence asked at least `firstRecheck` ago (by identity group).
std::pair<std::vector<std::string>, std::vector<std::string>> selLastResort(
    const selLegView& dead, const std::vector<selLegView>& set, const std::vector<std::string>& asked,
    base::Duration firstRecheck, base::TimePoint now);

// Leg memory cools the leg on this network at `t`.
bool legCooling(bool memCooled, base::TimePoint lastGood, base::TimePoint memAt, base::TimePoint memUntil,
                base::TimePoint t);

// P is preferred over A: a lower served order, or a lower served cost
// (costs below 1 count as 1).
bool selPreferred(int orderP, double costP, int orderA, double costA);
double selServedCost(double cost);

// ---- RTT samples, degradation and rank ----

struct selRTT {
  double scoreMs = 0;
  double degRefMs = 0;
};
// Takes one valid sample: freezes the reference while samples are slow,
// smooths the score (0.7 old + 0.3 new; the first sets it).  Samples below
// 1 ms count as 1 ms.  Returns the sample as counted.
double selTakeSample(selRTT& r, int64_t ms);
// The RTT above which a sample through the leg is slow: 900 ms, or three
// times the reference when that is more.
int64_t selBadRTT(const selRTT& r);
// A degradation candidate answering in `bestMs` replaces a leg reported
// slow at `rttMs` when it answers in at most half that and under 1200 ms.
bool selDegradeTakes(double bestMs, int64_t rttMs);

// The rank tolerance: the policy's when 0–5000 ms, else the plan's when
// 0–5000 ms, else 200 ms.  `polSet` false: the policy was never read.
int64_t selRankTolerance(bool polSet, int64_t polMs, bool planSet, int64_t planMs);

// The value a rank leg is judged by: its latest sample when fresh (60 s;
// 60 s more for a fail-back check whose sample came within 13 s of the
// first fail-back pass), or the previous one when that is at most 60 s
// older and larger; times the served cost.  false when not fresh.
// A sample is (milliseconds, when); a zero time means none.
using selMsAt = std::pair<double, base::TimePoint>;
std::pair<bool, double> selRankSampleValue(const selMsAt& s1, const selMsAt& s2, double cost, base::TimePoint now,
                                           bool failback, base::TimePoint fbPassAt);
// Two samples at most 60 s apart, the latest at most 60 s old.
bool selRankConfirmed(const selMsAt& s1, const selMsAt& s2, base::TimePoint now);

struct selRankCand {
  std::string tag;
  bool has = false;  // a value is known
  double value = 0;
};
// The first candidate (served order) within `tolMs` of the best value; -1
// when none has a value.
int selRankPick(const std::vector<selRankCand>& c, int64_t tolMs, double* best = nullptr);

// Whole milliseconds of a score for a route decision: 0 when not above 0,
// else at least 1.
int64_t selScoreMs(double ms);

}  // namespace config
