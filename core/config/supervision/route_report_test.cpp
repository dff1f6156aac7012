/*
 * Checks the route descriptions, the block layout and the whole report against exact text. The
 * plain tests feed small JSON documents straight to the helpers. The fixture tests script the
 * platform through two fakes, one for groups and one for delays, run the report on a clock moved
 * by its own sleeps, then read back both the route log and the stored decision. Expected strings
 * are literal, so a change of wording, spacing or symbols in a block has to be made here as well.
 */
#include "core/config/supervision/route_report.h"

#include <gtest/gtest.h>

#include "core/config/supervision/route_decision.h"
#include "core/config/supervision/supervision_testing.h"

namespace config {
namespace {

using testing::exists;
using testing::slurp;
using testing::spit;

// Covers the three outcomes: a known type gets its display name, an unlisted one such as "tuic"
// passes through unchanged, and an empty, numeric or missing type reads "unknown".
TEST(RouteDescriptions, ProtocolLabels) {
  struct Case {
    nlohmann::json outbound;
    std::string want;
  } cases[] = {
      {{{"type", "socks"}}, "SOCKS"},        {{{"type", "vmess"}}, "VMess"},
      {{{"type", "urltest"}}, "URLTest group"}, {{{"type", "selector"}}, "Selector group"},
      {{{"type", "hysteria2"}}, "Hysteria2"}, {{{"type", "shadowsocks"}}, "Shadowsocks"},
      {{{"type", "tuic"}}, "tuic"},           {{{"type", ""}}, "unknown"},
      {{{"type", 5}}, "unknown"},             {nlohmann::json::object(), "unknown"},
  };
  for (const auto& c : cases) EXPECT_EQ(sbProtocolLabel(c.outbound), c.want) << c.outbound.dump();
}

TEST(RouteDescriptions, HopPorts) {
  EXPECT_EQ(sbHopPortFromSpecs({"443:450", "80"}), "443");
  // The first two specs are numeric but outside 1-65535, so the search goes on to the third, whose
  // blanks are trimmed.
  EXPECT_EQ(sbHopPortFromSpecs({" 0 ", " 70000", " 8443 "}), "8443");
  EXPECT_EQ(sbHopPortFromSpecs({"2000-3000"}), "2000");
  // Neither spec has a digit: "x" fails the character test and the blank is empty after trimming.
  EXPECT_EQ(sbHopPortFromSpecs({"x", " "}), "");
  EXPECT_EQ(sbHopPortFromSpecs({}), "");
}

// Covers the port sources in their order of preference: a number, a non-empty string, then the hop
// list, which is used here because server_port is "". A document without a server gives nothing,
// even with a port present.
TEST(RouteDescriptions, ServerHostPort) {
  struct Case {
    std::string outbound, want;
  } cases[] = {
      {R"({"server":"2001:db8::1","server_port":443})", "[2001:db8::1]:443"},
      {R"({"server":"a.example","server_port":"8443"})", "a.example:8443"},
      {R"({"server":"a.example","server_port":"","server_ports":["443:450"]})", "a.example:443"},
      {R"({"server":"a.example"})", "a.example"},
      {R"({"server_port":443})", ""},
      {R"({"server":"a.example","server_port":443.0})", "a.example:443"},
  };
  for (const auto& c : cases) EXPECT_EQ(sbServerHostPort(nlohmann::json::parse(c.outbound)), c.want) << c.outbound;
}

TEST(RouteDescriptions, DescribeAndRouteServer) {
  auto [outbounds, final] = sbOutboundsByTag(R"({"outbounds":[
      {"type":"vless","tag":"proxy","server":"2001:db8::1","server_port":443},
      {"type":"trojan","tag":"chained","server":"t.example","server_port":443,"detour":"proxy"},
      {"type":"direct","tag":"direct"},
      {"type":"socks","server":"untagged.example"}],"route":{"final":"proxy"}})");
  EXPECT_EQ(final, "proxy");
  EXPECT_EQ(outbounds.size(), 3u) << "an outbound without a tag is skipped";
  EXPECT_EQ(sbDescribeRoute(outbounds, "proxy"), "VLESS → [2001:db8::1]:443  [proxy]");
  EXPECT_EQ(sbDescribeRoute(outbounds, "chained"), "Trojan → t.example:443 via [2001:db8::1]:443  [chained]");
  // An outbound without a server has no arrow part, just its label and tag.
  EXPECT_EQ(sbDescribeRoute(outbounds, "direct"), "Direct  [direct]");
  EXPECT_EQ(sbDescribeRoute(outbounds, "nope"), "nope");
  EXPECT_EQ(sbRouteServer(outbounds, "chained"), "t.example:443 via [2001:db8::1]:443");
  EXPECT_EQ(sbRouteServer(outbounds, "nope"), "");
  // An "outbounds" member of the wrong type, here an object where an array belongs, empties the
  // whole result.
  auto bad = sbOutboundsByTag(R"({"outbounds":{"x":1}})");
  EXPECT_TRUE(bad.first.empty());
}

// Fixes the order inside a section: heading, reason, notes, then alternatives. The second block
// covers the fallback heading and the line that replaces an empty list.
TEST(RouteBlock, RenderWithAlternativesAndNotes) {
  std::string block = renderPoolRouteBlockNotes("VLESS → a:1  [a]", "fastest", true, {"note one"},
                                                {{"Hysteria2 → b:2  [b]", "live, RTT 90ms"}});
  EXPECT_EQ(block,
            "━━━━━ VPN route selection ━━━━━\n"
            "✓ Connected via: VLESS → a:1  [a]\n"
            "  reason: fastest\n"
            "  note one\n"
            "  Other routes offered (1):\n"
            "   • Hysteria2 → b:2  [b] — live, RTT 90ms\n"
            "━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━\n");
  EXPECT_EQ(renderPoolRouteBlockNotes("x", "y", false, {}, {}),
            "━━━━━ VPN route selection ━━━━━\n"
            "⚠ Fallback (no live route): x\n"
            "  reason: y\n"
            "  (no other routes were offered)\n"
            "━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━\n");
}

// Plays back scripted answers, one per call, and counts the calls so that a test can tell how
// often the report polled.
class FakeOutbounds : public RouteOutboundSource {
 public:
  std::vector<std::vector<Group>> rounds;  // answers of successive calls; the last repeats
  size_t calls = 0;
  std::vector<Group> urlTestGroups() override {
    // The index stops at the last round, which therefore repeats for as long as the report polls.
    // There must be at least one round: with none, size() - 1 wraps round and the access is out of
    // bounds.
    auto& r = rounds[std::min(calls, rounds.size() - 1)];
    ++calls;
    return r;
  }
  std::string realTag(const std::string& tag) override { return tag; }
};

// A tag that is not in the map has no entry, which the report treats as a member that did not
// respond.
class FakeHistory : public RouteHistorySource {
 public:
  std::map<std::string, uint16_t> delays;
  std::optional<uint16_t> delay(const std::string& tag) override {
    auto it = delays.find(tag);
    if (it == delays.end()) return std::nullopt;
    return it->second;
  }
};

// Three servers behind one URL-test group. The report takes the group's members from the fake
// source, not from the "auto" entry; this document supplies labels and servers.
const char* kOptions = R"({"outbounds":[
    {"type":"vless","tag":"a","server":"a.example","server_port":443},
    {"type":"hysteria2","tag":"b","server":"b.example","server_port":443},
    {"type":"trojan","tag":"c","server":"c.example","server_port":443},
    {"type":"urltest","tag":"auto","outbounds":["a","b","c"]}],"route":{"final":"auto"}})";

class RouteReportTest : public testing::StateDirTest {
 protected:
  // Keeps the default window of 7 s and poll of 50 ms, but each sleep moves the fake clock forward
  // instead of blocking, so the deadline is reached without real time passing.
  RouteReportWait noWait() {
    RouteReportWait w;
    w.sleep = [](base::Duration d) { testing::fakeSteady() += d; };
    return w;
  }
};

TEST_F(RouteReportTest, GroupOfThreeLive) {
  FakeOutbounds src;
  // The group already has a current member, so the wait ends on its first check.
  src.rounds = {{{"auto", {"a", "b", "c"}, "a"}}};
  FakeHistory hist;
  hist.delays = {{"a", 120}, {"b", 80}, {"c", 200}};
  reportRouteDecision(kOptions, &src, &hist, noWait());
  std::string log = routeLog();
  EXPECT_NE(log.find("━━━━━ VPN route selection ━━━━━\n"
                     "✓ Connected via: VLESS → a.example:443  [a]\n"
                     "  reason: fastest responding path — RTT 120ms (lowest of 3 live routes)\n"
                     "  Other routes offered (2):\n"
                     "   • Hysteria2 → b.example:443  [b] — live, RTT 80ms\n"
                     "   • Trojan → c.example:443  [c] — live, RTT 200ms (slower than the selected route)\n"
                     "━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━\n"),
            std::string::npos)
      << log;
  // The decision is read back through its stored form, so this covers encoding and decoding as
  // well as the values the report filled in.
  auto d = decodeRouteDecision(ReadLastRouteDecision());
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d->chosen.name, "a");
  EXPECT_EQ(d->chosen.protocol, "VLESS");
  EXPECT_EQ(d->chosen.server, "a.example:443");
  EXPECT_EQ(d->chosen.rttMs, 120);
  // The chosen member is left out of the alternatives, and the others keep the group's order: b,
  // then c.
  ASSERT_EQ(d->alternatives.size(), 2u);
  EXPECT_EQ(d->alternatives[0].reason, "live, RTT 80ms");
  EXPECT_EQ(d->alternatives[1].rttMs, 200);
}

TEST_F(RouteReportTest, WaitsForCurrentMemberThenReportsWhatIsKnown) {
  FakeOutbounds src;
  // No current member for the first rounds, then one appears.
  src.rounds = {{{"auto", {"a", "b"}, ""}}, {{"auto", {"a", "b"}, ""}}, {{"auto", {"a", "b"}, "b"}}};
  FakeHistory hist;
  hist.delays = {{"b", 90}};
  reportRouteDecision(kOptions, &src, &hist, noWait());
  // One call before the wait and one after each of two sleeps; the third answer names b and ends
  // the polling.
  EXPECT_EQ(src.calls, 3u);
  // Only b has a delay, so the reason speaks of a single responding path and a is listed as not
  // having answered.
  EXPECT_NE(routeLog().find("✓ Connected via: Hysteria2 → b.example:443  [b]\n  reason: only responding path — RTT 90ms\n"),
            std::string::npos)
      << routeLog();
  EXPECT_NE(routeLog().find("   • VLESS → a.example:443  [a] — no response within the probe window (not selected)\n"),
            std::string::npos);
}

TEST_F(RouteReportTest, NoLiveRouteAfterTheWindow) {
  FakeOutbounds src;
  // The single round never names a current member, so the wait can end by the deadline alone.
  src.rounds = {{{"auto", {"a", "b"}, ""}}};
  FakeHistory hist;
  reportRouteDecision(kOptions, &src, &hist, noWait());
  // 7 s in steps of 50 ms makes 140 sleeps, hence about 141 calls with the first one; the loose
  // bound leaves room for a changed poll interval.
  EXPECT_GT(src.calls, 100u) << "polled through the 7 s window";
  EXPECT_NE(routeLog().find("⚠ Fallback (no live route): VLESS → a.example:443  [a]\n  reason: no route passed its "
                            "liveness probe in time — the exit is likely DOWN; using the first configured route as "
                            "a placeholder (NOT a verified-live path)\n"),
            std::string::npos)
      << routeLog();
}

TEST_F(RouteReportTest, NoGroupsSingleRoute) {
  FakeOutbounds src;
  // One round holding no groups, which takes the single-route path without any wait. The history
  // may then be null, as it is not consulted.
  src.rounds = {{}};
  reportRouteDecision(R"({"outbounds":[{"type":"direct","tag":"direct"},
      {"type":"shadowsocks","tag":"ss","server":"s.example","server_port":8388}],"route":{"final":"direct"}})",
                      &src, nullptr, noWait());
  // The final route is the direct outbound, which has no server, so the report moves on to "ss",
  // the one that has.
  EXPECT_NE(routeLog().find("✓ Connected via: Shadowsocks → s.example:8388  [ss]\n"
                            "  reason: single configured route (no alternatives offered)\n"),
            std::string::npos)
      << routeLog();
  auto d = decodeRouteDecision(ReadLastRouteDecision());
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d->chosen.name, "ss");
  EXPECT_TRUE(d->alternatives.empty());
}

TEST_F(RouteReportTest, WithoutOutboundSourceNothing) {
  reportRouteDecision(kOptions, nullptr, nullptr, noWait());
  // Neither a log entry nor a decision file appears, so a missing source has no side effects.
  EXPECT_EQ(routeLog(), "");
  EXPECT_FALSE(exists(at("roska-route")));
}

TEST_F(RouteReportTest, ShadowsocksNote) {
  int single = 0;
  // Adds 1 for a single server and 100 otherwise, so a total of exactly 1 proves one call with
  // true. The lambda refers to a local variable and must be removed before the test returns.
  setSingleServerRouteHook([&](bool one) { single += one ? 1 : 100; });
  coreRouteLogged = false;
  LogShadowsocksRoute("s.example:8388");
  EXPECT_EQ(single, 1);
  std::string log = routeLog();
  EXPECT_NE(log.find("✓ Connected via: Shadowsocks → s.example:8388\n  reason: Vestrel (Shadowsocks) core — single "
                     "server, "),
            std::string::npos)
      << log;
  auto d = decodeRouteDecision(ReadLastRouteDecision());
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d->chosen.protocol, "Shadowsocks");
  EXPECT_EQ(d->chosen.name, "");
  EXPECT_EQ(d->chosen.server, "s.example:8388");

  // After a core build of the check wrote its own block, the note writes nothing.
  ClearRouteDecision();
  // The decision was cleared just before, so the missing file below shows that the skipped note
  // stored nothing either.
  coreRouteLogged = true;
  LogShadowsocksRoute("s.example:8388");
  EXPECT_EQ(routeLog(), log);
  EXPECT_FALSE(exists(at("roska-route")));
  coreRouteLogged = false;
  // With the flag down again, the empty server is the sole reason for writing nothing.
  LogShadowsocksRoute("");
  EXPECT_EQ(routeLog(), log);
  setSingleServerRouteHook({});
}

TEST_F(RouteReportTest, BeginParseRoute) {
  coreRouteLogged = true;
  // The content does not matter, as the test looks only at whether the file is gone afterwards.
  spit(at("roska-route"), "{}");
  appendRouteLog("old line");
  int64_t gen = routeLogGeneration();
  BeginParseRoute();
  EXPECT_FALSE(coreRouteLogged.load());
  EXPECT_FALSE(exists(at("roska-route")));
  EXPECT_GT(routeLogGeneration(), gen);
  EXPECT_EQ(routeLog(), "") << "the core log was rotated";
  // Rotation keeps the earlier text in the .prev file, so the log of the previous check can still
  // be read.
  EXPECT_NE(slurp(at("roska-singbox.log.prev")).find("old line"), std::string::npos);

  // Without a log directory the memory log is reset.
  SetSingboxLogDir("");
  // With no directory set, lines are held in memory, and the start of a check drops them instead
  // of rotating a file.
  appendRouteLog("memory line");
  BeginParseRoute();
  EXPECT_EQ(drainRouteLog(), "");
}

}  // namespace
}  // namespace config
