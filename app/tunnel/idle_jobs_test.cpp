/*
 * Tests two jobs that leave a running tunnel alone: bringing the kill-switch flags of the saved
 * profiles in line with the settings, and removing the stored transport from them. The tests fill
 * the fake store and the defaults, call a job, then check its return value, the profile fields and
 * the log lines. Waits are measured on the fixture's clock. Overlap is tested by calling the
 * second job from a fake profile's onLoad hook, so it runs in the middle of the first job's
 * reload.
 */
#include <gtest/gtest.h>

#include "app/tunnel/controller_fixture.h"

namespace apptunnel::testing {
namespace {

TEST_F(ControllerTest, SyncWithoutProfilesLeavesTheModeAlone) {
  EXPECT_FALSE(vpn().syncKillSwitchWhileIdle("launch"));
  EXPECT_FALSE(defaults->GetString("splitTunnel.ksMode"));
}

TEST_F(ControllerTest, SyncBringsFlagsInLine) {
  struct Case {
    const char* name;
    nlohmann::json split;  // null: absent
    const char* policy;    // nullptr: absent
    bool want;
    bool wantBackendNote;
  };
  // Settings that cannot be read leave the kill switch on: a mode of 3 is no string and counts as
  // "off", and a policy text that fails to parse counts as no switch-off.
  std::vector<Case> cases = {
      {"defaults", nullptr, nullptr, true, false},
      {"manual", {{"mode", "manual"}}, nullptr, false, false},
      {"no_mode", {{"serverIps", nlohmann::json::array()}}, nullptr, true, false},
      {"numeric_mode", {{"mode", 3}}, nullptr, true, false},
      {"backend_off", nullptr, R"({"noKillSwitch":true})", false, true},
      {"policy_not_json", nullptr, "{nope", true, false},
  };
  for (auto& c : cases) {
    lines.clear();
    store.saved.clear();
    defaults->Remove("roskaSplitTunnelConfig");
    defaults->Remove("roskaReconnectPolicy");
    if (!c.split.is_null()) defaults->Set("roskaSplitTunnelConfig", c.split);
    if (c.policy) defaults->Set("roskaReconnectPolicy", c.policy);
    // The flags start opposite to the wanted value, so a sync that changes nothing fails the case.
    auto p = store.add("t1", kDisconnected, !c.want);
    EXPECT_TRUE(vpn().syncKillSwitchWhileIdle("setSplitTunnel")) << c.name;
    EXPECT_EQ(p->protocol->includeAllNetworks, c.want) << c.name;
    EXPECT_EQ(p->protocol->excludeLocalNetworks, c.want) << c.name;
    EXPECT_EQ(logged("(backend noKillSwitch)"), c.wantBackendNote) << c.name;
    EXPECT_TRUE(defaults->GetString("splitTunnel.ksMode")) << c.name;
  }
}

TEST_F(ControllerTest, SyncLeavesAnActiveTunnelAlone) {
  auto p = store.add("t1", kConnected, false);
  EXPECT_FALSE(vpn().syncKillSwitchWhileIdle("launch"));
  EXPECT_FALSE(p->protocol->includeAllNetworks);
  EXPECT_TRUE(lines.empty());
}

TEST_F(ControllerTest, SyncDoesNotSaveWhileAStartRuns) {
  auto p = store.add("t1", kDisconnected, false);
  // Raises the count that start() holds while it runs, so the sync sees a connect in progress
  // without one being made.
  vpn()._ksNoteStart(1);
  EXPECT_FALSE(vpn().syncKillSwitchWhileIdle("launch"));
  EXPECT_TRUE(logged("[killswitch] idle sync (launch) skipped: a connect is starting"));
  EXPECT_EQ(p->saves, 0);
  // Flags that already match need no save, start or not.
  p->protocol->includeAllNetworks = p->protocol->excludeLocalNetworks = true;
  EXPECT_TRUE(vpn().syncKillSwitchWhileIdle("launch"));
  EXPECT_EQ(defaults->GetString("splitTunnel.ksMode"), "off");
}

TEST_F(ControllerTest, SyncWalksOnPastAFailedReload) {
  auto a = store.add("a", kDisconnected, false);
  auto b = store.add("b", kDisconnected, false);
  // Only the first profile fails to reload. The second must still be corrected, but the sync as a
  // whole reports false and records no mode.
  a->loadError = netext::NSError::Make("x", 1);
  EXPECT_FALSE(vpn().syncKillSwitchWhileIdle("launch"));
  EXPECT_TRUE(b->protocol->includeAllNetworks);
  EXPECT_FALSE(defaults->GetString("splitTunnel.ksMode"));
}

TEST_F(ControllerTest, SyncIsExclusive) {
  auto a = store.add("a", kDisconnected, false);
  // Starts as true so that the test also fails if the hook is never called.
  bool inner = true;
  a->onLoad = [&](FakeProfile&) { inner = vpn().syncKillSwitchWhileIdle("noKillSwitch"); };
  EXPECT_TRUE(vpn().syncKillSwitchWhileIdle("launch"));
  EXPECT_FALSE(inner);
}

TEST_F(ControllerTest, ClearRemovesTheTransportOnly) {
  auto a = store.add("a");
  auto b = store.add("b");
  const int64_t t0 = clock.nowMs();
  EXPECT_TRUE(vpn().clearSavedTransportWhileIdle("signout"));
  EXPECT_EQ(since(t0), 1500);
  for (auto& p : {a, b}) {
    EXPECT_FALSE(p->protocol->providerConfiguration.contains("transport"));
    EXPECT_TRUE(p->protocol->providerConfiguration.contains("id"));
  }
  EXPECT_EQ(loggedCount("[signout] transport clear: the saved VPN profile no longer carries a server configuration"), 2);
}

TEST_F(ControllerTest, ClearGivesUpOnATunnelThatStaysUp) {
  store.add("a", kConnected);
  const int64_t t0 = clock.nowMs();
  EXPECT_FALSE(vpn().clearSavedTransportWhileIdle("acct-migrate"));
  EXPECT_EQ(store.loadAlls, 21);
  EXPECT_EQ(since(t0), 10500);
  EXPECT_TRUE(logged("[acct-migrate] transport clear skipped: a tunnel is still up"));
}

TEST_F(ControllerTest, ClearWaitsForARunningSync) {
  auto a = store.add("a", kDisconnected, false);
  bool cleared = true;
  // A clear started while the sync runs gives up after 10 tries.
  a->onLoad = [&](FakeProfile&) { cleared = vpn().clearSavedTransportWhileIdle("signout"); };
  vpn().syncKillSwitchWhileIdle("launch");
  EXPECT_FALSE(cleared);
  EXPECT_TRUE(logged("[signout] transport clear skipped: the kill-switch idle sync is still running"));
  EXPECT_TRUE(a->protocol->providerConfiguration.contains("transport"));
}

}  // namespace
}  // namespace apptunnel::testing
