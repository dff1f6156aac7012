/*
 * Exercises the bridge's class methods against state kept in a temporary directory. The
 * split-tunnel tests write keys into the app group defaults, build the excluded routes and compare
 * them as text by position. Others call the CIDR parser, the address choice and the error makers
 * directly, or record log lines and core calls while routes are built. The DNS settings live
 * outside the fixture, so the test that changes them must put the defaults back.
 */
#include "extension/bridge.h"

#include <gtest/gtest.h>

#include <set>

#include "extension/test_fakes.h"
#include "tests/support/support.h"

namespace extension {
namespace {

// GoogleTest builds a new fixture for each test, so stored keys do not pass from one test to the
// next. `dir` exists before SetUp runs, and the state root must be set before a test opens the
// defaults.
class Bridge : public ::testing::Test {
 protected:
  void SetUp() override { netext::SetStateRoot(dir.path()); }
  // Keys not named in `kv` keep their stored values, and later steps of a test build on that. A
  // failed ASSERT here leaves this helper but not the calling test.
  void store(const nlohmann::json& kv) {
    auto d = ExtensionBridge::appGroupDefaults();
    for (auto it = kv.begin(); it != kv.end(); ++it) ASSERT_FALSE(d->Set(it.key(), it.value()));
  }
  // Keeps the route order, so that tests can check positions as well as content.
  std::vector<std::string> routeTexts() {
    std::vector<std::string> out;
    for (const auto& r : ExtensionBridge::getExcludedIpv4Routes()) {
      out.push_back(r.destinationAddress + "/" + r.destinationSubnetMask);
    }
    return out;
  }
  testsupport::TempDir dir;
};

// The prefix is read as a signed number, so +24 means 24 and -0 means 0, and it must lie in 0 to
// 32. The address is not checked at this step, which is why printer/24 parses. No slash or a
// second slash is reported as malformed, a bad number as an invalid prefix.
TEST_F(Bridge, ParseCidrSubnet) {
  struct Case {
    const char* in;
    const char* address;  // nullptr = refused
    const char* mask;
    const char* line;
  } cases[] = {
      {"1.2.3.4/24", "1.2.3.4", "255.255.255.0", nullptr},
      {"0.0.0.0/0", "0.0.0.0", "0.0.0.0", nullptr},
      {"1.2.3.4/32", "1.2.3.4", "255.255.255.255", nullptr},
      {"1.2.3.4/+24", "1.2.3.4", "255.255.255.0", nullptr},
      {"1.2.3.4/-0", "1.2.3.4", "0.0.0.0", nullptr},
      {"printer/24", "printer", "255.255.255.0", nullptr},
      {"1.2.3.4/33", nullptr, nullptr, "Invalid subnet prefix"},
      {"1.2.3.4/", nullptr, nullptr, "Invalid subnet prefix"},
      {"1.2.3.4/x", nullptr, nullptr, "Invalid subnet prefix"},
      {"1.2.3.4/-1", nullptr, nullptr, "Invalid subnet prefix"},
      {"1.2.3.4/65536", nullptr, nullptr, "Invalid subnet prefix"},
      {"1.2.3.4/24/8", nullptr, nullptr, "Malformed CIDR subnet"},
      {"1.2.3.4", nullptr, nullptr, "Malformed CIDR subnet"},
  };
  for (const auto& c : cases) {
    // A new recorder per case keeps one case's lines out of the next.
    testing::Recorder rec({});
    auto s = ExtensionBridge::parseCidrSubnet(c.in);
    if (c.address) {
      ASSERT_TRUE(s) << c.in;
      EXPECT_EQ(s->address(), c.address) << c.in;
      EXPECT_EQ(s->mask(), c.mask) << c.in;
      EXPECT_TRUE(rec.lines().empty()) << c.in;
    } else {
      EXPECT_FALSE(s) << c.in;
      EXPECT_EQ(rec.lines(), std::vector<std::string>{c.line}) << c.in;
    }
  }
}

TEST_F(Bridge, FixedExclusionsWithoutASplitConfig) {
  auto routes = routeTexts();
  ASSERT_EQ(routes.size(), 15u);
  EXPECT_EQ(routes.front(), "10.0.0.0/255.0.0.0");
  // A /10 covers the first octet and two bits of the second: binary 11000000 is 192.
  EXPECT_EQ(routes[1], "100.64.0.0/255.192.0.0");
  EXPECT_EQ(routes.back(), "240.0.0.0/240.0.0.0");
}

TEST_F(Bridge, SplitEntriesByMode) {
  // Server mode takes the two server entries and ignores the user list: 15 fixed + 2 = 17. A bare
  // address becomes a /32.
  store({{"splitTunnel.mode", "server"}, {"splitTunnel.serverIps", {"1.2.3.4", "5.6.0.0/16"}},
         {"splitTunnel.userIps", {"7.7.7.7", "7.7.7.7", "bad/33"}}});
  auto routes = routeTexts();
  ASSERT_EQ(routes.size(), 17u);
  EXPECT_EQ(routes[15], "1.2.3.4/255.255.255.255");
  EXPECT_EQ(routes[16], "5.6.0.0/255.255.0.0");

  // The lists stored above still stand; manual mode turns to the user's.
  store({{"splitTunnel.mode", "manual"}});
  routes = routeTexts();
  ASSERT_EQ(routes.size(), 17u) << "the same entry twice gives two routes; the unusable one is left out";
  EXPECT_EQ(routes[15], "7.7.7.7/255.255.255.255");
  EXPECT_EQ(routes[16], "7.7.7.7/255.255.255.255");

  // Server entries follow the user's: 15 + 2 + 2 = 19, so index 17 is the first of them.
  store({{"splitTunnel.combineServer", true}});
  routes = routeTexts();
  ASSERT_EQ(routes.size(), 19u);
  EXPECT_EQ(routes[17], "1.2.3.4/255.255.255.255");

  // Mode names are case-sensitive; an unknown one adds nothing, even with combineServer still set.
  store({{"splitTunnel.mode", "Server"}});
  EXPECT_EQ(routeTexts().size(), 15u);

  store({{"splitTunnel.mode", "server"}, {"splitTunnel.serverIps", {"1.2.3.4", 5}}});
  EXPECT_EQ(routeTexts().size(), 15u) << "a list holding a non-text counts as missing";
}

// Entries the IPv4 routing cannot take are left out; the rest still apply.
TEST_F(Bridge, SplitEntriesTheRoutingCannotTakeAreLeftOut) {
  for (const char* entry : {"2001:db8::/32", "::/0", "::1", "1.2.3.999/32", "1.2.3/24", " 1.2.3.4/32"}) {
    // The good second entry shows that a bad neighbour does not discard the list: 15 + 1 = 16.
    store({{"splitTunnel.mode", "server"}, {"splitTunnel.serverIps", {entry, "5.6.0.0/16"}}});
    auto routes = routeTexts();
    ASSERT_EQ(routes.size(), 16u) << entry;
    EXPECT_EQ(routes[15], "5.6.0.0/255.255.0.0") << entry;
  }
}

TEST_F(Bridge, TunnelAddressChoice) {
  const std::set<std::string> left = {"172.16.9.1", "169.254.19.0"};
  std::set<std::string> seen;
  // The pick varies between calls, so it takes many draws to expect both remaining addresses.
  for (int i = 0; i < 200; ++i) {
    auto a = ExtensionBridge::chooseTunnelIPv4Address({"192.168.1.5", "10.0.0.2"});
    EXPECT_TRUE(left.count(a)) << a;
    seen.insert(a);
  }
  EXPECT_EQ(seen, left);
  for (int i = 0; i < 50; ++i) {
    EXPECT_NE(ExtensionBridge::chooseTunnelIPv4Address({"100.64.0.1"}), "10.111.222.0") << "plain text prefix test";
  }
  // With the networks of all four candidates in use, the choice falls back to the full set instead
  // of failing. Clearing `seen` keeps earlier picks out of the count.
  seen.clear();
  for (int i = 0; i < 400; ++i) {
    seen.insert(ExtensionBridge::chooseTunnelIPv4Address({"10.1.1.1", "172.20.0.1", "192.168.0.1", "169.254.1.1"}));
  }
  EXPECT_EQ(seen.size(), 4u);
}

// The address the tunnel holds is kept while nothing else claims its
// network: every rebuild of the settings saw the tunnel's own address in the
// scan, ruled its candidate out and moved the tunnel, breaking connections.
TEST_F(Bridge, TunnelAddressStaysWhileItsNetworkIsFree) {
  for (int i = 0; i < 50; ++i) {
    EXPECT_EQ(ExtensionBridge::chooseTunnelIPv4Address({"127.0.0.1", "172.16.9.1", "192.168.1.5"}, "172.16.9.1"),
              "172.16.9.1");
  }
  // Another interface now uses that network: the tunnel moves.
  for (int i = 0; i < 50; ++i) {
    EXPECT_NE(ExtensionBridge::chooseTunnelIPv4Address({"172.16.9.1", "172.20.0.1"}, "172.16.9.1"), "172.16.9.1");
  }
  // A current address that is no candidate is not kept.
  EXPECT_NE(ExtensionBridge::chooseTunnelIPv4Address({"10.5.5.5"}, "10.5.5.5"), "10.5.5.5");
}

TEST_F(Bridge, SettingsObject) {
  auto s = ExtensionBridge::getTunnelNetworkSettings();
  EXPECT_EQ(s->tunnelRemoteAddress, "::");
  ASSERT_TRUE(s->ipv4Settings && s->ipv6Settings && s->dnsSettings);
  EXPECT_EQ(s->ipv4Settings->subnetMasks, std::vector<std::string>{"255.255.255.0"});
  EXPECT_EQ(s->ipv4Settings->includedRoutes, std::vector<netext::IPv4Route>{netext::IPv4Route::DefaultRoute()});
  EXPECT_EQ(s->ipv4Settings->excludedRoutes.size(), 15u);
  EXPECT_EQ(s->dnsSettings->servers,
            (std::vector<std::string>{"1.1.1.1", "9.9.9.9", "208.67.222.222", "208.67.220.220"}));
  EXPECT_EQ(s->ipv6Settings->addresses, std::vector<std::string>{"fd00::1"});
  EXPECT_EQ(s->ipv6Settings->networkPrefixLengths, std::vector<int>{128});
  EXPECT_TRUE(s->ipv6Settings->excludedRoutes.empty());
  // New DNS servers show up in settings built after the change, so the object is built again here.
  BridgeSettings bs;
  bs.dnsServers = {"10.53.0.1"};
  SetBridgeSettings(bs);
  EXPECT_EQ(ExtensionBridge::getTunnelNetworkSettings()->dnsSettings->servers, std::vector<std::string>{"10.53.0.1"});
  SetBridgeSettings(BridgeSettings{});
}

TEST_F(Bridge, InCoreSessionLines) {
  testing::Recorder rec({"SetSplitTunnelBypass"});
  ExtensionBridge::stBeginSession(true);
  (void)routeTexts();
  (void)routeTexts();
  EXPECT_FALSE(ExtensionBridge::stSessionConfigArrived());
  (void)routeTexts();
  EXPECT_FALSE(ExtensionBridge::stSessionConfigArrived());
  ExtensionBridge::stBeginSession(false);
  (void)routeTexts();
  // Four route builds leave three mode lines, because the second build would repeat the first
  // one's text. After stSessionConfigArrived the reason changes from waiting to not armed, so the
  // third build logs again.
  const std::vector<std::string> want = {
      "[split-incore] session start: includeAllNetworks=1 inCoreBuild=0 (waiting for this session's split config)",
      "[split-incore] mode=off: 0 bypass entries in the core (waiting for this session's split config)",
      "[split-incore] mode=off: 0 bypass entries in the core (not armed this session)",
      "[split-incore] session start: includeAllNetworks=0 inCoreBuild=0 (waiting for this session's split config)",
      "[split-incore] mode=off: 0 bypass entries in the core (waiting for this session's split config)",
  };
  EXPECT_EQ(rec.lines(), want);
  auto calls = rec.calls();
  // The core is called on each of the four builds, including the one that logged nothing.
  ASSERT_EQ(calls.size(), 4u);
  for (const auto& c : calls) EXPECT_EQ(c, "SetSplitTunnelBypass()");
}

TEST_F(Bridge, ErrorMakersAnswerNoneForNone) {
  EXPECT_EQ(ExtensionBridge::newVestrelErrorFromPlatformError(nullptr), nullptr);
  EXPECT_EQ(ExtensionBridge::newVestrelErrorFromNsError(nullptr), nullptr);
  auto e = ExtensionBridge::newInvalidConfigVestrelErrorWithMessage("no config specified");
  EXPECT_EQ(e->userInfo["VestrelJsonError_JsonDetails"], R"({"code":"ERR_INVALID_CONFIG","message":"no config specified"})");
}

}  // namespace
}  // namespace extension
