// The UDP stage and the UDP suspicion on the selector's actor: the solo ask,
// asks that age, dead members asked last when their dead mark may be stale,
// the re-check's extra candidates and the "udpany" hold-offs, on a manual
// clock with scripted probes.
#include <gtest/gtest.h>

#include "core/config/selector/health_test_support.h"

namespace config {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

std::vector<hLegSpec> udpLegs(int n) {
  std::vector<hLegSpec> v;
  for (int i = 0; i < n; i++) {
    std::string t(1, static_cast<char>('A' + i));
    v.push_back({t, "tls", "h" + t});
  }
  return v;
}

// The pool of `n` legs past its race (A pinned for TCP), with UDP asked as
// `udp` says per leg (default: answers).
void udpSteady(hPool& p, const std::map<std::string, hAnswer>& udp) {
  for (const auto& [t, a] : udp) p.prober->script(t, kProbeUDP, a);
  p.startSteady();
  ASSERT_EQ(p.active(), "A") << p.dump();
}

TEST(SelUDPStage, TheSoloAskGoesFirstAndAloneForTwoSeconds) {
  struct Case {
    const char* name;
    hAnswer a;
    int askedBy1s;   // B and C asks running at 0.9 s
    int runningAt2s; // UDP asks running just after 2 s
    std::string pin;
  } cases[] = {
      {"the solo ask answers", hOK(), 0, 0, "A"},
      {"the solo ask fails: the next two at once", hFail("no DNS answer"), 2, 2, "qx-hole"},
      {"the solo ask is silent: two more beside it", hSilent(), 0, 3, "qx-hole"},
  };
  for (const auto& c : cases) {
    hPool p(udpLegs(3), true);
    p.prober->script("B", kProbeUDP, hSilent());
    p.prober->script("C", kProbeUDP, hSilent());
    p.prober->script("A", kProbeUDP, c.a);
    p.sel->start();
    p.run(milliseconds(900));
    EXPECT_EQ(p.running("B", kProbeUDP) + p.running("C", kProbeUDP), c.askedBy1s) << c.name << "\n" << p.dump();
    p.run(milliseconds(1300));
    int running = 0;
    for (const char* t : {"A", "B", "C"}) running += p.running(t, kProbeUDP);
    EXPECT_EQ(running, c.runningAt2s) << c.name << "\n" << p.dump();
    p.run(seconds(6));
    EXPECT_EQ(p.pin("udp-out"), c.pin) << c.name << "\n" << p.dump();
  }
}

// A's UDP answers at connect and then fails its confirm: the "udp" stage
// asks the others without a solo ask (A is the leg UDP leaves).
void udpMoveOffA(hPool& p) {
  p.prober->queue("A", kProbeUDP, {hFail("no DNS answer")});
  p.sel->onSuspect("A", "udp", "3 DNS sessions in a row got no reply within 4s", {});
  p.run(milliseconds(100));
  ASSERT_TRUE(p.logged("A carries no UDP now (no DNS answer) — moving UDP")) << p.dump();
}

TEST(SelUDPStage, SilentAsksAgeAndTheDeadlineParksTheBalancer) {
  hPool p(udpLegs(4), true);
  udpSteady(p, {{"B", hSilent()}, {"C", hSilent()}, {"D", hSilent()}});
  p.prober->script("A", kProbeUDP, hOK());
  p.run(seconds(7));
  ASSERT_EQ(p.pin("udp-out"), "A") << p.dump();
  udpMoveOffA(p);
  EXPECT_EQ(p.running("B", kProbeUDP) + p.running("C", kProbeUDP), 2);
  EXPECT_EQ(p.running("D", kProbeUDP), 0);
  p.run(seconds(2));
  EXPECT_EQ(p.count("udp-out: no UDP answer from B in 2s — asking D beside it"), 1) << p.dump();
  EXPECT_EQ(p.count("no UDP answer from C"), 0) << "an age that asks nothing logs nothing\n" << p.dump();
  EXPECT_EQ(p.running("D", kProbeUDP), 1);
  p.run(seconds(5));
  EXPECT_EQ(p.pin("udp-out"), "qx-hole") << p.dump();
  EXPECT_FALSE(p.logged("the stage ended")) << "every candidate was asked\n" << p.dump();
  EXPECT_TRUE(p.logged("udp → qx-hole (UDP evidence: no leg of the pool carries UDP now)")) << p.dump();
}

TEST(SelUDPStage, ADeadMemberIsAskedLastWhenItsDeadMarkMayBeStale) {
  hPool p(udpLegs(3), true);
  udpSteady(p, {{"B", hFail("no DNS answer")}});
  p.run(seconds(7));
  ASSERT_EQ(p.pin("udp-out"), "A") << p.dump();
  // C died of a dead first byte 20 s ago and was not asked since.
  base::TimePoint probedAt;
  {
    std::lock_guard lk(p.sel->opMu);
    auto c = p.sel->leg("C");
    c->st = std::string(kLegDead);
    c->cause = "hello";
    c->lastProbe = probedAt = p.clock->Now() - seconds(20);
  }
  p.prober->script("C", kProbeUDP, hOK());
  udpMoveOffA(p);
  p.run(seconds(3));
  const int stale = p.lineOf("udp-out: no live UDP leg left to ask — asking the dead C too (not probed for 20s or more: "
                             "a dead mark may be stale)");
  ASSERT_GE(stale, 0) << p.dump();
  EXPECT_EQ(p.prober->calls("B", kProbeUDP), 1) << "the live leg first";
  EXPECT_EQ(p.pin("udp-out"), "C") << p.dump();
  EXPECT_GT(p.lineOf("udp → C (UDP evidence; its dead mark was stale: it answered the UDP probe)"), stale) << p.dump();
  std::lock_guard lk(p.sel->opMu);
  auto c = p.sel->leg("C");
  EXPECT_EQ(c->st, kLegDead) << "a stale ask leaves the leg's state";
  EXPECT_EQ(c->lastProbe, probedAt) << "and its probe time";
  EXPECT_GT(c->staleAskAt, probedAt);
}

TEST(SelUDPStage, TheReCheckAsksRecentlyDeadUDPLegsLast) {
  struct Case {
    const char* name;
    std::string st, cause;
    int udpDeadS;    // seconds since its UDP was found dead; -1: never
    int lastProbeS;  // seconds since its last probe
    bool ask, last;
  } cases[] = {
      {"a live leg", "good", "", -1, 1, false, false},
      {"a live leg whose UDP died 200 s ago", "good", "", 200, 1, true, true},
      {"a live leg whose UDP died 10 s ago", "good", "", 10, 1, false, false},
      {"a live leg whose UDP died 400 s ago", "good", "", 400, 1, false, false},
      {"a suspect leg", "suspect", "", 200, 1, false, false},
      {"a dead leg of a dead first byte, probed 20 s ago", "dead", "hello", -1, 20, true, false},
      {"the same, UDP dead 100 s ago", "dead", "rst", 100, 20, true, true},
      {"the same, probed 5 s ago", "dead", "hello", -1, 5, false, false},
      {"a dead leg of a failed confirm", "dead", "stall", -1, 20, false, false},
  };
  hPool p(udpLegs(2), true);
  udpSteady(p, {});
  p.run(seconds(7));
  for (const auto& c : cases) {
    std::lock_guard lk(p.sel->opMu);
    auto b = p.sel->leg("B");
    selEnv env;
    env.now = p.clock->Now();
    b->st = c.st;
    b->cause = c.cause;
    b->udpDeadAt = c.udpDeadS < 0 ? base::TimePoint{} : env.now - seconds(c.udpDeadS);
    b->lastProbe = env.now - seconds(c.lastProbeS);
    const auto& bal = p.sel->bals.back();
    ASSERT_EQ(bal.tag, "udp-out");
    EXPECT_EQ(p.sel->udpBackAsk(env, bal, "udpback", b, ""), std::make_pair(c.ask, c.last)) << c.name;
    EXPECT_EQ(p.sel->udpBackAsk(env, bal, "udp", b, ""), std::make_pair(false, false)) << c.name;
  }
}

TEST(SelUDPStage, AReCheckStageLastsByItsLargestCandidateList) {
  struct Case {
    int legs;
    base::Duration len;
  } cases[] = {{2, seconds(6)}, {3, seconds(10)}, {5, milliseconds(14500)}, {13, seconds(30)}};
  for (const auto& c : cases) {
    hPool p(udpLegs(c.legs), true);
    std::map<std::string, hAnswer> silent;
    for (const auto& l : udpLegs(c.legs)) silent[l.tag] = hSilent();
    udpSteady(p, silent);
    p.run(seconds(7));
    ASSERT_EQ(p.pin("udp-out"), "qx-hole") << p.dump();
    p.sel->stepPublic(kEnterPolicy | kEnterFlows,
                      [&](selEnv& e) { p.sel->beginStageWith(e, "udpback", p.sel->active, "", {}); });
    std::lock_guard lk(p.sel->opMu);
    ASSERT_TRUE(p.sel->stage);
    EXPECT_EQ(p.sel->stage->end - p.sel->stage->t0, c.len) << c.legs << " legs";
  }
}

TEST(SelUDPSuspicion, UDPAnyHoldOffsClimbAndStartAgainAfter900s) {
  hPool p(udpLegs(2), true);
  auto clk = p.clock;
  p.flows->tcpRx = [clk] { return clk->Now(); };
  udpSteady(p, {});
  p.run(seconds(7));
  ASSERT_EQ(p.pin("udp-out"), "A") << p.dump();
  struct Step {
    int waitS;
    int holdS;  // the hold its passed confirm earns; 0: held off, no confirm
  } steps[] = {{0, 10}, {11, 30}, {31, 60}, {61, 300}, {100, 0}, {201, 300}, {1000, 10}};
  for (const auto& st : steps) {
    p.run(seconds(st.waitS), seconds(1));
    const int asks = p.prober->calls("A", kProbeUDP);
    p.sel->onSuspect("A", "udpany", "3 UDP sessions to 3 destinations sent 6 datagrams and got no reply within 4s",
                     p.clock->Now());
    p.run(milliseconds(300));
    EXPECT_EQ(p.prober->calls("A", kProbeUDP) - asks, st.holdS ? 1 : 0) << st.waitS << "\n" << p.dump();
    if (!st.holdS) continue;
    std::lock_guard lk(p.sel->opMu);
    auto a = p.sel->leg("A");
    EXPECT_EQ(a->udpAnyHold - a->udpAnyAt, seconds(st.holdS)) << st.waitS;
    EXPECT_EQ(a->udpHoldoff - a->udpAnyAt, seconds(10)) << st.waitS;
  }
  // While TCP on the active leg hears nothing either, the silence is not
  // blamed on UDP.
  p.flows->tcpRx = [clk] { return clk->Now() - seconds(5); };
  p.run(seconds(400), seconds(1));
  const int asks = p.prober->calls("A", kProbeUDP);
  p.sel->onSuspect("A", "udpany", "2 silent", p.clock->Now());
  p.run(milliseconds(300));
  EXPECT_EQ(p.prober->calls("A", kProbeUDP), asks);
  EXPECT_TRUE(p.logged("A: UDP silent (2 silent) — not judged: TCP on A heard nothing since either")) << p.dump();
}

}  // namespace
}  // namespace config
