/*
 * Checks key folding from single code points up to whole configs, including the places where user
 * data must keep its spelling. Configs are parsed from JSON text, changed in place and compared as
 * JSON text again. The expected texts list keys in byte order, whatever order the input had.
 */
#include "core/config/xray/fold.h"

#include <gtest/gtest.h>

#include "core/config/xray/awg_detach.h"
#include "core/configyaml/json.h"
#include "core/configyaml/json_testing.h"

namespace config {
namespace {

using configyaml::testing::J;
using configyaml::testing::W;

TEST(XrayFold, FoldKeyFollowsSimpleCaseFolding) {
  EXPECT_EQ(xrayJSONFoldKey("outBounds"), xrayJSONFoldKey("OUTBOUNDS"));
  EXPECT_EQ(xrayJSONFoldKey("k"), xrayJSONFoldKey("\xe2\x84\xaa"));  // Kelvin sign
  EXPECT_EQ(xrayJSONFoldKey("s"), xrayJSONFoldKey("\xc5\xbf"));      // long s
  EXPECT_NE(xrayJSONFoldKey("a"), xrayJSONFoldKey("b"));
}

TEST(XrayFold, Canonicalize) {
  // "Outbounds" loses to the exact key, so the outbound tagged y disappears with it. "OUTBOUNDZ"
  // differs by a letter, not by case, and stays.
  ConfigNode cfg = J(R"({"outbounds":[{"tag":"x"}],"Outbounds":[{"tag":"y"}],
    "routing":{"Rules":[]},
    "OUTBOUNDZ":1})");
  auto rec = xrayCanonicalizeKeys(cfg);
  EXPECT_EQ(W(cfg), R"({"OUTBOUNDZ":1,"outbounds":[{"tag":"x"}],"routing":{"rules":[]}})");
  ASSERT_EQ(rec.size(), 2u);
  EXPECT_EQ(rec[0], "Outbounds->outbounds");
  EXPECT_EQ(rec[1], "Rules->rules");

  // "Headers" is itself renamed, but the walk stops there: "Host" and, under hosts, "Domain" keep
  // their capitals although the table knows host and domain.
  ConfigNode nested = J(R"({"outbounds":[{"StreamSettings":{"TLSSETTINGS":{"serverName":"a"},
    "wsSettings":{"Headers":{"X-Mixed-Case":"v","Host":"h"}}}}],
    "dns":{"hosts":{"Domain":"1.2.3.4"}},"masterKeyLog":"f","qxLegs":{}})");
  xrayCanonicalizeKeys(nested);
  EXPECT_EQ(W(nested),
            R"({"dns":{"hosts":{"Domain":"1.2.3.4"}},"masterKeyLog":"f","outbounds":[{"streamSettings":{"tlsSettings":{"serverName":"a"},"wsSettings":{"headers":{"Host":"h","X-Mixed-Case":"v"}}}}],"qxLegs":{}})");
}

// Outbound tags are user data: a cost keyed by a tag that looks like a
// documented key keeps its spelling.
TEST(XrayFold, TagsNeverFoldOntoDocumentedKeys) {
  ConfigNode cfg = J(R"({"QXLegs":{"costs":{"Settings":2,"TAG":3},"required":["Settings"]},
    "outbounds":[{"tag":"Settings","protocol":"vless"}]})");
  EXPECT_TRUE(xrayCanonicalizeKeys(cfg).empty());
  EXPECT_EQ(W(cfg), R"({"QXLegs":{"costs":{"Settings":2,"TAG":3},"required":["Settings"]},"outbounds":[{"protocol":"vless","tag":"Settings"}]})");
}

TEST(XrayFold, NoteListsSixRecordsAndCountsAll) {
  std::vector<std::string> rec = {"A->a", "B->b", "C->c", "D->d", "E->e", "F->f", "G->g"};
  std::string note = xrayFoldNote(rec);
  EXPECT_NE(note.find("7 key(s) (A->a, B->b, C->c, D->d, E->e, F->f)"), std::string::npos) << note;
}

TEST(XrayFold, GetAndTake) {
  ConfigNode m = J(R"({"Reverse":1,"reverse":2,"REVERSE":3,"other":4})");
  EXPECT_EQ(xrayGetFold(m, "reverse")->AsInt(), 2);
  // No exact match exists, so the first stored entry wins. "REVERSE" would come first by bytes,
  // which shows that lookup follows map order, unlike xrayKeyVariants.
  EXPECT_EQ(xrayGetFold(m, "rEvErSe")->AsInt(), 1);
  auto v = xrayTakeFold(m, "reverse");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->AsInt(), 2);
  EXPECT_EQ(W(m), R"({"other":4})");
  EXPECT_FALSE(xrayTakeFold(m, "reverse"));
  EXPECT_EQ(xrayKeyVariants(J(R"({"b":1,"B":2,"A":3})"), "b"), (std::vector<std::string>{"b", "B"}));
}

TEST(XrayFold, AWGSettingsSurviveFolding) {
  ConfigNode cfg = J(R"({"Outbounds":[
    {"Protocol":" AWG ","settings":{"PrivateKey":"k","Jc":4,"Peers":[{"PublicKey":"p"}]},"Settings":{"x":1}},
    {"protocol":"vless","Settings":{"Address":"a"}}]})");
  // Detaching must come before folding and restoring after it. The AWG settings return with their
  // served case and the rival "Settings" is gone, while the vless outbound folds as usual.
  auto restore = xrayDetachAWGSettings(cfg);
  xrayCanonicalizeKeys(cfg);
  restore();
  EXPECT_EQ(W(cfg),
            R"({"outbounds":[{"protocol":" AWG ","settings":{"Jc":4,"Peers":[{"PublicKey":"p"}],"PrivateKey":"k"}},{"protocol":"vless","settings":{"address":"a"}}]})");

  // An outbound that had no settings must not gain any from the restore.
  ConfigNode none = J(R"({"outbounds":[{"protocol":"awg"}]})");
  auto r2 = xrayDetachAWGSettings(none);
  r2();
  EXPECT_EQ(W(none), R"({"outbounds":[{"protocol":"awg"}]})");
}

}  // namespace
}  // namespace config
