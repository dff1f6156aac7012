/*
 * Checks the exact JSON text UplinkEndpoints returns for whole configurations, then calls the
 * helpers beneath it directly for port parsing, ordering and the cut at 64. The answers are
 * compared as strings, so key order, list order and the lower-casing of names are part of what is
 * checked. The last test takes the same route as the host, through the method channel, and is the
 * one test here that touches shared state: it installs the handler first and removes it at the
 * end.
 */
#include "core/config/xraycore/uplink_endpoints.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "core/configyaml/json.h"
#include "core/methods/methods.h"
#include "platform/base/base64.h"

namespace config {
namespace {

// Each row isolates one rule of the walk. An address goes into uplinks whatever its port, and also
// into port53 when the port is 53 or absent. A name shows up only if its port may be 53:
// hy.example.org hopping over 20000-65000 leaves no trace, while 1-65535 yields hy.example.org:53.
TEST(UplinkEndpoints, AnswersPerConfiguration) {
  // In this form everything between the scheme and the # is encoded, host and port included; the
  // other valid link in the table leaves host and port readable after the @.
  const std::string ssLegacy = "ss://" + base::EncodeBase64("aes-256-gcm:pw@203.0.113.40:8388") + "#name";
  struct tcase {
    const char* name;
    std::string config;
    std::string answer;
  };
  // Skipping covers whole subtrees: the freedom outbound hides its nested "inner" object too, and
  // dns, routing and inbounds are not entered. Config texts held in strings are parsed and walked
  // in turn, whether the key is "config" or "Config".
  std::vector<tcase> cases = {
      {"empty", "", R"({"names53":[],"port53":[],"uplinks":[]})"},
      {"YAML yields nothing", "outbounds:\n  - address: 203.0.113.1\n", R"({"names53":[],"port53":[],"uplinks":[]})"},
      {"VLESS and a Hysteria name hopping over high ports",
       R"({"outbounds":[{"protocol":"vless","settings":{"vnext":[{"address":"198.51.100.7","port":443}]}},)"
       R"({"protocol":"hysteria","settings":{"address":"hy.example.org","port":443},)"
       R"("streamSettings":{"hysteriaSettings":{"udphop":{"port":"20000-65000"}}}}]})",
       R"({"names53":[],"port53":[],"uplinks":["198.51.100.7"]})"},
      {"hopping over every port reaches 53",
       R"({"outbounds":[{"protocol":"vless","settings":{"vnext":[{"address":"198.51.100.7","port":443}]}},)"
       R"({"protocol":"hysteria","settings":{"address":"Hy.Example.org","port":443},)"
       R"("streamSettings":{"hysteriaSettings":{"udphop":{"port":"1-65535"}}}}]})",
       R"({"names53":["hy.example.org:53"],"port53":[],"uplinks":["198.51.100.7"]})"},
      {"port 53 first",
       R"({"outbounds":[{"protocol":"trojan","settings":{"servers":[{"address":"203.0.113.2","port":443},)"
       R"({"address":"203.0.113.9","port":53}]}}]})",
       R"({"names53":[],"port53":["203.0.113.9:53"],"uplinks":["203.0.113.9","203.0.113.2"]})"},
      {"no port counts as 53 and IPv6 is ignored",
       R"({"outbounds":[{"protocol":"vmess","settings":{"vnext":[{"address":"203.0.113.5"},{"address":"[2001:db8::1]","port":443}]}}]})",
       R"({"names53":[],"port53":["203.0.113.5:53"],"uplinks":["203.0.113.5"]})"},
      {"local outbounds and skipped sections are never listed",
       R"({"outbounds":[{"protocol":"freedom","settings":{"redirect":"x"},"address":"203.0.113.3","port":1,)"
       R"("inner":{"address":"203.0.113.4","port":1}}],"dns":{"servers":[{"address":"203.0.113.6","port":53}]},)"
       R"("routing":{"x":{"address":"203.0.113.7"}},"inbounds":[{"address":"203.0.113.8","port":1}]})",
       R"({"names53":[],"port53":[],"uplinks":[]})"},
      {"a name without a dot is never a name",
       R"({"outbounds":[{"protocol":"shadowsocks","settings":{"servers":[{"address":"gateway"}]}}]})",
       R"({"names53":[],"port53":[],"uplinks":[]})"},
      {"universal-platform servers with server_ports",
       R"({"outbounds":[{"type":"hysteria2","server":"203.0.113.20","server_ports":[53,"2000:3000"]},)"
       R"({"type":"vless","server":"203.0.113.21","server_port":443},{"type":"direct","server":"203.0.113.22"}]})",
       R"({"names53":[],"port53":["203.0.113.20:53"],"uplinks":["203.0.113.20","203.0.113.21"]})"},
      {"Shadowsocks links, both forms",
       R"({"links":["ss://YWVzLTI1Ni1nY206cHc@203.0.113.30:8388#a",")" + ssLegacy + R"(","SS://nonsense"]})",
       R"({"names53":[],"port53":[],"uplinks":["203.0.113.30","203.0.113.40"]})"},
      {"a provider document wrapping an engine node",
       R"({"transport":{"$type":"xray","config":"{\"outbounds\":[{\"protocol\":\"vless\",\"settings\":{\"vnext\":[{\"address\":\"ns.example.net\",\"port\":53}]}}]}"},)"
       R"("fallback":{"$type":"websocket","url":"wss://cdn.example.com/path"},"e":{"endpoint":"203.0.113.50:51820"}})",
       R"({"names53":["ns.example.net:53"],"port53":[],"uplinks":["203.0.113.50"]})"},
      {"an AmneziaWG node's peers",
       R"({"$type":"awg","config":"{\"private_key\":\"x\",\"peers\":[{\"endpoint\":\"203.0.113.60:51820\"}]}"})",
       R"({"names53":[],"port53":[],"uplinks":["203.0.113.60"]})"},
      {"a config text with comments inside any object",
       R"({"wrap":{"Config":"// note\n{\"server\":\"203.0.113.70\",\"server_port\":853}"}})",
       R"({"names53":[],"port53":[],"uplinks":["203.0.113.70"]})"},
      {"multicast, 0.0.0.0 and IPv4-mapped addresses are ignored",
       R"({"a":{"server":"224.0.0.1","port":1},"b":{"server":"0.0.0.0","port":1},"c":{"server":"::ffff:203.0.113.1","port":1}})",
       R"({"names53":[],"port53":[],"uplinks":[]})"},
  };
  // The trace names the failing row, and EXPECT lets the remaining rows still run.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(UplinkEndpoints(c.config), c.answer);
  }
}

TEST(UplinkEndpoints, PortSpecs) {
  struct tcase {
    const char* spec;
    bool reaches;
  };
  // One matching element of a comma list is enough, and a colon separates range bounds as well as
  // a dash. A range with unreadable bounds (a-b) counts as reaching 53, but an empty text or a
  // missing lower bound does not. For 1000-100, 53 lies outside whichever way the bounds are read.
  for (const auto& c : std::vector<tcase>{{"1000-100", false},
                                          {"50:60", true},
                                          {"a-b", true},
                                          {"443, 8443", false},
                                          {"443,53", true},
                                          {" -53", false},
                                          {"", false}}) {
    EXPECT_EQ(uplinkSpecReaches53(ConfigNode(c.spec)), c.reaches) << c.spec;
  }
  // Arrays may mix numbers and range texts; an element of another type, such as true, adds
  // nothing.
  EXPECT_TRUE(uplinkSpecReaches53(*configyaml::ParseJSON("[443, 53]")));
  EXPECT_FALSE(uplinkSpecReaches53(*configyaml::ParseJSON("[443, 54, true]")));
  EXPECT_TRUE(uplinkSpecReaches53(*configyaml::ParseJSON(R"([443, "10-60"])")));
  EXPECT_TRUE(uplinkSpecReaches53(ConfigNode(int64_t{53})));
  // The second half of the pair tells whether the port is usable. Surrounding spaces are
  // tolerated, but zero, a fraction and trailing letters are refused, so "4a" is not read as 4.
  EXPECT_EQ(uplinkPort(ConfigNode(" 443 ")), std::make_pair(443, true));
  EXPECT_FALSE(uplinkPort(ConfigNode(int64_t{0})).second);
  EXPECT_FALSE(uplinkPort(ConfigNode(443.5)).second);
  EXPECT_FALSE(uplinkPort(ConfigNode("4a")).second);
}

TEST(UplinkEndpoints, SeventyServersAreCutToSixtyFour) {
  std::string servers;
  for (int i = 1; i <= 70; ++i) {
    if (i > 1) servers += ",";
    servers += fmt::format(R"({{"server":"10.0.{}.{}"}})", i / 10, i);
  }
  // A bare array is walked like an object. No server names a port, so each address also lands in
  // port53.
  uplinkSet set = uplinkCollectBytes("[" + servers + "]");
  EXPECT_EQ(set.ips.size(), 70u);
  EXPECT_EQ(set.port53.size(), 70u) << "port53 is not cut";
  // The limit applies in sorted() alone; the sets keep all seventy.
  auto up = set.sorted();
  ASSERT_EQ(up.size(), 64u);
  EXPECT_EQ(up.front(), "10.0.0.1");
  EXPECT_EQ(up[8], "10.0.0.9");
  EXPECT_EQ(up[9], "10.0.1.10") << "address order, not text order";
}

TEST(UplinkEndpoints, TheMethodChannelAnswers) {
  installUplinkEndpoints();
  // The configuration text itself is the method's argument, and the JSON answer comes back as the
  // value.
  auto r = vestrel::InvokeMethod("UplinkEndpoints", R"({"server":"203.0.113.80","server_port":443})");
  EXPECT_FALSE(r.Error);
  EXPECT_EQ(r.Value, R"({"names53":[],"port53":[],"uplinks":["203.0.113.80"]})");
  // The handler table outlives the test, so the entry is taken out again.
  vestrel::SetMethodHandler("UplinkEndpoints", nullptr);
}

}  // namespace
}  // namespace config
