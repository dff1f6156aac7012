/*
 * Checks how a leg plan is built, hashed and mended when outbounds fail, using an engine whose
 * answers come from tables. Plan tests feed JSON text to xrayBuildPlanNotes and compare the notes,
 * the plan's legs and the rewritten configuration; the isolation test then hands that result to
 * xrayIsolateByInstance. The fixture installs the table engine before each of its tests and resets
 * the hooks afterwards, so failures set in one test do not reach the next. Tests of the hash, the
 * engine choice and the required tags use no engine and stand outside the fixture.
 */
#include "core/config/legs/plan.h"

#include <gtest/gtest.h>

#include <map>

#include "core/config/legs/engine_ops.h"
#include "core/config/legs/fallback.h"
#include "core/config/legs/pool.h"
#include "core/configyaml/json.h"
#include "core/configyaml/json_testing.h"

namespace config {
namespace {

using configyaml::testing::J;
using configyaml::testing::W;

// 43 characters and one pad sign make 44, the base64 length of a 32-byte key.
const std::string kPriv = std::string(43, 'A') + "=";
// The peer key is 62 digits plus AB, 64 hex characters for 32 bytes, so the two keys arrive in
// different encodings. The legs that use these settings are expected to be accepted, so both forms
// have to parse.
const std::string kAWGSettings = R"({"privateKey":")" + kPriv +
                                 R"(","address":["10.8.0.2/24"],"peers":[{"publicKey":")" + std::string(62, '1') +
                                 R"(AB","endpoint":"198.51.100.7:51820"}]})";

// An engine whose answers come from a table: outbound tag -> build error,
// and tag -> instance error (settings that pass the test build but fail
// when an instance is created).
class FakeEngine {
 public:
  // The hooks look these tables up at call time, so a test can fill them after Install has run,
  // and can add failures between two builds.
  std::map<std::string, std::string> buildErrors, instanceErrors;
  std::string loaderError;

  // The lambdas capture this, so the object must outlive their installation. The fixture ensures
  // that: TearDown resets the hooks while its engine member still exists.
  void Install() {
    resetXrayEngineOps();
    xrayEngineOps ops;
    // A tag that is not in the table builds: the default base::Error is the success value.
    ops.buildOutbound = [this](const ConfigNode& ob) -> base::Error {
      auto it = buildErrors.find(xrayText(ob, "tag"));
      return it == buildErrors.end() ? base::Error() : base::NewError(it->second);
    };
    ops.instanceOf = [this](const ConfigNode& ob) -> base::Error {
      auto it = instanceErrors.find(xrayText(ob, "tag"));
      return it == instanceErrors.end() ? base::Error() : base::NewError(it->second);
    };
    // The configuration text is ignored, so a loader error set by a test applies to whatever is
    // loaded until the test clears it.
    ops.loadConfig = [this](std::string_view) -> base::Error {
      return loaderError.empty() ? base::Error() : base::NewError(loaderError);
    };
    setXrayEngineOps(ops);
  }
};

class LegPlanTest : public ::testing::Test {
 protected:
  void SetUp() override { engine.Install(); }
  void TearDown() override { resetXrayEngineOps(); }
  FakeEngine engine;
};

// Tag and host are pasted in unescaped, so they must not contain quotes or backslashes. The port
// is fixed at 443, which is where addresses such as a.test:443 in the expectations come from.
std::string kVless(const char* tag, const char* host) {
  return std::string(R"({"tag":")") + tag + R"(","protocol":"vless","settings":{"address":")" + host +
         R"(","port":443}})";
}

// One failure has to travel along a chain: b does not build, c goes through b, d goes through c.
// Leg e breaks for another reason, a dialerProxy naming a tag that does not exist. Both ways of
// naming a hop, proxySettings and sockopt.dialerProxy, are covered.
TEST_F(LegPlanTest, FailingOutboundIsBlackholedAndHopsBreak) {
  // The error quotes the user id on purpose. The notes and brokenWhy below must show … in its
  // place, since ids may not leak into them.
  engine.buildErrors["b"] = "vmess: invalid user id 2f1d3a55-0000-4000-8000-000000000001";
  std::string cfg = std::string(R"({"outbounds":[)") + kVless("a", "a.test") +
                    R"(,{"tag":"b","protocol":"vmess","settings":{"vnext":[{"address":"b.test","port":1,"users":[{"id":"2f1d3a55-0000-4000-8000-000000000001"}]}]}},
       {"tag":"c","protocol":"vless","settings":{"address":"c.test","port":1},"proxySettings":{"tag":"b"}},
       {"tag":"d","protocol":"vless","settings":{"address":"d.test","port":1},"proxySettings":{"tag":"c"}},
       {"tag":"e","protocol":"vless","settings":{"address":"e.test","port":1},"streamSettings":{"sockopt":{"dialerProxy":"gone"}}}],
     "routing":{"rules":[{"outboundTag":"b"},{"outboundTag":"c"},{"outboundTag":"d"},{"outboundTag":"e"}]}})";
  auto r = xrayBuildPlanNotes(cfg, false, {});
  ASSERT_FALSE(r.err) << r.err.Text();
  // Reasons nest: d repeats the reason of c, which repeats that of b, so the last note still names
  // the root cause.
  EXPECT_EQ(r.notes, (std::vector<std::string>{
                         "leg b did not build: vmess: invalid user id … — blackholed",
                         "leg c did not build: its hop b cannot be used (vmess: invalid user id …) — blackholed",
                         "leg d did not build: its hop c cannot be used (its hop b cannot be used (vmess: invalid user "
                         "id …)) — blackholed",
                         "leg e did not build: its hop gone is not in the config — blackholed",
                     }));
  // Broken legs stay in the plan with their reason; they are not taken out of the list.
  ASSERT_EQ(r.plan.legs.size(), 5u);
  EXPECT_FALSE(r.plan.byTag["a"]->broken);
  EXPECT_EQ(r.plan.byTag["a"]->kind, "vless");
  EXPECT_EQ(r.plan.byTag["a"]->addr, "a.test:443");
  // The fate key here is the carrier network and the host, without the port.
  EXPECT_EQ(r.plan.byTag["a"]->fate, "tcp|a.test");
  // The first outbound is the default, although no rule names a.
  EXPECT_EQ(r.plan.defaultTag, "a");
  EXPECT_EQ(r.plan.firstHopAddr, "a.test:443");
  EXPECT_TRUE(r.plan.byTag["b"]->broken);
  EXPECT_EQ(r.plan.byTag["b"]->brokenWhy, "vmess: invalid user id …");
  // The blackhole keeps the position and tag of b, so the rule that names b still resolves, and
  // its traffic is blocked instead of falling through to another outbound.
  EXPECT_EQ(W(J(r.json)["outbounds"].AsList()[1]), R"({"protocol":"blackhole","tag":"b"})");
}

// Covers when a plan is refused. With nothing usable left the build returns an error, unless a leg
// is required: then a plan whose legs are all broken is accepted.
TEST_F(LegPlanTest, NoUsableLeg) {
  engine.buildErrors["b"] = "bad settings";
  auto only = xrayBuildPlanNotes(R"({"outbounds":[{"tag":"b","protocol":"vmess"}]})", false, {});
  ASSERT_TRUE(only.err);
  EXPECT_EQ(only.err.Text(), "failed to build outbound config with tag b: bad settings");
  // When the loader reports an error too, its text is returned in place of the one composed from
  // the tag and the build error.
  engine.loaderError = "infra/conf: failed to build outbound config";
  auto loader = xrayBuildPlanNotes(R"({"outbounds":[{"tag":"b","protocol":"vmess"}]})", false, {});
  EXPECT_EQ(loader.err.Text(), "infra/conf: failed to build outbound config");

  legPolicy off;
  off.hy2Off = true;
  // QX marks a place at the top level, just before the closing brace. It is replaced by nothing
  // for the plain case and by a qxLegs member for the required one; until then the text is not
  // valid JSON.
  const char* hy2 = R"({"outbounds":[{"tag":"a","protocol":"hysteria"},{"tag":"b","protocol":"hysteria"}],
      "routing":{"rules":[{"outboundTag":"b"}]}QX})";
  std::string plain = std::string(hy2).replace(std::string(hy2).find("QX"), 2, "");
  auto r = xrayBuildPlanNotes(plain, false, off);
  EXPECT_EQ(r.notes, (std::vector<std::string>{"leg a (hy2) is disabled by policy — not used",
                                               "leg b (hy2) is disabled by policy — not used"}));
  ASSERT_TRUE(r.err);
  // The error names the first leg, a, although b is disabled as well.
  EXPECT_EQ(r.err.Text(), "xray config has no usable leg: leg a cannot be used: disabled by policy");

  std::string req = std::string(hy2).replace(std::string(hy2).find("QX"), 2, R"(,"qxLegs":{"required":["a"]})");
  // Same legs and same policy as before, but a is now required, so the build succeeds and a is
  // merely marked broken.
  auto withReq = xrayBuildPlanNotes(req, false, off);
  ASSERT_FALSE(withReq.err) << withReq.err.Text();
  EXPECT_TRUE(withReq.plan.byTag["a"]->broken);

  // An untagged first outbound that builds is a usable path without a leg.
  auto untagged = xrayBuildPlanNotes(R"({"outbounds":[{"protocol":"vless"}]})", false, {});
  EXPECT_FALSE(untagged.err);
  EXPECT_TRUE(untagged.plan.legs.empty());
}

// Here w is the default outbound, x has the same settings but no rule reaches it, and v takes udp.
// Both awg outbounds must leave the configuration, yet just w may become a leg, which is why there
// are two different notes.
TEST_F(LegPlanTest, AWGDefaultIsLiftedBehindTheHole) {
  std::string cfg = R"({"outbounds":[{"tag":"w","protocol":"awg","settings":)" + kAWGSettings +
                    R"(},{"tag":"x","protocol":"awg","settings":)" + kAWGSettings + R"(},)" + kVless("v", "v.test") +
                    R"(],"routing":{"rules":[{"outboundTag":"v","network":"udp"}]}})";
  auto r = xrayBuildPlanNotes(cfg, false, {});
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(r.notes, (std::vector<std::string>{
                         "1 awg leg(s) lifted out of the config: served by the client's own outbound handler",
                         "1 awg outbound(s) that no route reaches lifted out of the config: not used"}));
  auto out = J(r.json);
  // The engine sends unmatched traffic to its first outbound. With w gone that would be v, so
  // qx-hole is put in first place.
  EXPECT_EQ(W(out["outbounds"]),
            R"([{"protocol":"blackhole","tag":"qx-hole"},{"protocol":"vless","settings":{"address":"v.test","port":443},"tag":"v"}])");
  // Without the appended tcp,udp rule, traffic that used to reach w by default would end in the
  // hole. The rule comes last, so udp still matches v first.
  EXPECT_EQ(W(out["routing"]["rules"]),
            R"([{"network":"udp","outboundTag":"v"},{"network":"tcp,udp","outboundTag":"w","type":"field"}])");
  ASSERT_TRUE(r.plan.byTag.count("w"));
  EXPECT_TRUE(r.plan.byTag["w"]->awg);
  EXPECT_EQ(r.plan.byTag["w"]->kind, "awg");
  // The address is taken from the peer's endpoint, as an awg outbound has no vnext or address
  // setting.
  EXPECT_EQ(r.plan.byTag["w"]->addr, "198.51.100.7:51820");
}

// With the engine flag set, the client does the ranking, so the served observatory and balancer
// settings are rewritten. The served qx-hole is a vless outbound and must lose its reserved tag to
// the client's blackhole.
TEST_F(LegPlanTest, EngineFlagPreparesObservatoryAndReservedHole) {
  std::string cfg = std::string(R"({"qxLegs":{"select":"glue"},"outbounds":[)") + kVless("p-1", "a.test") + "," +
                    kVless("p-2", "b.test") +
                    R"(,{"tag":"qx-hole","protocol":"vless"},{"tag":"d","protocol":"freedom","Required":true}],
      "observatory":{"subjectSelector":["p-"]},
      "routing":{"rules":[{"balancerTag":"B","network":"tcp"}],"balancers":[{"tag":"B","selector":["p-"]}]}})";
  auto r = xrayBuildPlanNotes(cfg, true, {});
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(r.notes, (std::vector<std::string>{
                         "outbound qx-hole is reserved for the client's blackhole: the served one is not used"}))
      << r.json;
  auto out = J(r.json);
  EXPECT_FALSE(out.Has("observatory")) << r.json;
  EXPECT_FALSE(out.Has("qxLegs"));
  // The key is spelled Required in the input, so its removal has to ignore case. The outbound d is
  // still at index 3, because the entries before it keep their places.
  EXPECT_EQ(out["outbounds"].AsList()[3].Find("Required"), nullptr);
  // The empty subjectSelector matches no outbound, so this observatory has nothing to ping on its
  // own.
  EXPECT_EQ(W(out["burstObservatory"]),
            R"({"pingConfig":{"destination":"http://www.gstatic.com/generate_204","interval":"24h","sampling":1,"timeout":"5s"},"subjectSelector":[]})");
  // The balancer was served without a strategy or fallback. It gains leastLoad with one expected
  // member, and its first member p-1 as fallback.
  EXPECT_EQ(W(out["routing"]["balancers"]),
            R"([{"fallbackTag":"p-1","selector":["p-"],"strategy":{"settings":{"expected":1},"type":"leastLoad"},"tag":"B"}])");
  ASSERT_EQ(r.plan.balancers.size(), 1u);
  // The prefix p- is resolved to full tags. The tags d and qx-hole do not start with it and stay
  // out.
  EXPECT_EQ(r.plan.balancers[0].members, (std::vector<std::string>{"p-1", "p-2"}));
  EXPECT_TRUE(r.plan.byTag["p-1"]->rank && r.plan.byTag["p-2"]->rank);
  EXPECT_EQ(r.plan.meta.Select, "glue");
  EXPECT_EQ(xrayLegsPoolLine(&r.plan, {}), "pool: 2 legs (vless vless), engine glue/rank, order p-1 > p-2");
}

// Text that cannot be decoded is handed back as it came, without an error and without legs, while
// the engine flag is still recorded in the plan.
TEST_F(LegPlanTest, UndecodableInputPassesUnchanged) {
  auto r = xrayBuildPlanNotes("not json", true, {});
  EXPECT_FALSE(r.err);
  EXPECT_EQ(r.json, "not json");
  EXPECT_TRUE(r.plan.engine);
  EXPECT_TRUE(r.plan.legs.empty());
}

// Leg b passes the test build and fails when an instance is created, so the first stage leaves it
// usable and isolation has to find it. Leg c hangs behind b and must break with it, while a
// survives.
TEST_F(LegPlanTest, IsolationAfterAFailedInstance) {
  engine.instanceErrors["b"] = "failed to create outbound handler for b";
  std::string cfg = std::string(R"({"outbounds":[)") + kVless("a", "a.test") + "," + kVless("b", "b.test") +
                    R"(,{"tag":"c","protocol":"vless","settings":{"address":"c.test","port":1},"proxySettings":{"tag":"b"}}],
      "routing":{"rules":[{"outboundTag":"c"},{"balancerTag":"B"}],"balancers":[{"tag":"B","selector":["b","a"],"fallbackTag":"b"}]}})";
  auto built = xrayBuildPlanNotes(cfg, true, {});
  ASSERT_FALSE(built.err);
  // Isolation takes the built text, not the input, and updates the same plan in place, so the text
  // and the plan stay in step.
  auto iso = xrayIsolateByInstance(built.json, &built.plan);
  ASSERT_TRUE(iso.repaired);
  EXPECT_TRUE(built.plan.byTag["b"]->broken);
  EXPECT_EQ(built.plan.byTag["b"]->brokenWhy, "failed to create outbound handler for b");
  EXPECT_EQ(built.plan.byTag["c"]->brokenWhy, "its hop b cannot be used (failed to create outbound handler for b)");
  auto out = J(iso.json);
  EXPECT_EQ(W(out["outbounds"].AsList()[1]), R"({"protocol":"blackhole","tag":"b"})");
  // The served fallback b is now a blackhole. Keeping it would block traffic even though a still
  // works, so the fallback moves to a.
  EXPECT_EQ(out["routing"]["balancers"].AsList()[0]["fallbackTag"].AsString(), "a");

  // The only proxy fails and nothing is required: declined.
  engine.instanceErrors["a"] = "no";
  auto lone = xrayBuildPlanNotes(std::string(R"({"outbounds":[)") + kVless("a", "a.test") + "]}", false, {});
  auto declined = xrayIsolateByInstance(lone.json, &lone.plan);
  EXPECT_FALSE(declined.repaired);
  // A declined isolation returns the given text unchanged.
  EXPECT_EQ(declined.json, lone.json);
}

// A balancer without a usable fallback can send traffic to the default outbound or to a dead leg.
// Full builds show the rules without the client's selector; a plan assembled by hand then shows
// how a member is picked with it.
TEST_F(LegPlanTest, FallbackRepair) {
  auto build = [](std::string_view json, bool engine) { return xrayBuildPlanNotes(json, engine, {}); };
  // Without the client's selector: leastPing, no fallback, first member
  // broken, second usable.
  engine.buildErrors["m1"] = "bad";
  auto r = build(std::string(R"({"outbounds":[)") + kVless("m1", "a.test") + "," + kVless("m2", "b.test") +
                     R"(],"routing":{"rules":[{"balancerTag":"B"}],"balancers":[{"tag":"B","selector":["m"],"strategy":{"type":"leastPing"}}]}})",
                 false);
  ASSERT_FALSE(r.err);
  EXPECT_EQ(r.notes.back(),
            "balancer \"B\" has no fallbackTag: m2 is used when its strategy has no alive member (it would be the "
            "default outbound otherwise)");
  // A random strategy with a broken fallback is left alone.
  auto rnd = build(std::string(R"({"outbounds":[)") + kVless("m1", "a.test") + "," + kVless("m2", "b.test") +
                       R"(],"routing":{"rules":[{"balancerTag":"B"}],"balancers":[{"tag":"B","selector":["m"],"fallbackTag":"m1","strategy":{"type":"random"}}]}})",
                   false);
  EXPECT_EQ(J(rnd.json)["routing"]["balancers"].AsList()[0]["fallbackTag"].AsString(), "m1");

  // With the selector: prefer a tls/tcp member; all broken -> the hole;
  // the repair is stable.
  xrayLegPlan plan;
  plan.engine = true;
  // legs and byTag share one object per leg, so a change made through byTag later in this test is
  // also seen by code that walks legs.
  auto add = [&](const std::string& tag, const std::string& klass, bool broken) {
    auto l = std::make_shared<xrayLeg>();
    l->tag = tag;
    l->klass = klass;
    l->broken = broken;
    plan.legs.push_back(l);
    plan.byTag[tag] = l;
  };
  add("a", "quic", false);
  add("b", "tls", false);
  plan.balancers.push_back({"B", true, false, {"a", "b"}});
  ConfigNode cfg = J(R"({"routing":{"rules":[{"balancerTag":"B"}],"balancers":[{"tag":"B","selector":["a","b"],
      "strategy":{"type":"leastLoad","settings":{"expected":1,"maxRTT":"1s"}}}]}})");
  EXPECT_TRUE(xrayLegsFixFallbacks(cfg, plan, nullptr));
  // The tls leg b is chosen although the quic leg a comes first. maxRTT is dropped from the
  // settings, while expected stays.
  EXPECT_EQ(W(cfg["routing"]["balancers"]),
            R"([{"fallbackTag":"b","selector":["a","b"],"strategy":{"settings":{"expected":1},"type":"leastLoad"},"tag":"B"}])");
  // A second pass over the result must report no change.
  EXPECT_FALSE(xrayLegsFixFallbacks(cfg, plan, nullptr));
  plan.byTag["a"]->broken = plan.byTag["b"]->broken = true;
  EXPECT_EQ(xrayLegsPickFallback(plan, {"a", "b"}, "a"), "qx-hole");
}

TEST(LegPool, HashBytesAndLine) {
  xrayLegPlan empty;
  // FNV-1a 64 over "meta" 00 00 00 00 "-1" 00 00 01 "req" 00 01.
  uint64_t h = 0xCBF29CE484222325ULL;
  // The length 18 is passed explicitly because the literal contains zero bytes, at which a plain
  // conversion would stop. It adds up as 4+4 for meta and its zeros, 2+2 for -1 and its zeros, 1,
  // then 3+1+1.
  std::string bytes = std::string("meta\0\0\0\0-1\0\0\x01req\0\x01", 18);
  for (unsigned char c : bytes) {
    h ^= c;
    h *= 0x100000001B3ULL;
  }
  // An empty plan still hashes its meta and req records, so its hash is not the bare starting
  // value.
  EXPECT_EQ(xrayLegsPoolHash(empty), h);
  EXPECT_EQ(xrayLegsPoolLine(&empty, {}), "");

  xrayLegPlan p;
  auto a = std::make_shared<xrayLeg>();
  a->tag = "a";
  a->kind = "vless";
  auto b = std::make_shared<xrayLeg>();
  b->tag = "b";
  b->kind = "hy2";
  b->broken = true;
  p.legs = {a, b};
  // The exclamation mark shows that b is broken; it still counts among the 2 legs and keeps its
  // place in the order.
  EXPECT_EQ(xrayLegsPoolLine(&p, {}), "pool: 2 legs (vless hy2!), engine xray, order a > b");
  uint64_t base = xrayLegsPoolHash(p);
  a->broken = true;
  // Breaking a leg must not change the pool's identity, so the hash leaves that flag out. The
  // cost, changed next, does count.
  EXPECT_EQ(xrayLegsPoolHash(p), base);
  a->cost = 2;
  EXPECT_NE(xrayLegsPoolHash(p), base);
  a->cost = 1;
  p.balancers = {{"x", true, false, {}}, {"y", true, false, {}}};
  uint64_t xy = xrayLegsPoolHash(p);
  std::swap(p.balancers[0], p.balancers[1]);
  // The two balancers differ by tag alone, so swapping them shows that their order is hashed.
  EXPECT_NE(xrayLegsPoolHash(p), xy);
}

// A required tag decides first and beats the policy word xray. Otherwise the client's selector
// needs two proxy members behind a balancer that some rule names: freedom does not count, and an
// unrouted balancer does not either. The policy case has three such members, so its false comes
// from the policy.
TEST(LegEngineChoice, Table) {
  struct Case {
    std::string name, json, policy;
    bool want;
  } cases[] = {
      {"required wins over xray", R"({"qxLegs":{"required":["a"]},"outbounds":[{"tag":"a"}]})", "xray", true},
      {"policy xray", R"({"outbounds":[{"tag":"p-1"},{"tag":"p-2"},{"tag":"p-3"}],
          "routing":{"rules":[{"balancerTag":"B"}],"balancers":[{"tag":"B","selector":["p-"]}]}})",
       "xray", false},
      {"two legs behind a routed balancer", R"({"outbounds":[{"tag":"p-1"},{"tag":"p-2"}],
          "routing":{"rules":[{"balancerTag":"B"}],"balancers":[{"tag":"B","selector":["p-"]}]}})",
       "", true},
      {"balancer no rule names", R"({"outbounds":[{"tag":"p-1"},{"tag":"p-2"}],
          "routing":{"balancers":[{"tag":"B","selector":["p-"]}]}})",
       "", false},
      {"one proxy and freedom", R"({"outbounds":[{"tag":"p-1"},{"tag":"p-2","protocol":"freedom"}],
          "routing":{"rules":[{"balancerTag":"B"}],"balancers":[{"tag":"B","selector":["p-"]}]}})",
       "", false},
      {"not json", "{", "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(xrayEngineWanted(c.json, c.policy), c.want) << c.name;
}

// The type is matched exactly, so XRAY is no xray node, while keys inside the configuration are
// matched in any case. A configuration that does not decode still counts as an xray node, with no
// required tags.
TEST(LegEngineChoice, RequiredForParse) {
  EXPECT_EQ(XrayRequiredForParse(J(R"({"$type":"XRAY"})")).second, false);
  auto bad = XrayRequiredForParse(J(R"({"$type":"xray","config":"{nope"})"));
  EXPECT_TRUE(bad.second);
  EXPECT_TRUE(bad.first.empty());
  auto r = XrayRequiredForParse(J(R"({"$type":"xray","requiredLegs":"b, a",
      "config":"{\"Outbounds\":[{\"protocol\":\"vless\",\"Required\":true},{\"tag\":\"c\",\"required\":\"no\"}],\"QXLEGS\":{\"required\":\"d\"}}"})"));
  EXPECT_TRUE(r.second);
  // Tags from three sources are merged and sorted: a and b from the comma-separated sibling text,
  // d from the metadata, and qx-required-0 for the marked outbound at index 0 that has no tag. The
  // value "no" leaves c out.
  EXPECT_EQ(r.first, (std::vector<std::string>{"a", "b", "d", "qx-required-0"}));
}

}  // namespace
}  // namespace config
