/*
 * Checks JSON writing and reading against literal texts, first each direction alone and then both
 * together. The writing tests compare the exact text of hand-built nodes, mostly through
 * mustWrite. The reading tests use node equality, which tells an integer from a float but ignores
 * key order, so order is looked at through AsMap. The closing tests feed written text back to
 * ParseJSON and also to ParseConfigYAML, since the same text is expected to read as YAML.
 */
#include "core/configyaml/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/configyaml/yaml.h"

namespace configyaml {
namespace {

std::string mustWrite(const ConfigNode& n, const JSONOptions& o = {}) {
  auto r = WriteJSON(n, o);
  EXPECT_TRUE(r.ok()) << r.error().Text();
  return r.ok() ? *r : "";
}

TEST(WriteJSON, ScalarsAndContainers) {
  struct Row {
    ConfigNode node;
    std::string want;
  };
  // A whole float such as 3.0 is written without a fraction, so its text would read back as an
  // integer. The byte \xff, which no valid UTF-8 contains, comes out as the three bytes of U+FFFD,
  // while the valid pair \xc3\xa9 passes unchanged.
  const Row rows[] = {
      {ConfigNode(), "null"},
      {ConfigNode(true), "true"},
      {ConfigNode(-12), "-12"},
      {ConfigNode(1.5), "1.5"},
      {ConfigNode(3.0), "3"},
      {ConfigNode(0.1), "0.1"},
      {ConfigNode(1e20), "100000000000000000000"},
      {ConfigNode(1e21), "1e+21"},
      {ConfigNode(1e-7), "1e-07"},
      {ConfigNode("a\"b\\c\n\t\x01"), R"("a\"b\\c\n\t\u0001")"},
      {ConfigNode("<a&b>"), R"("<a&b>")"},
      {ConfigNode("\xc3\xa9"), "\"\xc3\xa9\""},
      {ConfigNode("bad\xff"), "\"bad\xef\xbf\xbd\""},
      {ConfigNode::List(), "[]"},
      {ConfigNode::Map(), "{}"},
      {ConfigNode::List({1, "x", ConfigNode()}), R"([1,"x",null])"},
      {ConfigNode::Map({{"b", 1}, {"a", ConfigNode::Map({{"z", 1}, {"y", 2}})}}), R"({"a":{"y":2,"z":1},"b":1})"},
  };
  for (const auto& r : rows) EXPECT_EQ(mustWrite(r.node), r.want);
}

TEST(WriteJSON, Options) {
  // The keys are given as b, a so that sorted and written order produce different texts.
  ConfigNode m = ConfigNode::Map({{"b", "<x>"}, {"a", ConfigNode::List({1})}});
  JSONOptions html;
  html.escapeHTML = true;
  EXPECT_EQ(mustWrite(m, html), R"({"a":[1],"b":"\u003cx\u003e"})");
  JSONOptions written;
  written.sortKeys = false;
  EXPECT_EQ(mustWrite(m, written), R"({"b":"<x>","a":[1]})");
  JSONOptions pretty;
  pretty.indent = "  ";
  EXPECT_EQ(mustWrite(m, pretty), "{\n  \"a\": [\n    1\n  ],\n  \"b\": \"<x>\"\n}");
}

TEST(WriteJSON, UnrepresentableValuesFail) {
  struct Row {
    ConfigNode node;
    std::string want;
  };
  const Row rows[] = {
      {ConfigNode(std::numeric_limits<double>::quiet_NaN()), "json: unsupported value: NaN"},
      {ConfigNode::Map({{"x", std::numeric_limits<double>::infinity()}}), "json: unsupported value: +Inf"},
      {ConfigNode::List({-std::numeric_limits<double>::infinity()}), "json: unsupported value: -Inf"},
  };
  for (const auto& r : rows) {
    auto res = WriteJSON(r.node);
    ASSERT_FALSE(res.ok());
    EXPECT_EQ(res.error().Text(), r.want);
  }
  // Keys apart only in bytes outside UTF-8 would both write as "a\ufffd".
  auto dup = WriteJSON(ConfigNode::Map({{"x", ConfigNode::Map({{"a\xff", 1}, {"a\xfe", 2}, {"a", 3}})}}));
  // The clashing keys are named in byte order, \xfe before \xff, although given the other way
  // round; the plain key a does not clash. The mapping sits under x, so the check has to reach
  // nested mappings.
  ASSERT_FALSE(dup.ok());
  EXPECT_EQ(dup.error().Text(), "json: mapping keys \"a\xfe\" and \"a\xff\" have the same JSON text \"a\xef\xbf\xbd\"");
  auto held = WriteJSON(ConfigNode::Holding(5));
  ASSERT_FALSE(held.ok());
  EXPECT_EQ(held.error().Text(), "json: unsupported type: int");
}

TEST(ParseJSON, TypesAndOrder) {
  auto r = ParseJSON(R"({"z": 1, "a": 1.0, "s": "true", "n": null, "l": [true, 18446744073709551615], "z": 2})");
  ASSERT_TRUE(r.ok()) << r.error().Text();
  const ConfigNode& n = *r;
  // Six members are written, but z comes twice, so five entries remain with z still first.
  ASSERT_EQ(n.size(), 5u);
  EXPECT_EQ(n.AsMap()[0].first, "z");
  EXPECT_EQ(n["z"], ConfigNode(2));
  EXPECT_EQ(n["a"], ConfigNode(1.0));
  EXPECT_EQ(n["s"], ConfigNode("true"));
  EXPECT_TRUE(n.Has("n"));
  // 18446744073709551615 is 2^64 - 1, beyond the signed range, so it is read as a double; the
  // expected literal rounds to the same double.
  EXPECT_EQ(n["l"], ConfigNode::List({true, 18446744073709551615.0}));
}

TEST(ParseJSON, RepeatedKeysCanBeRefused) {
  auto lenient = ParseJSON(R"({"a": 1, "b": {"a": 2}, "a": 3})");
  ASSERT_TRUE(lenient.ok());
  EXPECT_EQ((*lenient)["a"], ConfigNode(3));
  auto strict = ParseJSON(R"({"a": 1, "b": {"a": 2}, "a": 3})", true);
  ASSERT_FALSE(strict.ok());
  EXPECT_EQ(strict.error().Text(), "json: mapping key \"a\" already defined");
  EXPECT_TRUE(ParseJSON(R"({"a": 1, "b": {"a": 2}})", true).ok());
}

TEST(ParseJSON, Errors) {
  for (const char* bad : {"{", "[1,]", "{\"a\" 1}", "nul", ""}) {
    auto r = ParseJSON(bad);
    EXPECT_FALSE(r.ok()) << bad;
  }
  // The brackets balance, so depth is the only reason to fail: 10000 levels against the kMaxDepth
  // of 256.
  std::string deep(10000, '[');
  deep += std::string(10000, ']');
  auto r = ParseJSON(deep);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "json: nesting too deep");
}

TEST(JSON, WrittenTextReadsBackAsTheSameTree) {
  ConfigNode n = ConfigNode::Map({{"text", "line\nwith \"quotes\" and \xe2\x80\xa8"},
                                  {"num", ConfigNode::List({0, -1, 2.25, 1e300, int64_t{1} << 62, -0.0})},
                                  {"nested", ConfigNode::Map({{"", ConfigNode()}, {"b", false}})}});
  std::string text = mustWrite(n);
  auto viaJSON = ParseJSON(text);
  ASSERT_TRUE(viaJSON.ok());
  EXPECT_EQ(*viaJSON, n);
  // Equality cannot show this, because -0.0 == 0.0 holds for doubles, so the sign bit of the sixth
  // item is read directly.
  EXPECT_TRUE(std::signbit((*viaJSON)["num"].AsList()[5].AsFloat()));
  auto viaYAML = ParseConfigYAML(text);
  ASSERT_TRUE(viaYAML.ok()) << viaYAML.error().Text();
  EXPECT_EQ(*viaYAML, n);
}

TEST(JSON, NegativeZeroFromYAMLStaysAFloat) {
  auto y = ParseConfigYAML("x: -0.0\n");
  ASSERT_TRUE(y.ok());
  std::string text = mustWrite(*y);
  // The fraction has to stay: -0 would be an integer token, and an int64_t has no negative zero.
  EXPECT_EQ(text, R"({"x":-0.0})");
  auto back = ParseJSON(text);
  ASSERT_TRUE(back.ok());
  ASSERT_TRUE((*back)["x"].IsFloat());
  EXPECT_TRUE(std::signbit((*back)["x"].AsFloat()));
}

}  // namespace
}  // namespace configyaml
