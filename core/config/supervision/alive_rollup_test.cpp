/*
 * Feeds a fresh roll-up in each test with fixed clock times and round-trip times and compares the
 * answered lines, so wording, line order and thresholds are pinned together. Calls whose result is
 * dropped build up state: the first probe sets the base that later ones are measured against.
 * Times count from 10:00:00 because the expected texts contain clock stamps.
 */
#include "core/config/supervision/alive_rollup.h"

#include <gtest/gtest.h>

#include "core/config/routelog/testclock.h"

namespace config {
namespace {

using namespace std::chrono_literals;
using config::testing::localTime;

using Lines = std::vector<std::string>;
// Shared by the probe lines without a route label. A label goes in before the arrow, so the label
// test spells its lines out.
const std::string kHead = "liveness probe vellup/204 → ALIVE";

// Halves round up, so 1499 ms gives 1s and 1500 ms gives 2s. A zero unit inside the text stays, as
// in 1h0m10s.
TEST(RollupDuration, Text) {
  EXPECT_EQ(rollupDurationText(45s), "45s");
  EXPECT_EQ(rollupDurationText(125s), "2m5s");
  EXPECT_EQ(rollupDurationText(3610s), "1h0m10s");
  EXPECT_EQ(rollupDurationText(1499ms), "1s");
  EXPECT_EQ(rollupDurationText(1500ms), "2s");
  EXPECT_EQ(rollupDurationText(0s), "0s");
}

// The pending line carries the time of the last rolled-up probe, 10:00:30, and not the 10:00:31
// passed in.
TEST(AliveRollup, FirstProbeWrittenSimilarOneRolledUp) {
  aliveRollup r;
  auto t0 = localTime(10, 0, 0);
  EXPECT_EQ(r.alive(t0, 120, 0), Lines{kHead + " (120ms)"});
  EXPECT_EQ(r.alive(t0 + 30s, 130, 0), Lines{});
  EXPECT_EQ(r.pending(t0 + 31s),
            "[10:00:30] [reconnect] liveness (not summarised yet): 1 probe(s) ALIVE since 10:00:30 (RTT 130-130 ms, "
            "median 130; the last 130ms at 10:00:30)");
}

// 260 is more than double 100 and 160 ms above it, but a first move is only counted. The second
// one, 270, brings the line, and the summary before it covers 260 alone because 270 has its own
// line.
TEST(AliveRollup, SlowerRunReturnsSummaryAndLine) {
  aliveRollup r;
  auto t0 = localTime(10, 0, 0);
  r.alive(t0, 100, 0);
  EXPECT_EQ(r.alive(t0 + 30s, 260, 0), Lines{});
  EXPECT_EQ(r.alive(t0 + 60s, 270, 0),
            (Lines{"liveness: 1 more probe(s) ALIVE since 10:00:30 (RTT 260-260 ms, median 260)",
                   kHead + " (270ms) — slower than the 100ms before (2 probes in a row)"}));
  // The base moved to 270: a similar probe now rolls up again.
  EXPECT_EQ(r.alive(t0 + 90s, 280, 0), Lines{});
}

// The rule works downwards too: 150 and 100 are both less than half of 400 and at least 150 ms
// below it. The first of the two lines is the summary of the 150 ms probe.
TEST(AliveRollup, FasterRun) {
  aliveRollup r;
  auto t0 = localTime(10, 0, 0);
  r.alive(t0, 400, 0);
  EXPECT_EQ(r.alive(t0 + 30s, 150, 0), Lines{});
  auto out = r.alive(t0 + 60s, 100, 0);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[1], kHead + " (100ms) — faster than the 400ms before (2 probes in a row)");
}

// 240 is more than double the base but only 140 ms above it, so 260 is the first real move.
TEST(AliveRollup, MovementNeedsBothDoubleAnd150ms) {
  aliveRollup r;
  auto t0 = localTime(10, 0, 0);
  r.alive(t0, 100, 0);
  r.alive(t0 + 30s, 240, 0);  // +140 ms: not a move
  EXPECT_EQ(r.alive(t0 + 60s, 260, 0), Lines{}) << "a single move is not a run";
  // A probe back near the base breaks the run.
  EXPECT_EQ(r.alive(t0 + 90s, 110, 0), Lines{});
  // Had the 110 ms probe not reset the run, 300 would be the second move after 260 and would bring
  // a line.
  EXPECT_EQ(r.alive(t0 + 120s, 300, 0), Lines{});
}

// Slowness begins above the threshold and ends only at three quarters of it, here 300 of 400, so a
// time wavering around 400 does not alternate between the two lines. While slowness lasts, 520 is
// merely counted.
TEST(AliveRollup, SlowAndFastAgain) {
  aliveRollup r;
  auto t0 = localTime(10, 0, 0);
  r.alive(t0, 100, 400);
  EXPECT_EQ(r.alive(t0 + 30s, 500, 400), (Lines{kHead + " (500ms) — slow (over 400ms)"}));
  EXPECT_EQ(r.alive(t0 + 60s, 520, 400), Lines{});
  EXPECT_EQ(r.alive(t0 + 90s, 350, 400), Lines{}) << "350 > three quarters of 400";
  // Only the last line is compared, since the summary of the probes rolled up meanwhile can come
  // before it.
  auto out = r.alive(t0 + 120s, 300, 400);
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(out.back(), kHead + " (300ms) — fast again");
  EXPECT_EQ(r.alive(t0 + 150s, 290, 400), Lines{}) << "fast again is said once";
}

TEST(AliveRollup, FirstProbeSlow) {
  aliveRollup r;
  EXPECT_EQ(r.alive(localTime(10, 0, 0), 900, 400), (Lines{kHead + " (900ms) — slow (over 400ms)"}));
}

TEST(AliveRollup, RecoveryLine) {
  aliveRollup r;
  auto t0 = localTime(10, 0, 0);
  r.alive(t0, 100, 0);
  EXPECT_EQ(r.alive(t0 + 30s, 110, 0, 125s), (Lines{kHead + " (110ms) — the exit answers again after 2m5s"}));
}

// The probes come at 10:00:30, 10:03:50, 10:07:10 and 10:10:30, so the last is exactly 600 s after
// the first one rolled up and is still counted. Sorted they are 90, 110, 120, 130, and the third
// is the median.
TEST(AliveRollup, PeriodSummaryCountsTheClosingProbe) {
  aliveRollup r(600s);
  auto t0 = localTime(10, 0, 0);
  r.alive(t0, 100, 0);
  int64_t rtts[] = {120, 90, 110, 130};
  Lines out;
  for (int i = 0; i < 4; ++i) out = r.alive(t0 + 30s + i * 200s, rtts[i], 0);
  // 10:00:30 .. 10:10:30: the fourth rolled-up probe completes the period.
  EXPECT_EQ(out, Lines{"liveness: 4 more probe(s) ALIVE since 10:00:30 (RTT 90-130 ms, median 120)"});
  EXPECT_EQ(r.pending(t0 + 631s), "") << "the next probe starts a new period";
  EXPECT_EQ(r.alive(t0 + 660s, 100, 0), Lines{});
}

// The first skip is reported in full; the one ten minutes later is only counted. With no probe
// rolled up, the pending line is stamped with the time passed in.
TEST(AliveRollup, WakeSkips) {
  aliveRollup r;
  auto t0 = localTime(10, 0, 0);
  EXPECT_TRUE(r.wake(t0));
  EXPECT_FALSE(r.wake(t0 + 10min));
  EXPECT_EQ(r.pending(t0 + 11min),
            "[10:11:00] [reconnect] liveness (not summarised yet): 1 wake/suspend skip(s) since 10:10:00");
  EXPECT_EQ(r.interrupt(), Lines{"liveness: 1 more wake/suspend skip(s) since 10:10:00"});
  EXPECT_TRUE(r.wake(t0 + 30min)) << "30 minutes after the last full skip";
}

// The skip at 10:00:10 is written in full and so stays out of the count. The summary begins at
// 10:00:20, the earlier of the counted skip and the rolled-up probe.
TEST(AliveRollup, SkipsAndProbesShareTheSummary) {
  aliveRollup r;
  auto t0 = localTime(10, 0, 0);
  r.alive(t0, 100, 0);
  r.wake(t0 + 10s);
  r.wake(t0 + 20s);  // counted from 10:00:20
  r.alive(t0 + 60s, 105, 0);
  EXPECT_EQ(r.interrupt(),
            Lines{"liveness: 1 more probe(s) ALIVE since 10:00:20 (RTT 105-105 ms, median 105), 1 more "
                  "wake/suspend skip(s)"});
}

TEST(AliveRollup, RouteLabelAndInterruption) {
  aliveRollup r;
  auto t0 = localTime(10, 0, 0);
  EXPECT_EQ(r.leg("leg-a"), Lines{});
  EXPECT_EQ(r.through(), " through leg-a");
  EXPECT_EQ(r.alive(t0, 100, 0), Lines{"liveness probe vellup/204 through leg-a → ALIVE (100ms)"});
  r.alive(t0 + 30s, 100, 0);
  EXPECT_EQ(r.leg("leg-a"), Lines{}) << "an unchanged label gives nothing";
  // The summary still names leg-a, because its probe ran before the label changed.
  EXPECT_EQ(r.leg("leg-b"),
            Lines{"liveness: 1 more probe(s) through leg-a ALIVE since 10:00:30 (RTT 100-100 ms, median 100)"});
  EXPECT_EQ(r.alive(t0 + 60s, 100, 0), Lines{"liveness probe vellup/204 through leg-b → ALIVE (100ms)"})
      << "after a new label the next ALIVE line is plain";
  // Nothing was rolled up, so there is no summary, yet the interruption still makes the next
  // probe, with its unchanged time, a written line.
  EXPECT_EQ(r.interrupt(), Lines{});
  EXPECT_EQ(r.alive(t0 + 90s, 100, 0), Lines{"liveness probe vellup/204 through leg-b → ALIVE (100ms)"});
}

// Of the sorted times 100 and 120 the upper one is taken; an average would give 110.
TEST(AliveRollup, EvenCountUsesUpperMedian) {
  aliveRollup r;
  auto t0 = localTime(10, 0, 0);
  r.alive(t0, 100, 0);
  r.alive(t0 + 30s, 100, 0);
  r.alive(t0 + 60s, 120, 0);
  EXPECT_EQ(r.interrupt(), Lines{"liveness: 2 more probe(s) ALIVE since 10:00:30 (RTT 100-120 ms, median 120)"});
}

}  // namespace
}  // namespace config
