// The 5 s stall scan of the active leg: what the flow table finds (the
// stall band over several destinations, at one destination, stalled
// replies) becomes suspicion, or a "not checked" line when a bulk check
// may not run now.
#include <gtest/gtest.h>

#include "core/config/selector/health_test_support.h"

namespace config {
namespace {

using std::chrono::hours;
using std::chrono::seconds;

void hFind(hPool& p, std::pair<int, int> band, int one, selStallReply stalled = {}) {
  std::lock_guard lk(p.flows->mu);
  p.flows->band = band;
  p.flows->bandOne = one;
  p.flows->stalled = std::move(stalled);
}

TEST(SelStallScan, WhatTheFlowTableFindsBecomesSuspicion) {
  selStallReply silent;
  silent.flows = 2;
  struct tc {
    const char* name;
    std::pair<int, int> band;
    int one;
    selStallReply stalled;
    std::string line;  // the suspicion's line, "" for none
  } cases[] = {
      {"the band over two destinations", {3, 2}, 0, {},
       "[sel] A SUSPECT (3 connections over 2 destinations stopped after 4–24 KiB) — confirm"},
      {"the band at one destination", {2, 1}, 2, {},
       "[sel] A SUSPECT (2 connections to one destination stopped inside a response after 4–24 KiB) — confirm"},
      {"one connection in the band is no pattern", {1, 1}, 1, {}, ""},
      {"stalled replies", {0, 0}, 0, silent,
       "[sel] A SUSPECT (2 connection(s) that had carried data wrote and heard nothing for 6s, the leg silent as "
       "long) — confirm"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    hPool p({{"A", "tls", "h1"}, {"B", "tls", "h2"}}, false, hBulkPolicy());
    p.startSteady();
    ASSERT_EQ(p.active(), "A") << p.dump();
    hFind(p, c.band, c.one, c.stalled);
    p.userTraffic();
    p.run(seconds(6));
    if (c.line.empty()) {
      EXPECT_FALSE(p.logged("SUSPECT")) << p.dump();
    } else {
      EXPECT_TRUE(p.logged(c.line)) << p.dump();
    }
  }
}

// While the leg's bulk hold-off lasts the band is not checked: its line
// says so once per 600 s.  Connections over several destinations are the
// band's alone: they never count as the one-destination case, whose line
// and its 600 s would otherwise follow on the next scan.
TEST(SelStallScan, TheBandOverSeveralDestinationsIsNeverTheOneDestinationCase) {
  hPool p({{"A", "tls", "h1"}, {"B", "tls", "h2"}}, false, hBulkPolicy());
  p.startSteady();
  ASSERT_EQ(p.active(), "A") << p.dump();
  {
    std::lock_guard lk(p.sel->opMu);
    p.sel->leg("A")->freeze.hold = p.clock->Now() + hours(1);
  }
  hFind(p, {3, 2}, 3);
  p.userTraffic();
  p.run(seconds(31));
  EXPECT_EQ(p.count("[sel] A: stall band (3 connections over 2 destinations stopped after 4–24 KiB) not checked — "
                    "the leg's bulk hold-off ("),
            1)
      << p.dump();
  EXPECT_FALSE(p.logged("to one destination")) << p.dump();
  EXPECT_FALSE(p.logged("SUSPECT")) << p.dump();
  std::lock_guard lk(p.flows->mu);
  EXPECT_EQ(p.flows->oneAsked, 0);
}

// Which questions the scan puts to the flow table follows the policy: the
// stalled replies unless the stall checks are off, the band only with the
// bulk check; with neither, user traffic arms no scan at all.
TEST(SelStallScan, ThePolicyDecidesWhatTheScanAsks) {
  struct tc {
    const char* name;
    bool bulk, stallOff;
    bool asksStalled, asksBand;
  } cases[] = {
      {"bulk check and stall checks", true, false, true, true},
      {"stall checks only", false, false, true, false},
      {"bulk check only", true, true, false, true},
      {"neither", false, true, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    legPolicy pol;
    pol.bulk = c.bulk;
    pol.stallOff = c.stallOff;
    hPool p({{"A", "tls", "h1"}, {"B", "tls", "h2"}}, false, pol);
    p.startSteady();
    ASSERT_EQ(p.active(), "A") << p.dump();
    p.userTraffic();
    p.run(seconds(11));
    std::lock_guard lk(p.flows->mu);
    // Two periods: the scan re-arms itself while flows are active.
    EXPECT_EQ(p.flows->stalledAsked.size(), c.asksStalled ? 2u : 0u);
    EXPECT_EQ(p.flows->bandAsked, c.asksBand ? 2 : 0);
  }
}

// The scan runs only while the tunnel has active flows: the first period
// that finds none stops it, and the next user traffic arms it again.
TEST(SelStallScan, TheScanStopsWithoutActiveFlowsAndUserTrafficRearmsIt) {
  struct tc {
    const char* name;
    int periodsWithFlows;
  } cases[] = {{"no flows at the first period", 0}, {"the flows end after a period", 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    hPool p({{"A", "tls", "h1"}, {"B", "tls", "h2"}});
    p.startSteady();
    ASSERT_EQ(p.active(), "A") << p.dump();
    p.userTraffic();
    p.run(seconds(5) * c.periodsWithFlows + seconds(1));
    p.flows->live = false;
    p.run(seconds(20));
    {
      std::lock_guard lk(p.flows->mu);
      EXPECT_EQ(p.flows->stalledAsked.size(), size_t(c.periodsWithFlows));
    }
    {
      std::lock_guard lk(p.sel->opMu);
      EXPECT_FALSE(p.sel->scanTm) << "a scan without flows keeps running";
    }
    p.flows->live = true;
    const auto trafficAt = p.clock->Now();
    p.userTraffic();
    p.run(seconds(6));
    std::lock_guard lk(p.flows->mu);
    ASSERT_EQ(p.flows->stalledAsked.size(), size_t(c.periodsWithFlows) + 1);
    EXPECT_EQ(p.flows->stalledAsked.back() - trafficAt, seconds(5));
  }
}

// A connection about to reach the stall window is looked at again 50 ms
// after it does, not at the next period.
TEST(SelStallScan, AStallDueBeforeTheNextPeriodIsLookedAtThen) {
  hPool p({{"A", "tls", "h1"}, {"B", "tls", "h2"}});
  p.startSteady();
  ASSERT_EQ(p.active(), "A") << p.dump();
  {
    std::lock_guard lk(p.flows->mu);
    p.flows->stalledDueIn = std::chrono::milliseconds(2000);
  }
  p.userTraffic();
  p.run(seconds(8), std::chrono::milliseconds(10));
  std::lock_guard lk(p.flows->mu);
  ASSERT_GE(p.flows->stalledAsked.size(), 2u);
  EXPECT_EQ(p.flows->stalledAsked[1] - p.flows->stalledAsked[0], std::chrono::milliseconds(2050));
}

// Stalled connections that had carried 24 KiB while the leg still answers
// small replies are a freeze: the deep check confirms it, or, while it may
// not run, one line says why once per 600 s.  Without the bulk check there
// is nothing to say.
TEST(SelStallScan, AStallOfLargeConnectionsIsADeepCheckOrSaysWhyNot) {
  selStallReply frozen;
  frozen.flows = 2;
  frozen.deep = 2;
  frozen.freeze = true;
  struct tc {
    const char* name;
    bool bulk, deepHold;
    std::string line;  // "" = neither a suspicion nor a line
    int times;
  } cases[] = {
      {"the deep check may run", true, false,
       "[sel] A SUSPECT (2 connection(s) that had carried 24 KiB or more wrote and heard nothing for 6s while the leg "
       "answered only small replies) — confirm",
       1},
      {"the deep check is held off", true, true,
       "[sel] A: 2 connection(s) that had carried 24 KiB or more stalled while the leg answered only small replies — "
       "not checked: the stalled connections' bulk hold-off (",
       1},
      {"no bulk check", false, false, "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    legPolicy pol;
    pol.bulk = c.bulk;
    hPool p({{"A", "tls", "h1"}, {"B", "tls", "h2"}}, false, pol);
    p.startSteady();
    ASSERT_EQ(p.active(), "A") << p.dump();
    if (c.deepHold) {
      std::lock_guard lk(p.sel->opMu);
      p.sel->leg("A")->deep.hold = p.clock->Now() + hours(1);
    }
    {
      std::lock_guard lk(p.flows->mu);
      p.flows->stalled = frozen;
    }
    p.userTraffic();
    p.run(seconds(21));
    if (c.line.empty()) {
      EXPECT_FALSE(p.logged("24 KiB or more")) << p.dump();
      EXPECT_FALSE(p.logged("SUSPECT")) << p.dump();
    } else {
      EXPECT_EQ(p.count(c.line), c.times) << p.dump();
    }
  }
}

}  // namespace
}  // namespace config
