/*
 * Exercises the gate with a clock held in a local variable or fixture member, so window edges are
 * hit to the second. The cases follow lines through passing, withholding, roll-up, draining,
 * forced passes and eviction, then check how gateKey folds numbers and how gatedRouteLog joins the
 * parts. Several expectations depend on state left by earlier calls in the same test, so the order
 * of the steps counts.
 */
#include "core/config/routelog/loggate.h"

#include <gtest/gtest.h>

#include <string>

#include "core/config/routelog/testclock.h"

namespace config {
namespace {

using namespace std::chrono_literals;
using testing::localTime;

class LogGateTest : public ::testing::Test {
 protected:
  LogTime now = localTime(12, 0, 0);
  logGate gate{600s, 1, [this] { return now; }};
};

TEST_F(LogGateTest, WithheldLinesRollUpIntoTheNextPass) {
  // Folds to "probe #/# failed", the key that the other probe numbers below would also give.
  const std::string key = gateKey("probe 1/5 failed");
  auto first = gate.passOpt(key, "probe 1/5 failed", false);
  EXPECT_TRUE(first.second);
  EXPECT_EQ(first.first, "");

  const LogTime firstHeld = now + 10s;
  for (int i = 0; i < 4; ++i) {
    // The lines arrive at 12:00:10, 12:00:40, 12:01:10 and 12:01:40, inside the window opened at
    // 12:00:00.
    now = firstHeld + std::chrono::seconds(30 * i);
    auto r = gate.passOpt(key, "probe " + std::to_string(i + 2) + "/5 failed", false);
    EXPECT_FALSE(r.second) << i;
    EXPECT_EQ(r.first, "");
  }
  // Still inside the window (599 s after it opened).
  now = localTime(12, 0, 0) + 599s;
  EXPECT_FALSE(gate.passOpt(key, "probe 5/5 failed", false).second);

  now = localTime(12, 0, 0) + 600s;
  auto after = gate.passOpt(key, "probe 1/5 failed", false);
  EXPECT_TRUE(after.second);
  // Four lines from the loop and one at 599 s make 5; the time is that of the first withheld line.
  EXPECT_EQ(after.first, " (+5 like it since 12:00:10)");
  // The roll-up was said; the next window starts clean.
  now += 600s;
  EXPECT_EQ(gate.passOpt(key, "x", false), std::make_pair(std::string(), true));
}

TEST_F(LogGateTest, DrainSaysWhatWasWithheld) {
  gate.passOpt("a", "a line", false);
  now = localTime(12, 0, 5);
  gate.passOpt("a", "a line 2", false);
  now = localTime(12, 1, 0);
  gate.passOpt("a", "a line 3", false);
  now = localTime(12, 0, 30);  // a second key, withheld once, earlier than a's newest
  // This first line of b passes and uses up its burst, so only the second is withheld.
  gate.passOpt("b", "b line", false);
  gate.passOpt("b", "b line 2", false);
  now = localTime(12, 2, 0);
  gate.passOpt("c", "c passes only", false);

  auto lines = gate.drainHeld();
  ASSERT_EQ(lines.size(), 2u);
  // b comes first because 12:00:30 is earlier than a's newest withheld time, 12:01:00, although a
  // was first withheld at 12:00:05.
  EXPECT_EQ(lines[0], "b line 2 (held at 12:00:30, not said until now)");
  EXPECT_EQ(lines[1], "a line 3 (x2 held from 12:00:05 to 12:01:00, not said until now)");
  EXPECT_TRUE(gate.drainHeld().empty());

  // A drained key keeps its pass count: nothing more passes in that window,
  // and the next pass carries no roll-up of the drained lines.
  now = localTime(12, 5, 0);
  // The window of a, opened at 12:00:00, runs to 12:10:00, so this line is withheld and starts a
  // new count after the drain.
  EXPECT_FALSE(gate.passOpt("a", "a again", false).second);
  now = localTime(12, 10, 0);
  EXPECT_EQ(gate.passOpt("a", "a later", false), std::make_pair(std::string(" (+1 like it since 12:05:00)"), true));
}

TEST_F(LogGateTest, ForceAlwaysPassesAndReopensTheWindow) {
  gate.passOpt("k", "one", false);
  now += 1s;
  EXPECT_FALSE(gate.passOpt("k", "two", false).second);
  now += 1s;
  auto forced = gate.passOpt("k", "three", true);
  EXPECT_TRUE(forced.second);
  EXPECT_EQ(forced.first, " (+1 like it since 12:00:01)");
  now += 599s;  // the forced pass opened a new window
  // At 12:10:01 the window opened at 12:00:00 would have expired; the line is withheld because the
  // forced pass moved the start to 12:00:02.
  EXPECT_FALSE(gate.passOpt("k", "four", false).second);
}

TEST(LogGate, BurstPassesSeveralPerWindow) {
  LogTime now = localTime(8, 0, 0);
  logGate g(5s, 3, [&] { return now; });
  int passed = 0;
  // The bool counts as 0 or 1: three lines pass and two are withheld, all at 08:00:00.
  for (int i = 0; i < 5; ++i) passed += g.passOpt("k", "l", false).second;
  EXPECT_EQ(passed, 3);
  now += 5s;
  auto r = g.passOpt("k", "l", false);
  EXPECT_TRUE(r.second);
  EXPECT_EQ(r.first, " (+2 like it since 08:00:00)");
}

TEST(LogGate, SixtyFifthKeyEvictsTheLeastRecentlyOffered) {
  LogTime now = localTime(8, 0, 0);
  logGate g(600s, 1, [&] { return now; });
  for (int i = 0; i < 64; ++i) {
    now += 1s;
    ASSERT_TRUE(g.passOpt("k" + std::to_string(i), "l", false).second);
  }
  // Offering k0 again makes it recent; k1 is now the oldest.
  now += 1s;
  // A withheld line updates seen as well, which is what saves k0 from eviction.
  EXPECT_FALSE(g.passOpt("k0", "l", false).second);
  now += 1s;
  EXPECT_TRUE(g.passOpt("k64", "l", false).second);
  EXPECT_EQ(g.keyCount(), 64u);
  now += 1s;
  EXPECT_FALSE(g.passOpt("k0", "l", false).second);  // kept
  // Taking k1 in again evicts k2, by now the oldest, so the map stays at 64 keys.
  EXPECT_TRUE(g.passOpt("k1", "l", false).second);   // evicted, so new again
  g.reset();
  EXPECT_EQ(g.keyCount(), 0u);
  EXPECT_TRUE(g.passOpt("k0", "l", false).second);
}

// Port 443 stays in its case because no arrow follows it, and ":123->" stays because the port
// pattern wants four or five digits.
TEST(GateKey, FoldsVaryingNumbers) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"probe 3/5 failed after 1.5s (attempt 2)", "probe #/# failed after #d (attempt #)"},
      {"probe 4/5 failed after 2s (attempt 3)", "probe #/# failed after #d (attempt #)"},
      {"at 12:01:02.345 and 9:00:00", "at #:#:# and #:#:#"},
      {"took 1h2m3.5s then 250ms, 3 µs, 40 us", "took #d then #d, #d, #d"},
      {"read 512 KiB of 12MB and 3 bytes, 1 byte", "read #B of #B and #B, #B"},
      {"flow #123 on try 4, retry 12 and 3 more (2 retries, 5 lines)",
       "flow ## on try #, retry # and # more (# retries, # lines)"},
      {"10.0.0.2:51234->1.1.1.1:443 reset", "10.0.0.2:#->1.1.1.1:443 reset"},
      {"port :123-> stays", "port :123-> stays"},
      {"v2ray 5 ms2", "v2ray 5 ms2"},  // no word boundary after the unit
      {"cycle 7 veto 8 after 2 cycles", "cycle # veto # after # cycles"},
      {"plain line", "plain line"},
  };
  for (const auto& c : cases) EXPECT_EQ(gateKey(c.in), c.want) << c.in;
}

TEST(GatedRouteLog, WritesPassingLinesWithTheirRollUp) {
  config::setLogClock(testing::fakeClock);
  testing::fakeNow() = localTime(9, 0, 0);
  (void)drainRouteLog();
  // The gate runs on its own clock while the stamp clock stays at 09:00:00, so the roll-up says
  // 09:00:01 behind a 09:00:00 stamp.
  LogTime now = localTime(9, 0, 0);
  logGate g(10s, 1, [&] { return now; });
  gatedRouteLog(g, "[xray] mux failed after 2s");
  now += 1s;
  gatedRouteLog(g, "[xray] mux failed after 3s");
  now += 10s;
  // 11 s after the first line the 10 s window is over, so this line passes and carries the
  // roll-up.
  gatedRouteLog(g, "[xray] mux failed after 4s");
  gatedRouteLog(g, "[xray] other");
  EXPECT_EQ(drainRouteLog(),
            "[09:00:00] [xray] mux failed after 2s\n"
            "[09:00:00] [xray] mux failed after 4s (+1 like it since 09:00:01)\n"
            "[09:00:00] [xray] other\n");
  config::setLogClock(nullptr);
}

}  // namespace
}  // namespace config
