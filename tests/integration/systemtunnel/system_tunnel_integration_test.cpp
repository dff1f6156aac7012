// The system tunnel against the kernel: each test runs on a thread that
// moved into a fresh network namespace (threads and commands it starts
// inherit it), so routes, rules and nftables tables are the test's own.
#include <sched.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/netext/defaults.h"
#include "platform/netext/recovery.h"
#include "platform/netext/resolver.h"
#include "platform/netext/system_tunnel.h"
#include "tests/support/support.h"

namespace netext {
namespace {

class SystemTunnelNs : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string why = testsupport::NamespaceSupportMissing(); !why.empty()) GTEST_SKIP() << why;
    if (testsupport::FindBinary("nft").empty()) GTEST_SKIP() << "nft is not installed (scripts/install-deps.sh)";
    dir_.Write("resolv.conf", "nameserver 192.0.2.53\n");
  }

  // Runs `body` on a thread inside a new network namespace.
  void InNamespace(const std::function<void()>& body) {
    std::thread t([&] {
      ASSERT_EQ(::unshare(CLONE_NEWNET), 0) << std::strerror(errno);
      ASSERT_TRUE(testsupport::Run("ip link set lo up").ok());
      body();
    });
    t.join();
  }

  SystemTunnelOptions options(bool killSwitch) const {
    SystemTunnelOptions o;
    o.tunName = "zst0";
    o.resolverPath = dir_.File("resolv.conf");
    o.backupFolder = dir_.path();
    o.includeAllNetworks = killSwitch;
    return o;
  }

  // The tunnel's settings, with `excluded` kept out of it.
  static PacketTunnelNetworkSettingsPtr settings(std::vector<IPv4Route> excluded,
                                                 std::vector<std::string> dns = {"10.1.1.1"}) {
    auto s = std::make_shared<PacketTunnelNetworkSettings>();
    IPv4Settings v4;
    v4.addresses = {"10.111.222.0"};
    v4.subnetMasks = {"255.255.255.0"};
    v4.includedRoutes = {IPv4Route::DefaultRoute()};
    v4.excludedRoutes = std::move(excluded);
    s->ipv4Settings = v4;
    IPv6Settings v6;
    v6.addresses = {"fd00::1"};
    v6.networkPrefixLengths = {128};
    v6.includedRoutes = {IPv6Route::DefaultRoute()};
    s->ipv6Settings = v6;
    s->dnsSettings = DNSSettings{std::move(dns)};
    return s;
  }

  // Rules, both tables and the resolver file.
  std::string state() const {
    return testsupport::Run("ip rule show; ip route show table 5257 2>/dev/null; ip -6 route show table 5257 2>/dev/null").output +
           netext::ReadFile(dir_.File("resolv.conf")).value_or("(none)");
  }
  static bool killSwitchLoaded() { return KillSwitchPresent("wendrow"); }

  testsupport::TempDir dir_;
};

TEST_F(SystemTunnelNs, AFailedApplyLeavesThePreviousRoutingInPlace) {
  InNamespace([&] {
    auto st = SystemTunnel::Open(options(false));
    ASSERT_TRUE(st) << st.error().Text();
    ASSERT_FALSE(st.value()->Apply(settings({{"44.88.201.0", "255.255.255.0"}})));
    const std::string before = state();
    ASSERT_NE(before.find("throw 44.88.201.0/24"), std::string::npos) << before;
    ASSERT_NE(before.find("nameserver 10.1.1.1"), std::string::npos) << before;

    struct Case {
      const char* what;
      PacketTunnelNetworkSettingsPtr s;
    } cases[] = {
        {"an IPv6 network among the IPv4 routes",
         settings({{"44.88.202.0", "255.255.255.0"}, {"2001:db8::", "255.255.255.255"}})},
        {"a mask that is not contiguous", settings({{"44.88.202.0", "255.0.255.0"}})},
        {"a DNS server that is no address (found after the routes went in)",
         settings({{"44.88.202.0", "255.255.255.0"}}, {"resolver.example"})},
    };
    for (const auto& c : cases) {
      EXPECT_TRUE(st.value()->Apply(c.s)) << c.what;
      EXPECT_EQ(state(), before) << c.what;
    }
    ASSERT_FALSE(st.value()->Close());
    EXPECT_EQ(testsupport::Run("ip route show table 5257").output, "");
    EXPECT_EQ(netext::ReadFile(dir_.File("resolv.conf")), "nameserver 192.0.2.53\n");
  });
}

TEST_F(SystemTunnelNs, ReappliesLeaveNoMomentWithoutTunnelRoutes) {
  InNamespace([&] {
    auto st = SystemTunnel::Open(options(false));
    ASSERT_TRUE(st) << st.error().Text();
    const auto a = settings({{"44.88.201.0", "255.255.255.0"}});
    const auto b = settings({{"44.88.202.0", "255.255.255.0"}});
    ASSERT_FALSE(st.value()->Apply(a));
    // The namespace has no other route: a datagram the tunnel's routing
    // does not take fails at once (ENETUNREACH) instead of leaving.
    std::atomic<bool> stop{false};
    std::atomic<int> sent{0}, unrouted{0};
    std::thread sender([&] {
      int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_port = htons(9);
      ::inet_pton(AF_INET, "44.88.200.1", &to.sin_addr);
      while (!stop.load()) {
        if (::sendto(fd, "x", 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) < 0) {
          if (errno == ENETUNREACH) unrouted++;
        } else {
          sent++;
        }
      }
      ::close(fd);
    });
    for (int i = 0; i < 150; ++i) ASSERT_FALSE(st.value()->Apply(i % 2 ? b : a));
    // The same settings again touch nothing: no address, route or rule is
    // written, not even replaced with itself.
    ASSERT_FALSE(st.value()->Apply(b));
    testsupport::Process monitor({"ip", "monitor", "address", "route", "rule"});
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    for (int i = 0; i < 20; ++i) ASSERT_FALSE(st.value()->Apply(b));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(monitor.Log(), "") << "a reapply of the same settings changed the system";
    stop = true;
    sender.join();
    EXPECT_GT(sent.load(), 0);
    EXPECT_EQ(unrouted.load(), 0) << "datagrams found no tunnel route during reapplies";
    const std::string table = testsupport::Run("ip route show table 5257").output;
    EXPECT_NE(table.find("throw 44.88.202.0/24"), std::string::npos) << table;
    EXPECT_EQ(table.find("44.88.201.0"), std::string::npos) << "the route no longer wanted went\n" << table;
    ASSERT_FALSE(st.value()->Close());
  });
}

TEST_F(SystemTunnelNs, KillSwitchStaysClosedUntilARunIsEstablished) {
  InNamespace([&] {
    // A start that never got established keeps its kill switch.
    {
      auto st = SystemTunnel::Open(options(true));
      ASSERT_TRUE(st) << st.error().Text();
      ASSERT_TRUE(killSwitchLoaded());
      ASSERT_FALSE(st.value()->Close());
      EXPECT_TRUE(killSwitchLoaded()) << "a failed start opened the machine";
    }
    // A run without the kill switch keeps the stale one until it is up.
    {
      auto st = SystemTunnel::Open(options(false));
      ASSERT_TRUE(st) << st.error().Text();
      ASSERT_FALSE(st.value()->Apply(settings({})));
      EXPECT_TRUE(killSwitchLoaded());
      st.value()->Established();
      EXPECT_FALSE(killSwitchLoaded());
      ASSERT_FALSE(st.value()->Close());
    }
    // An established run with the kill switch removes it at its stop.
    {
      auto st = SystemTunnel::Open(options(true));
      ASSERT_TRUE(st) << st.error().Text();
      st.value()->Established();
      ASSERT_FALSE(st.value()->Close());
      EXPECT_FALSE(killSwitchLoaded());
    }
  });
}

TEST_F(SystemTunnelNs, StartAndTakeDownRemoveWhatAnEarlierRunLeft) {
  InNamespace([&] {
    const std::string clean = state();
    // What a killed run leaves: rules at our priorities, throw routes in
    // our table, the resolver file with its backup, the kill switch.
    auto leave = [&] {
      ASSERT_TRUE(testsupport::Run("ip tuntap add dev zold0 mode tun && ip link set zold0 up").ok());
      ASSERT_TRUE(testsupport::Run("ip rule add pref 5250 fwmark 0x5a57 lookup main && "
                                   "ip rule add pref 5251 lookup 5257 && ip -6 rule add pref 5251 lookup 5257")
                      .ok());
      ASSERT_TRUE(testsupport::Run("ip route add throw 44.88.203.0/24 table 5257 && "
                                   "ip route add default dev zold0 table 5257 && "
                                   "ip -6 route add default dev zold0 table 5257")
                      .ok());
      ResolverFile crashed(dir_.File("resolv.conf"), ResolverFile::BackupPathIn(dir_.path(), dir_.File("resolv.conf")));
      ASSERT_FALSE(crashed.Apply({"10.9.9.9"}));
      ASSERT_TRUE(testsupport::Run("printf 'table inet wendrow { }\\n' | nft -f -").ok());
      ASSERT_TRUE(testsupport::Run("ip link del zold0").ok());
    };

    leave();
    ASSERT_NE(state(), clean);
    base::Error down = TakeDown(options(false));
    ASSERT_FALSE(down) << down.Text();
    EXPECT_EQ(state(), clean);
    EXPECT_FALSE(killSwitchLoaded());

    // A new run's start finds the same, whatever its profile asks.
    leave();
    auto st = SystemTunnel::Open(options(false));
    ASSERT_TRUE(st) << st.error().Text();
    EXPECT_EQ(state(), clean) << "the start removed the earlier run's routing";
    EXPECT_TRUE(killSwitchLoaded()) << "until this run is up";
    ASSERT_FALSE(st.value()->Close());
    EXPECT_TRUE(killSwitchLoaded());
    ASSERT_FALSE(TakeDown(options(false)));
    EXPECT_FALSE(killSwitchLoaded());
  });
}

}  // namespace
}  // namespace netext
