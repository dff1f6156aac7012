/*
 * Table tests for the pure classifiers behind a leg plan. Each case parses a small JSON outbound
 * or configuration with J and compares the derived kind, wire class, host, identity, first hop or
 * routable set with a fixed answer. The tests share no state, so they can run in any order. A
 * changed expectation here also changes how plan.cpp names, groups and routes legs.
 */
#include "core/config/legs/model.h"

#include <gtest/gtest.h>

#include "core/configyaml/json.h"
#include "core/configyaml/json_testing.h"

namespace config {
namespace {

using configyaml::testing::J;

// The rows pin precedence and leniency. A SplitHTTP network wins over a vision flow, so that
// outbound is xhttp. Mux counts with a boolean true, but not with concurrency -1 or the string
// "true". Protocol, security and flow ignore letter case, and " awg " is accepted with its spaces.
TEST(LegsModel, KindAndWireClass) {
  struct Case {
    std::string ob, kind, klass;
  } cases[] = {
      {R"({"protocol":"vless","streamSettings":{"network":"SplitHTTP"},"settings":{"flow":"xtls-rprx-vision"}})",
       "xhttp", "tcp"},
      {R"({"protocol":"vless","mux":{"enabled":true,"concurrency":-1}})", "vless", "tcp"},
      {R"({"protocol":"vless","mux":{"enabled":true}})", "mux", "tcp"},
      {R"({"protocol":"vless","mux":{"enabled":"true"}})", "vless", "tcp"},
      {R"({"protocol":"vless","settings":{"vnext":[{"users":[{"flow":"XTLS-RPRX-VISION-udp443"}]}]}})", "vision",
       "tcp"},
      {R"({"protocol":"Hysteria"})", "hy2", "quic"},
      {R"({"protocol":"vmess","streamSettings":{"security":"tls"}})", "other", "tls"},
      {R"({"protocol":"trojan","streamSettings":{"security":"REALITY"}})", "other", "tls"},
      {R"({"protocol":"shadowsocks","streamSettings":{"network":"mkcp"}})", "ss", "quic"},
      {R"({"protocol":" awg "})", "awg", "awg"},
  };
  for (const auto& c : cases) {
    ConfigNode ob = J(c.ob);
    EXPECT_EQ(xrayLegsKind(ob), c.kind) << c.ob;
    EXPECT_EQ(xrayLegsWireClass(ob), c.klass) << c.ob;
  }
}

// An enabled mux without xudpProxyUDP443 refuses UDP 443, and so does "skip". The value "allow"
// lifts the refusal even with the plain vision flow, and the -udp443 flow without mux does not
// refuse.
TEST(LegsModel, RefusesUDP443) {
  struct Case {
    std::string ob;
    bool want;
  } cases[] = {
      {R"({"protocol":"vless","mux":{"enabled":true,"xudpProxyUDP443":"allow"},"settings":{"flow":"xtls-rprx-vision","address":"a"}})",
       false},
      {R"({"protocol":"vmess","mux":{"enabled":true}})", true},
      {R"({"protocol":"vless","mux":{"enabled":true,"xudpProxyUDP443":"skip"},"settings":{"vnext":[{"users":[{"flow":"xtls-rprx-vision"}]}]}})",
       true},
      {R"({"protocol":"vless","settings":{"vnext":[{"users":[{"flow":"xtls-rprx-vision-udp443"}]}]}})", false},
      {R"({"protocol":"vmess","mux":{"enabled":false}})", false},
  };
  for (const auto& c : cases) EXPECT_EQ(xrayLegsRefusesUDP443(J(c.ob)), c.want) << c.ob;
}

// Hosts compare without port, brackets or letter case, and an IPv4-mapped IPv6 address equals its
// IPv4 form. The id depends on the address too, so one tag moved to another server gets a new id.
TEST(LegsModel, HostsAndIdentity) {
  EXPECT_EQ(xrayLegsHost("[2001:db8::1]:443"), "2001:db8::1");
  EXPECT_EQ(xrayLegsHost("[2001:db8::1]"), "2001:db8::1");
  EXPECT_EQ(xrayLegsHost("Edge.Example.TEST"), "edge.example.test");
  EXPECT_TRUE(xrayLegsSameHost("192.0.2.1:443", "192.0.2.1:8443"));
  EXPECT_TRUE(xrayLegsSameHost("192.0.2.1:443", "[::ffff:192.0.2.1]:1"));
  EXPECT_FALSE(xrayLegsSameHost("a.test:443", "b.test:443"));
  EXPECT_TRUE(xrayLegsSameHost("A.test:1", "a.TEST:2"));
  EXPECT_FALSE(xrayLegsSameHost("", "a.test:1"));
  EXPECT_EQ(xrayLegsID("a", ""), "a@811c9dc5");
  EXPECT_NE(xrayLegsID("a", "x.test:1"), xrayLegsID("a", "y.test:1"));
}

TEST(LegsModel, FirstHopAndRoutable) {
  // The freedom outbound comes first but is passed over; the proxy behind it supplies the address.
  ConfigNode obs = J(R"([{"tag":"d","protocol":"freedom"},
    {"tag":"v","protocol":"vless","settings":{"address":"v.test","port":443}}])");
  auto idx = xrayLegsTagMap(obs);
  EXPECT_EQ(xrayLegsFirstHop(obs, idx), "v.test:443");
  // With a dialerProxy, the first hop is the server of h, which a dials through, not that of a.
  ConfigNode chained = J(R"([{"tag":"a","protocol":"vless","streamSettings":{"sockopt":{"dialerProxy":"h"}}},
    {"tag":"h","protocol":"trojan","settings":{"servers":[{"address":"h.test","port":1}]}}])");
  auto cidx = xrayLegsTagMap(chained);
  EXPECT_EQ(xrayLegsFirstHop(chained, cidx), "h.test:1");

  // Balancer u has no rule pointing at it, so its fallback x must stay out of both results.
  ConfigNode cfg = J(R"({"outbounds":[{"tag":"first"},{"tag":"p-1"},{"tag":"p-2"},{"tag":"q"}],
    "routing":{"rules":[{"balancerTag":"b"},{"outboundTag":"q"}],
      "balancers":[{"tag":"b","selector":["p-"],"fallbackTag":"fb"},{"tag":"u","selector":["q"],"fallbackTag":"x"}]}})");
  auto r = xrayLegsRoutable(cfg, cfg["outbounds"], true, {"p-2"});
  EXPECT_EQ(r, (std::set<std::string>{"first", "p-2", "q"}));
  // Without the engine and required tags, the prefix p- brings in both legs, and fb counts
  // although no outbound has that tag.
  auto all = xrayLegsRoutable(cfg, cfg["outbounds"], false, {});
  EXPECT_EQ(all, (std::set<std::string>{"first", "p-1", "p-2", "q", "fb"}));
}

}  // namespace
}  // namespace config
