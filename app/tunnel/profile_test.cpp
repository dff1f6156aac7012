/*
 * Checks how the controller picks a saved profile, rewrites it before a start, switches on-demand
 * and keeps notes on foreign VPNs. The tests put fake profiles into a store, call the controller
 * and compare the profile fields, the stored defaults and the log lines. The last test builds its
 * own controller to supply the list of foreign interfaces, runs a whole start through it and then
 * calls the note methods directly, in the order a start uses them.
 */
#include <gtest/gtest.h>

#include "app/tunnel/controller_fixture.h"

namespace apptunnel::testing {
namespace {

TEST_F(ControllerTest, ChoosingAProfile) {
  struct Case {
    std::vector<std::pair<std::string, int>> saved;
    std::optional<std::string> ask;
    size_t want;
  };
  // In the pairs, status 3 counts as up and 1 does not. Asking for z, which is not saved, gives y
  // while y is up, and the first profile when both are down.
  std::vector<Case> cases = {
      {{{"x", 1}, {"y", 3}}, std::string("y"), 1},
      {{{"x", 1}, {"y", 3}}, std::string("x"), 0},
      {{{"x", 1}, {"y", 3}}, std::string("z"), 1},
      {{{"x", 1}, {"y", 3}}, std::nullopt, 1},
      {{{"x", 1}, {"y", 1}}, std::string("z"), 0},
      {{{"x", 1}, {"x", 3}}, std::string("x"), 1},
  };
  for (auto& c : cases) {
    store.saved.clear();
    std::vector<std::shared_ptr<FakeProfile>> ps;
    for (auto& [id, s] : c.saved) ps.push_back(store.add(id, s));
    EXPECT_EQ(vpn().getTunnelManager(c.ask), ps[c.want]);
  }
  EXPECT_TRUE(logged("[vpn-profile] 2 saved profiles: #1 is the one asked about, not the first"));
  store.saved.clear();
  EXPECT_EQ(vpn().getTunnelManager(std::nullopt), nullptr);
  EXPECT_TRUE(logged("VestrelVpn.getTunnelManager: No managers found"));
}

// The only saved profile belongs to "a", so setting up "b" reuses that object and overwrites its
// id. No consent is reported because the store was not empty.
TEST_F(ControllerTest, SetupTakesOverAnotherIdsProfileWithoutConsent) {
  std::vector<std::string> consent;
  vpn().onVpnConsent([&](const std::string& c, const std::string&) { consent.push_back(c); });
  auto a = store.add("a");
  defaults->Set("roskaSplitTunnelConfig", nlohmann::json{{"mode", "manual"}});
  auto r = vpn().setupVpn("b", "Name", "cfg-b");
  ASSERT_FALSE(r.error);
  EXPECT_EQ(r.profile, a);
  EXPECT_EQ(tunnelIdOf(*a), "b");
  EXPECT_FALSE(a->protocol->includeAllNetworks);
  EXPECT_EQ(defaults->GetString("splitTunnel.ksMode"), "manual");
  EXPECT_TRUE(consent.empty());
  EXPECT_TRUE(logged("[killswitch] includeAllNetworks=false excludeLocalNetworks=false splitTunnel.mode=manual"));
}

// With no split config stored the mode still reads "off", so the added note is what explains why
// the flags are false.
TEST_F(ControllerTest, SetupNotesTheBackendSwitchOff) {
  defaults->Set("roskaReconnectPolicy", R"({"noKillSwitch":true})");
  store.add("a");
  vpn().setupVpn("a", "n", "c");
  EXPECT_TRUE(logged(" splitTunnel.mode=off (kill switch off by the backend: noKillSwitch)"));
}

TEST_F(ControllerTest, OnDemandSwitch) {
  // A null profile succeeds without touching the store.
  EXPECT_TRUE(vpn().setConnectVpnOnDemand(nullptr, false));
  EXPECT_EQ(store.loadAlls, 0);
  auto p = store.add("a");
  p->onDemandEnabled = true;
  EXPECT_TRUE(vpn().setConnectVpnOnDemand(p, false));
  EXPECT_FALSE(p->onDemandEnabled);
  // The reload still works and the save fails, so the error comes from the second step.
  p->saveError = netext::NSError::Make("x", 1, {{netext::NSLocalizedDescriptionKey, "nope"}});
  EXPECT_FALSE(vpn().setConnectVpnOnDemand(p, true));
  EXPECT_TRUE(logged("Failed to set VPN on demand to 1: nope"));
}

}  // namespace
}  // namespace apptunnel::testing

namespace apptunnel::testing {
namespace {

TEST_F(ControllerTest, ForeignVpnNotesAroundAStart) {
  std::vector<std::string> up = {"tun9"};
  // The controller reads the list at each save.
  ControllerDeps d;
  d.store = &store;
  d.clock = &clock;
  d.defaults = defaults;
  d.syncAtLaunch = false;
  d.foreignVpns = [&] { return up; };
  d.log = [this](slog::Level l, const std::string& text) { lines.push_back({l, text}); };
  VestrelVpn v(d);
  auto p = store.add("t1");
  // Starts disabled, so the note made by setupVpn says that our profile was not the enabled one.
  // The settle line is logged only in that case.
  p->enabled = false;
  p->fake()->onStart = [&](const nlohmann::json&) -> netext::NSErrorPtr {
    // The session connects 10 ms after startTunnel has returned, so the start has to wait for its
    // outcome.
    clock.after(10, [c = p->fake()] { c->setStatus(kConnected); });
    return nullptr;
  };
  EXPECT_FALSE(v.start("t1", std::nullopt, "cfg"));
  EXPECT_TRUE(logged("[connect] connecting over a foreign VPN (tun9 up at save, our profile was not the enabled one): no wait on this platform"));
  EXPECT_TRUE(logged("[connect] the save switched the enabled VPN profile to ours 0 ms ago: no settle, no restart on this platform"));

  // Notes merge across the start's re-enabling save and are taken by step two.
  v._fvNoteSave("x", true, false);
  up = {"ppp0", "wg1"};
  // Merges with the note above: true and false give false, and the interfaces of both saves are
  // joined and sorted.
  v._fvNoteSave("x", false, true);
  lines.clear();
  v._fvAwaitForeignDown("x", 0, 0, 0, true);
  EXPECT_TRUE(logged("(ppp0,tun9,wg1 up at save, our profile was not the enabled one)"));
  v._fvSettleSwitch("x", 0, 0, 0, true);
  lines.clear();
  // The call before took the note out of the map, so this one finds nothing to log.
  v._fvSettleSwitch("x", 0, 0, 0, true);
  EXPECT_TRUE(lines.empty());
}

}  // namespace
}  // namespace apptunnel::testing
