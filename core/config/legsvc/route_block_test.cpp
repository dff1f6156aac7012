/*
 * Feeds hand-made selector snapshots to the route object and route block builders and compares the
 * exact texts, sizes and JSON that come back. One describe callback supplies protocol and server
 * for most tests, so the expected strings depend on it as well as on the snapshot. Most tests are
 * pure. The last one writes through the shared route log and epoch counter, so it has to take its
 * own epoch and drain the log before it looks at anything.
 */
#include "core/config/legsvc/route_block.h"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/config/routelog/routelog.h"
#include "core/config/supervision/epoch.h"

namespace config {
namespace {

// Sets just the fields that nearly every test needs. Cause, error, race result and UDP time keep
// their defaults, and a test that needs them fills them in afterwards.
legSnapLeg snapLeg(std::string tag, std::string kind, std::string st, int64_t rtt = 0) {
  legSnapLeg l;
  l.Tag = std::move(tag);
  l.Kind = std::move(kind);
  l.St = std::move(st);
  l.RttMs = rtt;
  return l;
}

// The kind is checked before the tag, so the empty-tag answer is reached only for kinds other than
// hy2 and xhttp. That answer, "xray" with no server, is what the object shows as the chosen route
// when no leg is active.
std::pair<std::string, std::string> describeByKind(std::string_view tag, std::string_view kind) {
  if (kind == "hy2") return {"hysteria2/udp/xray", "h.example:443"};
  if (kind == "xhttp") return {"vless/xhttp/xray", "x.example:443"};
  if (tag.empty()) return {"xray", ""};
  return {std::string(kind) + "/tcp/xray", ""};
}

// With no active TCP leg, the required-down flag decides the reason. The same empty leg without
// the flag reads "no leg answered" in the next test.
TEST(LegRouteObject, NoActiveLegWithARequiredLegDown) {
  legSelSnapshot s;
  s.ReqDown = true;
  s.Legs = {snapLeg("a", "vless", "dead")};
  routeDecision d = legRouteObjectWith(describeByKind, s);
  EXPECT_EQ(d.chosen.reason, "sel: required leg unavailable");
  EXPECT_EQ(d.chosen.protocol, "xray");
  EXPECT_EQ(d.chosen.name, "");
  EXPECT_EQ(d.chosen.rttMs, 0);
  std::string block = legRouteBlock(describeByKind, s);
  EXPECT_NE(block.find("⚠ Fallback (no live route): no leg"), std::string::npos) << block;
}

TEST(LegRouteObject, ChosenReasons) {
  legSelSnapshot s;
  s.ActiveTCP = "b";
  s.Legs = {snapLeg("a", "vless", "dead"), snapLeg("b", "vless", "good", 40)};
  // The count includes the winner, so 4 touched legs are reported as 3 others.
  s.Touched = 4;
  EXPECT_EQ(legChosenReason(s), "sel: race winner after 3 other leg(s) were tried");
  // A switch that led to the active leg explains the choice better than the race does: the touched
  // count is still 4 here, yet the switch is what gets reported.
  s.Switches = {{12, "a", "b", "hello"}};
  EXPECT_EQ(legChosenReason(s), "sel: hello switch from a");
  // This switch leads to "a" while "b" is active, so it does not explain the current leg and the
  // race wording returns. With one touched leg there are no others to count.
  s.Switches = {{12, "b", "a", "rst"}};
  s.Touched = 1;
  EXPECT_EQ(legChosenReason(s), "sel: race winner");
  s.ActiveTCP.clear();
  EXPECT_EQ(legChosenReason(s), "sel: no leg answered");
}

TEST(LegRouteObject, SelectorPartAndAlternatives) {
  legSelSnapshot s;
  s.Mode = "glue/rank";
  s.ActiveTCP = "b";
  s.ActiveUDP = "c";
  s.RaceWhy = "adopt";
  s.Required = {"b"};
  s.Legs = {snapLeg("a", "vless", "dead"), snapLeg("b", "xhttp", "good", 40), snapLeg("c", "hy2", "unknown")};
  s.Legs[0].Why = "rst";
  s.Legs[0].Err = "connection refused";
  s.Legs[2].UdpMs = 7;
  routeDecision d = legRouteObjectWith(describeByKind, s);
  std::string j = encodeRouteDecision(d);
  // Comparing the whole text pins the key order and what is left out. A leg's zero RTT is omitted
  // under "sel" but written as 0 under "chosen" and "alternatives". The UDP leg "c" still counts
  // as an alternative, because only the active TCP leg is taken out.
  EXPECT_EQ(j,
            R"({"chosen":{"protocol":"vless/xhttp/xray","name":"b","server":"x.example:443","reason":"sel: race winner","rttMs":40},)"
            R"("alternatives":[{"protocol":"vless/tcp/xray","name":"a","server":"","reason":"dead: rst","rttMs":0},)"
            R"({"protocol":"hysteria2/udp/xray","name":"c","server":"h.example:443","reason":"unknown","rttMs":0}],)"
            R"("sel":{"v":1,"mode":"glue/rank","udp":"c","raceMs":0,"touched":0,"req":["b"],"dropped":[],"off":false,"mis":0,)"
            R"("legs":[{"tag":"a","kind":"vless","st":"dead","why":"rst"},{"tag":"b","kind":"xhttp","st":"good","rttMs":40},)"
            R"({"tag":"c","kind":"hy2","st":"unknown"}],"sw":[]},)"
            R"("dbg":{"err":{"a":"connection refused"},"udpMs":{"c":7},"race":"adopt"}})");
}

TEST(LegRouteObject, DebugErrorsAreCutAtAWordAndOneLine) {
  // The loop stops at 34 repeats of 6 bytes, 204 in all, which is still well over the limit once
  // each line break has been folded.
  std::string words;
  while (words.size() < 200) words += "word\r\n";
  std::string got = legDbgErr(words);
  EXPECT_EQ(got.find('\n'), std::string::npos);
  EXPECT_EQ(got.substr(got.size() - 3), "…");
  // The ellipsis takes 3 bytes in UTF-8 and is added after the cut, so the bound is 120 + 3 and
  // the last byte of kept text sits at size - 4.
  EXPECT_LE(got.size(), 120u + 3);
  EXPECT_EQ(got[got.size() - 4], 'd');  // cut at the last space before byte 120
  // No space after byte 60: cut at a character start, never inside one.
  std::string wide = std::string(59, 'x') + " " + std::string(30, 'y');
  for (int i = 0; i < 30; ++i) wide += "é";
  got = legDbgErr(wide);
  // The JSON parser rejects invalid UTF-8 inside a string, so half of an "é" before the ellipsis
  // would fail here.
  EXPECT_TRUE(nlohmann::json::accept("\"" + got + "\"")) << got;
  EXPECT_EQ(got.substr(got.size() - 3), "…");
}

TEST(LegRouteObject, FittingDropsDebugThenSwitchesAndKeepsTheLastLegAndTag) {
  // Each leg brings a 100-byte error, which appears only in the debug part, and one switch. The
  // leg count therefore sets how far the object overshoots: 20 legs carry 2000 bytes of errors
  // alone.
  auto snap = [](int legs) {
    legSelSnapshot s;
    s.ActiveTCP = "leg-0";
    for (int i = 0; i < legs; ++i) {
      legSnapLeg l = snapLeg(fmt::format("leg-{}", i), "vless", "dead");
      l.Why = "hello";
      l.Err = std::string(100, 'e');
      s.Legs.push_back(l);
      s.Switches.push_back({i, fmt::format("leg-{}", i), "leg-0", "probe"});
    }
    return s;
  };
  // Without its debug part it fits: the rest stays whole.
  routeDecision d = legRouteObjectWith(describeByKind, snap(20));
  EXPECT_FALSE(d.dbg);
  ASSERT_TRUE(d.sel);
  // Twenty switches went in. The object carries at most 8 even when it has room to spare.
  EXPECT_EQ(d.sel->sw.size(), 8u);
  EXPECT_EQ(d.alternatives.front().protocol, "vless/tcp/xray");
  // Larger: only the last two switches stay.
  d = legRouteObjectWith(describeByKind, snap(28));
  EXPECT_EQ(d.sel->sw.size(), 2u);
  // The two that stay are the newest: the switches were numbered 0 to 27.
  EXPECT_EQ(d.sel->sw.back().t, 27);
  EXPECT_LE(encodeRouteDecision(d).size(), legRouteLimit);

  // Very many long legs: alternatives, then legs go, never the last leg.
  legSelSnapshot big;
  big.ActiveTCP = "x";
  big.Required = {std::string(64, 'r'), std::string(64, 's')};
  // Tags of 64 bytes make 80 legs at least 5120 bytes, so the limit cannot be met by dropping the
  // alternatives alone.
  for (int i = 0; i < 80; ++i) big.Legs.push_back(snapLeg(fmt::format("{:064}", i), "vless", "good", 5));
  d = legRouteObjectWith(describeByKind, big);
  EXPECT_LE(encodeRouteDecision(d).size(), legRouteLimit);
  EXPECT_TRUE(d.alternatives.empty());
  EXPECT_GE(d.sel->legs.size(), 1u);
  // The required tags survive although legs had to go.
  EXPECT_EQ(d.sel->req.size(), 2u);
}

TEST(LegRouteObject, CutsKeepWholeCharactersAndTheObjectItsBound) {
  legSelSnapshot s;
  // A 64-byte cut inside a two-byte character, and a description of a
  // kilobyte of them: the JSON never carries half a character.
  std::string tag = std::string(63, 't') + "é" + "rest";
  s.ActiveTCP = tag;
  s.ActiveUDP = tag;
  s.Mode = std::string(40, 'm');
  // The RTT is above what the object reports and is expected back capped at 65535.
  legSnapLeg l = snapLeg(tag, "vless", "good", 70000);
  s.Legs = {l};
  for (int i = 0; i < 40; ++i) s.Required.push_back(std::string(63, 'q') + "é");
  // Protocol and server are 4000 bytes each, so either one alone nearly fills the limit.
  auto huge = [](std::string_view, std::string_view) {
    std::string d;
    for (int i = 0; i < 2000; ++i) d += "é";
    return std::pair<std::string, std::string>{d, d};
  };
  routeDecision d = legRouteObjectWith(huge, s);
  std::string j = encodeRouteDecision(d);
  EXPECT_LE(j.size(), legRouteLimit);
  // A split character could surface as an escaped replacement character or as its raw three bytes,
  // so both forms are searched for.
  EXPECT_EQ(j.find("\\ufffd"), std::string::npos) << j.substr(0, 200);
  EXPECT_EQ(j.find("\xef\xbf\xbd"), std::string::npos);
  // The "é" occupies bytes 64 and 65 of the tag. A 64-byte cut would take half of it, so the cut
  // steps back to 63 bytes.
  EXPECT_EQ(d.chosen.name, std::string(63, 't'));
  EXPECT_EQ(d.chosen.rttMs, 65535);
}

// The snapshot gives only "u" (carries UDP) and "r" (required) a special role. Every other row
// uses the tag "a", so its text comes from the leg's own fields.
TEST(LegRouteBlock, StatesOfLegs) {
  legSelSnapshot s;
  s.ActiveTCP = "t";
  s.ActiveUDP = "u";
  s.Required = {"r"};
  // Takes the leg by value and hands back the edited copy, so a row can set extra fields inside
  // the table's initializer.
  auto with = [](legSnapLeg l, auto fn) {
    fn(l);
    return l;
  };
  struct {
    legSnapLeg leg;
    std::string want;
  } cases[] = {
      {with(snapLeg("a", "", "dead"), [](auto& l) { l.Why = "memory"; }),
       "dead: memory — cooling on this network, asked again by the fail-back"},
      {with(snapLeg("a", "", "dead"), [](auto& l) { l.Why = "rst"; l.Err = "refused"; }), "dead: rst — refused"},
      {snapLeg("a", "", "good", 12), "alive, RTT 12ms"},
      {snapLeg("a", "", "good"), "alive, not measured"},
      {with(snapLeg("a", "", "broken"), [](auto& l) { l.Why = "build"; l.Err = "bad key"; }),
       "not usable — build: bad key"},
      {with(snapLeg("a", "", "broken"), [](auto& l) { l.Err = "bad key"; }), "not usable — bad key"},
      {snapLeg("a", "", "suspect", 9), "suspect: being checked, RTT 9ms"},
      {with(snapLeg("u", "", "unknown"), [](auto& l) { l.UdpMs = 5; }), "in use (UDP), up (UDP probe 5ms); no TCP verdict"},
      {with(snapLeg("u", "", "good", 8), [](auto& l) { l.UdpMs = 5; }), "alive, RTT 8ms; carries UDP (UDP probe 5ms)"},
      {snapLeg("a", "", "unknown", 30), "standby, RTT 30ms when last measured"},
      {with(snapLeg("a", "", ""), [](auto& l) { l.Asked = true; }),
       "asked after the race (a candidate or a UDP probe), no TCP verdict"},
      {with(snapLeg("a", "", ""), [](auto& l) { l.Race = "cut"; }),
       "tried in the race, no answer before the winner's (not judged)"},
      {with(snapLeg("a", "", ""), [](auto& l) { l.Race = "spare"; }), "not tried (spare)"},
      {snapLeg("r", "", ""), "not tried; required"},
  };
  for (const auto& c : cases) EXPECT_EQ(legRouteBlockState(c.leg, s), c.want);
}

// Among these kinds only xhttp gets a note, even though its description already names it. Unknown
// and empty kinds give an empty string.
TEST(LegRouteBlock, KindNotes) {
  EXPECT_EQ(legKindNote("hy2", "hysteria2/udp/xray"), "");
  EXPECT_EQ(legKindNote("xhttp", "vless/xhttp/xray"), "xhttp");
  EXPECT_EQ(legKindNote("ss", "shadowsocks/tcp/xray"), "");
  EXPECT_EQ(legKindNote("vless", "vless/tcp/xray"), "");
  EXPECT_EQ(legKindNote("other", "x"), "");
  EXPECT_EQ(legKindNote("", "x"), "");
}

TEST(LegRouteBlock, ServedTagsAndErrorsReachTheLogOnOneLine) {
  legSelSnapshot s;
  s.ActiveTCP = "a\r\nFAKE";
  legSnapLeg a = snapLeg("a\r\nFAKE", "vless", "good", 10);
  legSnapLeg b = snapLeg("b\nINJECTED", "vless", "dead");
  b.Why = "rst";
  b.Err = "refused\r\n[00:00:00] forged line";
  s.Legs = {a, b};
  s.Dropped = {{"c\rX", "bad\nconfig"}};
  s.Required = {"b\nINJECTED"};
  s.Decision = "probe\nwin";
  std::string block = legRouteBlock(describeByKind, s);
  // The block itself has many lines, so a bare newline proves nothing. Each pattern is a line
  // break directly followed by text that came from the snapshot.
  for (std::string_view forged : {"\nFAKE", "\nINJECTED", "\n[00:00:00] forged", "\rX", "\nconfig", "\nwin"}) {
    EXPECT_EQ(block.find(forged), std::string::npos) << forged << "\n" << block;
  }
  // A CR LF pair turns into one space. Dropping it would join the words, and keeping it would
  // start a new line.
  EXPECT_NE(block.find("a FAKE"), std::string::npos) << block;
}

TEST(LegRouteBlock, BlockListsTwentyNineAndCountsTheRest) {
  legSelSnapshot s;
  s.ActiveTCP = "leg-0";
  s.Mode = "glue/rank";
  for (int i = 0; i < 40; ++i) s.Legs.push_back(snapLeg(fmt::format("leg-{}", i), "vless", "unknown"));
  for (int i = 0; i < 5; ++i) s.Dropped.push_back({fmt::format("gone-{}", i), "refused"});
  std::string block = legRouteBlock(describeByKind, s);
  EXPECT_NE(block.find("Other routes offered (30):"), std::string::npos) << block;
  // Besides the active leg there are 39 legs and 5 dropped entries, 44 in all. With 29 listed, 15
  // remain.
  EXPECT_NE(block.find("… 15 more — not listed (the `[sel] pool:` line names every leg)"), std::string::npos);
  EXPECT_NE(block.find("pool: 40 legs, engine glue/rank"), std::string::npos);
  // The cap belongs to the block alone: the object still holds all 40 legs.
  EXPECT_EQ(legRouteObjectWith(describeByKind, s).sel->legs.size(), 40u);
}

TEST(LegRouteBlock, RepeatsWithinTheWindowAreOneLine) {
  SetSingboxLogDir("");
  int64_t epoch = nextConnEpoch();
  // Clears what earlier tests left in the shared log, so that the first drain below holds this
  // block only.
  drainRouteLog();
  legSelSnapshot s;
  s.ActiveTCP = "a";
  s.Legs = {snapLeg("a", "vless", "good", 10), snapLeg("b", "vless", "unknown")};
  legRouteBlockLog(epoch, describeByKind, s);
  std::string first = drainRouteLog();
  EXPECT_NE(first.find("✓ Connected via: vless/tcp/xray  [a]"), std::string::npos) << first;
  legRouteBlockLog(epoch, describeByKind, s);
  std::string second = drainRouteLog();
  EXPECT_NE(second.find("[sel] route: TCP a, UDP none — the same legs and states as the route block at "),
            std::string::npos)
      << second;
  EXPECT_EQ(second.find("Connected via"), std::string::npos);
  // One leg's changed state is enough for a full block again, although the repeat window is still
  // open.
  s.Legs[1].St = "dead";
  legRouteBlockLog(epoch, describeByKind, s);
  EXPECT_NE(drainRouteLog().find("Connected via"), std::string::npos);
  // A block of an epoch that is no longer current is not logged.
  nextConnEpoch();
  // The state changes once more, so without the epoch check a full block would appear. An empty
  // log can only come from that check.
  s.Legs[1].St = "good";
  legRouteBlockLog(epoch, describeByKind, s);
  EXPECT_EQ(drainRouteLog(), "");
}

}  // namespace
}  // namespace config
