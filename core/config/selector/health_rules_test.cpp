/*
 * Checks the health rules against tables of inputs and wanted answers, with instants given as
 * offsets from one fixed time instead of a clock. Small builders turn flag words, booleans and
 * strings into the results, family flags and legs that the rules take. Stateless rules get one
 * call per row, while the stall, false-alarm and RTT tests carry one state object through
 * successive calls, so their steps depend on the order. The ladder values expected here are the
 * production ones of the shared ladder objects, which must therefore be unaltered when these tests
 * run.
 */
#include "core/config/selector/health_rules.h"

#include <gtest/gtest.h>

namespace config {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Lies 100 hours after the zero time because a zero time means "none" to the rules; offsets of
// seconds or minutes back from here still read as set.
const base::TimePoint kT0 = base::TimePoint{} + std::chrono::hours(100);

// A probe result from its flag words ("frozen noResp", ...).
selResult hrRes(std::string_view words, int64_t rx = 0, int64_t body = 0, std::string err = "") {
  selResult r;
  r.rx = rx;
  r.body = body;
  r.err = std::move(err);
  // Matches whole words only. A misspelt flag word is silently ignored and leaves its flag false,
  // and `timedOut` cannot be set this way.
  auto has = [&](std::string_view w) {
    // Searching on from `p + 1` lets a later whole word count after a match inside a longer one.
    for (size_t p = words.find(w); p != std::string_view::npos; p = words.find(w, p + 1)) {
      const bool startOk = p == 0 || words[p - 1] == ' ';
      // The end test comes first, so the character after the word is read only when there is one.
      const bool endOk = p + w.size() == words.size() || words[p + w.size()] == ' ';
      if (startOk && endOk) return true;
    }
    return false;
  };
  r.ok = has("ok");
  r.cancelled = has("cancelled");
  r.local = has("local");
  r.frozen = has("frozen");
  r.notEvidence = has("notEvidence");
  r.noResp = has("noResp");
  r.cut = has("cut");
  r.silent = has("silent");
  r.hard = has("hard");
  r.inconclusive = has("inconclusive");
  return r;
}

// The five booleans are positional, in the order watchdog, fresh, one, pair, DNS; the compiler
// would not notice two of them swapped in a table row.
selFamilyFlags hrFam(bool wd, bool fresh, bool one, bool pair, bool dns, int from) {
  selFamilyFlags f;
  f.wd = wd;
  f.fresh = fresh;
  f.one = one;
  f.pair = pair;
  f.dns = dns;
  f.from = from;
  return f;
}

TEST(SelLadder, StepsPastTheEndRepeatTheLastNegativeReadsTheFirstEmptyReads60s) {
  struct Case {
    int step;
    int64_t want;
  } cases[] = {{-3, 300}, {0, 300}, {1, 600}, {3, 2400}, {4, 2400}, {40, 2400}};
  // The ladder has four steps, so index 3 is the last; 4 and 40 both read its 2400 s.
  for (const auto& c : cases) EXPECT_EQ(selFailbackLadder.at(c.step), seconds(c.want)) << c.step;

  // A local ladder is changed here, since emptying a shared one would leak into the other tests.
  selLadder l{1, 2};
  l.set({});
  EXPECT_EQ(l.at(0), seconds(60));
  // Brings back the constructor's steps, so index 1 reads 2 s again and not the 60 s of an empty
  // ladder.
  l.reset();
  EXPECT_EQ(l.at(1), seconds(2));
}

TEST(SelWaits, BaseAndSilenceWaitsFollowTheScore) {
  struct Case {
    double score;
    int64_t baseMs, silenceMs;
  } cases[] = {
      {0, 5000, 5000},     // unknown score: the probe's own timeout decides
      {100, 1500, 3000},   // 300 ms clamps up to 1.5 s; silence at least 3 s
      {400, 1500, 3000},   // 1.2 s clamps to 1.5 s
      {800, 2400, 3000},
      {1200, 3600, 3600},
      {2000, 5000, 5000},  // 6 s clamps down to 5 s
  };
  // The row for 800 separates the two waits: 3 × 800 = 2400 ms lies within the base clamp but is
  // raised to 3000 ms for silence. At 1200 the product, 3600 ms, passes both unchanged.
  for (const auto& c : cases) {
    EXPECT_EQ(selBaseWait(c.score), milliseconds(c.baseMs)) << c.score;
    EXPECT_EQ(selSilenceWait(c.score), milliseconds(c.silenceMs)) << c.score;
  }
}

TEST(SelWaits, ConfirmWaitsByOriginSlownessAndKind) {
  struct Case {
    const char* name;
    double score;
    bool haveLeg;
    int from;
    bool stage2, slow, bulk;
    int64_t waitMs, timeoutMs;
  } cases[] = {
      {"plain light", 100, true, 0, false, false, false, 1500, 5000},
      {"stall light floors at 3 s", 100, true, 1, false, false, false, 3000, 5000},
      {"stall on a fresh carrier keeps the base wait", 100, true, 1, true, false, false, 1500, 5000},
      {"early confirm floors at 3 s", 100, true, 2, false, false, false, 3000, 5000},
      {"slow confirm waits 15 s", 100, true, 2, false, true, false, 15000, 15000},
      {"leg gone reads 5 s", 100, false, 0, false, false, false, 5000, 5000},
      {"bulk", 100, true, 0, false, true, true, 9000, 9000},
  };
  // The last row sets both `slow` and `bulk` and wants 9 s, so bulk takes precedence over the 15 s
  // of a slow confirm. In the light rows the probe keeps its 5 s timeout even when the deadline is
  // only 1.5 s.
  for (const auto& c : cases) {
    auto w = selConfirmWaits(c.score, c.haveLeg, c.from, c.stage2, c.slow, c.bulk);
    EXPECT_EQ(w.wait, milliseconds(c.waitMs)) << c.name;
    EXPECT_EQ(w.timeout, milliseconds(c.timeoutMs)) << c.name;
  }
}

TEST(SelEvidence, SinceBackdatesAndFallsBackToSixSeconds) {
  const base::TimePoint zero{};
  struct Case {
    const char* name;
    base::TimePoint at, streak;
    base::TimePoint want;
  } cases[] = {
      {"evidence time", kT0 - seconds(10), kT0 - seconds(20), kT0 - seconds(10)},
      {"silent run", zero, kT0 - seconds(3), kT0 - seconds(3)},
      {"none", zero, zero, kT0 - seconds(6)},
      {"40 s old", kT0 - seconds(40), zero, kT0 - seconds(6)},
      {"36 s old still counts", kT0 - seconds(36), zero, kT0 - seconds(36)},
      {"in the future", kT0 + seconds(1), zero, kT0 - seconds(6)},
  };
  // The first row sets both times and wants the evidence time, although the silent run began
  // earlier. The 36 s row pins the age limit as inclusive.
  for (const auto& c : cases) EXPECT_EQ(selSinceOf(c.at, c.streak, kT0), c.want) << c.name;

  EXPECT_TRUE(selUplinkBusy(kT0 - seconds(4), kT0));
  // At 20 s the upload is past the 6 s busy limit but still inside the 60 s tail, so the two rules
  // answer differently.
  EXPECT_FALSE(selUplinkBusy(kT0 - seconds(20), kT0));
  EXPECT_TRUE(selUplinkTail(kT0 - seconds(20), kT0));
  // The tail limit is exclusive: exactly 60 s old is already out.
  EXPECT_FALSE(selUplinkTail(kT0 - seconds(60), kT0));
  EXPECT_FALSE(selUplinkTail(zero, kT0));
}

TEST(SelFamilies, FirstFlagThatAppliesNamesTheFamily) {
  struct Case {
    selFamilyFlags f;
    selFamily want;
    std::string_view suffix;
  } cases[] = {
      {hrFam(false, false, false, false, false, 0), kFamBand, "weak"},
      {hrFam(false, false, false, false, false, 1), kFamDeep, "deep"},
      {hrFam(false, false, false, false, false, 2), kFamBand, "weak"},
      {hrFam(false, true, false, false, false, 1), kFamFresh, "fresh"},
      {hrFam(false, false, true, false, false, 0), kFamOne, "one"},
      {hrFam(true, true, true, true, true, 0), kFamWatchdog, "wd"},
      {hrFam(false, false, false, true, true, 0), kFamPair, "pair"},
      {hrFam(false, false, false, false, true, 1), kFamDNS, "dns"},
  };
  // Rows with several flags pin the precedence: watchdog beats all the others and pair beats DNS.
  // The origin matters only when no flag is set, where 1 gives the deep family and 0 or 2 the band
  // family.
  for (const auto& c : cases) {
    EXPECT_EQ(selFamilyOf(c.f), c.want);
    EXPECT_EQ(selFamilySuffix(c.want), c.suffix);
    // Only the suffix is pinned word for word; the longer text may be reworded as long as it is
    // not empty.
    EXPECT_FALSE(selFamilyText(c.want).empty());
  }
}

TEST(SelBulkConfirm, DecisionTable) {
  using V = selBulkVerdict;
  selResult frozen = hrRes("frozen", 8000);
  selResult noResp = hrRes("noResp");
  selResult ok = hrRes("ok");
  // No flag is set, only an error text, which leaves the result neither a pass nor a freeze.
  selResult other = hrRes("", 0, 0, "reset");
  // Carries both flags to show that cancellation is considered before the freeze.
  selResult cancelled = hrRes("cancelled frozen");
  struct Case {
    const char* name;
    selResult r;
    bool again, twice, slow;
    V want;
  } cases[] = {
      {"frozen, first, no twice: dead now", frozen, false, false, false, V::kFrozen},
      {"frozen, first, twice: once more", frozen, false, true, false, V::kRepeat},
      {"no response: once more", noResp, false, false, false, V::kRepeat},
      {"frozen after the repeat", frozen, true, true, false, V::kFrozen},
      {"no response after the repeat", noResp, true, false, false, V::kFrozen},
      {"no response while slow is inconclusive", noResp, false, true, true, V::kUnsettled},
      {"pass", ok, false, false, false, V::kPassed},
      {"pass after the repeat", ok, true, true, false, V::kPassed},
      {"other error", other, false, false, false, V::kUnsettled},
      {"cancelled says nothing", cancelled, false, false, false, V::kNoVerdict},
  };
  // A first freeze is repeated only under the twice rule, while a first missing response is
  // repeated even without it. When slow, a missing response is unsettled at once, with no repeat.
  for (const auto& c : cases) EXPECT_EQ(selBulkOutcome(c.r, c.again, c.twice, c.slow), c.want) << c.name;
}

TEST(SelBulkConfirm, StallTextsAndOrdinals) {
  EXPECT_EQ(bulkStallText(hrRes("frozen", 8000)), "frozen after 8000 B");
  EXPECT_EQ(bulkStallText(hrRes("frozen", 30000, 29000)),
            "frozen after 30000 B (29000 B of the body)");
  EXPECT_EQ(bulkStallText(hrRes("noResp", 0, 0, "no response")), "no response");

  struct Case {
    int n;
    const char* want;
  } cases[] = {{1, "1st"}, {2, "2nd"},   {3, "3rd"},   {4, "4th"},   {11, "11th"},
               {12, "12th"}, {13, "13th"}, {21, "21st"}, {22, "22nd"}, {111, "111th"}};
  // The teens are decided by the last two digits, so 111 takes "th" although it ends in 1, while
  // 21 and 22 follow their last digit.
  for (const auto& c : cases) EXPECT_EQ(legOrdinal(c.n), c.want);
}

TEST(SelBulkConfirm, BulkVerdictWords) {
  struct Case {
    selResult r;
    const char *word, *detail;
  } cases[] = {
      {hrRes("cancelled local"), "cancelled", "no result"},
      {hrRes("local frozen"), "local", "the device's own refusal"},
      {hrRes("frozen noResp", 9), "frozen", "after 9 B"},
      {hrRes("noResp cut", 7), "cut", "after 7 B"},
      {hrRes("noResp"), "unanswered", "after 0 B"},
      {hrRes("silent"), "silent", "nothing came back"},
      {hrRes(""), "silent", "no result in its time"},
      {hrRes("inconclusive", 512), "inconclusive", "512 B"},
  };
  // Rows with two flags pin which one names the outcome: cancelled before local, local before
  // frozen, frozen before noResp, and cut where noResp is also set. A result without flags shares
  // the word "silent" with a silent one, and only the detail tells them apart.
  for (const auto& c : cases) {
    auto [w, d] = legBulkVerdict(c.r);
    EXPECT_EQ(w, c.word);
    EXPECT_EQ(d, c.detail);
  }
}

TEST(SelHolds, InconclusiveStreakClimbs30s300sThenTheBulkLadder) {
  const int64_t want[] = {30, 300, 600, 1800, 7200, 7200};
  // From the third result on, the bulk ladder is read two steps back: a streak of 2 reads its step
  // 0 (600 s), and a streak of 5 reads past its end and stays at 7200 s.
  for (int u = 0; u < 6; u++) EXPECT_EQ(selUnsettledHold(u), seconds(want[u])) << u;
}

TEST(SelHolds, BandPassHoldIsCappedWhileTheOtherFamilyHoldsAPass) {
  // An empty `otherPassUntil` is not after now, so no cap applies.
  EXPECT_EQ(selBandPassHold(0, {}, kT0).hold, seconds(600));
  EXPECT_EQ(selBandPassHold(2, {}, kT0).hold, seconds(7200));
  auto capped = selBandPassHold(2, kT0 + seconds(10), kT0);
  EXPECT_EQ(capped.hold, seconds(1800));
  EXPECT_TRUE(capped.capped);
  // A step at or under the cap is not capped.
  EXPECT_FALSE(selBandPassHold(1, kT0 + seconds(10), kT0).capped);
  // A hold of the other family that ends exactly now has run out, so the full 7200 s stands.
  EXPECT_FALSE(selBandPassHold(2, kT0, kT0).capped);
}

TEST(SelHolds, StallLadderClimbsAndRestartsAfter900sQuiet) {
  selStallState s;
  base::TimePoint t = kT0;
  const int64_t want[] = {10, 30, 60, 300, 300};
  for (int i = 0; i < 5; i++) {
    auto st = selStallLadder(s, t);
    EXPECT_EQ(st.hold, seconds(want[i])) << i;
    // `atTop` tells the state before the step: the fourth step already earns 300 s but reports
    // false, and the fifth is the first to report true.
    EXPECT_EQ(st.atTop, i >= 4) << i;
    EXPECT_EQ(s.hold, t + seconds(want[i]));
    // 400 s outlasts even the longest hold here, yet the climb goes on, because only 900 s without
    // a step restarts it.
    t += seconds(400);
  }
  // `t` is already 400 s past the last step, so this call comes 1300 s after it.
  auto again = selStallLadder(s, t + seconds(900));
  EXPECT_EQ(again.hold, seconds(10));
}

TEST(SelFalseAlarm, LadderTwiceRuleAndHourlyRestart) {
  selAlarmState s;
  base::TimePoint t = kT0;
  // Five alarms within the hour, each after the previous hold-off ran out.
  const int64_t holds[] = {10, 30, 60, 300, 300};
  for (int i = 0; i < 5; i++) {
    // This call must come before the climb: it resets the count after a quiet hour, and the climb
    // then reads that count.
    const bool twice = selAlarmTwice(s, t);
    // The gap before alarm `i` equals the previous hold. Gaps of 10, 30 and 60 s satisfy the twice
    // rule, the last one exactly at its limit; the 300 s gap before the fifth does not.
    EXPECT_EQ(twice, i > 0 && holds[i - 1] <= 60) << i;
    auto a = selAlarmClimb(s);
    EXPECT_EQ(a.hold, seconds(holds[i])) << i;
    EXPECT_EQ(a.oldAlarms, i);
    t += seconds(holds[i]);
  }
  // Two hours later the ladder starts again.
  t += std::chrono::hours(2);
  EXPECT_FALSE(selAlarmTwice(s, t));
  EXPECT_EQ(selAlarmClimb(s).hold, seconds(10));
  EXPECT_TRUE(selAlarmTwice(s, t + seconds(45)));
  // The previous call stamped its own time even though no climb followed, so the gap measured here
  // is 61 s.
  EXPECT_FALSE(selAlarmTwice(s, t + seconds(45 + 61)));
}

selLegView hrLeg(std::string tag, std::string st, std::string cls, std::string host) {
  selLegView l;
  l.tag = std::move(tag);
  l.st = std::move(st);
  // Copied, not moved, because the identity below still reads `cls`.
  l.cls = cls;
  // The identity joins class and host, so legs of different classes on one host count as different
  // servers.
  l.fate = cls + "|" + host;
  return l;
}

TEST(SelCandidates, GoodUnknownDeadThenByServerIdentity) {
  // A (quic, h1) died; B good quic h2; C good tls h3 but good less
  // recently; D unknown quic on A's host.
  auto a = hrLeg("A", "dead", "quic", "h1");
  auto b = hrLeg("B", "good", "quic", "h2");
  b.lastGood = kT0 - seconds(5);
  auto c = hrLeg("C", "good", "tls", "h3");
  c.lastGood = kT0 - seconds(50);
  auto d = hrLeg("D", "unknown", "quic", "h1");
  std::vector<selLegView> set{a, b, c, d};
  // C comes before B although B was good more recently: B is UDP-based like the dead leg. D shares
  // the identity "quic|h1" with A and goes last.
  EXPECT_EQ(selCandidateOrder(a, set, kT0), (std::vector<std::string>{"C", "B", "D"}));

  // A of class "tls" on h1: D's identity differs; UDP legs are no longer
  // put after the TCP ones.
  auto a2 = hrLeg("A", "dead", "tls", "h1");
  // The set holds its own copy of the dead leg, which has to change along with the argument.
  set[0] = a2;
  EXPECT_EQ(selCandidateOrder(a2, set, kT0), (std::vector<std::string>{"B", "C", "D"}));
}

TEST(SelCandidates, DeadLegsWaitForTheirFailbackStepAndSuspectsAreLeftOut) {
  auto a = hrLeg("A", "dead", "tls", "h1");
  auto e = hrLeg("E", "dead", "tls", "h5");
  auto s = hrLeg("S", "suspect", "tls", "h6");
  auto br = hrLeg("X", "broken", "tls", "h7");
  auto u = hrLeg("U", "unknown", "tls", "h8");
  // Dead for 200 s at `kT0`, so the first fail-back step of 300 s runs out exactly 100 s later,
  // and that instant already counts.
  e.deadAt = kT0 - seconds(200);
  std::vector<selLegView> set{a, e, s, br, u};
  EXPECT_EQ(selCandidateOrder(a, set, kT0), (std::vector<std::string>{"U"}));
  EXPECT_EQ(selCandidateOrder(a, set, kT0 + seconds(100)), (std::vector<std::string>{"U", "E"}));
  EXPECT_FALSE(selStepElapsed(e, false, kT0));
  EXPECT_TRUE(selStepElapsed(e, false, kT0 + seconds(100)));
  // A busy fail-back keeps the leg from being asked even though its step has run out.
  EXPECT_FALSE(selStepElapsed(e, true, kT0 + seconds(100)));
}

TEST(SelCandidates, LastResortTakesRaceOnlyLegsThenPlainDeathsAskedLongEnoughAgo) {
  auto a = hrLeg("A", "dead", "tls", "h1");
  auto r = hrLeg("R", "dead", "tls", "h2");
  r.raceOnly = true;
  auto h = hrLeg("H", "dead", "tls", "h3");
  h.cause = "hello";
  h.lastProbe = kT0 - seconds(20);
  auto f = hrLeg("F", "dead", "tls", "h4");
  f.cause = "freeze";
  auto recent = hrLeg("N", "dead", "tls", "h5");
  recent.cause = "rst";
  recent.lastProbe = kT0 - seconds(5);
  auto asked = hrLeg("Q", "dead", "tls", "h6");
  asked.raceOnly = true;
  // Q is race-only but was already asked, F died of a freeze and not of a plain silence, and N was
  // probed only 5 s ago, under the 15 s limit. H, probed 20 s ago, passes.
  auto [ro, earlier] = selLastResort(a, {a, r, h, f, recent, asked}, {"Q"}, seconds(15), kT0);
  EXPECT_EQ(ro, (std::vector<std::string>{"R"}));
  EXPECT_EQ(earlier, (std::vector<std::string>{"H"}));
}

TEST(SelLegs, PreferenceAndCooling) {
  struct Case {
    int oP;
    double cP;
    int oA;
    double cA;
    bool want;
  } cases[] = {
      {0, 1, 1, 1, true},     // earlier in served order
      {1, 1, 0, 1, false},
      {1, 1, 1, 2, true},     // cheaper
      {0, 0.5, 0, 0.8, false},  // both count as 1
      {1, 2, 0, 1, false},
  };
  for (const auto& c : cases) EXPECT_EQ(selPreferred(c.oP, c.cP, c.oA, c.cA), c.want);

  const base::TimePoint zero{};
  // A zero `memUntil` sets no end to the cooling.
  EXPECT_TRUE(legCooling(true, zero, kT0, zero, kT0 + seconds(1)));
  // An answer at the very instant of the memory does not lift the cooling; it has to be later.
  EXPECT_TRUE(legCooling(true, kT0, kT0, kT0 + seconds(60), kT0 + seconds(1)));
  EXPECT_FALSE(legCooling(true, kT0 + seconds(1), kT0, zero, kT0 + seconds(2)));  // answered since
  EXPECT_FALSE(legCooling(true, zero, kT0, kT0 + seconds(60), kT0 + seconds(60)));  // over
  EXPECT_FALSE(legCooling(false, zero, kT0, zero, kT0));
}

TEST(SelRTT, ScoreSmoothsAndTheReferenceFreezesWhileSlow) {
  selRTT r;
  EXPECT_EQ(selTakeSample(r, 100), 100);
  EXPECT_DOUBLE_EQ(r.scoreMs, 100);
  selTakeSample(r, 200);
  // 0.7 × 100 + 0.3 × 200 = 130; three times that is 390 ms, so the 900 ms floor decides below.
  EXPECT_DOUBLE_EQ(r.scoreMs, 130);
  EXPECT_EQ(selBadRTT(r), 900);
  EXPECT_EQ(selTakeSample(r, 0), 1);

  selRTT s;
  s.scoreMs = 400;
  // No reference is frozen yet, so the threshold comes from the score: 3 × 400 = 1200 ms.
  EXPECT_EQ(selBadRTT(s), 1200);
  // The first sample exceeds 1200 ms and freezes the reference at 400 before the score moves. The
  // score then climbs through 880, 1216 and about 1451 to 1616; without the frozen reference the
  // threshold would follow it and the slow leg would soon read as normal.
  for (int i = 0; i < 4; i++) selTakeSample(s, 2000);
  EXPECT_DOUBLE_EQ(s.degRefMs, 400);
  EXPECT_GT(s.scoreMs, 1000);
  EXPECT_EQ(selBadRTT(s), 1200);  // stays at three times the score from before
  // 1100 ms is under the threshold and releases the reference, so the next threshold is three
  // times the score again, about 4383 ms.
  selTakeSample(s, 1100);
  EXPECT_EQ(s.degRefMs, 0);
  EXPECT_GT(selBadRTT(s), 1200);
}

TEST(SelRTT, DegradationTakesOnlyAClearlyFasterLeg) {
  struct Case {
    double best;
    int64_t rtt;
    bool want;
  } cases[] = {{750, 1500, true}, {800, 1500, false}, {1300, 3000, false}, {1199, 3000, true}};
  // Exactly half (750 of 1500) is enough. 1300 is under half of 3000 but fails the separate 1200
  // ms limit, which 1199 just meets.
  for (const auto& c : cases) EXPECT_EQ(selDegradeTakes(c.best, c.rtt), c.want) << c.best << " " << c.rtt;
}

TEST(SelRank, ToleranceFallsBackTo200ms) {
  EXPECT_EQ(selRankTolerance(true, 6000, true, -1), 200);
  EXPECT_EQ(selRankTolerance(true, 50, true, 100), 50);
  EXPECT_EQ(selRankTolerance(false, 50, true, 100), 100);
  // Zero is a valid tolerance, not a sign that the policy is unset.
  EXPECT_EQ(selRankTolerance(true, 0, false, 0), 0);
}

TEST(SelRank, SampleValuesFreshnessAndConfirmation) {
  selMsAt s1{60, kT0 - seconds(30)}, s2{65, kT0 - seconds(10)};
  // The older sample comes first and the latest second; freshness is judged by the latest.
  auto v = selRankSampleValue(s1, s2, 1, kT0, false, {});
  EXPECT_TRUE(v.first);
  EXPECT_DOUBLE_EQ(v.second, 65);
  s1.first = 80;  // the larger of two close samples counts
  EXPECT_DOUBLE_EQ(selRankSampleValue(s1, s2, 2, kT0, false, {}).second, 160);
  EXPECT_TRUE(selRankConfirmed(s1, s2, kT0));

  selMsAt old{60, kT0 - seconds(90)};
  EXPECT_FALSE(selRankSampleValue({}, old, 1, kT0, false, {}).first);
  // A fail-back sample taken within 13 s of the first pass stays fresh a
  // minute longer.
  EXPECT_TRUE(selRankSampleValue({}, old, 1, kT0, true, kT0 - seconds(100)).first);
  EXPECT_FALSE(selRankSampleValue({}, old, 1, kT0, true, kT0 - seconds(110)).first);
  EXPECT_FALSE(selRankConfirmed({}, s2, kT0));
}

TEST(SelRank, PickIsTheFirstWithinToleranceOfTheBest) {
  std::vector<selRankCand> c{{"A", true, 120}, {"B", true, 65}};
  double best = 0;
  // The limit is 65 + 200 = 265, so A at 120 wins by its place in the order; `best` still reports
  // the lowest value, not that of the pick. With a tolerance of 20 the limit is 85 and A drops
  // out.
  EXPECT_EQ(selRankPick(c, 200, &best), 0);
  EXPECT_DOUBLE_EQ(best, 65);
  EXPECT_EQ(selRankPick(c, 20), 1);
  EXPECT_EQ(selRankPick({{"A", false, 0}}, 200), -1);
  EXPECT_EQ(selScoreMs(0), 0);
  // Raised to 1 so that 0 keeps meaning "no score"; larger values are cut to whole milliseconds,
  // not rounded.
  EXPECT_EQ(selScoreMs(0.4), 1);
  EXPECT_EQ(selScoreMs(65.9), 65);
}

}  // namespace
}  // namespace config
