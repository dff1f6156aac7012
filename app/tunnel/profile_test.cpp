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

TEST_F(ControllerTest, SetupNotesTheBackendSwitchOff) {
  defaults->Set("roskaReconnectPolicy", R"({"noKillSwitch":true})");
  store.add("a");
  vpn().setupVpn("a", "n", "c");
  EXPECT_TRUE(logged(" splitTunnel.mode=off (kill switch off by the backend: noKillSwitch)"));
}

TEST_F(ControllerTest, OnDemandSwitch) {
  EXPECT_TRUE(vpn().setConnectVpnOnDemand(nullptr, false));
  EXPECT_EQ(store.loadAlls, 0);
  auto p = store.add("a");
  p->onDemandEnabled = true;
  EXPECT_TRUE(vpn().setConnectVpnOnDemand(p, false));
  EXPECT_FALSE(p->onDemandEnabled);
  p->saveError = netext::NSError::Make("x", 1, {{netext::NSLocalizedDescriptionKey, "nope"}});
  EXPECT_FALSE(vpn().setConnectVpnOnDemand(p, true));
  EXPECT_TRUE(logged("Failed to set VPN on demand to 1: nope"));
}

}  // namespace
}  // namespace apptunnel::testing
