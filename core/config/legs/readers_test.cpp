/*
 * Runs the readers over small JSON trees and compares the plain values they return. Each test
 * builds its own tree and keeps it alive while indexes or balancer pointers into it are in use.
 * The cases lean on the edges: loops, missing hops, the step limit, values of the wrong kind and
 * keys in unusual case.
 */
#include "core/config/legs/readers.h"

#include <gtest/gtest.h>

#include "core/configyaml/json.h"
#include "core/configyaml/json_testing.h"

namespace config {
namespace {

using configyaml::testing::J;

TEST(LegsReaders, HopChains) {
  ConfigNode obs = J(R"([
    {"tag":"a","streamSettings":{"sockopt":{"dialerProxy":"b"}},"proxySettings":{"tag":"z"}},
    {"tag":"b","proxySettings":{"tag":"a"}},
    {"tag":"c","proxySettings":{"tag":"nowhere"}},
    {"tag":"d","proxySettings":{"tag":"a"}}])");
  auto idx = xrayLegsTagMap(obs);
  auto loop = xrayLegsChainOf(idx, *idx["a"]);
  EXPECT_EQ(loop.hops, (std::vector<std::string>{"b"}));
  EXPECT_EQ(loop.missing, "");
  // The hop of "c" has no bearer, so it goes to `missing` and not into the list.
  auto missing = xrayLegsChainOf(idx, *idx["c"]);
  EXPECT_TRUE(missing.hops.empty());
  EXPECT_EQ(missing.missing, "nowhere");
  // From "d" the walk takes "a", then "b"; b's next hop is "a" again, already seen, so it stops at
  // two.
  EXPECT_EQ(xrayLegsChainOf(idx, *idx["d"]).hops, (std::vector<std::string>{"a", "b"}));

  ConfigNode longChain = ConfigNode::List();
  // Builds h0 to h69, each naming the next. The walk from h0 would meet the unborne h70 after 69
  // hops, but the limit ends it at h64.
  for (int i = 0; i < 70; ++i) {
    longChain.Append(ConfigNode::Map({{"tag", "h" + std::to_string(i)},
                                      {"proxySettings", ConfigNode::Map({{"tag", "h" + std::to_string(i + 1)}})}}));
  }
  auto lidx = xrayLegsTagMap(longChain);
  EXPECT_EQ(xrayLegsChainOf(lidx, *lidx["h0"]).hops.size(), 64u);
}

TEST(LegsReaders, RuleNetworksAsTheEngineReadsThem) {
  // Values that cannot be read as networks (null, 7, an empty list, a list with a number) must
  // give both, the same as no key at all.
  struct Case {
    std::string rule;
    bool tcp, udp;
  } cases[] = {
      {R"({})", true, true},
      {R"({"network":"tcp,udp"})", true, true},
      {R"({"network":"udp"})", false, true},
      // Entries are trimmed, as the engine trims them.
      {R"({"network":"tcp, udp"})", true, true},
      {R"({"network":" udp"})", false, true},
      {R"({"network":[]})", true, true},
      {R"({"network":["TCP"]})", true, false},
      {R"({"network":["tcp",1]})", true, true},
      {R"({"network":null})", true, true},
      {R"({"network":7})", true, true},
  };
  for (const auto& c : cases) {
    auto [tcp, udp] = xrayLegsRuleNetworks(J(c.rule));
    EXPECT_EQ(tcp, c.tcp) << c.rule;
    EXPECT_EQ(udp, c.udp) << c.rule;
  }
}

TEST(LegsReaders, CatchAll) {
  EXPECT_TRUE(xrayLegsIsCatchAll(J(R"({"type":"field","outboundTag":"qx-hole"})"), "qx-hole"));
  EXPECT_TRUE(xrayLegsIsCatchAll(J(R"({"type":"field","network":"tcp,udp","outboundTag":"qx-hole"})"), "qx-hole"));
  EXPECT_FALSE(xrayLegsIsCatchAll(J(R"({"type":"field","network":"udp","outboundTag":"qx-hole"})"), "qx-hole"));
  // A port condition narrows the rule, so it is no catch-all even though both networks pass.
  EXPECT_FALSE(xrayLegsIsCatchAll(J(R"({"type":"field","port":"1-2","outboundTag":"qx-hole"})"), "qx-hole"));
  EXPECT_FALSE(xrayLegsIsCatchAll(J(R"({"outboundTag":"other"})"), "qx-hole"));
}

TEST(LegsReaders, Balancers) {
  ConfigNode cfg = J(R"({"routing":{
    "rules":[{"balancerTag":"b1","network":"tcp"},{"balancerTag":"b1","network":"udp","outboundTag":"x"},
             {"balancerTag":"b2"}],
    "balancers":[{"tag":"b1","selector":["p-",3],"FallbackTag":"fb","strategy":{"Type":"LeastPing"}},
                 {"tag":"b2","selector":"q"},{"tag":"b3","selector":["r"]},{"selector":["s"]}]}})");
  auto bals = xrayLegsBalancers(cfg);
  // Four balancers go in and three come out, because the last has no tag.
  ASSERT_EQ(bals.size(), 3u);
  // The number 3 in the selector list is dropped and the text beside it stays.
  EXPECT_EQ(bals[0].selector, (std::vector<std::string>{"p-"}));
  EXPECT_EQ(bals[0].fallback, "fb");
  EXPECT_TRUE(bals[0].referenced);
  EXPECT_TRUE(bals[0].tcp);
  // The udp rule for b1 also has an outboundTag, so just the tcp rule counts.
  EXPECT_FALSE(bals[0].udp);
  EXPECT_TRUE(bals[1].tcp && bals[1].udp);
  // No rule names b3, so all three flags keep their defaults.
  EXPECT_FALSE(bals[2].referenced || bals[2].tcp || bals[2].udp);
  // Both the key "Type" and the value "LeastPing" differ in case from what is looked up and
  // returned.
  EXPECT_EQ(xrayLegsStrategyType(*bals[0].m), "leastping");
  EXPECT_EQ(xrayLegsStrategyType(*bals[1].m), "");
}

TEST(LegsReaders, PrefixNotes) {
  // "px-" matches two tags but is no tag itself, and "q" reaches nothing beyond its own outbound,
  // so neither adds a note.
  ConfigNode cfg = J(R"({"outbounds":[{"tag":"px"},{"tag":"px-a"},{"tag":"px-b"},{"tag":"q"}],
    "routing":{"balancers":[{"tag":"b","selector":["px","px-"]}]},"observatory":{"subjectSelector":"q"}})");
  EXPECT_EQ(xrayLegsPrefixNotes(cfg),
            (std::vector<std::string>{"selector entry \"px\" also selects \"px-a\"",
                                      "selector entry \"px\" also selects \"px-b\""}));
}

}  // namespace
}  // namespace config
