/*
 * Drives the valve by calling tick directly with chosen times, against a fake table and scripted
 * memory readings, so no loop task or real clock is involved. The tests cover arming, the spacing
 * of frees, the choice of flows to close, the footprint note and the summary lines. Results are
 * read from the valve's counters, its current episode and the captured log.
 */
#include "core/config/liveness/memvalve.h"

#include <gtest/gtest.h>

#include "core/config/liveness/liveness_testing.h"
#include "core/config/liveness/memguard.h"
#include "core/config/platformmode/platformmode.h"

namespace config {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

class fakeFlow : public valveFlow {
 public:
  bool close(int, const base::Error& reason) override {
    // Keeps the interface's rule that a flow closes once, so a repeated close is not counted by
    // the valve.
    if (closed) return false;
    closed = true;
    why = reason.Text();
    return true;
  }
  bool closed = false;
  std::string why;
  int pending = 0;
  base::TimePoint lastProgress{};
};

class fakeTable : public valveFlowTable {
 public:
  base::TimePoint now() override { return clock; }
  int64_t openFlows() override { return static_cast<int64_t>(flows.size()); }
  void candidates(std::vector<flowCand>& out, int minPending, base::Duration minStall, base::TimePoint at) override {
    // Both bounds are inclusive, and closed flows are left out although they stay in the vector
    // and still count as open.
    for (auto& f : flows)
      if (!f->closed && f->pending >= minPending && at - f->lastProgress >= minStall)
        out.push_back({f, f->pending, (f->lastProgress - t0).count()});
  }
  // An hour past the zero time point, because the valve reads a zero time as "not yet happened".
  base::TimePoint t0 = base::TimePoint{} + std::chrono::hours(1);
  base::TimePoint clock = t0;
  std::vector<std::shared_ptr<fakeFlow>> flows;
};

class MemValveTest : public ::testing::Test {
 protected:
  void SetUp() override { memCeilingHook = [] { return kValveCeiling; }; }
  void TearDown() override { memCeilingHook = nullptr; }

  // A valve with scripted readings and a captured log.
  std::shared_ptr<memValve> valve(fakeTable& t) {
    // The hooks read the fixture's fields at each call, so a test changes the pressure by
    // assigning runtime or fp between ticks. They capture the fixture, which must outlive the
    // valve.
    auto v = std::make_shared<memValve>(1, &t);
    v->runtimeBytes = [this] { return runtime; };
    v->footprint = [this] { return fp; };
    // Frees nothing, so the reading after a free equals the one before it, and each outcome
    // follows from the scripted values.
    v->free = [] {};
    v->epochNow = [] { return int64_t(1); };
    v->logf = [this](const std::string& l) { lines.push_back(l); };
    return v;
  }
  uint64_t runtime = 0;
  int64_t fp = -1;
  std::vector<std::string> lines;
};

TEST_F(MemValveTest, ArmsOnlyAtTheFortyMegabyteCeiling) {
  // The table has no flows, so arming it starts no loop.
  fakeTable t;
  memCeilingHook = nullptr;
  memValveArm(1, &t);
  EXPECT_EQ(t.valve.load(), nullptr) << "no ceiling outside the extension";
  appleNativeDesktop.store(true);
  memValveArm(1, &t);
  EXPECT_EQ(t.valve.load(), nullptr) << "512 MiB does not arm";
  appleNativeDesktop.store(false);
  memCeilingHook = [] { return kValveCeiling; };
  memValveArm(1, &t);
  auto first = t.valve.load();
  ASSERT_NE(first, nullptr);
  memValveArm(1, &t);
  EXPECT_EQ(t.valve.load(), first) << "the same epoch keeps its valve";
  memValveArm(2, &t);
  EXPECT_NE(t.valve.load(), first);
  EXPECT_TRUE(first->stopped.load()) << "a newer valve retires the old one";
}

TEST_F(MemValveTest, ReliefWithoutCandidatesSpacesTheReturnsOfMemory) {
  fakeTable t;
  auto v = valve(t);
  runtime = 36 * kValveMiB;
  struct step {
    int ms;
    int frees;
  };
  // Each free that closes nothing doubles the wait, so frees fall at 0, 2, 6, 14 and 22 seconds.
  // The tick at 1000 ms already faces a wait of two seconds.
  for (auto s : {step{0, 1}, step{500, 1}, step{1000, 1}, step{2000, 2}, step{3000, 2}, step{4000, 2}, step{6000, 3},
                 step{13000, 3}, step{14000, 4}, step{21000, 4}, step{22000, 5}}) {
    v->tick(t.t0 + milliseconds(s.ms));
    EXPECT_EQ(v->nFrees.load(), s.frees) << "at " << s.ms << " ms";
  }
  EXPECT_TRUE(v->inEpisode());
  // Below the low mark of 32 MiB the next tick ends the episode before it would free, 23 seconds
  // after the start.
  runtime = 30 * kValveMiB;
  v->tick(t.t0 + seconds(23));
  EXPECT_FALSE(v->inEpisode());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("[mem] valve: 23.0s above the mark, peak 36.0MB, now 30.0MB; closed 0 stalled connections "
                          "(relief 0, critical 0, burst 0), 0 open"),
            std::string::npos)
      << lines[0];
}

TEST_F(MemValveTest, CriticalMemoryClosesAFlowStalledHalfASecondAsBurst) {
  fakeTable t;
  auto stalled = std::make_shared<fakeFlow>();
  stalled->pending = 20000;
  // Too short for the one-second stall of an urgent pick, but past the half second of the
  // fallback. No other flow qualifies for the first pick, which is what brings the fallback into
  // play.
  stalled->lastProgress = t.t0 - milliseconds(600);
  auto moving = std::make_shared<fakeFlow>();
  moving->pending = 90000;
  moving->lastProgress = t.t0;
  auto small = std::make_shared<fakeFlow>();
  small->pending = 1000;
  small->lastProgress = t.t0 - seconds(10);
  t.flows = {stalled, moving, small};
  auto v = valve(t);
  runtime = 39 * kValveMiB;
  v->tick(t.t0);
  EXPECT_TRUE(stalled->closed);
  EXPECT_EQ(stalled->why, "xray: connection closed by the memory valve (it held buffered data and was not moving)");
  EXPECT_FALSE(moving->closed);
  EXPECT_FALSE(small->closed) << "below 16 KiB undelivered";
  EXPECT_EQ(v->currentEpisode().fallback, 1);
  // A burst close is counted apart from the critical ones, although memory is critical here.
  EXPECT_EQ(v->currentEpisode().crit, 0);
  EXPECT_EQ(v->nClosed.load(), 1);
}

TEST_F(MemValveTest, ReliefClosesTheOldestStalledFlowsFirst) {
  fakeTable t;
  for (int i = 0; i < 10; ++i) {
    auto f = std::make_shared<fakeFlow>();
    f->pending = 17000;
    // Stalls run from 4 to 13 seconds, all beyond the three that relief asks for. The cut to 8
    // therefore decides, and it spares flows 0 and 1 with 4 and 5 seconds.
    f->lastProgress = t.t0 - seconds(4 + i);
    t.flows.push_back(f);
  }
  auto v = valve(t);
  runtime = 36 * kValveMiB;
  v->tick(t.t0);
  EXPECT_EQ(v->nClosed.load(), 8) << "a relief batch holds at most 8";
  EXPECT_FALSE(t.flows[0]->closed) << "the two most recent stalls stay";
  EXPECT_FALSE(t.flows[1]->closed);
  EXPECT_TRUE(t.flows[9]->closed);
  EXPECT_EQ(v->currentEpisode().relief, 8);
}

TEST_F(MemValveTest, HighFootprintAloneIsNotedOnceAndActsOnNothing) {
  fakeTable t;
  auto v = valve(t);
  // Below the low mark, so the 50 MiB footprint is not blamed on the connections: no free, no
  // episode, and the second tick adds no line.
  runtime = 20 * kValveMiB;
  fp = 50 * int64_t(kValveMiB);
  v->tick(t.t0);
  v->tick(t.t0 + seconds(1));
  EXPECT_EQ(v->nFrees.load(), 0);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("[mem] footprint 50MB is above the 45MB mark"), std::string::npos) << lines[0];
}

TEST_F(MemValveTest, LongEpisodeIsSummarisedEveryMinute) {
  fakeTable t;
  auto v = valve(t);
  runtime = 36 * kValveMiB;
  // The age of an episode is checked only on ticks that get past the wait between frees. With that
  // wait at 8 seconds, frees fall at 54 and 62, so the summary comes at 62 seconds, not 60.
  for (int s = 0; s <= 70; ++s) v->tick(t.t0 + seconds(s));
  ASSERT_GE(lines.size(), 1u);
  EXPECT_NE(lines[0].find("— still above the low mark"), std::string::npos) << lines[0];
  EXPECT_TRUE(v->inEpisode()) << "a new episode starts at once";
}

}  // namespace
}  // namespace config
