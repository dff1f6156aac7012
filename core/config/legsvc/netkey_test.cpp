/*
 * Checks how a network key is built from the device's IPv4 and IPv6 source addresses. The fixture
 * swaps the source lookup for a lambda that answers from its v4, v6, err4 and err6 fields and
 * records in `asked` the target given for a family. A test sets those fields, calls legNetKeyFor
 * and compares the key, the recorded targets or the drained route log.
 */
#include "core/config/legsvc/netkey.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fmt/format.h>
#include <map>

#include "core/config/routelog/routelog.h"

namespace config {
namespace {

// 64-bit FNV-1a (XOR first, then multiply) as 16 zero-padded hex digits, computed here so the
// expected keys do not lean on the code under test.
std::string fnv(std::string_view text) {
  uint64_t h = 14695981039346656037ULL;
  for (char c : text) {
    h ^= static_cast<unsigned char>(c);
    h *= 1099511628211ULL;
  }
  return fmt::format("{:016x}", h);
}

// Answers of a pretend kernel: per family, a source or an error number.
class LegNetKeyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    legNetResetForTest();
    setLegNetResolvers("192.0.2.53", "2001:db8::53");
    setLegNetSource([this](std::string_view network, std::string_view target) {
      asked[std::string(network)] = std::string(target);
      const std::string& v = network == "udp4" ? v4 : v6;
      int code = network == "udp4" ? err4 : err6;
      // An error number wins over an address, so a test can leave v4 set and still make the lookup
      // fail.
      if (code) return std::pair<std::optional<base::IPAddr>, base::Error>{std::nullopt, base::SysErr("connect", code)};
      if (v.empty()) return std::pair<std::optional<base::IPAddr>, base::Error>{std::nullopt, base::SysErr("connect", ENETUNREACH)};
      return std::pair<std::optional<base::IPAddr>, base::Error>{base::IPAddr::Parse(v), base::Error()};
    });
    // Lines left by earlier tests would break the checks for an empty log.
    drainRouteLog();
  }
  void TearDown() override {
    // The installed lambda captures this fixture, so it has to go before the fixture does.
    setLegNetSource(nullptr);
    legNetResetForTest();
  }
  std::string v4, v6;
  int err4 = 0, err6 = 0;
  std::map<std::string, std::string> asked;
};

TEST_F(LegNetKeyTest, KeysOfKnownAddresses) {
  // A private IPv4 source alone gives the "p" prefix; a global IPv6 source beside it removes the
  // prefix. Without IPv4 the "4=" part is missing but the ";" before "6=" stays.
  struct {
    std::string v4, v6, want;
  } cases[] = {
      {"192.168.1.20", "", "p" + fnv("4=192.168.1.0/24")},
      {"10.20.30.40", "", "p" + fnv("4=10.20.0.0/16")},
      // Shared address space keys by its /16 like 10/8: the address masked to 16 bits.
      {"100.70.1.2", "", "p" + fnv("4=100.70.0.0/16")},
      {"203.0.113.9", "", fnv("4=203.0.113.0/24")},
      {"192.168.1.20", "2001:db8:1:2::5", fnv("4=192.168.1.0/24;6=2001:db8:1:2::/64")},
      {"", "2001:db8:1:2::5", fnv(";6=2001:db8:1:2::/64")},
      {"192.168.1.20", "fd00::5", "p" + fnv("4=192.168.1.0/24")},  // unique-local: no IPv6 source
      {"192.168.1.20", "fe80::1", "p" + fnv("4=192.168.1.0/24")},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    v4 = c.v4;
    v6 = c.v6;
    EXPECT_EQ(legNetKeyFor("example.test:443"), c.want) << c.v4 << " " << c.v6;
  }
  EXPECT_EQ(drainRouteLog(), "");
}

TEST_F(LegNetKeyTest, TargetsFollowTheFirstHop) {
  v4 = "192.168.1.20";
  // A literal hop steers only its own family and the other one asks its resolver on port 53. A
  // port that is 0, not a number or absent becomes 443, and an IPv4-mapped hop counts as IPv4.
  struct {
    std::string hop, want4, want6;
  } cases[] = {
      {"203.0.113.7:8443", "203.0.113.7:8443", "[2001:db8::53]:53"},
      {"[2001:db8::1]:443", "192.0.2.53:53", "[2001:db8::1]:443"},
      {"name.example:443", "192.0.2.53:53", "[2001:db8::53]:53"},
      {"203.0.113.7:0", "203.0.113.7:443", "[2001:db8::53]:53"},
      {"203.0.113.7:http", "203.0.113.7:443", "[2001:db8::53]:53"},
      {"203.0.113.7", "203.0.113.7:443", "[2001:db8::53]:53"},
      {"[::ffff:203.0.113.7]:80", "203.0.113.7:80", "[2001:db8::53]:53"},
  };
  for (const auto& c : cases) {
    legNetKeyFor(c.hop);
    EXPECT_EQ(asked["udp4"], c.want4) << c.hop;
    EXPECT_EQ(asked["udp6"], c.want6) << c.hop;
  }
}

TEST_F(LegNetKeyTest, ALookupErrorKeepsTheLastSourcesAndWarnsOnce) {
  v4 = "192.168.1.20";
  const std::string key = legNetKeyFor("");
  err4 = ETIMEDOUT;
  EXPECT_EQ(legNetKeyFor(""), key);
  EXPECT_EQ(legNetKeyFor(""), key);
  std::string log = drainRouteLog();
  EXPECT_NE(log.find("[sel] network key: the source lookup failed (udp4: connection timed out) — the last known "
                     "value is kept"),
            std::string::npos)
      << log;
  // Searches again from one past the first hit: two failed lookups may log only one warning.
  EXPECT_EQ(log.find("network key", log.find("network key") + 1), std::string::npos) << log;
  // Nothing known at all after an error.
  legNetResetForTest();
  // An error with nothing remembered gives this fixed key, distinct from the "" that means no
  // source address.
  EXPECT_EQ(legNetKeyFor(""), "p0000000000000000");
  // No route and no family support are simply absent, without a warning.
  legNetResetForTest();
  drainRouteLog();
  err4 = EHOSTUNREACH;
  err6 = EAFNOSUPPORT;
  EXPECT_EQ(legNetKeyFor(""), "");
  EXPECT_EQ(drainRouteLog(), "");
}

}  // namespace
}  // namespace config
