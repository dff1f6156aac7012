// UDP through the engine: one packet socket's destinations, its refusals,
// and the static check of whether a configuration can carry UDP at all.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <fstream>
#include <iostream>
#include <thread>

#include "core/config/xraycore/xray_transport.h"
#include "core/config/xraycore/xraycore_testing.h"
#include "platform/base/sysnet.h"
#include "tests/support/support.h"

namespace config {
namespace {

using namespace std::chrono_literals;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kUdpTestUnderASan = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kUdpTestUnderASan = true;
#else
constexpr bool kUdpTestUnderASan = false;
#endif
#else
constexpr bool kUdpTestUnderASan = false;
#endif

// A field of /proc/self/status ("Threads", "VmRSS" in kB).
int64_t udpTestStatus(const std::string& field) {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::stoll(line.substr(field.size() + 1));
  }
  return -1;
}

// One socket that sends to 10,000 destinations (each answers nothing and
// refuses nothing) keeps a bounded number of engine links, tasks and memory.
TEST(XrayUDP, TenThousandDestinationsFromOneSocketStayBounded) {
  auto sink = base::ListenUDP("0.0.0.0:0");
  ASSERT_TRUE(sink.ok()) << sink.error().Text();
  const uint16_t port = base::AddrPort::Parse((*sink)->LocalAddr().address)->port;
  std::atomic<bool> stop{false};
  std::thread drain([&] {
    std::vector<uint8_t> b(2048);
    while (!stop.load()) {
      (*sink)->SetReadDeadline(base::Now() + 100ms);
      (void)(*sink)->ReadFrom(b);
    }
  });
  auto t = xrayTestTransport(R"({"outbounds":[{"tag":"direct","protocol":"freedom"}]})", false);
  ASSERT_TRUE(t);
  auto sock = t->listenPacket(base::Context::Background());
  ASSERT_TRUE(sock.ok()) << sock.error().Text();
  const int64_t threads0 = udpTestStatus("Threads"), rss0 = udpTestStatus("VmRSS");
  int64_t threadsMax = 0;
  const std::vector<uint8_t> one = {1};
  const auto t0 = base::Now();
  for (int i = 0; i < 10000; i++) {
    auto to = base::AddrPort::Parse(fmt::format("127.0.{}.{}:{}", i / 250, i % 250 + 1, port));
    ASSERT_TRUE(to);
    auto w = (*sock)->WriteTo(one, *to);
    ASSERT_FALSE(w.err) << i << ": " << w.err.Text();
    if (i % 250 == 0) threadsMax = std::max(threadsMax, udpTestStatus("Threads") - threads0);
  }
  const auto took = base::Now() - t0;
  EXPECT_LE(xrayUDPLinksOf(*sock), 64u);
  EXPECT_LT(threadsMax, 8 * 64) << "more threads at the peak";  // a few per link
  // (The address sanitizer's quarantine keeps freed memory resident.)
  if (!kUdpTestUnderASan) {
    EXPECT_LT(udpTestStatus("VmRSS") - rss0, 64 * 1024) << "kB more resident memory";
  }
  std::cerr << "10000 destinations in " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
            << " ms\n";
  (*sock)->Close();
  stop = true;
  drain.join();
}

TEST(XrayUDP, RefusesPortZeroAndPayloadsOverEightKiB) {
  auto t = xrayTestTransport(R"({"outbounds":[{"tag":"direct","protocol":"freedom"}]})", false);
  ASSERT_TRUE(t);
  auto sock = t->listenPacket(base::Context::Background());
  ASSERT_TRUE(sock.ok());
  auto zero = (*sock)->WriteTo(std::vector<uint8_t>(4), *base::AddrPort::Parse("127.0.0.1:0"));
  EXPECT_EQ(zero.err.Text(), "xray: invalid udp destination 127.0.0.1:0");
  auto big = (*sock)->WriteTo(std::vector<uint8_t>(8193), *base::AddrPort::Parse("127.0.0.1:9"));
  EXPECT_EQ(big.err.Text(), "xray: udp payload too large (8193 > 8192)");
  EXPECT_FALSE((*sock)->WriteTo(std::vector<uint8_t>(8192), *base::AddrPort::Parse("127.0.0.1:9")).err);
  (*sock)->Close();
}

TEST(XrayUDP, NeverCarriedNamesTheBlackholeThatTakesAllUDP) {
  const std::string hole = R"({"tag":"hole","protocol":"Blackhole"})";
  const std::string px = R"({"tag":"px","protocol":"vless"})";
  struct Case {
    const char* name;
    std::string json;
    std::string want;
  };
  auto cfg = [](const std::string& outs, const std::string& rules) {
    return R"({"outbounds":[)" + outs + R"(],"routing":{"rules":[)" + rules + "]}}";
  };
  const Case cases[] = {
      {"malformed", "{", ""},
      {"no outbounds", R"({"outbounds":[]})", ""},
      {"a UDP rule into the blackhole", cfg(px + "," + hole, R"({"network":"udp","outboundTag":"hole"})"),
       "routing sends all UDP to the blackhole outbound \"hole\""},
      {"keys in any case", cfg(px + "," + hole, R"({"Network":"tcp,udp","OutboundTag":"hole","ruleTag":"r"})"),
       "routing sends all UDP to the blackhole outbound \"hole\""},
      {"a conditional rule is passed over", cfg(px + "," + hole, R"({"network":"udp","port":53,"outboundTag":"hole"})"),
       ""},
      {"a conditional rule, then an unconditional one",
       cfg(px + "," + hole, R"({"network":"udp","port":53,"outboundTag":"hole"},{"outboundTag":"hole"})"),
       "routing sends all UDP to the blackhole outbound \"hole\""},
      {"a UDP rule to a proxy first", cfg(px + "," + hole, R"({"network":"udp","outboundTag":"px"},{"outboundTag":"hole"})"),
       ""},
      {"a balancer carries UDP", cfg(px + "," + hole, R"({"balancerTag":"b","outboundTag":"hole"})"), ""},
      {"a TCP-only rule is skipped", cfg(hole + "," + px, R"({"network":"tcp","outboundTag":"px"})"),
       "no routing rule carries UDP and the default (first) outbound is a blackhole"},
      {"\" udp\" is not udp", cfg(hole + "," + px, R"({"network":"tcp, udp","outboundTag":"px"})"),
       "no routing rule carries UDP and the default (first) outbound is a blackhole"},
      {"a proxy first, no rules", cfg(px + "," + hole, ""), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(xrayUDPNeverCarried(c.json), c.want) << c.name;

  // The running transport answers for its own configuration.
  auto t = xrayTestTransport(cfg(R"({"tag":"direct","protocol":"freedom"},{"tag":"hole","protocol":"blackhole"})",
                                 R"({"network":"udp","outboundTag":"hole"})"),
                             false);
  ASSERT_TRUE(t);
  EXPECT_EQ(dynamic_cast<udpRouteReader&>(*t).udpNeverCarried(),
            "routing sends all UDP to the blackhole outbound \"hole\"");
}

}  // namespace
}  // namespace config
