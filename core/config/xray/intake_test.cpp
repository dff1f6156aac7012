/*
 * Checks the intake step by step: a node's "config" text or inline sections becoming JSON bytes,
 * comments being stripped from JSON text, and the server and first hop being read from the decoded
 * configuration. Most cases sit in tables that pair an input with the exact text wanted, so a
 * change in spacing or key order shows up as a failure. The tests share no state and can run in
 * any order.
 */
#include "core/config/xray/intake.h"

#include <gtest/gtest.h>

#include "core/configyaml/json.h"
#include "core/configyaml/json_testing.h"

namespace config {
namespace {

using configyaml::testing::J;

// JSON text comes back as written apart from its comments: the space before the removed block
// comment and the newline after the "//" line are still there. YAML is re-encoded as compact JSON.
// A "config" of white space counts as absent, so the inline sections are used, and the empty
// inbounds and api do not show up in the result.
TEST(XrayIntake, ConfigTextForms) {
  struct Case {
    std::string name;
    ConfigNode node;
    std::string want;
  } cases[] = {
      {"json", ConfigNode::Map({{"config", R"({"outbounds":[{"protocol":"freedom"}]})"}}),
       R"({"outbounds":[{"protocol":"freedom"}]})"},
      {"json after a // comment line", ConfigNode::Map({{"config", "// note\n{\"a\": 1 /* x */, \"b\": \"#no\"}"}}),
       "\n{\"a\": 1 , \"b\": \"#no\"}"},
      {"yaml after a # comment line", ConfigNode::Map({{"config", "# served\noutbounds:\n  - protocol: vless\n"}}),
       R"({"outbounds":[{"protocol":"vless"}]})"},
      {"only white space: inline sections",
       ConfigNode::Map({{"config", "  \n"},
                        {"outbounds", ConfigNode::List({ConfigNode::Map({{"protocol", "freedom"}})})},
                        {"inbounds", ConfigNode::List()},
                        {"api", ConfigNode::Map()}}),
       R"({"outbounds":[{"protocol":"freedom"}]})"},
  };
  for (const auto& c : cases) {
    auto r = xrayConfigToJSON(c.node);
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().Text();
    EXPECT_EQ(*r, c.want) << c.name;
  }
}

// The flow list is left open, so the YAML reader must fail. Only the prefix is compared, which
// leaves the parser free to word the cause.
TEST(XrayIntake, Errors) {
  auto r = xrayConfigToJSON(ConfigNode::Map({{"config", "a: [1"}}));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text().rfind("parse xray YAML string: ", 0), 0u) << r.error().Text();
}

// A line comment ends before its newline, while a block comment takes the newlines inside it
// along. The "#" and "//" within quotes stay, as do a lone "/" in 1/2 and a "#" that follows a
// backslash outside a string.
TEST(XrayIntake, StripComments) {
  EXPECT_EQ(*xrayStripJSONComments("{'a#': \"b//\" # c\n}"), "{'a#': \"b//\" \n}");
  EXPECT_EQ(*xrayStripJSONComments("{/* a\nb */}"), "{\n}");
  EXPECT_EQ(*xrayStripJSONComments("{\"a\": 1/2}"), "{\"a\": 1/2}");
  EXPECT_EQ(*xrayStripJSONComments("\\# x"), "\\# x");
}

// A chain that loops gives no hop at all, but a chain to an unknown tag falls back to the
// outbound's own server. The awg case shows the protocol and the endpoint being trimmed and the
// protocol matched in any letter case.
TEST(XrayIntake, FirstHop) {
  struct Case {
    std::string name, json, want;
  } cases[] = {
      {"blackhole first, then IPv6 server",
       R"({"outbounds":[{"protocol":"blackhole"},{"protocol":"vless","settings":{"vnext":[{"address":"2001:db8::1","port":443}]}}]})",
       "[2001:db8::1]:443"},
      {"dialerProxy to a second outbound",
       R"({"outbounds":[{"tag":"a","protocol":"vless","settings":{"address":"a.test","port":1},"streamSettings":{"sockopt":{"dialerProxy":"b"}}},{"tag":"b","protocol":"trojan","settings":{"servers":[{"address":"b.test","port":2}]}}]})",
       "b.test:2"},
      {"loop",
       R"({"outbounds":[{"tag":"a","protocol":"vless","settings":{"address":"a.test","port":1},"streamSettings":{"sockopt":{"dialerProxy":"b"}}},{"tag":"b","protocol":"vless","settings":{"address":"b.test","port":2},"streamSettings":{"sockopt":{"dialerProxy":"a"}}}]})",
       ""},
      {"missing hop keeps own server",
       R"({"outbounds":[{"tag":"a","protocol":"vless","settings":{"address":"a.test","port":1},"proxySettings":{"tag":"zz"}}]})",
       "a.test:1"},
      {"text port", R"({"outbounds":[{"protocol":"trojan","settings":{"servers":[{"address":"t.test","port":"8443"}]}}]})",
       "t.test:8443"},
      {"no port", R"({"outbounds":[{"protocol":"trojan","settings":{"servers":[{"address":"t.test"}]}}]})", "t.test"},
      {"awg first", R"({"outbounds":[{"protocol":" AWG ","settings":{"peers":[{"endpoint":" 192.0.2.1:51820 "}]}}]})",
       "192.0.2.1:51820"},
      {"not json", "nope", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(xrayFirstHop(c.json), c.want) << c.name;
}

// A fractional port is cut, not rounded: 443.9 gives 443. A proxySettings tag counts as a
// transport chain only with transportLayer true, and "asis" is matched in any letter case.
TEST(XrayIntake, ServerEntryAndChainFlags) {
  ConfigNode ob = J(R"({"protocol":"VLESS","settings":{"address":"x.test","port":443.9}})");
  EXPECT_EQ(xrayServerHostPort(ob), "x.test:443");
  EXPECT_FALSE(xrayChainViaDialerProxy(ob));
  ConfigNode chained = J(R"({"proxySettings":{"tag":"h","transportLayer":true}})");
  EXPECT_TRUE(xrayChainViaDialerProxy(chained));
  ConfigNode plain = J(R"({"proxySettings":{"tag":"h"}})");
  EXPECT_FALSE(xrayChainViaDialerProxy(plain));
  EXPECT_TRUE(xraySockoptHasDomainStrategy(J(R"({"streamSettings":{"sockopt":{"domainStrategy":"UseIPv4"}}})")));
  EXPECT_FALSE(xraySockoptHasDomainStrategy(J(R"({"streamSettings":{"sockopt":{"domainStrategy":"asis"}}})")));
}

}  // namespace
}  // namespace config
