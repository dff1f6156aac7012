/*
 * Runs whole configurations through the normaliser and the node pipeline, then compares the JSON,
 * notes and errors that come out. Most tests enter through Norm, which skips the intake; the
 * nesting and first-hop tests start from a node. Notes are matched by prefix or position, so a
 * reworded or reordered note can break a test. The expected policy numbers hold only while the
 * buffer and idle settings are unset.
 */
#include "core/config/xray/pipeline.h"

#include <gtest/gtest.h>

#include "core/configyaml/json.h"
#include "core/configyaml/json_testing.h"

namespace config {
namespace {

using configyaml::testing::J;

// Passes empty sibling overrides, so just the JSON text shapes the result.
xrayPipelineResult Norm(std::string_view json) { return xrayNormalizeJSONWith(json, {}); }

bool HasNote(const std::vector<std::string>& notes, std::string_view prefix) {
  for (const auto& n : notes) {
    if (n.rfind(prefix, 0) == 0) return true;
  }
  return false;
}

// Pins the forced defaults in full. The empty note list is part of the check: dropping inbounds
// and "API" and forcing the log and policy sections are done without a note.
TEST(XrayPipeline, MinimalConfigGetsLogAndPolicy) {
  auto r = Norm(R"({"outbounds":[{"protocol":"freedom","tag":"direct"}],"inbounds":[{}],"API":{}})");
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(r.json,
            R"({"log":{"access":"none","dnsLog":false,"error":"none","loglevel":"warning"},)"
            R"("outbounds":[{"protocol":"freedom","tag":"direct"}],)"
            R"("policy":{"levels":{"0":{"bufferSize":512,"connIdle":300,"downlinkOnly":300,"handshake":60,"uplinkOnly":300}}}})");
  EXPECT_TRUE(r.notes.empty());
}

// null is read as an empty object, which is why it fails for its outbounds while an array fails
// for its type.
TEST(XrayPipeline, Errors) {
  struct Case {
    std::string json, want;
  } cases[] = {
      {"[1,2]", "xray config is not a JSON object: "},
      {"null", "xray config has no outbounds"},
      {"{\"outbounds\": []}", "xray config has no outbounds"},
      {"{nope", "xray config is not a JSON object: "},
  };
  for (const auto& c : cases) {
    auto r = Norm(c.json);
    ASSERT_TRUE(r.err) << c.json;
    EXPECT_EQ(r.err.Text().rfind(c.want, 0), 0u) << r.err.Text();
    // An error must not come with a half-built configuration that a caller could start.
    EXPECT_TRUE(r.json.empty());
    EXPECT_TRUE(r.notes.empty());
  }
}

// The space before "trailing" is not counted, which leaves 8 bytes. The second input has 20
// letters, of which the quote shows 16 and an ellipsis.
TEST(XrayPipeline, TrailingBytes) {
  auto r = Norm(R"({"outbounds":[{"protocol":"freedom"}]} trailing)");
  ASSERT_FALSE(r.err);
  ASSERT_FALSE(r.notes.empty());
  EXPECT_EQ(r.notes[0],
            "ignored 8 trailing byte(s) after the JSON object (\"trailing\") — the engine's own loader ignores them "
            "too");
  auto r2 = Norm(R"({"outbounds":[{"protocol":"freedom"}]}  abcdefghijklmnopqrst)");
  EXPECT_EQ(r2.notes[0].rfind("ignored 20 trailing byte(s) after the JSON object (\"abcdefghijklmnop…\")", 0), 0u)
      << r2.notes[0];
}

// "INBOUNDS" is removed before folding, so the note counts 2 keys and not 3. An accepted level
// keeps its spaces and capitals, whereas "debug" is raised to "warning" and a served access path
// is replaced.
TEST(XrayPipeline, FoldsKeysAndDropsSections) {
  auto r = Norm(R"({"Outbounds":[{"protocol":"freedom"}],"INBOUNDS":[1],"Log":{"loglevel":" Error "}})");
  ASSERT_FALSE(r.err) << r.err.Text();
  auto cfg = J(r.json);
  EXPECT_FALSE(cfg.Has("INBOUNDS"));
  EXPECT_EQ(cfg["log"]["loglevel"].AsString(), " Error ");
  ASSERT_EQ(r.notes.size(), 1u);
  EXPECT_TRUE(HasNote(r.notes, "folded 2 key(s) (Outbounds->outbounds, Log->log)")) << r.notes[0];

  auto d = Norm(R"({"outbounds":[{"protocol":"freedom"}],"log":{"loglevel":"debug","access":"/tmp/a"}})");
  auto dc = J(d.json);
  EXPECT_EQ(dc["log"]["loglevel"].AsString(), "warning");
  EXPECT_EQ(dc["log"]["access"].AsString(), "none");
}

// The note only informs; the rule itself is not what is being tested.
TEST(XrayPipeline, RoutingNote) {
  auto r = Norm(R"({"outbounds":[{"protocol":"freedom","tag":"d"}],"routing":{"rules":[{"network":"tcp","outboundTag":"d"}]}})");
  ASSERT_FALSE(r.err);
  EXPECT_TRUE(HasNote(r.notes, "routing has 1 rule(s) and 0 balancer(s): firstHop and the route line describe "
                               "outbounds[0] — "));
}

// Whole numbers are written without fraction or exponent, so 443.0 becomes 443 and 1e20 is spelled
// out in digits, while 2.5 keeps its fraction.
TEST(XrayPipeline, WholeNumbersHaveNoFraction) {
  auto r = Norm(R"({"outbounds":[{"protocol":"vless","settings":{"address":"a.test","port":443.0,"x":1e20,"y":2.5}}]})");
  ASSERT_FALSE(r.err);
  EXPECT_NE(r.json.find(R"("port":443)"), std::string::npos) << r.json;
  EXPECT_NE(r.json.find(R"("x":100000000000000000000)"), std::string::npos) << r.json;
  EXPECT_NE(r.json.find(R"("y":2.5)"), std::string::npos) << r.json;
}

// A hostile nesting depth is refused with a clear error, in every form of
// the intake, and never runs a walk out of stack.
TEST(XrayPipeline, DeepNestingIsRefused) {
  // The brackets are balanced, so depth is the one thing wrong with the text.
  std::string deep = "{\"outbounds\":[{\"x\":" + std::string(100000, '[') + std::string(100000, ']') + "}]}";
  auto r = xrayPipelineJSON(ConfigNode::Map({{"$type", "xray"}, {"config", deep}}));
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err.Text().rfind("xray config is not a JSON object: ", 0), 0u) << r.err.Text();
  // The same depth in YAML is refused one stage earlier, by the intake, hence the other prefix.
  std::string yaml = "outbounds:\n  - x: " + std::string(100000, '[') + std::string(100000, ']') + "\n";
  auto y = xrayPipelineJSON(ConfigNode::Map({{"$type", "xray"}, {"config", yaml}}));
  ASSERT_TRUE(y.err);
  EXPECT_EQ(y.err.Text().rfind("parse xray YAML string: ", 0), 0u) << y.err.Text();
}

// Covers the way from YAML text to host:port, then a type that differs only in letter case, then
// an xray node whose empty object fails for its outbounds.
TEST(XrayPipeline, FirstHopForParse) {
  ConfigNode node = ConfigNode::Map(
      {{"$type", "xray"},
       {"config", "# yaml\noutbounds:\n  - protocol: trojan\n    settings:\n      servers:\n        - {address: t.test, port: 443}\n"}});
  auto r = XrayFirstHopForParse(node);
  EXPECT_TRUE(r.isXray);
  EXPECT_FALSE(r.err);
  EXPECT_EQ(r.firstHop, "t.test:443");

  auto other = XrayFirstHopForParse(ConfigNode::Map({{"$type", "Xray"}}));
  EXPECT_FALSE(other.isXray);
  auto bad = XrayFirstHopForParse(ConfigNode::Map({{"$type", "xray"}, {"config", "{}"}}));
  EXPECT_TRUE(bad.isXray);
  EXPECT_EQ(bad.err.Text(), "xray config has no outbounds");
}

}  // namespace
}  // namespace config
