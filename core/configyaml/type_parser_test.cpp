/*
 * Checks where a parser sends a node: to a named sub-parser, straight back as a held value, or to
 * the fallback. newParser registers one sub-parser that succeeds and two that fail, and a
 * resulting Thing records which function ran and what node it saw, so the route can be read from
 * the result. Further tests cover error texts, the default type name, replacement of a
 * registration and passing on the context.
 */
#include "core/configyaml/type_parser.h"

#include <gtest/gtest.h>

#include <memory>

namespace configyaml {
namespace {

struct Thing {
  std::string how;
  ConfigNode seen;
};
using ThingPtr = std::shared_ptr<Thing>;

base::Result<ThingPtr> makeThing(std::string how, const ConfigNode& n) {
  return std::make_shared<Thing>(Thing{std::move(how), n});
}

// Returned through a pointer because TypeParser deletes its copy operations and so cannot be moved
// either.
std::unique_ptr<TypeParser<ThingPtr>> newParser() {
  auto p = std::make_unique<TypeParser<ThingPtr>>(
      [](const base::Context&, const ConfigNode& n) { return makeThing("fallback", n); }, "Thing");
  p->RegisterSubParser("ok", [](const base::Context&, const ConfigNode& n) { return makeThing("ok", n); });
  p->RegisterSubParser("broken", [](const base::Context&, const ConfigNode&) -> base::Result<ThingPtr> {
    return base::NewError("bad key");
  });
  // This one is registered, yet fails with the unsupported marker of its own, to show that
  // wrapping keeps the marker findable.
  p->RegisterSubParser("inner-unsupported", [](const base::Context&, const ConfigNode&) -> base::Result<ThingPtr> {
    return base::Wrap("nothing fits", base::ErrUnsupported());
  });
  return p;
}

TEST(TypeParser, SubParserGetsTheMappingWithoutType) {
  auto p = newParser();
  auto r = p->Parse(base::Context(), ConfigNode::Map({{"$type", "ok"}, {"$note", 1}, {"a", "b"}}));
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ((*r)->how, "ok");
  EXPECT_EQ((*r)->seen, ConfigNode::Map({{"$note", 1}, {"a", "b"}}));
}

TEST(TypeParser, NodesWithoutTypeGoToTheFallbackWhole) {
  auto p = newParser();
  const ConfigNode nodes[] = {ConfigNode::Map({{"$comment", "c"}, {"address", "h:1"}}), ConfigNode("ss://x"),
                              ConfigNode(), ConfigNode(5), ConfigNode::List({1})};
  for (const auto& n : nodes) {
    auto r = p->Parse(base::Context(), n);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ((*r)->how, "fallback");
    EXPECT_EQ((*r)->seen, n);
  }
}

TEST(TypeParser, AlreadyBuiltValueIsReturnedAsItIs) {
  auto p = newParser();
  auto built = std::make_shared<Thing>(Thing{"prebuilt", ConfigNode()});
  auto r = p->Parse(base::Context(), ConfigNode::Holding(built));
  ASSERT_TRUE(r.ok());
  // Compares pointers: the very object that was put in must come out, not an equal copy.
  EXPECT_EQ(*r, built);
  // A held value of another type is just another node for the fallback.
  auto other = p->Parse(base::Context(), ConfigNode::Holding(5));
  ASSERT_TRUE(other.ok());
  EXPECT_EQ((*other)->how, "fallback");
}

TEST(TypeParser, Errors) {
  struct Row {
    ConfigNode type;
    std::string want;
    bool unsupported;
  };
  // An empty node under $type still counts as present, since Find returns a pointer to it, so it
  // is a naming error and does not go to the fallback.
  const Row rows[] = {
      {ConfigNode(5), "parser name must be a string, found \"int\"", false},
      {ConfigNode(), "parser name must be a string, found \"nil\"", false},
      {ConfigNode::List(), "parser name must be a string, found \"list\"", false},
      {ConfigNode("nope"), "parser \"nope\" for type Thing is not available: unsupported operation", true},
      {ConfigNode("broken"), "parser \"broken\" failed: bad key", false},
      {ConfigNode("inner-unsupported"), "parser \"inner-unsupported\" failed: nothing fits: unsupported operation",
       true},
  };
  for (const auto& r : rows) {
    auto res = newParser()->Parse(base::Context(), ConfigNode::Map({{"$type", r.type}}));
    ASSERT_FALSE(res.ok()) << r.want;
    EXPECT_EQ(res.error().Text(), r.want);
    // True both for a missing name and for a sub-parser that raised the marker itself; an ordinary
    // failure such as bad key must not carry it.
    EXPECT_EQ(base::errors::Is(res.error(), base::ErrUnsupported()), r.unsupported) << r.want;
  }
}

TEST(TypeParser, DefaultResultNameIsTheRecordName) {
  // With no name given, TypeNameOf drops the shared_ptr, so the error names Thing with its
  // namespaces and not the pointer type.
  TypeParser<ThingPtr> p([](const base::Context&, const ConfigNode& n) { return makeThing("f", n); });
  auto r = p.Parse(base::Context(), ConfigNode::Map({{"$type", "x"}}));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(),
            "parser \"x\" for type configyaml::(anonymous namespace)::Thing is not available: unsupported operation");
}

TEST(TypeParser, LaterRegistrationReplacesEarlier) {
  auto p = newParser();
  p->RegisterSubParser("ok", [](const base::Context&, const ConfigNode& n) { return makeThing("ok2", n); });
  auto r = p->Parse(base::Context(), ConfigNode::Map({{"$type", "ok"}}));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ((*r)->how, "ok2");
}

TEST(TypeParser, PassesTheContextOn) {
  // Static, so the lambda can use it without a capture; the same address serves to store and to
  // look up the value.
  static const base::ContextKey kKey{"test"};
  TypeParser<std::string> p([](const base::Context& ctx, const ConfigNode&) -> base::Result<std::string> {
    const std::string* v = ctx.ValueAs<std::string>(&kKey);
    // A lost context shows up as none in the comparison below instead of as a null dereference.
    return v ? *v : std::string("none");
  });
  auto r = p.Parse(base::WithValue(base::Context(), &kKey, std::string("marked")), ConfigNode());
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, "marked");
}

}  // namespace
}  // namespace configyaml
