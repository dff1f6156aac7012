// The health half on the selector's own actor: evidence, confirms,
// verdicts, failover, fail-back, degradation, rank and the UDP stage, on a
// manual clock with scripted probes.
#include <gtest/gtest.h>

#include "core/config/selector/health_test_support.h"

namespace config {
namespace {

using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::seconds;

std::vector<hLegSpec> hThreeLegs() { return {{"A", "tls", "h1"}, {"B", "tls", "h2"}, {"C", "tls", "h3"}}; }

TEST(SelHealth, EvidenceSuspicionConfirmDeadSwitch) {
  hPool p(hThreeLegs());
  p.startSteady();
  ASSERT_EQ(p.active(), "A") << p.dump();
  p.prober->script("A", kProbeLight, hSilent());
  p.prober->script("C", kProbeLight, hSilent());
  p.sel->onSuspect("A", "hello", "3 connections died before their first byte", {});
  p.run(seconds(12));

  const int sus = p.lineOf("[sel] A SUSPECT (3 connections died before their first byte) — confirm");
  const int dead = p.lineOf("[sel] A DEAD (hello: confirm silent 1.5s) → pinned proxy → B (");
  ASSERT_GE(sus, 0) << p.dump();
  ASSERT_GT(dead, sus) << p.dump();
  EXPECT_EQ(p.active(), "B");
  EXPECT_EQ(p.pin("proxy"), "B");
  EXPECT_EQ(p.state("A"), "dead");
  EXPECT_EQ(p.phase(), "steady");
  EXPECT_FALSE(p.flows->aborted.empty());
}

TEST(SelHealth, FalseAlarmHoldsOffAndKeepsThePin) {
  hPool p(hThreeLegs());
  p.startSteady();
  p.sel->onSuspect("A", "hello", "a connection died", {});
  p.run(seconds(1));
  EXPECT_TRUE(p.logged("A answered its confirm probe (50ms) — not dead, hold-off 10s")) << p.dump();
  EXPECT_EQ(p.active(), "A");
  EXPECT_EQ(p.state("A"), "good");
  // Inside the hold-off the same evidence opens nothing.
  p.sel->onSuspect("A", "hello", "a connection died", {});
  p.run(seconds(1));
  EXPECT_EQ(p.count("A SUSPECT"), 1) << p.dump();
}

TEST(SelHealth, NoFlappingUnderALegWhoseQualityAlternates) {
  // A answers every confirm but its connections keep dying: for an hour
  // evidence arrives every 2 s.  The hold-off ladder (10, 30, 60, 300 s)
  // bounds the confirms; the leg is never left.
  hPool p(hThreeLegs());
  p.startSteady();
  for (int i = 0; i < 1800; i++) {
    p.sel->onSuspect("A", "hello", "a connection died", {});
    p.run(seconds(2), seconds(1));
  }
  EXPECT_EQ(p.active(), "A");
  EXPECT_EQ(p.count("→ pinned"), 0) << p.dump();
  // 10 + 30 + 60 + 300 s … then one confirm per 300 s: about 14 in an hour.
  const int confirms = p.count("A SUSPECT");
  EXPECT_GE(confirms, 10);
  EXPECT_LE(confirms, 16);
}

TEST(SelHealth, NoCandidateLeavesThePoolStrandedThenTheSupervisorBlocks) {
  hPool p({{"A", "tls", "h1"}, {"B", "tls", "h2"}});
  p.startSteady();
  p.prober->script("A", kProbeLight, hSilent());
  p.prober->script("B", kProbeLight, hFail());
  p.sel->onProbeMiss("");
  p.run(seconds(15));
  EXPECT_TRUE(p.logged("A DEAD but no other leg answers — staying on it (the supervisor decides)")) << p.dump();
  EXPECT_EQ(p.phase(), "stranded");
  p.sel->onSupervisorDead();
  p.run(seconds(1));
  EXPECT_EQ(p.phase(), "noLeg") << p.dump();
}

TEST(SelHealth, FailbackReturnsToThePreferredLegAfterItsLadderStep) {
  hPool p(hThreeLegs());
  p.startSteady();
  p.prober->script("A", kProbeLight, hSilent());
  p.prober->script("C", kProbeLight, hSilent());
  p.sel->onSuspect("A", "hello", "connections died", {});
  p.run(seconds(12));
  ASSERT_EQ(p.active(), "B") << p.dump();
  // A answers again; its fail-back timer fires 300 s after its death.
  p.prober->script("A", kProbeLight, hOK(40));
  p.run(seconds(280), seconds(1));
  EXPECT_EQ(p.active(), "B");
  p.run(seconds(30), seconds(1));
  EXPECT_TRUE(p.logged("fail-back: A passed 2 probes → pinned proxy → A")) << p.dump();
  EXPECT_EQ(p.active(), "A");
}

TEST(SelHealth, FailbackFailuresClimbTheLadder) {
  hPool p(hThreeLegs());
  p.startSteady();
  p.prober->script("A", kProbeLight, hSilent());
  p.prober->script("C", kProbeLight, hSilent());
  p.sel->onSuspect("A", "hello", "connections died", {});
  p.run(seconds(12));
  ASSERT_EQ(p.active(), "B");
  p.prober->script("A", kProbeLight, hFail());
  // A died about 1.6 s in; its fail-back probes fail 300 s, then 600 s,
  // then 1200 s after each other.
  const int before = p.prober->calls("A", kProbeLight);
  struct Step {
    int64_t runS;
    int calls;
  } steps[] = {{287, 0}, {5, 1}, {595, 1}, {5, 2}, {1195, 2}, {5, 3}};
  for (const auto& st : steps) {
    p.run(seconds(st.runS), seconds(1));
    EXPECT_EQ(p.prober->calls("A", kProbeLight) - before, st.calls) << st.runS;
  }
  EXPECT_EQ(p.active(), "B");
}

TEST(SelHealth, DegradedLegIsReplacedOnlyByAClearlyFasterOne) {
  hPool p(hThreeLegs());
  p.startSteady();
  p.prober->script("B", kProbeLight, hOK(800));
  p.prober->script("C", kProbeLight, hOK(900));
  EXPECT_TRUE(p.sel->onDegraded("A", 1500));
  p.run(seconds(1));
  EXPECT_EQ(p.active(), "A") << p.dump();
  // The next attempt waits its ladder step (600 s).
  EXPECT_FALSE(p.sel->onDegraded("A", 3000));
  p.run(seconds(600), seconds(5));
  p.prober->script("B", kProbeLight, hOK(300));
  EXPECT_TRUE(p.sel->onDegraded("A", 1500));
  p.run(seconds(1));
  EXPECT_TRUE(p.logged("A degraded (1500ms) → pinned proxy → B (300ms)")) << p.dump();
  EXPECT_EQ(p.active(), "B");
}

TEST(SelHealth, BadRTTFollowsTheScoreAndFreezesWhileSlow) {
  hPool p(hThreeLegs());
  p.startSteady();
  p.sel->onSample("A", 400, true);
  for (int i = 0; i < 5; i++) p.sel->onSample("A", 400, true);
  EXPECT_GE(p.sel->badRTT(""), 900);
  const auto before = p.sel->badRTT("");
  p.sel->onSample("A", 5000, true);
  p.sel->onSample("A", 5000, true);
  EXPECT_EQ(p.sel->badRTT(""), before);
}

TEST(SelHealth, UDPStageMovesUDPToALegThatAnswersAndSettlesTheVerdictOnce) {
  hPool p(hThreeLegs(), true);
  p.prober->script("A", kProbeUDP, hFail("no DNS answer"));
  p.prober->script("C", kProbeUDP, hSilent());
  auto verdict = p.sel->udpVerdict();
  p.startSteady();
  p.run(seconds(7));
  EXPECT_EQ(p.pin("udp-out"), "B") << p.dump();
  auto err = verdict->TryRecv();
  ASSERT_TRUE(err.has_value());
  EXPECT_FALSE(*err);
  // UDP evidence against B: its confirm fails, UDP moves to C.
  p.prober->script("B", kProbeUDP, hFail("no DNS answer"));
  p.prober->script("C", kProbeUDP, hOK());
  p.sel->onSuspect("B", "udp", "a DNS exchange got no reply", {});
  p.run(seconds(7));
  EXPECT_TRUE(p.logged("B carries no UDP now (no DNS answer) — moving UDP")) << p.dump();
  EXPECT_TRUE(p.logged("udp → C (UDP evidence)")) << p.dump();
  EXPECT_EQ(p.pin("udp-out"), "C");
}

TEST(SelHealth, AnAWGStallReportBecomesASuspicionAndAFailover) {
  hPool p({{"W", "awg", "h1"}, {"B", "tls", "h2"}});
  p.startSteady();
  ASSERT_EQ(p.active(), "W");
  p.prober->script("W", kProbeLight, hSilent());
  p.sel->onSuspect("W", "probe", "the AmneziaWG device stalled: no handshake for 15s", {});
  p.run(seconds(15));
  EXPECT_TRUE(p.logged("W SUSPECT (the AmneziaWG device stalled: no handshake for 15s) — confirm")) << p.dump();
  EXPECT_TRUE(p.logged("W DEAD (probe:")) << p.dump();
  EXPECT_EQ(p.active(), "B");
}

}  // namespace
}  // namespace config
