/*
 * Exercises "first-supported" both inside a full parser and as a bare sub-parser over a plain
 * function. The parser from newWordParser offers one kind that succeeds, one that fails for its
 * own reason and a fallback, while any other kind name yields the unsupported marker. The tests
 * follow that marker: it decides whether the search moves on to the next option or stops with the
 * error.
 */
#include "core/config/model/type_parser.h"

#include <gtest/gtest.h>

#include <limits>

namespace config {
namespace {

// A parser of texts: "$type" "word" gives its "value"; "fail" fails for a
// reason of its own; the fallback takes texts only.
std::shared_ptr<TypeParser<std::string>> newWordParser() {
  auto p = newTypeParser<std::string>(
      [](const base::Context&, const ConfigNode& n) -> base::Result<std::string> {
        if (n.IsString()) return "plain:" + n.AsString();
        return base::NewError("parser not specified");
      },
      "Word");
  // Registered beside the "first-supported" entry that newTypeParser has already added; options
  // come back through the same parser, so they can name these kinds.
  p->RegisterSubParser("word", [](const base::Context&, const ConfigNode& n) -> base::Result<std::string> {
    if (!n["value"].IsString()) return base::NewError("value missing");
    return n["value"].AsString();
  });
  p->RegisterSubParser("fail", [](const base::Context&, const ConfigNode&) -> base::Result<std::string> {
    // Carries no unsupported marker, so inside a list this failure is final and not skipped.
    return base::NewError("broken option");
  });
  return p;
}

ConfigNode firstSupported(ConfigNode::ListType options) {
  return ConfigNode::Map({{"$type", "first-supported"}, {"options", ConfigNode::List(std::move(options))}});
}
ConfigNode typed(const char* type, ConfigNode::MapType rest = {}) {
  ConfigNode n = ConfigNode::Map(std::move(rest));
  n.Set("$type", type);
  return n;
}

TEST(FirstSupported, PicksTheFirstBuildableOption) {
  auto p = newWordParser();
  // The unknown kind is skipped as unsupported, "second" succeeds and ends the loop, and "third"
  // is not tried.
  auto r = p->Parse(base::Context(), firstSupported({typed("unknown"), typed("word", {{"value", "second"}}),
                                                     typed("word", {{"value", "third"}})}));
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(*r, "second");

  // Options without "$type" reach the fallback.
  r = p->Parse(base::Context(), firstSupported({typed("unknown"), ConfigNode("text")}));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, "plain:text");
}

TEST(FirstSupported, FirstFailureOfAnotherKindEndsTheSearch) {
  auto p = newWordParser();
  // The valid "word" option comes after the failing one, so a result of "v" would mean the search
  // had wrongly gone on. The expected text shows both nested parsers, outermost first.
  auto r = p->Parse(base::Context(), firstSupported({typed("fail"), typed("word", {{"value", "v"}})}));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "parser \"first-supported\" failed: parser \"fail\" failed: broken option");
  EXPECT_FALSE(base::errors::Is(r.error(), base::ErrUnsupported()));
}

TEST(FirstSupported, AllUnsupportedCarriesTheMarkerSoAnOuterListMovesOn) {
  auto p = newWordParser();
  // Both kinds are unregistered, so the loop runs out and returns its own error wrapped around the
  // marker.
  auto inner = firstSupported({typed("unknown"), typed("other")});
  auto r = p->Parse(base::Context(), inner);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "parser \"first-supported\" failed: no supported option found: unsupported operation");
  EXPECT_TRUE(base::errors::Is(r.error(), base::ErrUnsupported()));

  // The inner list fails as a whole but keeps the marker through the wrapping, so the outer loop
  // treats it like any unsupported option and reaches "outer".
  auto outer = p->Parse(base::Context(), firstSupported({inner, typed("word", {{"value", "outer"}})}));
  ASSERT_TRUE(outer.ok()) << outer.error().Text();
  EXPECT_EQ(*outer, "outer");
}

TEST(FirstSupported, Errors) {
  struct Row {
    ConfigNode node;
    std::string want;
  };
  // A missing key, an empty list and a null value all leave Options empty and share one message.
  // The other rows fail while the mapping is decoded, before any option is tried: a text where a
  // list belongs, a misspelt key, which is rejected and not ignored, and a NaN, which has no JSON
  // form.
  const Row rows[] = {
      {typed("first-supported"), "parser \"first-supported\" failed: empty list of options"},
      {firstSupported({}), "parser \"first-supported\" failed: empty list of options"},
      {typed("first-supported", {{"options", ConfigNode()}}),
       "parser \"first-supported\" failed: empty list of options"},
      {typed("first-supported", {{"options", "a"}}),
       "parser \"first-supported\" failed: invalid config format: error decoding YAML: \"options\": cannot decode "
       "string \"a\" into list"},
      {typed("first-supported", {{"option", ConfigNode::List({1})}}),
       "parser \"first-supported\" failed: invalid config format: error decoding YAML: field \"option\" not found "
       "in type FirstSupportedConfig"},
      {typed("first-supported", {{"options", ConfigNode::List({std::numeric_limits<double>::quiet_NaN()})}}),
       "parser \"first-supported\" failed: invalid config format: error marshaling to YAML: json: unsupported "
       "value: NaN"},
  };
  for (const auto& r : rows) {
    // A new parser for each row keeps the rows independent of one another.
    auto res = newWordParser()->Parse(base::Context(), r.node);
    ASSERT_FALSE(res.ok()) << r.want;
    EXPECT_EQ(res.error().Text(), r.want);
  }
}

TEST(FirstSupported, SubParserOverAnyParseFunction) {
  int calls = 0;
  auto sub = NewFirstSupportedSubParser<int>([&](const base::Context&, const ConfigNode& n) -> base::Result<int> {
    ++calls;
    if (n.IsInt()) return static_cast<int>(n.AsInt());
    return base::Wrap("not a number", base::ErrUnsupported());
  });
  // Called directly, with no "$type" in the mapping, since the sub-parser itself reads just the
  // options. "a" and "b" are unsupported and 3 succeeds, which makes three calls; 4 is not
  // reached.
  auto r = sub(base::Context(), ConfigNode::Map({{"options", ConfigNode::List({"a", "b", 3, 4})}}));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, 3);
  EXPECT_EQ(calls, 3);  // stops at the first success
}

TEST(NewTypeParser, UnknownKindIsNotAvailableWithTheMarker) {
  auto p = newWordParser();
  auto r = p->Parse(base::Context(), typed("quic"));
  ASSERT_FALSE(r.ok());
  // "Word" is the result name given in newWordParser; without it the message would carry the C++
  // type name.
  EXPECT_EQ(r.error().Text(), "parser \"quic\" for type Word is not available: unsupported operation");
  EXPECT_TRUE(base::errors::Is(r.error(), base::ErrUnsupported()));
  EXPECT_TRUE(p->HasSubParser("first-supported"));
}

}  // namespace
}  // namespace config
