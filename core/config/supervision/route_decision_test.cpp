/*
 * Tests the JSON form of a route decision and the state file that holds it. The JSON tests compare
 * whole strings, so member order, escaping and omitted members are all pinned down. The file tests
 * use a state directory fixture and check both the raw file and getLastRouteDecisionAnswer(). The
 * report tests cover the removal of "dbg" as well as the inputs that have to come back unchanged.
 */
#include "core/config/supervision/route_decision.h"

#include <gtest/gtest.h>

#include "core/config/supervision/method_answers.h"
#include "core/config/supervision/supervision_testing.h"

namespace config {
namespace {

using testing::exists;
using testing::slurp;
using testing::spit;

class RouteDecisionTest : public testing::StateDirTest {
 protected:
  std::string file() const { return at("roska-route"); }
};

routeDecision sample() {
  routeDecision d;
  // The values are matched by position: protocol, name, server, reason, rttMs. Reordering the
  // struct's fields would change what these lines mean.
  d.chosen = {"VLESS", "proxy", "[2001:db8::1]:443", "fastest responding path — RTT 80ms (lowest of 2 live routes)", 80};
  d.alternatives.push_back({"Hysteria2", "hy", "h.example:443", "live, RTT 120ms (slower than the selected route)", 120});
  return d;
}

TEST(RouteDecisionJSON, ShapeAndEscaping) {
  routeDecision d;
  d.chosen = {"VLESS", "a<b>&c", "", "x → y", 7};
  // The empty server stays as "", unlike the optional leg members, and the arrow passes through as
  // plain UTF-8.
  EXPECT_EQ(encodeRouteDecision(d),
            R"({"chosen":{"protocol":"VLESS","name":"a\u003cb\u003e\u0026c","server":"","reason":"x → y","rttMs":7},)"
            R"("alternatives":[]})");
}

TEST(RouteDecisionJSON, SelAndDbgMembers) {
  routeDecision d;
  d.chosen = {"VLESS", "p", "s:1", "r", 0};
  rdSel sel;
  sel.v = 1;
  sel.mode = "glue";
  sel.req = {"a"};
  sel.dropped = {{"b", "dead"}};
  // The first leg has an empty reason and a time of 0, so both are omitted from its object; the
  // second has both set and shows them.
  sel.legs = {{"a", "vless", "up", "", 0}, {"b", "hy2", "down", "timeout", 250}};
  sel.sw = {{5, "b", "a", "rtt"}};
  d.sel = sel;
  rdDbg dbg;
  dbg.err = {{"b", "timeout"}};
  d.dbg = dbg;
  EXPECT_EQ(encodeRouteDecision(d),
            R"({"chosen":{"protocol":"VLESS","name":"p","server":"s:1","reason":"r","rttMs":0},"alternatives":[],)"
            R"("sel":{"v":1,"mode":"glue","udp":"","raceMs":0,"touched":0,"req":["a"],)"
            R"("dropped":[{"tag":"b","why":"dead"}],"off":false,"mis":0,)"
            R"("legs":[{"tag":"a","kind":"vless","st":"up"},{"tag":"b","kind":"hy2","st":"down","why":"timeout","rttMs":250}],)"
            R"("sw":[{"t":5,"from":"b","to":"a","why":"rtt"}]},"dbg":{"err":{"b":"timeout"}}})");
  // The structs have no equality operator, so the round trip is checked by encoding the decoded
  // value and comparing texts.
  auto back = decodeRouteDecision(encodeRouteDecision(d));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(encodeRouteDecision(*back), encodeRouteDecision(d));
}

TEST_F(RouteDecisionTest, WriteReadClear) {
  SetLastRouteDecision(sample());
  std::string want = encodeRouteDecision(sample());
  EXPECT_EQ(slurp(file()), want);
  EXPECT_EQ(getLastRouteDecisionAnswer(), want);
  ClearRouteDecision();
  EXPECT_FALSE(exists(file()));
  EXPECT_EQ(getLastRouteDecisionAnswer(), "");
}

TEST_F(RouteDecisionTest, EmptyProtocolLeavesFileUntouched) {
  // Any write would replace this text with JSON, so finding "old" afterwards proves that the write
  // was skipped.
  spit(file(), "old");
  routeDecision d = sample();
  d.chosen.protocol.clear();
  SetLastRouteDecision(d);
  EXPECT_EQ(slurp(file()), "old");
}

TEST_F(RouteDecisionTest, LargeFileReadsFirstMiB) {
  // The file is 2 MiB, twice the limit, and the read returns its first half without an error.
  spit(file(), std::string(2 << 20, 'x'));
  EXPECT_EQ(ReadLastRouteDecision().size(), size_t{1} << 20);
}

TEST(RouteDecisionForReport, DropsDbgOnly) {
  std::string with =
      R"({"chosen":{"protocol":"VLESS","name":"p","server":"s","reason":"r","rttMs":3},"alternatives":[],)"
      R"("unknown":1,"dbg":{"race":"x","udpMs":{"a":5}}})";
  EXPECT_EQ(routeDecisionForReport(with),
            R"({"chosen":{"protocol":"VLESS","name":"p","server":"s","reason":"r","rttMs":3},"alternatives":[]})");
  // Without "dbg": unchanged, byte for byte (even its white space).
  std::string without = R"({ "chosen": {"protocol":"VLESS"}, "alternatives": [] , "x":1})";
  EXPECT_EQ(routeDecisionForReport(without), without);
  // Not decodable, or the wrong types: unchanged.
  for (std::string bad : {std::string(R"({"dbg": nope)"), std::string(R"({"chosen":{"rttMs":70000},"dbg":{}})"),
                          std::string(R"({"chosen":{"rttMs":-1},"dbg":{}})"),
                          std::string(R"({"chosen":"x","dbg":{}})")}) {
    EXPECT_EQ(routeDecisionForReport(bad), bad);
  }
}

}  // namespace
}  // namespace config
