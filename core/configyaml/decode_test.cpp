/*
 * Checks how nodes become record fields and pins the exact error texts. Most cases go through
 * MapToAny, which drops top-level "$" keys, passes the rest through JSON and decodes strictly; the
 * last test calls DecodeNode directly to reach the lenient option. The records Inner, Outer and
 * Doc between them use each kind of field the decoder supports, so a change to one of its branches
 * should show up here.
 */
#include "core/configyaml/decode.h"

#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <optional>
#include <vector>

#include "core/configyaml/yaml.h"

namespace configyaml {
namespace {

// Serves both as a nested record and as a list element in Outer. Dialer is a raw node, so whatever
// stands under "dialer" is accepted without a type check.
struct Inner {
  std::string Address;
  ConfigNode Dialer;
  static auto ConfigFields() {
    return Fields("Inner", Field("Address", &Inner::Address), Field("Dialer", &Inner::Dialer));
  }
};

// The field types are picked to reach separate decoder branches: uint16_t has a narrow range to
// overflow, int64_t takes values beyond 32 bits, and the optional and shared_ptr fields can be
// empty. The initializers matter too, since keys absent from the input leave them standing.
struct Outer {
  std::string Server;
  uint16_t Server_Port = 0;
  int64_t Big = 0;
  bool Enabled = false;
  double Ratio = 0;
  std::string URL;
  std::vector<std::string> Names;
  std::map<std::string, int> Counts;
  std::optional<int> Limit;
  std::shared_ptr<Inner> Hop;
  std::vector<Inner> Legs;
  static auto ConfigFields() {
    return Fields("Outer", Field("Server", &Outer::Server), Field("Server_Port", &Outer::Server_Port),
                  Field("Big", &Outer::Big), Field("Enabled", &Outer::Enabled), Field("Ratio", &Outer::Ratio),
                  Field("URL", &Outer::URL), Field("Names", &Outer::Names), Field("Counts", &Outer::Counts),
                  Field("Limit", &Outer::Limit), Field("Hop", &Outer::Hop), Field("Legs", &Outer::Legs));
  }
};

// A helper that returns a value cannot use ASSERT, so a failed parse is recorded with EXPECT and
// the test goes on with a null node.
ConfigNode yaml(const std::string& text) {
  auto r = ParseConfigYAML(text);
  EXPECT_TRUE(r.ok()) << r.error().Text();
  return r.ok() ? *r : ConfigNode();
}

// Runs nearly the same document twice, first with a bad second leg and then with good ones. The
// second run needs its own record, because fields are written one by one and those decoded before
// the error keep their new values.
TEST(MapToAny, FillsEveryFieldKind) {
  Outer o;
  auto err = MapToAny(yaml(R"(
server: s.test
server_port: 8388
big: -9000000000
enabled: true
ratio: 2
url: wss://h/p
names: [a, b]
counts: {x: 1}
limit: 7
hop: {address: "h:1"}
legs: [{address: "a:1", dialer: {$type: x}}, "b:2"]
)"),
                      o);
  // "b:2" is not a mapping, so the record decoding of the second leg fails.
  ASSERT_TRUE(err);
  // The path grows on the way down: the key gives legs, the list index makes it legs[1], and the
  // record's own name ends the message.
  EXPECT_EQ(err.Text(), "error decoding YAML: \"legs[1]\": cannot decode string \"b:2\" into Inner");

  Outer ok;
  err = MapToAny(yaml(R"(
server: s.test
server_port: 8388
big: -9000000000
enabled: true
ratio: 2
url: wss://h/p
names: [a, b]
counts: {x: 1}
limit: 7
hop: {address: "h:1"}
legs: [{address: "a:1", dialer: {$type: x, k: [1]}}]
)"),
                 ok);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(ok.Server, "s.test");
  EXPECT_EQ(ok.Server_Port, 8388);
  // Needs more than 32 bits, so a narrowing step anywhere on the way would show.
  EXPECT_EQ(ok.Big, -9000000000);
  EXPECT_TRUE(ok.Enabled);
  // The document says 2, an integer, which a floating-point field accepts.
  EXPECT_EQ(ok.Ratio, 2.0);
  EXPECT_EQ(ok.URL, "wss://h/p");
  EXPECT_EQ(ok.Names, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(ok.Counts, (std::map<std::string, int>{{"x", 1}}));
  EXPECT_EQ(ok.Limit, 7);
  ASSERT_TRUE(ok.Hop);
  EXPECT_EQ(ok.Hop->Address, "h:1");
  ASSERT_EQ(ok.Legs.size(), 1u);
  // A node field keeps the nested node whole, "$" keys included.
  EXPECT_EQ(ok.Legs[0].Dialer, ConfigNode::Map({{"$type", "x"}, {"k", ConfigNode::List({1})}}));
}

// The "$" filter looks at the keys of the outermost mapping and does not descend, which is why the
// Dialer check above still finds its "$type".
TEST(MapToAny, DollarKeysAreLeftOutOnlyAtTheTop) {
  Inner in;
  auto err = MapToAny(ConfigNode::Map({{"$comment", "ignored"}, {"$type", "dial"}, {"address", "h:1"}}), in);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(in.Address, "h:1");

  // An empty key is not a dollar key and stays (and then is unknown).
  err = MapToAny(ConfigNode::Map({{"", 1}, {"address", "h:1"}}), in);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "error decoding YAML: field \"\" not found in type Inner");
}

// Each row pairs an input with the full text of its error. The first failure ends the decoding, so
// each input carries a single fault.
TEST(MapToAny, Errors) {
  struct Row {
    ConfigNode node;
    std::string want;
  };
  // Only field names are lowered, not input keys, so "Address" is reported as written. The values
  // 70000 and -1 are whole and fail on range, while 1.5 fails as a mismatch. A list at the root
  // has no path and so no quoted prefix. The last two rows stop in the JSON writer, hence the
  // "marshaling" prefix.
  const Row rows[] = {
      {ConfigNode::Map({{"Address", "h:1"}}), "error decoding YAML: field \"Address\" not found in type Outer"},
      {ConfigNode::Map({{"address", "h:1"}}), "error decoding YAML: field \"address\" not found in type Outer"},
      {ConfigNode::Map({{"server_port", "abc"}}),
       "error decoding YAML: \"server_port\": cannot decode string \"abc\" into uint16"},
      {ConfigNode::Map({{"server_port", 70000}}),
       "error decoding YAML: \"server_port\": value 70000 out of range for uint16"},
      {ConfigNode::Map({{"server_port", -1}}),
       "error decoding YAML: \"server_port\": value -1 out of range for uint16"},
      {ConfigNode::Map({{"server_port", 1.5}}),
       "error decoding YAML: \"server_port\": cannot decode float 1.5 into uint16"},
      {ConfigNode::Map({{"enabled", "true"}}),
       "error decoding YAML: \"enabled\": cannot decode string \"true\" into bool"},
      {ConfigNode::Map({{"ratio", "x"}}), "error decoding YAML: \"ratio\": cannot decode string \"x\" into float"},
      {ConfigNode::Map({{"names", "a"}}), "error decoding YAML: \"names\": cannot decode string \"a\" into list"},
      {ConfigNode::Map({{"names", ConfigNode::List({ConfigNode::List()})}}),
       "error decoding YAML: \"names[0]\": cannot decode list into string"},
      {ConfigNode::Map({{"counts", ConfigNode::Map({{"x", "y"}})}}),
       "error decoding YAML: \"counts.x\": cannot decode string \"y\" into int32"},
      {ConfigNode::Map({{"hop", ConfigNode::Map({{"bogus", 1}})}}),
       "error decoding YAML: \"hop\": field \"bogus\" not found in type Inner"},
      {ConfigNode::List({1}), "error decoding YAML: cannot decode list into Outer"},
      {ConfigNode::Map({{"ratio", std::numeric_limits<double>::quiet_NaN()}}),
       "error marshaling to YAML: json: unsupported value: NaN"},
      {ConfigNode::Map({{"server", ConfigNode::Holding(1)}}), "error marshaling to YAML: json: unsupported type: int"},
  };
  // A fresh record per row keeps fields set by one row from leaking into the next.
  for (const auto& r : rows) {
    Outer o;
    auto err = MapToAny(r.node, o);
    ASSERT_TRUE(err) << r.want;
    EXPECT_EQ(err.Text(), r.want);
    // The decoder's own error stays reachable as the cause.
    EXPECT_TRUE(err.Cause());
  }
}

// Server and Limit start with non-default values so that the test can tell an absent key, which
// keeps "keep", from a null, which clears the 3.
TEST(MapToAny, LenientScalarsAndNulls) {
  Outer o;
  o.Server = "keep";
  o.Limit = 3;
  auto err = MapToAny(ConfigNode::Map({{"url", 123},
                                       {"enabled", ConfigNode()},
                                       {"limit", ConfigNode()},
                                       {"server_port", 443.0},
                                       {"big", int64_t{1} << 62}}),
                      o);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(o.URL, "123");            // a number read into a text field is its text
  EXPECT_FALSE(o.Enabled);            // null gives the default
  EXPECT_FALSE(o.Limit.has_value());  // null empties an optional
  EXPECT_EQ(o.Server_Port, 443);      // a whole float is a valid integer
  // A power of two is exact in any binary floating-point type, so it survives the long double used
  // for the range check.
  EXPECT_EQ(o.Big, int64_t{1} << 62);
  EXPECT_EQ(o.Server, "keep");  // absent keys leave fields untouched

  // A text that looks like a number stays text through the JSON round trip.
  Outer t;
  // The writer puts strings in quotes, and the quotes keep the YAML reader from taking 0x10 as a
  // number or true as a boolean.
  ASSERT_FALSE(MapToAny(ConfigNode::Map({{"server", "0x10"}, {"url", "true"}}), t));
  EXPECT_EQ(t.Server, "0x10");
  EXPECT_EQ(t.URL, "true");

  // The empty node decodes to an untouched record.
  Outer e;
  // A null node is handled before the check for a mapping, so it succeeds where a list or a string
  // would be a mismatch.
  EXPECT_FALSE(MapToAny(ConfigNode(), e));
}

}  // namespace
}  // namespace configyaml

namespace configyaml {
namespace {

// Both fields are raw nodes, so decoding this record from a mapping can fail only on an unknown
// key.
struct Doc {
  ConfigNode Transport;
  ConfigNode Reporter;
  static auto ConfigFields() {
    return Fields("Doc", Field("Transport", &Doc::Transport), Field("Reporter", &Doc::Reporter));
  }
};

// DecodeNode adds no "error decoding YAML" prefix and makes no JSON round trip, so the error text
// here is the decoder's own.
TEST(DecodeNode, UnknownKeysCanBeSkipped) {
  ConfigNode n = ConfigNode::Map({{"transport", "ss://x"}, {"other", 1}, {"reporter", ConfigNode::Map({{"a", 1}})}});
  Doc d;
  auto err = DecodeNode(n, d);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "field \"other\" not found in type Doc");

  DecodeOptions lenient;
  lenient.knownFieldsOnly = false;
  Doc l;
  // The result goes into a new record because the strict run above may already have filled part of
  // `d`.
  ASSERT_FALSE(DecodeNode(n, l, lenient));
  EXPECT_EQ(l.Transport, ConfigNode("ss://x"));
  EXPECT_EQ(l.Reporter, ConfigNode::Map({{"a", 1}}));
  // Type errors are still errors.
  Outer o;
  // The unknown "x" is skipped, yet 1 is still not taken as a boolean: the option relaxes key
  // matching and nothing else.
  err = DecodeNode(ConfigNode::Map({{"x", 1}, {"enabled", 1}}), o, lenient);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "\"enabled\": cannot decode int 1 into bool");
}

}  // namespace
}  // namespace configyaml
