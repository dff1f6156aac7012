/*
 * Pins down the exact configuration and notes that leg preparation and the required-leg mandate
 * produce. Prepare runs the whole preparation, which calls the mandate when a tag is required;
 * Mandate calls that step alone with a given list. Both return the rewritten JSON as text together
 * with the notes, and most tests compare these in full, so the order of outbounds and notes is
 * part of what is checked.
 */
#include "core/config/legs/prepare.h"

#include <gtest/gtest.h>

#include "core/config/legs/mandate.h"
#include "core/configyaml/json.h"
#include "core/configyaml/json_testing.h"

namespace config {
namespace {

using configyaml::testing::J;
using configyaml::testing::W;

struct Out {
  std::string json;
  std::vector<std::string> notes;
};

// The written text has its object keys in sorted order, so expectations list protocol before tag
// whatever order the input used.
Out Prepare(std::string_view json, const xrayLegSiblings& s = {}) {
  ConfigNode cfg = J(json);
  auto notes = xrayLegsPrepare(cfg, s);
  return {W(cfg), notes};
}

// The tags go to the mandate as given; the merging and sorting that preparation does beforehand is
// skipped.
Out Mandate(std::string_view json, std::vector<std::string> req) {
  ConfigNode cfg = J(json);
  auto notes = xrayLegsApplyMandate(cfg, req);
  return {W(cfg), notes};
}

// Without marks, siblings or metadata the configuration gains neither a qxLegs object nor a
// blackhole.
TEST(LegsPrepare, NothingToDo) {
  auto o = Prepare(R"({"outbounds":[{"tag":"a","protocol":"vless"}]})");
  EXPECT_EQ(o.json, R"({"outbounds":[{"protocol":"vless","tag":"a"}]})");
  EXPECT_TRUE(o.notes.empty());
}

// Mixes sibling overrides with marks in odd spellings and types: "yes" counts as required and 0
// does not, the text "2.5" is read as a cost, and Required and COST are found despite their case.
TEST(LegsPrepare, MarksAndSiblings) {
  xrayLegSiblings s;
  s.legSelect = "auto";
  s.legProbe = "lazy";
  s.legUdp = "x";
  s.legTolerance = "-1";
  auto o = Prepare(R"({"qxLegs":{"tolerance":300,"costs":{"gone":2,"b":3}},"outbounds":[
      {"tag":"a","protocol":"vless","Required":"yes","cost":"2.5"},
      {"tag":"b","protocol":"vless","required":0,"COST":1},
      {"protocol":"vless","required":true},
      {"protocol":"vless","cost":2},
      {"tag":"e","protocol":"vless","cost":"cheap"}]})",
                   s);
  // Three outbounds are removed: b, the untagged one with a cost, and e. The other untagged one is
  // required, was given a name from its index 2, and stays.
  EXPECT_EQ(o.notes, (std::vector<std::string>{
                         "legSelect \"auto\" is neither glue nor xray — ignored",
                         "legUdp \"x\" is neither search nor follow — ignored",
                         "outbound #2 is marked required and has no tag: named qx-required-2",
                         "cost of outbound #3 ignored: the outbound has no tag",
                         "cost of outbound e is not a number >= 1 — ignored",
                         "REQUIRED leg(s) [a qx-required-2]: 3 other outbound(s) removed; every other route goes to "
                         "the blackhole qx-hole; bittorrentDirect off",
                     }));
  // Of the costs just a remains: gone names no outbound, and the mark of 1 cancels the served 3 of
  // b. The sibling tolerance -1 replaces the served 300 and is not written out, and the ignored
  // modes leave no trace.
  EXPECT_EQ(o.json,
            R"({"outbounds":[{"protocol":"vless","tag":"a"},{"protocol":"vless","tag":"qx-required-2"},)"
            R"({"protocol":"blackhole","tag":"qx-hole"}],)"
            R"("qxLegs":{"costs":{"a":2.5},"probe":"lazy","required":["a","qx-required-2"]}})");
}

// One required tag names a freedom outbound and the other names nothing. Both must end as
// blackholes, so that requiring an unusable tag blocks traffic instead of letting it out another
// way.
TEST(LegsPrepare, RequiredTagsThatAreNoLegs) {
  xrayLegSiblings s;
  s.requiredLegs = {"direct", "ghost"};
  auto o = Prepare(R"({"qxLegs":{"dropped":[{"tag":"ghost","why":"served"}]},"outbounds":[
      {"tag":"direct","protocol":"freedom"},{"tag":"p","protocol":"vless"}]})",
                   s);
  // The mandate adds its own notes after these two, so the count is a lower bound.
  ASSERT_GE(o.notes.size(), 2u);
  EXPECT_EQ(o.notes[0], "required: direct is a freedom outbound, not a leg — the tunnel blocks");
  EXPECT_EQ(o.notes[1], "requiredLegs: ghost is not in the config");
  auto cfg = J(o.json);
  // The entry for ghost keeps its served reason, and direct is appended after it.
  EXPECT_EQ(W(cfg["qxLegs"]["dropped"]),
            R"([{"tag":"ghost","why":"served"},{"tag":"direct","why":"the required tag names a freedom outbound, not a proxy leg"}])");
  // The blackhole for direct replaces the outbound in place, while the one for ghost is new. The
  // mandate then removes p and appends the hole.
  EXPECT_EQ(W(cfg["outbounds"]),
            R"([{"protocol":"blackhole","tag":"direct"},{"protocol":"blackhole","tag":"ghost"},{"protocol":"blackhole","tag":"qx-hole"}])");
}

// Three awg outbounds fail in different ways: a bad value, no tag, and no settings. The fourth
// entry also has empty settings, but the missing tag is checked first and gives the reason. The
// upper-case AWG is recognised too.
TEST(LegsPrepare, BrokenAWGLegsBecomeBlackholes) {
  auto o = Prepare(R"({"outbounds":[{"tag":"p","protocol":"vless"},{"tag":"w","protocol":"awg","settings":{"jc":"x"}},
      {"protocol":"vless"},{"protocol":"awg","settings":{}},{"tag":"v","protocol":"AWG"}]})");
  ASSERT_EQ(o.notes.size(), 3u);
  // The rest of this note is the parser's own text, so just the beginning is compared.
  EXPECT_EQ(o.notes[0].rfind("awg leg w dropped: ", 0), 0u) << o.notes[0];
  EXPECT_EQ(o.notes[1], "awg leg #3 dropped: the awg outbound has no tag");
  EXPECT_EQ(o.notes[2], "awg leg v dropped: the awg outbound has no settings");
  auto cfg = J(o.json);
  // Without a tag to keep, the blackhole has none either, but it still stands at index 3.
  EXPECT_EQ(W(cfg["outbounds"].AsList()[3]), R"({"protocol":"blackhole"})");
  EXPECT_EQ(cfg["qxLegs"]["dropped"].AsList()[1]["tag"].AsString(), "#3");
  EXPECT_EQ(cfg["qxLegs"]["dropped"].AsList()[1]["kind"].AsString(), "awg");
}

// The prefix is added once at most. A text of 300 bytes is cut to 200, and the ellipsis comes on
// top of that limit.
TEST(LegsPrepare, ReasonText) {
  EXPECT_EQ(xrayLegsReason(base::NewError("unknown protocol x")), "unsupported config: unknown protocol x");
  EXPECT_EQ(xrayLegsReason(base::NewError("unsupported config: y")), "unsupported config: y");
  EXPECT_EQ(xrayLegsReason(base::NewError(std::string(300, 'a'))), std::string(200, 'a') + "…");
  EXPECT_EQ(xrayLegsReason({}), "");
}

TEST(LegsMandate, Table) {
  // Required legs come first, then the hops they need in incoming order, then the hole. In the hop
  // case a leads, k and h follow because a dials through h and h through k, and x goes.
  struct Case {
    std::string name, in;
    std::vector<std::string> req;
    std::string want;
    // The count in a note includes the direct outbound: b and direct give "2 other outbound(s) and
    // direct". A served freedom outbound tagged qx-hole counts as removed as well. A configuration
    // that already has the final form gives no notes.
    std::vector<std::string> notes;
  } cases[] = {
      {"direct removed",
       R"({"outbounds":[{"tag":"a","protocol":"vless"},{"tag":"b","protocol":"vless"},{"tag":"direct","protocol":"freedom"}]})",
       {"a"},
       R"({"outbounds":[{"protocol":"vless","tag":"a"},{"protocol":"blackhole","tag":"qx-hole"}]})",
       {"REQUIRED leg(s) [a]: 2 other outbound(s) and direct removed; every other route goes to the blackhole "
        "qx-hole; bittorrentDirect off"}},
      {"hops kept in incoming order",
       R"({"outbounds":[{"tag":"k","protocol":"vless"},{"tag":"x"},{"tag":"h","proxySettings":{"tag":"k"}},
           {"tag":"a","streamSettings":{"sockopt":{"dialerProxy":"h"}}}]})",
       {"a"},
       R"({"outbounds":[{"streamSettings":{"sockopt":{"dialerProxy":"h"}},"tag":"a"},{"protocol":"vless","tag":"k"},)"
       R"({"proxySettings":{"tag":"k"},"tag":"h"},{"protocol":"blackhole","tag":"qx-hole"}]})",
       {"REQUIRED leg(s) [a]: 1 other outbound(s) removed; every other route goes to the blackhole qx-hole; "
        "bittorrentDirect off"}},
      {"already mandated",
       R"({"outbounds":[{"tag":"a","protocol":"vless"},{"tag":"qx-hole","protocol":"blackhole"}]})",
       {"a"},
       R"({"outbounds":[{"protocol":"vless","tag":"a"},{"protocol":"blackhole","tag":"qx-hole"}]})",
       {}},
      {"served hole that is no blackhole",
       R"({"outbounds":[{"tag":"a"},{"tag":"qx-hole","protocol":"freedom"}]})",
       {"a"},
       R"({"outbounds":[{"tag":"a"},{"protocol":"blackhole","tag":"qx-hole"}]})",
       {"REQUIRED leg(s) [a]: 1 other outbound(s) and direct removed; every other route goes to the blackhole "
        "qx-hole; bittorrentDirect off"}},
      {"the hole itself required",
       R"({"outbounds":[{"tag":"qx-hole","protocol":"blackhole"},{"tag":"b"}]})",
       {"qx-hole"},
       R"({"outbounds":[{"protocol":"blackhole","tag":"qx-hole"}]})",
       {"REQUIRED leg(s) [qx-hole]: 1 other outbound(s) removed; every other route goes to the blackhole qx-hole; "
        "bittorrentDirect off"}},
  };
  for (const auto& c : cases) {
    auto o = Mandate(c.in, c.req);
    EXPECT_EQ(o.json, c.want) << c.name;
    EXPECT_EQ(o.notes, c.notes) << c.name;
  }
}

// Follows what happens to routing when just px-a stays. Selectors are narrowed to exact tags, so
// the prefix px- cannot match anything else later, and a balancer without a required member goes
// away while its rules lead to the hole.
TEST(LegsMandate, BalancersRulesAndObservatories) {
  auto o = Mandate(R"({"outbounds":[{"tag":"px-a"},{"tag":"px-b"},{"tag":"qx-hole","protocol":"blackhole"}],
    "routing":{"balancers":[{"tag":"B","selector":["px-"],"FallbackTag":"px-b"},{"tag":"C","selector":"zz"}],
      "rules":[{"balancerTag":"B","network":"tcp"},{"balancerTag":"C"},{"outboundTag":"px-a","balancerTag":"B"},
               {"outboundTag":"px-b"}]},
    "observatory":{"subjectSelector":["zz"]},"burstObservatory":{"subjectSelector":"px"}})",
                   {"px-a"});
  auto cfg = J(o.json);
  // The served fallback px-b is gone, so it is replaced by px-a, and the key loses its odd
  // capital.
  EXPECT_EQ(W(cfg["routing"]["balancers"]), R"([{"fallbackTag":"px-a","selector":["px-a"],"tag":"B"}])");
  // The third rule names both an outbound and a balancer; the outbound is kept. The fourth pointed
  // at px-b and has no conditions, so once sent to the hole it takes all remaining traffic.
  EXPECT_EQ(W(cfg["routing"]["rules"]),
            R"([{"balancerTag":"B","network":"tcp"},{"outboundTag":"qx-hole"},{"outboundTag":"px-a"},)"
            R"({"outboundTag":"qx-hole"}])");  // the last rule is already a catch-all to the hole
  // A selector that matches no required leg becomes an empty list, and one given as plain text
  // becomes a list.
  EXPECT_EQ(W(cfg["observatory"]), R"({"subjectSelector":[]})");
  EXPECT_EQ(W(cfg["burstObservatory"]), R"({"subjectSelector":["px-a"]})");
  ASSERT_EQ(o.notes.size(), 2u);
  EXPECT_EQ(o.notes[1], "balancer \"C\" has no required member: removed, its traffic is blocked");

  // Only removed balancers in use, no rule to a required leg: blocked, and
  // no catch-all is added.
  auto blocked = Mandate(R"({"outbounds":[{"tag":"a"}],"routing":{"balancers":[{"tag":"C","selector":"zz"}],
    "rules":[{"balancerTag":"C"}]}})",
                         {"a"});
  EXPECT_EQ(blocked.notes.back(),
            "required leg(s) [a] are in no balancer the routing rules use: the connections those rules match are "
            "blocked");
  // The balancers key disappears together with its last entry, and the single rule now blocks.
  EXPECT_EQ(W(J(blocked.json)["routing"]), R"({"rules":[{"outboundTag":"qx-hole"}]})");

  // A catch-all already last is not appended twice; one for tcp only is not
  // a catch-all.
  auto once = Mandate(R"({"outbounds":[{"tag":"a"},{"tag":"qx-hole","protocol":"blackhole"}],
    "routing":{"balancers":[{"tag":"B","selector":["a"],"fallbackTag":"a"}],
    "rules":[{"balancerTag":"B"},{"type":"field","network":"tcp,udp","outboundTag":"qx-hole"}]}})",
                      {"a"});
  // No notes means the input already met the mandate, so running it again on its own result is
  // harmless.
  EXPECT_TRUE(once.notes.empty());
  auto tcpOnly = Mandate(R"({"outbounds":[{"tag":"a"},{"tag":"qx-hole","protocol":"blackhole"}],
    "routing":{"balancers":[{"tag":"B","selector":["a"],"fallbackTag":"a"}],
    "rules":[{"balancerTag":"B"},{"type":"field","network":"tcp","outboundTag":"qx-hole"}]}})",
                         {"a"});
  // The served last rule covers tcp alone, so udp would still fall through to the default
  // outbound. A third rule has to be added to the two.
  EXPECT_EQ(J(tcpOnly.json)["routing"]["rules"].size(), 3u);
}

}  // namespace
}  // namespace config
