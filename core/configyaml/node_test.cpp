/*
 * Pins down how nodes are built, changed, compared and named. Expectations lean on node equality,
 * which compares the kind before the value, so a comparison with a literal node checks both at
 * once. The later tests use a small local struct to cover held values, where equality means the
 * same object and a read succeeds only for the exact type stored.
 */
#include "core/configyaml/node.h"

#include <gtest/gtest.h>

#include <memory>

namespace configyaml {
namespace {

TEST(ConfigNode, ConstructorsPickTheIntendedKind) {
  EXPECT_TRUE(ConfigNode().IsNull());
  EXPECT_TRUE(ConfigNode(nullptr).IsNull());
  EXPECT_TRUE(ConfigNode(true).IsBool());
  EXPECT_TRUE(ConfigNode(5).IsInt());
  EXPECT_TRUE(ConfigNode(uint16_t{5}).IsInt());
  EXPECT_TRUE(ConfigNode(2.5).IsFloat());
  // A string literal must become text, not a boolean.
  ConfigNode s("text");
  ASSERT_TRUE(s.IsString());
  EXPECT_EQ(s.AsString(), "text");
  EXPECT_TRUE(ConfigNode(std::string_view("v")).IsString());
  // Unsigned values beyond the signed range do not wrap around.
  EXPECT_EQ(ConfigNode(uint64_t{1} << 63), ConfigNode(9223372036854775808.0));
  // 5 fits the signed range, so it stays an integer; as a float it would differ from
  // ConfigNode(5).
  EXPECT_EQ(ConfigNode(uint64_t{5}), ConfigNode(5));
}

TEST(ConfigNode, MappingKeepsOrderAndReadsAbsentKeysAsEmpty) {
  ConfigNode m = ConfigNode::Map({{"b", 1}, {"a", 2}});
  m.Set("c", 3);
  m.Set("b", 10);  // keeps its place
  ASSERT_EQ(m.size(), 3u);
  EXPECT_EQ(m.AsMap()[0].first, "b");
  EXPECT_EQ(m.AsMap()[0].second.AsInt(), 10);
  // c is still third: setting b again changed its value without moving or adding an entry.
  EXPECT_EQ(m.AsMap()[2].first, "c");
  EXPECT_TRUE(m["missing"].IsNull());
  EXPECT_FALSE(m.Has("missing"));
  EXPECT_TRUE(m.Erase("a"));
  EXPECT_FALSE(m.Erase("a"));
  EXPECT_EQ(m.size(), 2u);
  // Lookups on non-mappings find nothing.
  EXPECT_TRUE(ConfigNode("x")["a"].IsNull());
  EXPECT_EQ(ConfigNode(1).Find("a"), nullptr);
}

TEST(ConfigNode, MapBuilderKeepsLastValueOfRepeatedKey) {
  ConfigNode m = ConfigNode::Map({{"a", 1}, {"b", 2}, {"a", 3}});
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m["a"].AsInt(), 3);
  EXPECT_EQ(m.AsMap()[0].first, "a");
}

TEST(ConfigNode, EmptyNodeGrowsIntoContainers) {
  // The first call decides the kind: Set turns an empty node into a mapping, Append into a list.
  ConfigNode m;
  m.Set("k", "v");
  EXPECT_TRUE(m.IsMap());
  ConfigNode l;
  l.Append(1);
  l.Append("two");
  ASSERT_TRUE(l.IsList());
  EXPECT_EQ(l.size(), 2u);
  EXPECT_EQ(l.AsList()[1].AsString(), "two");
}

TEST(ConfigNode, EqualityIsDeepAndIgnoresKeyOrder) {
  ConfigNode a = ConfigNode::Map({{"x", ConfigNode::List({1, "s"})}, {"y", true}});
  ConfigNode b = ConfigNode::Map({{"y", true}, {"x", ConfigNode::List({1, "s"})}});
  EXPECT_EQ(a, b);
  b.Set("y", false);
  EXPECT_NE(a, b);
  EXPECT_NE(ConfigNode(1), ConfigNode(1.0));  // kinds differ
  EXPECT_NE(ConfigNode::List({1, 2}), ConfigNode::List({2, 1}));
}

TEST(ConfigNode, TypeNames) {
  struct Row {
    ConfigNode node;
    std::string name;
  };
  Row rows[] = {{ConfigNode(), "nil"},      {ConfigNode(true), "bool"},  {ConfigNode(5), "int"},
                {ConfigNode(1.5), "float"}, {ConfigNode("s"), "string"}, {ConfigNode::List(), "list"},
                {ConfigNode::Map(), "map"}};
  for (const auto& r : rows) EXPECT_EQ(r.node.TypeName(), r.name);
}

struct Widget {
  int id;
};

TEST(ConfigNode, HeldValueIsReadBackOnlyAsItsOwnType) {
  // The held type is deduced as the shared_ptr, not Widget, so only the shared_ptr type reads it
  // back. Held returns a pointer to that stored shared_ptr, hence the double step to id.
  ConfigNode n = ConfigNode::Holding(std::make_shared<Widget>(Widget{7}));
  ASSERT_TRUE(n.IsHeld());
  auto* w = n.Held<std::shared_ptr<Widget>>();
  ASSERT_NE(w, nullptr);
  EXPECT_EQ((*w)->id, 7);
  EXPECT_EQ(n.Held<Widget>(), nullptr);
  // An ordinary integer node holds no built value, even when asked for int.
  EXPECT_EQ(ConfigNode(1).Held<int>(), nullptr);
  EXPECT_NE(n.TypeName().find("Widget"), std::string::npos);
  ConfigNode copy = n;
  EXPECT_EQ(copy, n);  // copies share the held value
  // Same id, but another object, so the nodes differ.
  EXPECT_NE(ConfigNode::Holding(std::make_shared<Widget>(Widget{7})), n);
}

TEST(ConfigNode, TypeNameOfStripsSharedPtr) {
  EXPECT_EQ(TypeNameOf<std::shared_ptr<Widget>>(), TypeNameOf<Widget>());
  EXPECT_NE(TypeNameOf<Widget>().find("Widget"), std::string::npos);
}

}  // namespace
}  // namespace configyaml
