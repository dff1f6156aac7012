// The connect race, the gate, blocking with its re-check ladder, revive,
// verdicts and close, on a manual clock.
#include <gtest/gtest.h>

#include "core/config/legsvc/publication.h"
#include "core/config/selector/race_settings.h"
#include "core/config/selector/registry.h"
#include "core/config/selector/selector_testing.h"
#include "core/platerrors/platform_error.h"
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

// Tags and error texts are served: a line break inside one never starts a
// line of its own in the route log, whichever line carries it.
TEST(SelRace, ServedTextsStayOnTheirLine) {
  harness h;
  const std::string forged = "a\n[00:00:00] FORGED\r\nline";
  h.prober->set(forged, scriptProber::refuse("refused\n[00:00:01] FORGED too"));
  h.prober->set("b", scriptProber::answer(base::milliseconds(30)));
  h.make(makePlan({{forged}, {"b", "ss", "", "b.other:443"}}));
  h.sel->start();
  ASSERT_TRUE(h.runUntil([&] { return h.phase() == "steady"; }, legRaceDeadline)) << h.allLines();
  ASSERT_TRUE(h.settle());
  EXPECT_TRUE(h.logged("[sel] pool: 2 legs")) << h.allLines();
  EXPECT_TRUE(h.logged("a [00:00:00] FORGED line")) << h.allLines();
  EXPECT_TRUE(h.logged("refused [00:00:01] FORGED too")) << h.allLines();
  std::lock_guard lk(h.st->logMu);
  for (const auto& l : h.st->lines) EXPECT_EQ(l.find_first_of("\r\n"), std::string::npos) << l;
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

namespace config {
namespace {

using namespace seltest;

// A pool with a required leg that nothing answers blocks as
// "requiredDown": the verdict's code and text, the gate's refusal, a dead
// verdict unstamped until the block lasted 20 s with a failed re-check;
// once the leg answers a re-check, a confirm 2 s later revives it.
TEST(SelBlock, ARequiredLegDownBlocksIsStampedAndComesBackThroughItsConfirm) {
  pubRecorder pubs;
  harness h;
  h.prober->set("a", scriptProber::refuse());
  h.prober->set("b", scriptProber::refuse());
  h.make(makePlan({{"a", "vless", "", "", true}, {"b", "vless", "", "b.other:443"}}));
  h.sel->start();
  ASSERT_TRUE(h.runUntil([&] { return h.phase() == "requiredDown"; }, legRaceDeadline)) << h.allLines();
  ASSERT_TRUE(h.settle());
  const base::TimePoint downAt = h.clock->Now();
  auto v = h.sel->connectVerdict(base::seconds(1));
  auto pe = platerrors::ToPlatformError(v);
  ASSERT_TRUE(pe) << v.Text();
  EXPECT_EQ(pe->Code, "ERR_REQUIRED_ROUTE_UNAVAILABLE");
  // The cause word of the loss: "hello" when a leg stayed silent at a
  // stagger step, else "rst".
  const std::string word = h.locked([](xrayLegSel& s) { return s.downCause; });
  ASSERT_TRUE(word == "rst" || word == "hello") << word;
  EXPECT_EQ(pe->Message, "required leg a unavailable (" + word + ")");
  EXPECT_TRUE(h.logged("[sel] REQUIRED leg a unavailable (" + word +
                       ") — tunnel kept up and blocking, re-check in 15s"))
      << h.allLines();
  EXPECT_EQ(h.sel->gate(base::Context::Background(), false, true).Text(), "xray: the required leg is unavailable");
  EXPECT_TRUE(h.sel->requiredDown());
  auto p = pubs.all();
  ASSERT_EQ(p.size(), 1u);
  EXPECT_FALSE(p[0].alive);
  EXPECT_FALSE(p[0].required) << "not stamped before the block lasted";

  // The re-check at 15 s fails; at 20 s the block is stamped.
  ASSERT_TRUE(h.runUntil([&] { return pubs.all().size() == 2; }, base::seconds(25), {}, base::milliseconds(250)))
      << h.allLines();
  EXPECT_GE(h.clock->Now() - downAt, base::seconds(20));
  p = pubs.all();
  EXPECT_FALSE(p[1].alive);
  EXPECT_TRUE(p[1].required);

  // The leg answers the next re-check: 2 s pass before its confirm.
  h.prober->set("a", scriptProber::answer(base::milliseconds(25)));
  const int before = h.prober->callsOf("a");
  ASSERT_TRUE(h.runUntil([&] { return h.prober->callsOf("a") > before; }, base::seconds(60), {},
                         base::milliseconds(100)))
      << h.allLines();
  h.runUntil([] { return false; }, base::milliseconds(1800), {}, base::milliseconds(100));
  EXPECT_EQ(h.phase(), "requiredDown") << "a pass waits for its confirm";
  EXPECT_EQ(h.prober->callsOf("a"), before + 1);
  ASSERT_TRUE(h.runUntil([&] { return h.phase() == "steady"; }, base::seconds(2), {}, base::milliseconds(100)))
      << h.allLines();
  EXPECT_EQ(h.prober->callsOf("a"), before + 2) << "the confirm is one more light probe";
  ASSERT_TRUE(h.settle());
  EXPECT_TRUE(h.logged("[sel] REQUIRED leg a answers again — traffic resumed")) << h.allLines();
  EXPECT_EQ(h.router->target("proxy"), "a");
  p = pubs.all();
  ASSERT_FALSE(p.empty());
  EXPECT_TRUE(p.back().alive);
}

// After every pin publication the engine's router is asked where probe
// destinations would go: a leg other than the pin is named, and in a pool
// with required legs a leg that is not required is a bug; the hole is
// never one.
TEST(SelSelfCheck, TheRoutersAnswerIsComparedWithThePins) {
  struct tc {
    const char* name;
    bool required;
    std::string pick;
    std::string line;  // "" = no line
    bool udp = false;  // the router answers `pick` for UDP destinations (else for TCP ones)
    bool fails = false;
  } cases[] = {
      {"the pinned leg", false, "a", ""},
      {"another leg", false, "b", "[sel] route check: tcp:443 → b, pinned a"},
      {"a leg that is not required", true, "b", "[sel] route check: tcp:443 → b, which is not a required leg — BUG"},
      {"the hole in a required pool, pinned elsewhere", true, "qx-hole", "[sel] route check: tcp:443 → qx-hole, pinned a"},
      {"another leg for UDP", false, "b", "[sel] route check: udp:53 → b, pinned a", true},
      {"the hole for UDP in a required pool", true, "qx-hole", "[sel] route check: udp:443 → qx-hole, pinned a", true},
      {"a router that cannot answer", true, "b", "", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    harness h;
    h.prober->set("a", scriptProber::answer(base::milliseconds(10)));
    h.prober->set("b", scriptProber::silent());
    {
      std::lock_guard lk(h.router->mu);
      (c.udp ? h.router->pickUDP : h.router->pickTCP) = c.pick;
      h.router->pickFails = c.fails;
    }
    h.make(makePlan({{"a", "vless", "", "", c.required}, {"b", "vless", "", "b.other:443"}}));
    h.sel->start();
    ASSERT_TRUE(h.runUntil([&] { return h.phase() == "steady"; }, legRaceDeadline, {"b"})) << h.allLines();
    ASSERT_TRUE(h.settle());
    if (c.line.empty()) {
      EXPECT_FALSE(h.logged("route check")) << h.allLines();
      EXPECT_EQ(h.sel->snapshot().Mismatch, 0);
    } else {
      EXPECT_TRUE(h.logged(c.line)) << h.allLines();
      EXPECT_GT(h.sel->snapshot().Mismatch, 0);
    }
  }
}

// A new network voids what the old one said: in "steady" every dead leg
// gets its fail-back check at once; while blocked the pool is re-checked
// at once.
TEST(SelNetwork, AChangeReChecksAtOnce) {
  {
    SCOPED_TRACE("steady with a dead leg");
    harness h;
    h.prober->set("a", scriptProber::refuse());
    h.prober->set("b", scriptProber::answer(base::milliseconds(20)));
    h.make(makePlan({{"a"}, {"b", "vless", "", "b.other:443"}}));
    h.sel->start();
    ASSERT_TRUE(h.runUntil([&] { return h.phase() == "steady"; }, legRaceDeadline)) << h.allLines();
    ASSERT_TRUE(h.runUntil([&] { return h.locked([](xrayLegSel& s) { return s.leg("a")->st == "dead"; }); },
                           legRaceDeadline))
        << h.allLines();
    const int before = h.prober->callsOf("a");
    h.setNet("0a1b2c3d");
    h.sel->onEarlySilence("nobody");  // any step samples the network
    ASSERT_TRUE(h.settle());
    EXPECT_TRUE(h.logged("[sel] network changed (p012 → 0a1b) — re-checking now")) << h.allLines();
    EXPECT_TRUE(h.runUntil([&] { return h.prober->callsOf("a") > before; }, base::milliseconds(200)))
        << "the dead leg is asked again at once\n"
        << h.allLines();
  }
  {
    SCOPED_TRACE("blocked");
    harness h;
    h.prober->set("a", scriptProber::refuse());
    h.make(makePlan({{"a"}}));
    h.sel->start();
    ASSERT_TRUE(h.runUntil([&] { return h.phase() == "noLeg"; }, legRaceDeadline)) << h.allLines();
    // A moment later than the race's last probe, so that the new network's
    // sweep finds the leg unheard.
    h.runUntil([] { return false; }, base::seconds(1));
    const int before = h.prober->callsOf("a");
    h.setNet("0a1b2c3d");
    h.sel->onEarlySilence("nobody");
    EXPECT_TRUE(h.runUntil([&] { return h.prober->callsOf("a") > before; }, base::milliseconds(200)))
        << "no wait for the 15 s step\n"
        << h.allLines();
  }
}

}  // namespace
}  // namespace config
