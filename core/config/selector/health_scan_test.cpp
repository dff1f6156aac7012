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

legPolicy hBulkPolicy() {
  legPolicy pol;
  pol.bulk = true;
  return pol;
}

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

}  // namespace
}  // namespace config
