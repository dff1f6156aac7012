/*
 * Drives the controller's stop, stopActiveVpn and stopSession against a store of fake profiles and
 * checks what they leave behind. A test seeds the store where it needs profiles, makes the call,
 * then reads the log lines, the saved profiles, the fake connection's stop count or the stop
 * generations. Elapsed time is compared exactly on the fixture's clock.
 */
#include <gtest/gtest.h>

#include "app/tunnel/controller_fixture.h"

namespace apptunnel::testing {
namespace {

TEST_F(ControllerTest, StopOfAnIdleTunnelOnlyCounts) {
  store.add("t1", kDisconnected);
  const int64_t gen = vpn()._sasGen("t1");
  vpn().stop("t1");
  EXPECT_TRUE(logged("Trying to stop tunnel t1 that is not running"));
  EXPECT_EQ(vpn()._sasGen("t1"), gen + 1);
  EXPECT_EQ(vpn().sasStopsInFlight(), 0);
}

TEST_F(ControllerTest, StopOfAnotherIdsTunnelStopsNothing) {
  auto p = store.add("other", kConnected);
  vpn().stop("t1");
  EXPECT_TRUE(logged("Trying to stop tunnel t1 that is not running"));
  EXPECT_EQ(p->fake()->stops, 0);
}

TEST_F(ControllerTest, StopGenerationsPerIdAndForAll) {
  vpn().stop("a");
  vpn().stop("a");
  vpn().stopActiveVpn();
  // Two stops of "a" plus one stop of everything make 3; "b" has only the stop of everything, so
  // 1.
  EXPECT_EQ(vpn()._sasGen("a"), 3);
  EXPECT_EQ(vpn()._sasGen("b"), 1);
  // An end without a matching begin must leave the in-flight count at 0, not at -1.
  vpn()._sasStopEnd();
  EXPECT_EQ(vpn().sasStopsInFlight(), 0);
}

TEST_F(ControllerTest, StopWaitsForDisconnectedAtMostThreeSeconds) {
  struct Case {
    int64_t downAfterMs;  // -1: never
    int64_t wantMs;
    bool wantTimeoutLine;
  };
  for (auto c : {Case{200, 200, false}, Case{-1, 3000, true}}) {
    lines.clear();
    store.saved.clear();
    auto p = store.add("t1", kConnected);
    // The callback is stored in the connection it refers to, so it holds a weak pointer; a shared
    // one would keep the connection alive through itself.
    p->fake()->onStop = [&, conn = std::weak_ptr<FakeConnection>(p->fake()), c] {
      if (c.downAfterMs >= 0) clock.after(c.downAfterMs, [conn = conn.lock()] { conn->setStatus(kDisconnected); });
    };
    const int64_t t0 = clock.nowMs();
    vpn().stop("t1");
    EXPECT_EQ(since(t0), c.wantMs);
    EXPECT_EQ(logged("stopSession: .disconnected wait timed out after 3s"), c.wantTimeoutLine);
    EXPECT_EQ(logged("Tunnel stopped. Ready to start again."), !c.wantTimeoutLine);
    EXPECT_EQ(p->fake()->observerCount(), 0u);
  }
}

TEST_F(ControllerTest, StopPrunesToTheProfileOfTheStoppedId) {
  struct Case {
    std::vector<std::optional<std::string>> ids;
    size_t upIndex;
    size_t wantKept;
  };
  // The first profile carrying the stopped id is kept, even if a later duplicate is the one
  // running: in the second case index 2 is up, yet index 0 is kept. A running profile without an
  // id keeps itself.
  std::vector<Case> cases = {
      {{"a", "b", "a"}, 0, 0},
      {{"a", "b", "a"}, 2, 0},
      {{"a", std::nullopt, "b"}, 1, 1},
      {{"a", "b", "c"}, 1, 1},
  };
  for (auto& c : cases) {
    store.saved.clear();
    std::vector<std::shared_ptr<FakeProfile>> ps;
    for (size_t i = 0; i < c.ids.size(); ++i) ps.push_back(store.add(c.ids[i], i == c.upIndex ? kConnected : kDisconnected));
    vpn().stopActiveVpn();
    ASSERT_EQ(store.saved.size(), 1u);
    EXPECT_EQ(store.saved[0], ps[c.wantKept]);
  }
}

TEST_F(ControllerTest, StopWithoutIdAmongIdsKeepsTheFirst) {
  auto a = store.add("a");
  store.add("b");
  auto none = std::static_pointer_cast<FakeProfile>(store.makeProfile());
  none->protocol = TunnelProtocol{};
  vpn().stopSession(none);
  ASSERT_EQ(store.saved.size(), 1u);
  EXPECT_EQ(store.saved[0], a);
}

TEST_F(ControllerTest, FailedOnDemandSwitchIsForcedAndTheStopGoesOn) {
  auto p = store.add("t1", kConnected);
  p->onDemandEnabled = true;
  p->saveError = netext::NSError::Make("x", 3, {{netext::NSLocalizedDescriptionKey, "no save"}});
  vpn().stop("t1");
  EXPECT_TRUE(logged("stopSession: force-disable on-demand also failed: no save"));
  EXPECT_EQ(p->fake()->stops, 1);
}

TEST_F(ControllerTest, ReloadFailureStopsNothing) {
  auto p = store.add("t1", kConnected);
  p->loadError = netext::NSError::Make("x", 1);
  vpn().stop("t1");
  EXPECT_TRUE(logged("Failed to stop VPN"));
  EXPECT_EQ(p->fake()->stops, 0);
}

}  // namespace
}  // namespace apptunnel::testing
