/*
 * Pins down how the leg metadata code treats untidy input: wrong types, odd spellings, range
 * limits and missing values. Most cases parse a small JSON text with J and compare the resulting
 * record or scalar; the write-back case compares JSON text made by W.
 */
#include "core/config/legs/meta.h"

#include <gtest/gtest.h>

#include "core/configyaml/json.h"
#include "core/configyaml/json_testing.h"

namespace config {
namespace {

using configyaml::testing::J;
using configyaml::testing::W;

TEST(LegsMeta, ReadAndWrite) {
  EXPECT_EQ(qxLegsRead(J("[1]")).tolerance, -1);
  EXPECT_FALSE(qxLegs{}.asMap());

  // Each bad part must vanish alone: "fast" is no probe mode, cost c is below 1, d is a boolean,
  // the last key is empty, and "junk" is not an object.
  qxLegs r = qxLegsRead(J(R"({"select":" XRAY ","probe":"fast","udp":"follow","tolerance":"0",
      "required":"a, b,,c","costs":{"a":1,"b":"2.5","c":0.5,"d":true,"":3},
      "dropped":[{"tag":"x","why":"w","kind":"awg"},"junk",{"tag":"y","why":7}]})"));
  EXPECT_EQ(r.select, "xray");
  EXPECT_EQ(r.probe, "");
  EXPECT_EQ(r.udp, "follow");
  EXPECT_EQ(r.tolerance, 0);
  EXPECT_EQ(r.required, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(r.costs, (std::map<std::string, double>{{"a", 1}, {"b", 2.5}}));
  ASSERT_EQ(r.dropped.size(), 2u);
  EXPECT_EQ(r.dropped[1].why, "");
  // The unknown probe must not reappear, while tolerance 0 must. The kind key is left out for y
  // because it is empty.
  EXPECT_EQ(W(*r.asMap()),
            R"({"costs":{"a":1,"b":2.5},"dropped":[{"kind":"awg","tag":"x","why":"w"},{"tag":"y","why":""}],)"
            R"("required":["a","b","c"],"select":"xray","tolerance":0,"udp":"follow"})");

  // Covers both sides of the upper limit, a number given as text, a fraction, and negative values,
  // which all read as -1.
  for (auto [text, want] : std::vector<std::pair<std::string, int64_t>>{
           {"5000", 5000}, {"300", 300}, {"\"300\"", 300}, {"300.5", -1}, {"5001", -1}, {"-1", -1}, {"-2", -1}}) {
    EXPECT_EQ(qxLegsRead(J("{\"tolerance\":" + text + "}")).tolerance, want) << text;
  }
  EXPECT_EQ(qxLegsRead(J(R"({"required":["a,b","c"]})")).required, (std::vector<std::string>{"a", "b", "c"}));
}

TEST(LegsMeta, MetaSortsRequired) {
  qxLegs r;
  r.required = {"b", "a", "b", ""};
  // Set directly to get past the reader's range check, so that meta() has to catch it.
  r.tolerance = 7000;
  auto m = r.meta();
  EXPECT_EQ(m.Required, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(m.ToleranceMs, -1);
}

TEST(LegsMeta, ValueReaders) {
  for (auto t : {R"("Yes")", R"(" 1 ")", R"("TRUE")", "2", "true", "2.5"}) EXPECT_TRUE(xrayLegsTruthy(J(t))) << t;
  // "on" is deliberately among the false values: only 1, yes and true count as true texts.
  for (auto t : {R"("on")", R"("0")", R"("false")", "0", "false", "null", "[]"}) EXPECT_FALSE(xrayLegsTruthy(J(t))) << t;
  EXPECT_EQ(xrayLegsText(J("1e21")), "1000000000000000000000");
  EXPECT_EQ(xrayLegsText(J("0.5")), "0.5");
  EXPECT_FALSE(xrayLegsParseTolerance(""));
  EXPECT_EQ(*xrayLegsParseTolerance(" +12 "), 12);
}

TEST(LegsMeta, SiblingsModesAndRefusal) {
  // "auto" shows that siblings are not checked against the known modes, and "b, a" that their tag
  // order is kept.
  auto s = xrayLegSiblingsFrom(J(R"({"LegSelect":" Auto ","legprobe":"Lazy","requiredLegs":"b, a","legTolerance":" 150 "})"));
  EXPECT_EQ(s.legSelect, "auto");
  EXPECT_EQ(s.legProbe, "lazy");
  EXPECT_EQ(s.requiredLegs, (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(s.legTolerance, "150");

  xrayLegsMeta m;
  m.Probe = "rank";
  legPolicy p;
  p.legProbe = " Lazy ";
  EXPECT_EQ(xrayLegsProbeModeIn(m, p), "lazy");
  EXPECT_EQ(xrayLegsProbeModeIn(xrayLegsMeta{}, legPolicy{}), "rank");
  EXPECT_EQ(xrayLegsSelectMode("", xrayLegsMeta{}), "glue");
  m.Select = "xray";
  EXPECT_EQ(xrayLegsSelectMode(" GLUE", m), "glue");
  // An unknown override must leave the metadata's choice in force.
  EXPECT_EQ(xrayLegsSelectMode("other", m), "xray");

  EXPECT_FALSE(legRefuseRequired(J(R"({"requiredLegs":" , ,"})"), "vless"));
  EXPECT_FALSE(legRefuseRequired(J(R"({})"), "vless"));
  EXPECT_EQ(legRefuseRequired(J(R"({"RequiredLegs":"a"})"), "hysteria2").Text(),
            "required legs cannot be honoured by the hysteria2 form");
}

TEST(LegsMeta, Predicates) {
  // An outbound without a protocol counts as a proxy. The cast allows taking the address of a
  // temporary, which lives until the statement ends.
  EXPECT_TRUE(xrayLegsIsProxy(&static_cast<const ConfigNode&>(J("{}"))));
  ConfigNode freedom = J(R"({"protocol":"FreeDom"})");
  EXPECT_FALSE(xrayLegsIsProxy(&freedom));
  EXPECT_FALSE(xrayLegsIsProxy(nullptr));
  EXPECT_TRUE(xrayLegsIsAWG(J(R"({"protocol":" Awg "})")));
  EXPECT_TRUE(xrayLegsIsBlackhole(J(R"({"protocol":"Block"})")));
}

}  // namespace
}  // namespace config
