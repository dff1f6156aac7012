// The connect race, the gate, blocking with its re-check ladder, revive,
// verdicts and close, on a manual clock.
#include <gtest/gtest.h>

#include "core/config/selector/race_settings.h"
#include "core/config/selector/registry.h"
#include "core/config/selector/selector_testing.h"
#include "platform/base/task.h"

namespace config {
namespace {

using namespace seltest;

// Runs the gate on a task of its own; the answer arrives in `got`.
struct gateCall {
  std::atomic<bool> done{false};
  base::Error got;
  base::Task t;
  gateCall(const xrayLegSelPtr& s, bool udp, bool internal) {
    t = base::spawn("gate", [this, s, udp, internal] {
      got = s->gate(base::Context::Background(), udp, internal);
      done = true;
    });
  }
  ~gateCall() {
    if (t.Joinable()) t.Join();
  }
};

TEST(SelRace, OneLegThatAnswersWinsAndIsPinned) {
  harness h;
  h.prober->set("a", scriptProber::answer(base::milliseconds(12)));
  h.make(makePlan({{"a"}}));
  h.sel->start();
  ASSERT_TRUE(waitFor([&] { return h.phase() == "steady"; }));
  ASSERT_TRUE(h.settle());
  EXPECT_EQ(h.router->target("proxy"), "a");
  EXPECT_TRUE(h.logged("[sel] race: winner a 12ms (1 touched)")) << h.allLines();
  EXPECT_TRUE(h.logged("[sel] pool: 1 legs (vless), engine glue/rank, order a, net p012, servers a=a.example:443"))
      << h.allLines();
  auto s = h.sel->snapshot();
  EXPECT_EQ(s.ActiveTCP, "a");
  EXPECT_EQ(s.RaceWhy, "connect");
  ASSERT_EQ(s.Legs.size(), 1u);
  EXPECT_EQ(s.Legs[0].Race, "won");
  EXPECT_EQ(h.sel->connectVerdict(base::seconds(1)).ok(), true);
}

TEST(SelRace, SilentAndRefusingLegsLoseToTheThird) {
  harness h;
  h.prober->set("silent", scriptProber::silent());
  h.prober->set("refuse", scriptProber::refuse("connection refused"));
  // The third leg answers once the second has been refused twice.
  auto goAhead = base::Signal::Make();
  h.prober->set("good", [goAhead](const base::Context& ctx, int n) {
    goAhead->WaitFor(std::chrono::seconds(5));
    return scriptProber::answer(base::milliseconds(40))(ctx, n);
  });
  h.make(makePlan({{"silent"}, {"refuse", "vmess", "", "refuse.other:443"}, {"good", "ss", "", "good.third:443"}}));
  h.sel->start();
  // The head start (0.8 s) starts the second leg; its refusal is retried
  // after 0.5 s; the third starts at the next stagger step.
  auto refusedTwice = [&] {
    return h.locked([](xrayLegSel& s) {
      auto it = s.race->legs.find("refuse");
      return it != s.race->legs.end() && it->second.attempts == 2 && it->second.inflight == 0;
    });
  };
  ASSERT_TRUE(h.runUntil(refusedTwice, legRaceDeadline, {"silent", "good"})) << h.allLines();
  goAhead->Fire();
  ASSERT_TRUE(h.runUntil([&] { return h.phase() == "steady"; }, legRaceDeadline, {"silent"})) << h.allLines();
  ASSERT_TRUE(h.settle());
  EXPECT_EQ(h.router->target("proxy"), "good");
  EXPECT_LT(h.clock->Now() - h.clock->mono0, legRaceDeadline);
  EXPECT_TRUE(h.logged("refuse refused (connection refused)")) << h.allLines();
  EXPECT_TRUE(h.logged("winner good 40ms (3 touched)")) << h.allLines();
  EXPECT_EQ(h.prober->callsOf("refuse"), 2) << "a refusal at the head of the order is asked once more";
  auto st = [&](const char* t) { return h.locked([&](xrayLegSel& s) { return s.leg(t)->st + ":" + s.leg(t)->cause; }); };
  EXPECT_EQ(st("refuse"), "dead:rst");
  EXPECT_EQ(st("silent"), "dead:hello") << "silent for more than twice the winner's answer time";
}

TEST(SelRace, EveryLegRefusingBlocksWithTheVerdictAndRechecksOnTheLadder) {
  harness h;
  h.prober->set("a", scriptProber::refuse());
  h.prober->set("b", scriptProber::refuse());
  h.make(makePlan({{"a"}, {"b", "vless", "", "b.other:443"}}));
  h.sel->start();
  ASSERT_TRUE(h.runUntil([&] { return h.phase() == "noLeg"; }, legRaceDeadline)) << h.allLines();
  ASSERT_TRUE(h.settle());
  auto v = h.sel->connectVerdict(base::seconds(1));
  EXPECT_NE(v.Text().find("no leg of the pool answered (2 tried)"), std::string::npos) << v.Text();
  EXPECT_TRUE(h.logged("[sel] NO LEG — refusing new connections, re-check in 15s")) << h.allLines();
  EXPECT_TRUE(h.sel->blocked());
  // UDP and internal dials are refused at once.
  EXPECT_EQ(h.sel->gate(base::Context::Background(), true, false).Text(), "xray: no leg of the pool is available");
  EXPECT_EQ(h.sel->gate(base::Context::Background(), false, true).Text(), "xray: no leg of the pool is available");
  // One leg comes back: the re-check 15 s later revives it.
  h.prober->set("b", scriptProber::answer(base::milliseconds(30)));
  int before = h.prober->callsOf("b");
  ASSERT_TRUE(h.runUntil([&] { return h.phase() == "steady"; }, base::seconds(16), {}, base::milliseconds(500)))
      << h.allLines();
  EXPECT_GT(h.prober->callsOf("b"), before);
  h.settle();
  EXPECT_EQ(h.router->target("proxy"), "b");
  EXPECT_TRUE(h.logged("b answers again (30ms) — traffic resumed")) << h.allLines();
  EXPECT_FALSE(h.sel->blocked());
}

TEST(SelRace, ARecheckWithoutRouteAdvancesTheLadderWithoutProbing) {
  harness h;
  h.prober->set("a", scriptProber::refuse());
  h.make(makePlan({{"a"}}));
  h.sel->start();
  ASSERT_TRUE(h.runUntil([&] { return h.phase() == "noLeg"; }, legRaceDeadline));
  h.setNet("");
  int calls = h.prober->total();
  // 15 s, 30 s, 60 s, 120 s, 300 s, 300 s: six re-checks.
  h.runUntil([] { return false; }, base::seconds(15 + 30 + 60 + 120 + 300 + 300), {}, base::seconds(5));
  h.settle();
  EXPECT_EQ(h.prober->total(), calls) << "no probe while the device has no route";
  EXPECT_EQ(h.locked([](xrayLegSel& s) { return s.recheckStep; }), 6);
}

TEST(SelGate, RacingWaitsAndAWinLetsTcpThroughButUdpWaitsForItsStage) {
  harness h;
  h.make(makePlan({{"a"}}));
  h.sel->start();
  gateCall tcp(h.sel, false, false), udp(h.sel, true, false);
  ASSERT_TRUE(waitFor([&] { return h.locked([](xrayLegSel& s) { return s.waiters.size() == 2; }); }));
  EXPECT_FALSE(tcp.done);
  h.prober->set("a", scriptProber::answer(base::milliseconds(5)));
  // The first probe of "a" never answers: its silent retry after 4 s does.
  h.clock->advance(base::seconds(4));
  ASSERT_TRUE(waitFor([&] { return tcp.done.load(); })) << h.allLines();
  EXPECT_TRUE(tcp.got.ok());
  ASSERT_TRUE(waitFor([&] { return udp.done.load(); })) << "the stage settles and lets UDP through";
  EXPECT_TRUE(udp.got.ok());
}

TEST(SelGate, ARaceWaiterTimesOutAfter21Seconds) {
  harness h;
  h.make(makePlan({{"a"}}));
  h.sel->start();
  gateCall tcp(h.sel, false, false);
  ASSERT_TRUE(waitFor([&] { return h.locked([](xrayLegSel& s) { return s.waiters.size() == 1; }); }));
  h.clock->advance(base::seconds(20));
  h.settle();
  // The race is lost at 20 s: the block answers the waiter first.
  ASSERT_TRUE(waitFor([&] { return tcp.done.load(); }));
  EXPECT_EQ(tcp.got.Text(), "xray: no leg of the pool is available");
}

TEST(SelGate, ACancelledCallerIsWithdrawn) {
  harness h;
  h.make(makePlan({{"a"}}));
  h.sel->start();
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::atomic<bool> done{false};
  base::Error got;
  auto t = base::spawn("gate", [&, c = ctx] {
    got = h.sel->gate(c, false, false);
    done = true;
  });
  ASSERT_TRUE(waitFor([&] { return h.locked([](xrayLegSel& s) { return s.waiters.size() == 1; }); }));
  cancel();
  ASSERT_TRUE(waitFor([&] { return done.load(); }));
  t.Join();
  EXPECT_FALSE(got.ok());
  EXPECT_EQ(h.locked([](xrayLegSel& s) { return s.waiters.size(); }), 0u);
}

TEST(SelVerdict, CloseAnswersPendingUdpVerdictWaitersWithTheClosedError) {
  harness h;
  h.make(makePlan({{"a"}}));
  h.sel->start();
  auto ch = h.sel->udpVerdict();
  EXPECT_FALSE(ch->TryRecv().has_value()) << "unsettled before the stage";
  h.sel->close("test");
  auto v = ch->RecvFor(std::chrono::seconds(2));
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->Text(), "xray: the leg selector is closed");
  auto late = h.sel->udpVerdict()->TryRecv();
  ASSERT_TRUE(late.has_value());
  EXPECT_EQ(late->Text(), "xray: the leg selector is closed");
}

TEST(SelVerdict, AVerdictWaitThatRunsOutNamesTheLegsTriedSoFar) {
  harness h;
  h.make(makePlan({{"a"}, {"b"}}));
  std::atomic<bool> done{false};
  base::Error got;
  auto t = base::spawn("verdict", [&] {
    got = h.sel->connectVerdict(base::seconds(3));
    done = true;
  });
  ASSERT_TRUE(waitFor([&] { return h.locked([](xrayLegSel& s) { return s.started; }); }));
  h.clock->advance(base::seconds(3));
  ASSERT_TRUE(waitFor([&] { return done.load(); }));
  t.Join();
  EXPECT_NE(got.Text().find("no leg of the pool answered within 3s (2 tried so far)"), std::string::npos) << got.Text();
  EXPECT_TRUE(h.logged("[sel] pool: 2 legs")) << "a verdict before start announces the pool";
}

TEST(SelHold, RedialHoldsShareOneBoundedPeriod) {
  harness h;
  h.prober->set("a", scriptProber::answer(base::milliseconds(5)));
  h.prober->set("b", scriptProber::answer(base::milliseconds(5)));
  h.make(makePlan({{"a"}, {"b"}}));
  h.sel->start();
  ASSERT_TRUE(waitFor([&] { return h.phase() == "steady"; }));
  h.settle();
  // The failures began on "b"; the selector has moved to "a" since.
  auto [hold1, why1] = h.sel->redialHold("b");
  EXPECT_TRUE(hold1);
  EXPECT_EQ(why1, "the leg selector moved from b to a after they began");
  h.clock->advance(base::seconds(20));
  EXPECT_TRUE(h.sel->redialHold("b").first);
  h.clock->advance(base::seconds(16));
  EXPECT_FALSE(h.sel->redialHold("b").first) << "35 s after the first hold the re-dials go";
  h.settle();
  EXPECT_TRUE(h.logged("a: 36s since the first hold of the re-dials")) << h.allLines();
  h.clock->advance(base::seconds(10));
  EXPECT_FALSE(h.sel->redialHold("b").first) << "the period is spent";
  // Nothing deciding, the failures on the active leg: no hold.
  EXPECT_FALSE(h.sel->redialHold("a").first);
}

TEST(SelAdopt, AFreshPlanOfTheSamePoolCarriesThePinsById) {
  harness h;
  h.prober->set("a", scriptProber::answer(base::milliseconds(5)));
  h.make(makePlan({{"a", "vless", "A"}, {"b", "vless", "B"}}));
  h.sel->start();
  ASSERT_TRUE(waitFor([&] { return h.phase() == "steady"; }));
  h.settle();
  auto fresh = makePlan({{"a2", "vless", "A"}, {"c", "vless", "C"}});
  auto r2 = std::make_shared<recRouter>();
  h.sel->adopt(fresh, r2);
  h.settle();
  EXPECT_EQ(h.phase(), "steady") << "no race: the active leg stays in the plan";
  EXPECT_EQ(h.sel->activeTCP(), "a2");
  EXPECT_EQ(r2->target("proxy"), "a2");
  EXPECT_TRUE(h.logged("fresh config adopted: 2 legs, pins carried (a2)")) << h.allLines();
  // A plan without that leg races.
  h.sel->adopt(makePlan({{"x", "vless", "X"}}), r2);
  h.settle();
  EXPECT_TRUE(h.logged("fresh config adopted: 1 legs, the pinned leg is gone — race")) << h.allLines();
  EXPECT_EQ(h.phase(), "racing");
}

TEST(SelAdopt, ReRaceOfASteadyPoolReleasesCarriersAndWins) {
  harness h;
  h.prober->set("a", scriptProber::answer(base::milliseconds(5)));
  h.make(makePlan({{"a"}}));
  h.sel->start();
  ASSERT_TRUE(waitFor([&] { return h.phase() == "steady"; }));
  h.settle();
  EXPECT_TRUE(h.sel->reRace("re-dial", true));
  h.settle();
  EXPECT_TRUE(h.rec->has("retire a"));
  EXPECT_TRUE(h.rec->has("release a"));
  EXPECT_TRUE(h.logged("same-config re-dial: carriers released, re-race → a")) << h.allLines();
  EXPECT_FALSE(legReRaceWasCut(h.sel));
}

TEST(SelAdopt, AnAdoptionDuringAReRaceCutsIt) {
  harness h;
  h.prober->set("a", scriptProber::answer(base::milliseconds(5)));
  h.make(makePlan({{"a", "vless", "A"}}));
  h.sel->start();
  ASSERT_TRUE(waitFor([&] { return h.phase() == "steady"; }));
  h.settle();
  h.prober->set("a", scriptProber::silent());
  std::atomic<bool> done{false};
  bool won = true;
  auto t = base::spawn("rerace", [&] {
    won = h.sel->reRace("re-dial", true);
    done = true;
  });
  ASSERT_TRUE(waitFor([&] { return h.phase() == "switching"; }));
  h.sel->adopt(makePlan({{"a", "vless", "A"}}), std::make_shared<recRouter>());
  ASSERT_TRUE(waitFor([&] { return done.load(); }));
  t.Join();
  EXPECT_FALSE(won);
  EXPECT_TRUE(legReRaceWasCut(h.sel));
}

TEST(SelLedgers, BulkStartsSlideOverOneHour) {
  legBulkLedgersReset();
  auto t0 = base::TimePoint{} + std::chrono::hours(10);
  for (int i = 0; i < kLegBulkMax; ++i) EXPECT_TRUE(legBulkRoom(t0 + base::minutes(i), true));
  EXPECT_FALSE(legBulkRoom(t0 + base::minutes(10), true));
  EXPECT_EQ(legBulkNextRoom(t0 + base::minutes(10)), base::minutes(50));
  legBulkRefund(t0 + base::minutes(7));
  EXPECT_EQ(legBulkLeft(t0 + base::minutes(10)), 1);
  legBulkRefund(t0 + base::minutes(30));  // never recorded: nothing changes
  EXPECT_EQ(legBulkLeft(t0 + base::minutes(10)), 1);
  // An hour after the first start it has aged out: with the refund, two
  // more fit.
  EXPECT_TRUE(legBulkRoom(t0 + base::hours(1), true));
  EXPECT_TRUE(legBulkRoom(t0 + base::hours(1), true));
  EXPECT_FALSE(legBulkRoom(t0 + base::hours(1), true));
  legBulkLedgersReset();
}

TEST(SelLedgers, StreaksDecayOnePerHourAfterTheirHoldOff) {
  auto u = base::TimePoint{} + std::chrono::hours(10);
  struct row {
    base::Duration at;
    int n;
  };
  for (auto r : {row{base::hours(1) - base::seconds(1), 3}, row{base::hours(1), 2}, row{base::hours(2), 1},
                 row{base::hours(3), 0}})
    EXPECT_EQ(legBulkStreakDecayed(3, u, u + r.at).n, r.n);
}

}  // namespace
}  // namespace config
