// The network the selector judges on: which key changes count as a network
// change, the "no route" pause of a local network error, and what a change
// does to a "requiredDown" block's re-check ladder.
#include <gtest/gtest.h>

#include "core/config/selector/race_settings.h"
#include "core/config/selector/selector_testing.h"

namespace config {
namespace {

using namespace seltest;

int countLines(harness& h, const std::string& part) {
  std::lock_guard lk(h.st->logMu);
  return static_cast<int>(std::count_if(h.st->lines.begin(), h.st->lines.end(),
                                        [&](const std::string& l) { return l.find(part) != std::string::npos; }));
}

// The first key is the network the selector starts on, also when it moved
// before the start; only a change after the start is logged, with at most
// four bytes of each key.
TEST(SelNetwork, OnlyAChangeAfterTheStartIsANetworkChange) {
  {
    SCOPED_TRACE("a change before the start");
    harness h;
    h.prober->set("a", scriptProber::answer(base::milliseconds(10)));
    h.make(makePlan({{"a"}}));
    h.sel->onEarlySilence("nobody");  // a step samples the first key
    h.setNet("0a1b2c3d");
    h.sel->onEarlySilence("nobody");
    h.sel->start();
    ASSERT_TRUE(h.runUntil([&] { return h.phase() == "steady"; }, legRaceDeadline)) << h.allLines();
    EXPECT_TRUE(h.logged(", net 0a1b")) << h.allLines();
    EXPECT_FALSE(h.logged("network changed")) << h.allLines();
  }
  {
    SCOPED_TRACE("a short key after the start");
    harness h;
    h.prober->set("a", scriptProber::answer(base::milliseconds(10)));
    h.make(makePlan({{"a"}}));
    h.sel->start();
    ASSERT_TRUE(h.runUntil([&] { return h.phase() == "steady"; }, legRaceDeadline)) << h.allLines();
    h.sel->onEarlySilence("nobody");
    ASSERT_TRUE(h.settle());
    EXPECT_FALSE(h.logged("network changed")) << "the first key is adopted silently\n" << h.allLines();
    h.setNet("ab");
    h.sel->onEarlySilence("nobody");
    ASSERT_TRUE(h.settle());
    EXPECT_TRUE(h.logged("[sel] network changed (p012 → ab) — re-checking now")) << h.allLines();
    // The hold on the supervisor's re-dials starts over with the change.
    EXPECT_EQ(h.locked([](xrayLegSel& s) { return s.netOwedUntil; }) - h.clock->Now(), base::seconds(60));
  }
}

// A local network error pauses judging for 10 s from its last report: a
// blocked pool's re-check that falls due meanwhile waits for the pause to
// end.  One offline period says "no route" once, whichever way it began.
TEST(SelNetwork, ALocalErrorPausesJudgingAndIsSaidOncePerOfflinePeriod) {
  harness h;
  h.prober->set("a", scriptProber::refuse());
  h.make(makePlan({{"a"}}));
  h.sel->start();
  ASSERT_TRUE(h.runUntil([&] { return h.phase() == "noLeg"; }, legRaceDeadline)) << h.allLines();
  ASSERT_TRUE(h.settle());
  const base::TimePoint downAt = h.clock->Now();
  const int before = h.prober->callsOf("a");

  // Local errors at 8 s and 13 s: judging resumes at 23 s, not at the
  // ladder's 15 s.
  h.runUntil([] { return false; }, base::seconds(8), {}, base::milliseconds(250));
  h.sel->onSuspect("a", "local", "dial tcp: connect: network is unreachable", {});
  h.runUntil([] { return false; }, base::seconds(5), {}, base::milliseconds(250));
  h.sel->onSuspect("a", "local", "dial tcp: connect: network is unreachable", {});
  ASSERT_TRUE(h.runUntil([&] { return h.prober->callsOf("a") > before; }, base::seconds(20), {},
                         base::milliseconds(250)))
      << h.allLines();
  EXPECT_GE(h.clock->Now() - downAt, base::seconds(23));
  EXPECT_LT(h.clock->Now() - downAt, base::milliseconds(23500));
  EXPECT_EQ(countLines(h, "[sel] the device has no route (dial tcp: connect: network is unreachable) — nothing is "
                          "judged"),
            1)
      << h.allLines();

  // A new offline period that begins without a route: one line again, and
  // a local error inside it adds none.
  h.setNet("");
  h.sel->onEarlySilence("nobody");
  h.sel->onSuspect("a", "local", "dial tcp: connect: network is unreachable", {});
  ASSERT_TRUE(h.settle());
  EXPECT_EQ(countLines(h, "[sel] the device has no route — nothing is judged"), 1) << h.allLines();
  EXPECT_EQ(countLines(h, "the device has no route"), 2) << h.allLines();
}

// A network change in "requiredDown" re-checks at once with the ladder
// reset, so a failed round is followed by the 30 s step; a round still in
// progress is kept, and the ladder restarts when it ends.
TEST(SelNetwork, AChangeWhileARequiredLegIsDownRestartsTheLadder) {
  struct tc {
    const char* name;
    bool roundRunning;
  } cases[] = {{"no round in progress", false}, {"a round in progress", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    harness h;
    ASSERT_TRUE(startRequiredDown(h, legRaceDeadline)) << h.allLines();
    // Re-checks at 15 s and 45 s fail; the ladder is at its 60 s step.
    int asked = h.prober->callsOf("a");
    for (int i = 0; i < 2; i++) {
      ASSERT_TRUE(h.runUntil([&] { return h.prober->callsOf("a") > asked; }, base::seconds(61), {},
                             base::milliseconds(250)));
      asked = h.prober->callsOf("a");
    }
    ASSERT_TRUE(h.settle());
    ASSERT_EQ(h.locked([](xrayLegSel& s) { return s.recheckStep; }), 2);

    base::TimePoint roundEnd;
    std::shared_ptr<void> kept;
    if (c.roundRunning) {
      // The third re-check's probe stays silent until its 5 s limit.
      h.prober->set("a", scriptProber::silent());
      ASSERT_TRUE(h.runUntil([&] { return h.locked([](xrayLegSel& s) { return s.round != nullptr; }); },
                             base::seconds(61), {"a"}, base::milliseconds(250)))
          << h.allLines();
      ASSERT_TRUE(waitFor([&] { return h.prober->callsOf("a") > asked; }));
      asked = h.prober->callsOf("a");
      roundEnd = h.clock->Now() + base::seconds(5);
      kept = h.locked([](xrayLegSel& s) { return std::static_pointer_cast<void>(s.round); });
      h.runUntil([] { return false; }, base::seconds(2), {"a"}, base::milliseconds(250));
    } else {
      h.runUntil([] { return false; }, base::seconds(5), {}, base::milliseconds(250));
    }
    h.setNet("0a1b2c3d");
    h.sel->onEarlySilence("nobody");
    ASSERT_TRUE(h.quiet({"a"}));
    if (c.roundRunning) {
      EXPECT_EQ(h.prober->callsOf("a"), asked) << "the round in progress is kept";
      EXPECT_EQ(h.locked([](xrayLegSel& s) { return std::static_pointer_cast<void>(s.round); }), kept);
      h.prober->set("a", scriptProber::refuse());
      ASSERT_TRUE(h.runUntil([&] { return h.locked([](xrayLegSel& s) { return s.round == nullptr; }); },
                             base::seconds(6), {"a"}, base::milliseconds(250)));
      EXPECT_GE(h.clock->Now(), roundEnd);
    } else {
      EXPECT_TRUE(waitFor([&] { return h.prober->callsOf("a") == asked + 1; })) << "re-checked at once";
      ASSERT_TRUE(h.quiet());
      asked = h.prober->callsOf("a");
    }
    ASSERT_TRUE(h.settle());
    const base::TimePoint failedAt = h.clock->Now();
    ASSERT_TRUE(h.runUntil([&] { return h.prober->callsOf("a") > asked; }, base::seconds(65), {},
                           base::milliseconds(250)))
        << h.allLines();
    EXPECT_GE(h.clock->Now() - failedAt, base::seconds(30) - base::milliseconds(250));
    EXPECT_LE(h.clock->Now() - failedAt, base::seconds(30) + base::milliseconds(250));
  }
}

// What the leg memory said of the old network does not hold on a new one:
// a leg held dead by it ("memory") becomes unknown at the change, its
// fail-back dropped.
TEST(SelNetwork, ALegDeadByTheOldNetworksMemoryIsUnknownOnTheNew) {
  struct coolingMemory : legMemory {
    void noteBulk(std::string_view, std::string_view, base::Duration) override {}
    void noteDead(std::string_view, std::string_view, std::string_view) override {}
    void noteGood(std::string_view, std::string_view, base::Duration) override {}
    void noteLight(std::string_view, std::string_view, base::Duration) override {}
    legMemOrder order(std::string_view, const std::vector<std::shared_ptr<xrayLeg>>&) override {
      legMemOrder o;
      o.tags = {"a", "b", "c"};
      o.cooled.push_back({"id-c", "rst", std::chrono::system_clock::now() + std::chrono::hours(1)});
      return o;
    }
  };
  harness h;
  h.prober->set("a", scriptProber::answer(base::milliseconds(10)));
  h.prober->set("c", scriptProber::silent());
  auto d = h.deps();
  d.mem = std::make_shared<coolingMemory>();
  // c is the preferred leg, cooling on this network: the race asks a first.
  h.sel = newXrayLegSel(makePlan({{"c", "vless", "", "c.other:443"}, {"a"}, {"b", "vless", "", "b.other:443"}}),
                        std::move(d));
  h.sel->start();
  ASSERT_TRUE(h.runUntil([&] { return h.phase() == "steady"; }, legRaceDeadline, {"c"})) << h.allLines();
  ASSERT_TRUE(h.settle());
  auto stateOf = [&](const std::string& tag) {
    return h.locked([&](xrayLegSel& s) { return s.leg(tag)->st + "/" + s.leg(tag)->cause; });
  };
  ASSERT_EQ(stateOf("c"), "dead/memory") << h.allLines();
  const int cBefore = h.prober->callsOf("c");

  h.setNet("0a1b2c3d");
  h.sel->onEarlySilence("nobody");
  ASSERT_TRUE(h.settle());
  EXPECT_EQ(stateOf("c"), "unknown/");
  EXPECT_FALSE(h.locked([](xrayLegSel& s) { return s.leg("c")->fbTimer != nullptr; }));
  ASSERT_TRUE(h.quiet({"c"}));
  EXPECT_EQ(h.prober->callsOf("c"), cBefore) << "a leg the memory held dead is not a fail-back";
}

}  // namespace
}  // namespace config
