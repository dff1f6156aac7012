// The network key of a namespace whose addresses the test chose: the
// kernel's own source selection gives the key of those prefixes.
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "core/config/legsvc/netkey.h"
#include "tests/integration/legsvc/legsvc_testbed.h"

namespace {

std::string fnvKey(std::string_view text) {
  uint64_t h = 14695981039346656037ULL;
  for (char c : text) {
    h ^= static_cast<unsigned char>(c);
    h *= 1099511628211ULL;
  }
  return fmt::format("{:016x}", h);
}

TEST(LegNetKeyNamespace, KeyOfKnownAddresses) {
  if (auto why = testsupport::NamespaceSupportMissing(); !why.empty()) GTEST_SKIP() << why;
  testsupport::Netns app("lkapp"), gw("lkgw");
  ASSERT_TRUE(app.ok() && gw.ok());
  const std::string ifA = fmt::format("lka{}", ::getpid() % 100000), ifB = fmt::format("lkb{}", ::getpid() % 100000);
  ASSERT_TRUE(testsupport::LinkNamespaces(app.name(), ifA, "192.168.1.20/24", gw.name(), ifB, "192.168.1.1/24"));
  ASSERT_TRUE(app.Exec("ip route add default via 192.168.1.1").ok());
  config::legNetResetForTest();
  config::setLegNetResolvers("192.0.2.53", "2001:db8::53");

  // IPv4 only, private: "p" and the hash of the /24.
  {
    legsvctest::InNetns in(app.name());
    ASSERT_TRUE(in.ok());
    EXPECT_EQ(config::legNetKeyFor("198.51.100.7:443"), "p" + fnvKey("4=192.168.1.0/24"));
  }
  // With a global IPv6 address and route as well: both prefixes, no "p".
  ASSERT_TRUE(app.Exec(fmt::format("ip -6 addr add 2001:db8:1:2::5/64 dev {} nodad && "
                                   "ip -6 route add default via 2001:db8:1:2::1 dev {}",
                                   ifA, ifA))
                  .ok());
  {
    legsvctest::InNetns in(app.name());
    ASSERT_TRUE(in.ok());
    EXPECT_EQ(config::legNetKeyFor("name.example:443"), fnvKey("4=192.168.1.0/24;6=2001:db8:1:2::/64"));
  }
  // No route in either family: the empty key.
  ASSERT_TRUE(app.Exec(fmt::format("ip link set {} down", ifA)).ok());
  {
    legsvctest::InNetns in(app.name());
    ASSERT_TRUE(in.ok());
    config::legNetResetForTest();
    EXPECT_EQ(config::legNetKeyFor("198.51.100.7:443"), "");
  }
  config::setLegNetResolvers("8.8.8.8", "2001:4860:4860::8888");
}

}  // namespace
