// The health half on the selector's own actor: evidence, confirms,
// verdicts, failover, fail-back, degradation, rank and the UDP stage, on a
// manual clock with scripted probes.
#include <gtest/gtest.h>

#include <functional>

#include "core/config/selector/health_test_support.h"
#include "platform/base/timer.h"

namespace config {
namespace {

using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::seconds;

std::vector<hLegSpec> hThreeLegs() { return {{"A", "tls", "h1"}, {"B", "tls", "h2"}, {"C", "tls", "h3"}}; }

// The race pins A; A goes silent and the failover pins B (C stays silent,
// so the winner is B).
bool hFailoverToB(hPool& p) {
  p.startSteady();
  p.prober->script("A", kProbeLight, hSilent());
  p.prober->script("C", kProbeLight, hSilent());
  p.sel->onSuspect("A", "hello", "connections died", {});
  p.run(seconds(12));
  return p.active() == "B";
}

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
  ASSERT_TRUE(hFailoverToB(p)) << p.dump();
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
  ASSERT_TRUE(hFailoverToB(p)) << p.dump();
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



TEST(SelHealth, SilentNewConnectionsShareOneEarlyProbe) {
  hPool p(hThreeLegs());
  p.startSteady();
  p.prober->script("A", kProbeLight, hSilent());
  p.prober->script("C", kProbeLight, hSilent());
  p.sel->onEarlySilence("A");
  p.run(milliseconds(500));
  EXPECT_EQ(p.running("A", kProbeLight), 1);
  p.sel->onEarlySilence("A");
  p.run(milliseconds(500));
  EXPECT_EQ(p.running("A", kProbeLight), 1);
  // The second report leaves the verdict to the probe's own 5 s time-out:
  // the suspicion opens only then, and its confirm fails it.
  p.run(seconds(3));
  EXPECT_FALSE(p.logged("A SUSPECT")) << p.dump();
  p.run(seconds(12));
  EXPECT_TRUE(p.logged("A SUSPECT (a connection heard nothing for 3s and the early confirm failed: ")) << p.dump();
  EXPECT_EQ(p.active(), "B") << p.dump();
}

// The early probe that found a new connection silent is still out when the
// suspicion opens, and goes on as one of its confirms: its late answer ends
// the suspicion (a stalled connection, not a dead leg) and the leg keeps
// the pin.
TEST(SelHealth, ALateAnswerOfTheEarlyProbeEndsTheSuspicion) {
  hPool p(hThreeLegs());
  p.startSteady();
  auto gate = std::make_shared<hGate>();
  auto held = hOK(120);
  held.gate = gate;
  p.prober->queue("A", kProbeLight, {held});
  p.prober->script("A", kProbeLight, hSilent());
  p.sel->onEarlySilence("A");
  p.run(seconds(4));
  ASSERT_TRUE(p.logged("A SUSPECT (a connection heard nothing for 3s and the early confirm failed: ")) << p.dump();
  ASSERT_EQ(p.running("A", kProbeLight), 2) << p.dump();
  // The early probe answers now, before its own time-out, while the
  // confirm started with the suspicion stays silent.
  gate->release();
  for (int i = 0; i < 500 && p.running("A", kProbeLight) > 1; i++) std::this_thread::sleep_for(milliseconds(2));
  p.run(milliseconds(100));
  EXPECT_TRUE(p.logged("A answered its confirm probe (120ms) — a stalled connection, not a dead leg")) << p.dump();
  EXPECT_EQ(p.active(), "A");
  EXPECT_EQ(p.state("A"), "good");
}

// A suspicion opened by a silent early probe is overtaken by plain evidence
// (a connection died): the confirm counts as failed and the leg dies at
// once (the verdict was handed the selector's own suspicion pointer, which
// the death cleared before its last read).
TEST(SelHealth, PlainEvidenceOvertakingAnEarlySuspicionFailsItsConfirm) {
  hPool p(hThreeLegs());
  p.startSteady();
  p.sel->onSample("A", 100, true);  // a silence wait (3 s) under the probe's time-out
  p.prober->script("A", kProbeLight, hSilent());
  p.sel->onEarlySilence("A");
  p.run(seconds(4));
  ASSERT_TRUE(p.logged("A SUSPECT (")) << p.dump();
  p.sel->onSuspect("A", "rst", "a connection was reset", {});
  p.run(seconds(1));
  EXPECT_TRUE(p.logged("A DEAD (rst: early confirm silent; a connection was reset")) << p.dump();
  EXPECT_NE(p.active(), "A") << p.dump();
}

TEST(SelHealth, ParkedUDPIsReCheckedOnItsLadder) {
  hPool p(hThreeLegs(), true);
  for (const char* t : {"A", "B", "C"}) p.prober->script(t, kProbeUDP, hFail("no DNS answer"));
  p.startSteady();
  p.run(seconds(7));
  ASSERT_EQ(p.pin("udp-out"), "qx-hole") << p.dump();
  EXPECT_TRUE(p.logged("udp → qx-hole (no leg of the pool carries UDP now)")) << p.dump();
  // Asked again 60 s after the stage that parked it, then 300 s and 600 s
  // after each re-check's own stage (the re-check line itself is
  // repeat-gated, the asks are not).
  const int before = p.prober->calls("A", kProbeUDP);
  struct Step {
    int64_t runS;
    int asks;
  } steps[] = {{45, 0}, {15, 1}, {285, 1}, {15, 2}, {585, 2}, {15, 3}};
  for (const auto& st : steps) {
    p.run(seconds(st.runS), seconds(1));
    EXPECT_EQ(p.prober->calls("A", kProbeUDP) - before, st.asks) << st.runS << "\n" << p.dump();
  }
  EXPECT_EQ(p.pin("udp-out"), "qx-hole");
}


TEST(SelHealth, AnEndedSuspicionAndItsProbesAreFreed) {
  hPool p(hThreeLegs());
  p.startSteady();
  // The confirm's answer waits for the gate: without it the probe's task
  // may answer and end the suspicion before this thread looks at it.
  auto gate = std::make_shared<hGate>();
  auto held = hOK();
  held.gate = gate;
  p.prober->queue("A", kProbeLight, {held});
  p.sel->onSuspect("A", "hello", "a connection died", {});
  std::weak_ptr<selSuspect> sus;
  {
    std::lock_guard lk(p.sel->opMu);
    sus = p.sel->sus;
  }
  ASSERT_FALSE(sus.expired());
  gate->release();
  p.run(seconds(1));
  ASSERT_TRUE(p.logged("A answered its confirm probe")) << p.dump();
  // Once its stopped deadline's time has passed nothing holds it (its
  // confirm probe held it through the probe's callback for good).
  p.run(seconds(10));
  EXPECT_TRUE(sus.expired());
}

TEST(SelHealth, WhichEvidenceBecomesASuspicion) {
  struct Case {
    const char* name;
    legPolicy pol;
    std::function<void(hPool&)> act;
    bool want;
  } cases[] = {
      {"a connection death on the active leg", {}, [](hPool& p) { p.sel->onSuspect("A", "rst", "died", {}); }, true},
      {"an empty kind counts as hello", {}, [](hPool& p) { p.sel->onSuspect("A", "", "died", {}); }, true},
      {"an AmneziaWG stall report", {}, [](hPool& p) { p.sel->onSuspect("A", "probe", "stalled", {}); }, true},
      {"the liveness probe's miss, for the active leg", {}, [](hPool& p) { p.sel->onProbeMiss(""); }, true},
      {"the supervisor's dead verdict", {}, [](hPool& p) { p.sel->onSupervisorDead(); }, true},
      {"evidence against a leg that is not active", {}, [](hPool& p) { p.sel->onSuspect("B", "hello", "died", {}); },
       false},
      {"a local-network error", {}, [](hPool& p) { p.sel->onSuspect("A", "local", "no route to host", {}); }, false},
      {"a watchdog report for another leg", {}, [](hPool& p) { p.sel->onSuspect("B", "watchdog", "silent", {}); },
       false},
      {"a UDP silence opens only a UDP suspicion", {}, [](hPool& p) { p.sel->onSuspect("A", "udp", "no DNS", {}); },
       false},
      {"a stall band while bulk probes are off", {},
       [](hPool& p) { p.sel->onBand("A", "2 connections over 2 destinations stopped after 4–24 KiB", {}); }, false},
      {"a stall band with bulk probes allowed", hBulkPolicy(),
       [](hPool& p) { p.sel->onBand("A", "2 connections over 2 destinations stopped after 4–24 KiB", {}); }, true},
  };
  for (const auto& c : cases) {
    hPool p(hThreeLegs(), false, c.pol);
    p.startSteady();
    ASSERT_EQ(p.active(), "A") << c.name;
    c.act(p);
    p.run(seconds(1));
    EXPECT_EQ(p.logged("[sel] A SUSPECT ("), c.want) << c.name << "\n" << p.dump();
  }
}

TEST(SelHealth, TwiceRuleEscalatesASecondFalseAlarmOnSharedCarriersToABulkConfirm) {
  struct Case {
    bool shared;
    const char* want;
  } cases[] = {
      {true, "A: bulk confirm passed — no freeze; the twice rule's bulk checks held off 600s"},
      {false, "A answered its confirm probe (50ms) — not dead, hold-off 30s"},
  };
  for (const auto& c : cases) {
    hPool p({{"A", "tls", "h1", c.shared}, {"B", "tls", "h2"}}, false, hBulkPolicy());
    p.startSteady();
    p.sel->onSuspect("A", "hello", "a connection died", {});
    p.run(seconds(45));
    p.sel->onSuspect("A", "hello", "a connection died", {});
    p.run(seconds(12));
    EXPECT_TRUE(p.logged(c.want)) << p.dump();
    EXPECT_EQ(p.active(), "A");
  }
}

TEST(SelHealth, AFrozenLegWithNoWayOutIsKeptAndLookedAfter) {
  hPool p(hThreeLegs(), false, hBulkPolicy());
  p.startSteady();
  p.prober->queue("A", kProbeBulk, {hFrozen(8000), hFrozen(30000, 29000)});
  p.prober->script("B", kProbeBulk, hFrozen(5000));
  p.prober->script("C", kProbeBulk, hFrozen(6000));
  EXPECT_TRUE(p.sel->onBand("A", "2 connections over 2 destinations stopped after 4–24 KiB", {}));
  p.run(seconds(30));
  const int once = p.lineOf("A frozen after 8000 B (bulk probe) — once more on a new connection");
  const int frozen =
      p.lineOf("A frozen (bulk probe: frozen after 8000 B, then frozen after 30000 B (29000 B of the body))");
  const int kept = p.lineOf("A frozen (bulk probe) but no other leg passes the same probe — staying on it");
  ASSERT_GE(once, 0) << p.dump();
  EXPECT_GT(frozen, once) << p.dump();
  EXPECT_GT(kept, frozen) << p.dump();
  // The kept line names each candidate's bulk probe with its outcome.
  EXPECT_TRUE(p.logged("staying on it, next check in 600s — legs: B vless frozen x1 0.0-0.0s after 5000 B; "
                       "C vless frozen x1 0.0-0.0s after 6000 B"))
      << p.dump();
  EXPECT_TRUE(p.logged("A kept frozen: the next look for a way out in 15s")) << p.dump();
  EXPECT_EQ(p.active(), "A");
  EXPECT_EQ(p.state("A"), "good");
  EXPECT_EQ(p.phase(), "steady");
  // The first look asks the others with a light probe, then the bulk
  // probe; they are still frozen, so the leg stays.
  p.userTraffic();
  p.run(seconds(30));
  EXPECT_TRUE(p.logged("A kept frozen: look 1 found no way out")) << p.dump();
  EXPECT_EQ(p.active(), "A");
}

TEST(SelHealth, TheKeptFreezeLineNamesTheLegsNotAsked) {
  // A and B refused the connect race just now, so D's freeze asks neither;
  // the kept line names them with the reason, after the probes it made.
  struct Case {
    std::vector<hLegSpec> legs;
    const char* want;
  } cases[] = {
      {{{"A", "tls", "h1"}, {"B", "tls", "h2"}, {"D", "tls", "h4"}},
       "[sel] D frozen (bulk probe) but no other leg could be asked: A (asked 0s ago), B (asked 0s ago) — staying on "
       "it, next check in 600s"},
      {{{"A", "tls", "h1"}, {"B", "tls", "h2"}, {"D", "tls", "h4"}, {"C", "tls", "h3"}},
       "[sel] D frozen (bulk probe) but no other leg passes the same probe — staying on it, next check in 600s — legs: "
       "C vless frozen x1 0.0-0.0s after 100 B; not asked: A (asked 0s ago), B (asked 0s ago)"},
  };
  for (const auto& c : cases) {
    hPool p(c.legs, false, hBulkPolicy());
    p.prober->queue("A", kProbeLight, {hFail()});
    p.prober->queue("B", kProbeLight, {hFail()});
    p.startSteady();
    ASSERT_EQ(p.active(), "D") << p.dump();
    p.prober->queue("D", kProbeBulk, {hFrozen(8000), hFrozen(30000, 29000)});
    p.prober->script("C", kProbeBulk, hFrozen(100));
    EXPECT_TRUE(p.sel->onBand("D", "2 connections over 2 destinations stopped after 4–24 KiB", {}));
    p.run(seconds(5));
    EXPECT_TRUE(p.logged(c.want)) << p.dump();
    EXPECT_EQ(p.active(), "D");
  }
}

TEST(SelHealth, RankSwitchesAtMostOncePer600sWhileTheFasterLegAlternates) {
  legPolicy pol;
  pol.toleranceMs = 10;
  hPool p({{"A", "tls", "h1", false, true}, {"B", "tls", "h2", false, true}}, false, pol, "rank");
  p.startSteady();
  ASSERT_EQ(p.active(), "A");
  // Every 5 minutes the other leg becomes the fast one, for 90 minutes.
  for (int s = 0; s < 90 * 60; s += 10) {
    const bool aFast = (s / 300) % 2 == 1;
    p.prober->script("A", kProbeLight, hOK(aFast ? 20 : 200));
    p.prober->script("B", kProbeLight, hOK(aFast ? 200 : 20));
    p.userTraffic();
    const std::string act = p.active();
    p.sel->onSample("", (act == "A") == aFast ? 20 : 200, true);
    p.run(seconds(10), seconds(1));
  }
  const auto at = p.when("[sel] rank: ");
  ASSERT_GE(at.size(), 2u) << p.dump();
  for (size_t i = 1; i < at.size(); i++) EXPECT_GE(at[i] - at[i - 1], seconds(600)) << p.dump();
}

}  // namespace
}  // namespace config

namespace config {
namespace {

// A failover whose candidates all fail writes one line that says, per
// leg, how its probes ended; a lost race does the same for its legs.
TEST(SelSummary, AFailoverAndARaceThatFindNoLegNameEachLegsEnd) {
  {
    SCOPED_TRACE("failover");
    hPool p({{"A", "tls", "h1"}, {"B", "tls", "h2"}, {"C", "tls", "h3"}});
    p.startSteady();
    ASSERT_EQ(p.active(), "A") << p.dump();
    p.prober->script("A", kProbeLight, hSilent());
    p.prober->script("B", kProbeLight, hFail("connection refused"));
    p.prober->script("C", kProbeLight, hSilent());
    p.sel->onProbeMiss("");
    p.run(std::chrono::seconds(15));
    const int at = p.lineOf("[sel] failover: no candidate answered (2 asked, ");
    ASSERT_GE(at, 0) << p.dump();
    const std::string line = p.log()[size_t(at)];
    EXPECT_NE(line.find(" — legs: B vless hard x1 "), std::string::npos) << line;
    EXPECT_NE(line.find("; C vless silent x1 "), std::string::npos) << line;
  }
  {
    SCOPED_TRACE("race");
    hPool p({{"A", "tls", "h1"}, {"B", "tls", "h2"}});
    p.prober->script("A", kProbeLight, hFail("connection refused"));
    p.prober->script("B", kProbeLight, hSilent());
    p.sel->start();
    p.run(std::chrono::seconds(12));
    const int at = p.lineOf("[sel] race: no leg answered (2 tried, ");
    ASSERT_GE(at, 0) << p.dump();
    const std::string line = p.log()[size_t(at)];
    // A refused twice, the second time 0.5 s later ("hard after silence"
    // when its retry was still in flight at a stagger step); B never
    // answered.
    EXPECT_NE(line.find("; local 0, hard 1, silent 1) — legs: A vless hard"), std::string::npos) << line;
    EXPECT_NE(line.find(" x2 0.0-0.5s refused: TCP connect refused; B vless silent x2 0.0-"), std::string::npos)
        << line;
  }
}

}  // namespace
}  // namespace config
