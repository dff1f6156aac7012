/*
 * Tests the YAML decoder through its public entry point, ParseConfigYAML. Tables of scalars and of
 * broken documents pin the typing rules and the error texts, and single tests cover structure,
 * JSON input, aliases and the two growth limits. Successful cases go through mustParse, which
 * reports a failed parse and carries on with an empty node; the error cases call the parser
 * directly and look at the message.
 */
#include "core/configyaml/yaml.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace configyaml {
namespace {

ConfigNode mustParse(const std::string& text) {
  auto r = ParseConfigYAML(text);
  // EXPECT rather than ASSERT, because ASSERT cannot be used in a function that returns a value.
  // The streamed error is evaluated only when the expectation fails.
  EXPECT_TRUE(r.ok()) << text << ": " << r.error().Text();
  return r.ok() ? *r : ConfigNode();
}

// The value under key "v" of "v: <scalar>".
ConfigNode scalar(const std::string& yaml) { return mustParse("v: " + yaml)["v"]; }

TEST(ParseConfigYAML, CoreSchemaTyping) {
  struct Row {
    std::string yaml;
    ConfigNode want;
  };
  const Row rows[] = {
      {"\"true\"", ConfigNode("true")},
      {"'123'", ConfigNode("123")},
      {"\"null\"", ConfigNode("null")},
      {"true", ConfigNode(true)},
      {"True", ConfigNode(true)},
      {"FALSE", ConfigNode(false)},
      {"yes", ConfigNode("yes")},  // not a boolean in the core schema
      {"on", ConfigNode("on")},
      {"~", ConfigNode()},
      {"null", ConfigNode()},
      {"NULL", ConfigNode()},
      {"", ConfigNode()},
      {"42", ConfigNode(42)},
      {"-17", ConfigNode(-17)},
      {"+8", ConfigNode(8)},
      {"0x10", ConfigNode(16)},
      {"0xff", ConfigNode(255)},
      {"0o17", ConfigNode(15)},
      {"0o8", ConfigNode("0o8")},
      {"0xg", ConfigNode("0xg")},
      {"0755", ConfigNode(755)},  // decimal in the core schema
      {"9223372036854775807", ConfigNode(int64_t{9223372036854775807})},
      {"-9223372036854775808", ConfigNode(std::numeric_limits<int64_t>::min())},
      {"9223372036854775808", ConfigNode(9223372036854775808.0)},
      {"1.5", ConfigNode(1.5)},
      {"-.5", ConfigNode(-0.5)},
      {"1e3", ConfigNode(1000.0)},
      {"2.", ConfigNode(2.0)},
      {"1_000", ConfigNode("1_000")},
      {".inf", ConfigNode(std::numeric_limits<double>::infinity())},
      {"-.Inf", ConfigNode(-std::numeric_limits<double>::infinity())},
      {"server.test:443", ConfigNode("server.test:443")},
      {"ss://YWVzOnB3@1.2.3.4:8388", ConfigNode("ss://YWVzOnB3@1.2.3.4:8388")},
      {"!!str 123", ConfigNode("123")},
      {"!!float 1", ConfigNode(1.0)},
      {"!!int \"12\"", ConfigNode(12)},
      {"|\n  block\n", ConfigNode("block\n")},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(scalar(r.yaml), r.want) << r.yaml;
  }
  // NaN is unequal to itself, so it cannot be a row in the table compared with EXPECT_EQ.
  ConfigNode nan = scalar(".nan");
  ASSERT_TRUE(nan.IsFloat());
  EXPECT_TRUE(std::isnan(nan.AsFloat()));
}

TEST(ParseConfigYAML, ExplicitTagThatDoesNotFitFails) {
  auto r = ParseConfigYAML("v: !!int abc");
  ASSERT_FALSE(r.ok());
  // Column 4 is where the tag starts in "v: !!int abc", counted from one.
  EXPECT_EQ(r.error().Text(), "yaml: line 1, column 4: cannot decode !!int `abc`");
}

TEST(ParseConfigYAML, Structure) {
  ConfigNode n = mustParse(R"(
transport:
  $type: tcpudp
  tcp: ss://x@h:1
  udp: ~
list: [1, "two", 3.5, [ ], { }]
80: port key
)");
  ASSERT_TRUE(n.IsMap());
  // Pins that entries keep the order in which they were written.
  EXPECT_EQ(n.AsMap()[0].first, "transport");
  EXPECT_EQ(n["transport"]["$type"], ConfigNode("tcpudp"));
  // A key with a null value must still be present, so Has is checked apart from IsNull.
  EXPECT_TRUE(n["transport"].Has("udp"));
  EXPECT_TRUE(n["transport"]["udp"].IsNull());
  EXPECT_EQ(n["list"], ConfigNode::List({1, "two", 3.5, ConfigNode::List(), ConfigNode::Map()}));
  // The unquoted key 80 is kept as the text "80", not as an integer.
  EXPECT_EQ(n["80"], ConfigNode("port key"));
}

TEST(ParseConfigYAML, JSONIsReadAsYAML) {
  ConfigNode n = mustParse(R"({"a": "true", "b": true, "c": null, "d": [1, 2.0], "e": "\u00e9\n"})");
  EXPECT_EQ(n,
            ConfigNode::Map(
                {{"a", "true"}, {"b", true}, {"c", nullptr}, {"d", ConfigNode::List({1, 2.0})}, {"e", "\xc3\xa9\n"}}));
}

TEST(ParseConfigYAML, JSONWithSurrogatePairEscapes) {
  // The leading newline and space exercise the whitespace skip before the JSON check. The doubled
  // backslashes let the escapes reach the parser, which joins the pair: 0x10000 + 0x3d * 0x400 +
  // 0x200 = 0x1f600, the four UTF-8 bytes expected below.
  ConfigNode n = mustParse("\n {\"name\": \"\\ud83d\\ude00 fast\", \"port\": 443}");
  EXPECT_EQ(n, ConfigNode::Map({{"name", "\xf0\x9f\x98\x80 fast"}, {"port", 443}}));
  // Still no repeated keys, and broken JSON keeps the YAML reader's error.
  auto dup = ParseConfigYAML("{\"a\": \"\\ud83d\\ude00\", \"a\": 1}");
  ASSERT_FALSE(dup.ok());
  // The JSON attempt fails on the repeated key, so the reader's earlier error is the one returned.
  EXPECT_EQ(dup.error().Text().rfind("yaml: ", 0), 0u) << dup.error().Text();
}

TEST(ParseConfigYAML, EmptyTextIsTheEmptyNode) {
  EXPECT_TRUE(mustParse("").IsNull());
  // A stream with only a comment has no document content and gives a null root, like empty text.
  EXPECT_TRUE(mustParse("# only a comment\n").IsNull());
}

TEST(ParseConfigYAML, AliasesAreExpanded) {
  ConfigNode n = mustParse("a: &x {k: 1}\nb: *x\n");
  EXPECT_EQ(n["b"], ConfigNode::Map({{"k", 1}}));
}

TEST(ParseConfigYAML, Errors) {
  struct Row {
    std::string yaml;
    std::string wantPrefix;
  };
  // The first and last rows fail inside yaml-cpp, whose wording is its own, so only the start is
  // pinned. The middle two come from Converter and are spelled out with their positions.
  const Row rows[] = {
      {"a: [1, 2", "yaml: line "},
      {"a: 1\na: 2\n", "yaml: line 2, column 1: mapping key \"a\" already defined"},
      {"? [1, 2]\n: v\n", "yaml: line 1, column 3: mapping key must be a scalar"},
      {"a: *nope", "yaml: line "},
  };
  for (const auto& r : rows) {
    auto res = ParseConfigYAML(r.yaml);
    ASSERT_FALSE(res.ok()) << r.yaml;
    EXPECT_EQ(res.error().Text().rfind(r.wantPrefix, 0), 0u) << r.yaml << " -> " << res.error().Text();
  }
}

TEST(ParseConfigYAML, DeepNestingIsRefused) {
  // Both depths are past the limit of 256, and whichever stage refuses them, the message must
  // start with "yaml: ". The 200 levels below must still pass.
  for (int levels : {300, 5000}) {
    std::string deep(levels, '[');
    deep += std::string(levels, ']');
    auto r = ParseConfigYAML(deep);
    ASSERT_FALSE(r.ok()) << levels;
    EXPECT_EQ(r.error().Text().rfind("yaml: ", 0), 0u) << r.error().Text();
  }
  std::string ok(200, '[');
  ok += std::string(200, ']');
  EXPECT_TRUE(ParseConfigYAML(ok).ok());
}

TEST(ParseConfigYAML, ExcessiveAliasingIsRefused) {
  // Each level doubles the expanded size: 2^24 leaves from a few hundred bytes.
  std::string doc = "l0: &l0 [x, x]\n";
  for (int i = 1; i <= 24; ++i) {
    doc += "l" + std::to_string(i) + ": &l" + std::to_string(i) + " [*l" + std::to_string(i - 1) + ", *l" +
           std::to_string(i - 1) + "]\n";
  }
  // The list l0 costs 3 nodes and each next one twice the previous plus one: 7, 15 and so on. With
  // the root, l0 to l13 add up to 65519 nodes and l14 would bring 131054, so the floor of 100000
  // is crossed inside l14, long before the last level.
  auto r = ParseConfigYAML(doc);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "yaml: document contains excessive aliasing");
}

}  // namespace
}  // namespace configyaml
