/*
 * Checks when the log track calls a sample worth writing, how the sampler starts and stops, which
 * relay sizes follow from the memory ceiling, and whether the process probes give plausible
 * figures. The track is fed hand-made samples, while the sampler is judged by the lines it leaves
 * in the route log. Mode flag, period and hooks are process-wide, so tests that change them must
 * put them back.
 */
#include "core/config/liveness/memguard.h"

#include <gtest/gtest.h>

#include "core/config/liveness/live_transport.h"
#include "core/config/liveness/liveness_testing.h"
#include "core/config/platformmode/platformmode.h"
#include "tests/support/text.h"

namespace config {
namespace {

using testsupport::CountOf;

TEST(MemLogTrack, WritesOnlyClearChanges) {
  struct step {
    memLogSample s;
    bool write;
  };
  // One base time for all samples, so that two samples differ in age only by the seconds given.
  auto at = base::Now();
  auto S = [&](int64_t sys, int64_t heap, int64_t fp, int64_t gor, int secs = 0) {
    return memLogSample{sys, heap, fp, gor, at + std::chrono::seconds(secs)};
  };
  struct scenario {
    const char* name;
    std::vector<step> steps;
  };
  // The first sample of each scenario is written because a fresh track has nothing to compare it
  // with. The bound depends on the level: a rise of 8 from 40 is written, one of 30 from 200 is
  // not. A footprint of -1 means unknown, and becoming known counts as a change.
  std::vector<scenario> cases = {
      {"sys 40 to 47 is quiet", {{S(40, 10, 20, 30), true}, {S(47, 10, 20, 30), false}}},
      {"sys 40 to 48 is written", {{S(40, 10, 20, 30), true}, {S(48, 10, 20, 30), true}}},
      {"sys 200 to 230 is quiet", {{S(200, 10, 20, 30), true}, {S(230, 10, 20, 30), false}}},
      {"fp -1 to 30 is written", {{S(40, 10, -1, 30), true}, {S(40, 10, 30, 30), true}}},
      {"fp -1 to -1 is quiet", {{S(40, 10, -1, 30), true}, {S(40, 10, -1, 30), false}}},
      {"tasks 30 to 41 are quiet", {{S(40, 10, 20, 30), true}, {S(40, 10, 20, 41), false}}},
      {"tasks 12 to 22 are written", {{S(40, 10, 20, 12), true}, {S(40, 10, 20, 22), true}}},
      {"steady for 900 s is written", {{S(40, 10, 20, 30), true}, {S(40, 10, 20, 30, 899), false},
                                       {S(40, 10, 20, 30, 900), true}}},
  };
  for (auto& c : cases) {
    memLogTrack t;
    for (size_t i = 0; i < c.steps.size(); ++i) EXPECT_EQ(t.observe(c.steps[i].s), c.steps[i].write) << c.name << " #" << i;
    // Quiet samples are counted too, not just the written ones.
    EXPECT_EQ(t.samples, static_cast<int>(c.steps.size()));
  }
  // Peaks rise field by field, so they may come from different samples: sys 40 from the first,
  // heap 50 from the second. The unknown footprint -1 must not lower the peak of 5.
  memLogTrack t;
  t.observe(S(40, 10, 5, 3));
  t.observe(S(30, 50, -1, 9));
  EXPECT_EQ(t.peak.sys, 40);
  EXPECT_EQ(t.peak.heap, 50);
  EXPECT_EQ(t.peak.fp, 5);
  EXPECT_EQ(t.peak.gor, 9);
}

class MemGuardTest : public testing::StateDirTest {
 protected:
  void SetUp() override {
    stopMemGuard();  // a sampler an earlier test's core build left running
    StateDirTest::SetUp();
  }
  void TearDown() override {
    // The sampler stops first, before the settings and the state directory change under it.
    stopMemGuard();
    memGuardPeriodMs.store(60'000);
    appleNativeDesktop.store(false);
    memCeilingHook = nullptr;
    StateDirTest::TearDown();
  }
};

TEST_F(MemGuardTest, OneSamplerPerSessionAndNoPeakAfterOneSample) {
  startMemGuard();
  // The second start must not add a sampler, so the log holds one start line.
  startMemGuard();
  EXPECT_TRUE(memGuardRunning());
  stopMemGuard();
  EXPECT_FALSE(memGuardRunning());
  std::string log = routeLog();
  EXPECT_EQ(CountOf(log, "[mem] sampler on, no ceiling (not the system extension)"), 1u) << log;
  EXPECT_EQ(log.find("session peak"), std::string::npos);
  startMemGuard();
  EXPECT_EQ(CountOf(routeLog(), "[mem] sampler on, no ceiling (not the system extension)"), 2u) << "a new session, a new sampler";
}

TEST_F(MemGuardTest, SamplesAndPeakInTheExtension) {
  appleNativeDesktop.store(true);
  // Set before the start, since the period is read when a sampler starts.
  memGuardPeriodMs.store(20);
  startMemGuard();
  ASSERT_TRUE(testing::Eventually([&] { return routeLog().find("[mem] sys=") != std::string::npos; }));
  // A peak needs a second sample; fifteen periods leave room for a busy machine.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  stopMemGuard();
  std::string log = routeLog();
  EXPECT_NE(log.find("[mem] guard 512MB, trimPct 50 (system extension: Wendrow)"), std::string::npos) << log;
  EXPECT_GE(CountOf(log, "[mem] sys="), 1u);
  EXPECT_NE(log.find(" threads="), std::string::npos);
  EXPECT_NE(log.find("[mem] session peak over "), std::string::npos) << log;
}

TEST_F(MemGuardTest, RelayBuffersFollowTheCeiling) {
  EXPECT_EQ(memValveCeiling(), 0);
  appleNativeDesktop.store(true);
  EXPECT_EQ(memValveCeiling(), 512 * 1024 * 1024);
  EXPECT_EQ(RelayCopyBuffers().up, 32768);
  EXPECT_EQ(RelayCopyBuffers().down, 32768);
  memCeilingHook = [] { return int64_t(40) * 1024 * 1024; };
  EXPECT_EQ(RelayCopyBuffers().up, 32768);
  EXPECT_EQ(RelayCopyBuffers().down, 16384);
  // A pooled session shrinks the upward buffer as well, from 32768 to 4096 at the 40 MiB ceiling.
  poolSessionHook = [] { return true; };
  EXPECT_EQ(RelayCopyBuffers().up, 4096);
  // The fixture does not reset this hook, so the test clears it for those that follow.
  poolSessionHook = nullptr;
}

TEST(MemProbes, LinuxFiguresAreRead) {
  const auto now = roska_phys_footprint();
  EXPECT_GT(now, 0);
  // The peak read after the current figure: memory may grow in between.
  EXPECT_GE(physFootprintPeak(), now);
  // The bound lies in 2001 when read as milliseconds; a boot time given in seconds would be near
  // 1.7 billion and fail.
  EXPECT_GT(roska_boot_time_ms(), 1'000'000'000'000);
  EXPECT_GE(liveTaskCount(), 1);
#ifndef ZEPHLIN_SANITIZED  // the sanitizer's allocator reports nothing through mallinfo2
  std::vector<char> keep(8 << 20, 1);
  EXPECT_GE(readMemStats().heapInuse, keep.size());
#endif
}

}  // namespace
}  // namespace config
