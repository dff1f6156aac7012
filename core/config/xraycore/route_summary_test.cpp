/*
 * Pins the exact wording and facts that the route summary functions derive from engine JSON. Each
 * test feeds literal configurations to pure functions and compares whole lines, blocks or flags,
 * so a change of one separator in the output shows up here. The decision test is the exception in
 * that it goes through disk: it points the shared log directory at a temporary one, writes a
 * record, reads it back and then undoes both.
 */
#include "core/config/xraycore/route_summary.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "core/config/routelog/routelog.h"
#include "core/config/supervision/route_decision.h"
#include "core/config/supervision/route_report.h"
#include "tests/support/support.h"

namespace config {
namespace {

// Wraps one outbound object so that it is the first in the list, which is the one xraySummarize
// looks at.
std::string oneOutbound(const std::string& ob) { return R"({"outbounds":[)" + ob + "]}"; }

// Runs every case through both renderings, because they differ on purpose: the line keeps the
// protocol as written and marks chaining, while the description uses a display label and leaves
// the chained mark out.
TEST(XrayRouteSummary, SummariesLinesAndDescriptions) {
  struct tcase {
    const char* name;
    std::string outbound;
    std::string line;  // with server "198.51.100.1:443"
    std::string desc;  // of the outbound's own tag
  };
  // The multiplexing cases fix how numbers are read. Enabled without a concurrency gives 8, and
  // 4.7 is cut to 4. With -1 the mux value stays 0, so the line shows only xudp=16 and the
  // description shows neither. A network that is not text, such as 7, falls back to tcp.
  std::vector<tcase> cases = {
      {"no stream settings",
       R"({"tag":"p","protocol":"vless","settings":{"vnext":[{"address":"203.0.113.5","port":443,"users":[{"id":"u","flow":"xtls-rprx-vision"}]}]}})",
       "Connected via xray: vless (tcp, flow=xtls-rprx-vision) [p] → 198.51.100.1:443",
       "VLESS → 203.0.113.5:443  [p]  (tcp, flow=xtls-rprx-vision)"},
      {"tls security",
       R"({"tag":"proxy-a","protocol":"vless","settings":{"address":"203.0.113.5","port":443},"streamSettings":{"network":"tcp","security":"tls"}})",
       "Connected via xray: vless (tcp+tls) [proxy-a] → 198.51.100.1:443",
       "VLESS → 203.0.113.5:443  [proxy-a]  (tcp+tls)"},
      {"security none never shows, NONE does",
       R"({"tag":"n","protocol":"trojan","streamSettings":{"network":"ws","security":"none"}})",
       "Connected via xray: trojan (ws) [n] → 198.51.100.1:443", "Trojan  [n]  (ws)"},
      {"security NONE",
       R"({"tag":"n","protocol":"trojan","streamSettings":{"security":"NONE"}})",
       "Connected via xray: trojan (tcp+NONE) [n] → 198.51.100.1:443", "Trojan  [n]  (tcp+NONE)"},
      {"mux enabled alone is 8",
       R"({"tag":"m","protocol":"vmess","mux":{"enabled":true}})",
       "Connected via xray: vmess (tcp, mux=8) [m] → 198.51.100.1:443", "VMess  [m]  (tcp, mux=8)"},
      {"negative concurrency keeps only xudp",
       R"({"tag":"x","protocol":"vmess","mux":{"enabled":true,"concurrency":-1,"xudpConcurrency":16}})",
       "Connected via xray: vmess (tcp, xudp=16) [x] → 198.51.100.1:443", "VMess  [x]  (tcp)"},
      {"mux with xudp",
       R"({"tag":"x","protocol":"vless","mux":{"enabled":true,"concurrency":4.7,"xudpConcurrency":16}})",
       "Connected via xray: vless (tcp, mux=4/xudp=16) [x] → 198.51.100.1:443", "VLESS  [x]  (tcp, mux=4/xudp=16)"},
      {"upper-case protocol with a blank",
       R"({"tag":"s","protocol":"SHADOWSOCKS ","streamSettings":{"network":7}})",
       "Connected via xray: SHADOWSOCKS  (tcp) [s] → 198.51.100.1:443", "Shadowsocks  [s]  (tcp)"},
      {"unknown protocol as written", R"({"tag":"w","protocol":"wireguard"})",
       "Connected via xray: wireguard (tcp) [w] → 198.51.100.1:443", "wireguard  [w]  (tcp)"},
      {"chained", R"({"tag":"c","protocol":"socks","proxySettings":{"tag":"hop"}})",
       "Connected via xray: socks (tcp, chained) [c] → 198.51.100.1:443", "SOCKS  [c]  (tcp)"},
      {"nothing at all", R"({})", "Connected via xray: ? (tcp) → 198.51.100.1:443", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string json = oneOutbound(c.outbound);
    EXPECT_EQ(xraySummarize(json).line("198.51.100.1:443"), c.line);
    // The tag comes from the summary rather than from the case, so the untagged outbound looks up
    // an empty tag and must get an empty description.
    auto s = xraySummarize(json);
    EXPECT_EQ(xrayDescribeRoute(xrayOutboundsByTagMap(json), s.tag), c.desc);
  }
  // Undecodable input leaves even the network empty, hence "()", whereas a decoded but empty
  // outbound gets the tcp default and prints "(tcp)".
  EXPECT_EQ(xraySummarize("not json").line(""), "Connected via xray: ? ()");
  EXPECT_EQ(xrayProtoLabel(""), "unknown");
  // Labels are matched after trimming and without regard to case, so the leading blank and the
  // capital do not matter.
  EXPECT_EQ(xrayProtoLabel(" Hysteria"), "Hysteria2");
  EXPECT_EQ(xrayProtoLabel("freedom"), "Direct");
  EXPECT_EQ(xrayProtoLabel("blackhole"), "Block");
}

// A dialerProxy names another outbound by tag, and the description adds that outbound's address
// after "via".
TEST(XrayRouteSummary, DescribesAChainWithItsHop) {
  std::string json =
      R"({"outbounds":[{"tag":"exit","protocol":"vless","settings":{"address":"203.0.113.9","port":8443},)"
      R"("streamSettings":{"sockopt":{"dialerProxy":"front"}}},)"
      R"({"tag":"front","protocol":"shadowsocks","settings":{"servers":[{"address":"198.51.100.3","port":8388}]}},)"
      R"({"tag":"front","protocol":"shadowsocks","settings":{"servers":[{"address":"198.51.100.4","port":8388}]}}]})";
  EXPECT_EQ(xrayDescribeRoute(xrayOutboundsByTagMap(json), "exit"),
            "VLESS → 203.0.113.9:8443 via 198.51.100.4:8388  [exit]  (tcp)")
      << "a later outbound of the same tag replaces the earlier one";
  // A tag with no outbound is returned unchanged, so a log line still names the route.
  EXPECT_EQ(xrayDescribeRoute(xrayOutboundsByTagMap(json), "missing"), "missing");
}

// Covers each reason the block can give: a single route, fastest of several, no live route, random
// strategy and only one live route. The members carry the observatory's verdict as tag, live flag
// and RTT in milliseconds.
TEST(XrayRouteSummary, SelectionBlocks) {
  const std::string pool =
      R"({"outbounds":[{"tag":"a","protocol":"vless","settings":{"address":"203.0.113.1","port":443}},)"
      R"({"tag":"b","protocol":"trojan","settings":{"servers":[{"address":"203.0.113.2","port":443}]}}],)"
      R"("routing":{"balancers":[{"tag":"p","selector":["a","b"],"strategy":{"type":"leastPing"}}]}})";
  const std::string open(kRouteBlockOpen), close(kRouteBlockClose);
  // With no members there is nothing to compare, and since the outbound has no tag the description
  // after "Connected via:" is empty.
  EXPECT_EQ(xrayRenderSelection(R"({"outbounds":[{"protocol":"vless"}]})", {}),
            open + "\n✓ Connected via: \n  reason: single configured route (no alternatives offered)\n" + close + "\n");
  EXPECT_EQ(xrayRenderSelection(pool, {{"a", true, 40, 0}, {"b", true, 90, 0}}),
            open +
                "\n✓ Connected via: VLESS → 203.0.113.1:443  [a]  (tcp)\n"
                "  reason: fastest responding path — RTT 40ms (lowest of 2 live routes, balancer strategy leastPing)\n"
                "  Other routes offered (1):\n"
                "   • Trojan → 203.0.113.2:443  [b]  (tcp) — live, RTT 90ms (slower than the selected route)\n" +
                close + "\n");
  // When nothing is live the first member is still shown, marked as a fallback instead of as
  // connected.
  std::string down = xrayRenderSelection(pool, {{"a", false, 0, 0}, {"b", false, 0, 0}});
  EXPECT_NE(down.find("⚠ Fallback (no live route): VLESS → 203.0.113.1:443  [a]  (tcp)\n"
                      "  reason: no route passed the observatory probe in time"),
            std::string::npos)
      << down;
  EXPECT_NE(down.find("[b]  (tcp) — no response within the probe window (not selected)"), std::string::npos);
  // Without a balancer the strategy reads as random, so the reason must not claim that the shown
  // route carries every connection.
  std::string noStrategy = R"({"outbounds":[{"tag":"a"},{"tag":"b"}]})";
  // With both RTTs at 50 the tie goes to the earlier member, so "a" is selected and "b" is listed
  // as the alternative.
  std::string equal = xrayRenderSelection(noStrategy, {{"a", true, 50, 0}, {"b", true, 50, 0}});
  EXPECT_NE(equal.find("reason: 2 live routes; the balancer's random strategy picks per connection, so this is the "
                       "fastest one (RTT 50ms), not necessarily the one carrying a given connection"),
            std::string::npos)
      << equal;
  EXPECT_NE(equal.find("[b]  (tcp) — live, RTT 50ms (slower than the selected route)"), std::string::npos) << equal;
  // One live member out of two changes the reason to "only responding path", even under the random
  // strategy.
  std::string one = xrayRenderSelection(noStrategy, {{"a", true, 50, 0}, {"b", false, 0, 0}});
  EXPECT_NE(one.find("reason: only responding path — RTT 50ms"), std::string::npos) << one;
}

TEST(XrayRouteSummary, RouteDecisionOfTheConfiguredDefault) {
  testsupport::TempDir dir;
  // The directory has to be set before the first report, because the record is written below it
  // and read back from there.
  SetSingboxLogDir(dir.path());
  xrayReportRouteDecision(R"({"outbounds":[{}]})", "198.51.100.1:443");
  auto d = decodeRouteDecision(ReadLastRouteDecision());
  // A fatal assertion, since the lines below dereference the decoded record.
  ASSERT_TRUE(d.ok()) << ReadLastRouteDecision();
  EXPECT_EQ(d->chosen.protocol, "unknown/tcp/xray");
  EXPECT_EQ(d->chosen.server, "198.51.100.1:443");
  EXPECT_EQ(d->chosen.reason, "xray: configured default route");
  EXPECT_FALSE(d->sel.has_value());
  // Looks at the raw text to make sure an empty list is written as [] and not left out or written
  // as null.
  EXPECT_NE(ReadLastRouteDecision().find(R"("alternatives":[])"), std::string::npos) << ReadLastRouteDecision();

  // The mux has no concurrency, so 8 is its default, while the xudp value of 8 is read from the
  // configuration. Both end up in the reason.
  xrayReportRouteDecision(
      R"({"outbounds":[{"tag":"p","protocol":"vless","streamSettings":{"network":"ws"},"mux":{"enabled":true,"xudpConcurrency":8}}]})",
      "198.51.100.1:443");
  d = decodeRouteDecision(ReadLastRouteDecision());
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d->chosen.protocol, "vless/ws/xray");
  EXPECT_EQ(d->chosen.name, "p");
  EXPECT_EQ(d->chosen.reason, "xray: configured default route (mux=8, xudp=8)");
  // The record is cleared while the directory still points at the temporary one. Resetting the
  // directory afterwards keeps this process-wide setting from leaking into other tests.
  ClearRouteDecision();
  SetSingboxLogDir("");
}

TEST(XrayRouteSummary, ConfigurationFacts) {
  // A concurrency of 0 still counts as multiplexed, and the fact is found on the second outbound,
  // so the search does not stop at the first.
  EXPECT_TRUE(xrayAnyMuxEnabled(R"({"outbounds":[{"tag":"a"},{"tag":"b","mux":{"enabled":true,"concurrency":0}}]})"));
  // A negative concurrency turns stream multiplexing off, and UDP concurrency alone does not
  // count.
  EXPECT_FALSE(xrayAnyMuxEnabled(R"({"outbounds":[{"mux":{"enabled":true,"concurrency":-1,"xudpConcurrency":16}}]})"));
  EXPECT_FALSE(xrayAnyMuxEnabled(R"({"outbounds":[{"mux":{"enabled":false}}]})"));
  EXPECT_TRUE(xrayAnySharedCarrier(R"({"outbounds":[{"protocol":"vless","streamSettings":{"network":"grpc"}}]})"));
  EXPECT_FALSE(xrayAnySharedCarrier(R"({"outbounds":[{"protocol":"vless","streamSettings":{"network":"ws"}}]})"));
  bool ok = true;
  auto shapes = xrayOutboundShapes(
      R"({"outbounds":[{"tag":"exit","protocol":"vless","streamSettings":{"sockopt":{"dialerProxy":"front"}}},)"
      R"({"tag":"front","protocol":"vless","streamSettings":{"network":"grpc"}},)"
      R"({"tag":"m","protocol":"vmess","mux":{"enabled":true}},{"tag":"plain","protocol":"trojan"}]})",
      {"awg1"}, &ok);
  EXPECT_TRUE(ok);
  // Four tagged outbounds plus the one AmneziaWG leg. The size is checked first because operator[]
  // on a map would insert a default entry for a missing tag.
  ASSERT_EQ(shapes.size(), 5u);
  EXPECT_TRUE(shapes["exit"].shared) << "shares through its hop";
  EXPECT_FALSE(shapes["exit"].muxed);
  EXPECT_TRUE(shapes["front"].shared);
  EXPECT_TRUE(shapes["m"].muxed);
  EXPECT_FALSE(shapes["plain"].shared);
  EXPECT_TRUE(shapes["awg1"].shared);
  EXPECT_FALSE(shapes["awg1"].muxed);
  // The flag is true from the call before, so false here proves that the failing call writes it.
  xrayOutboundShapes("nope", {}, &ok);
  EXPECT_FALSE(ok);
}

}  // namespace
}  // namespace config
