/*
 * Checks the exact log texts, the gate's counting and the monitor's delayed check. The fixture
 * tests drive the log by hand: they move a fake clock, report paths and call
 * checkMonitorOnlyChange() directly, then compare what the sink recorded. The last two tests use
 * the real clock, timer and queue, one to see the line arrive and one to destroy logs while their
 * checks are pending.
 */
#include "extension/path_log.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <thread>

namespace extension {
namespace {

using namespace std::chrono_literals;
using tp = std::chrono::system_clock::time_point;

// A path log on a fake clock (UTC, starting at 10:00:00) with a recording
// sink.
class PathLogTest : public ::testing::Test {
 protected:
  // The log prints local time, so the zone is fixed to UTC before any line is stamped; tzset()
  // makes the C library take up the new TZ.
  void SetUp() override {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    log.setClock([this] { return t; });
    // calls keeps each sink call as a batch, which shows what was written together and when a call
    // was empty; all is the same lines in one flat list.
    log.setSink([this](const std::vector<std::string>& lines) {
      calls.push_back(lines);
      for (const auto& l : lines) all.push_back(l);
    });
  }
  void TearDown() override {
    ::unsetenv("TZ");
    ::tzset();
  }
  void monitor(std::vector<netext::PathInterface> itf, int status = 1) {
    netext::NetworkPath p;
    p.status = status;
    p.interfaces = std::move(itf);
    // The monitor's update without its timer: the check runs by hand.
    log.onMonitorPathUpdate(p);
  }
  std::string last() const { return all.empty() ? "" : all.back(); }

  // Subtracting the remainder of 86400 gives midnight UTC, and 36000 s more is 10:00:00, the time
  // the expected texts start from.
  tp t = tp(std::chrono::seconds(1800000000 - 1800000000 % 86400 + 36000));
  RoskaNePathLog log;
  std::vector<std::vector<std::string>> calls;
  std::vector<std::string> all;
};

TEST_F(PathLogTest, Texts) {
  EXPECT_EQ(RoskaNePathLog::statusText(3), "requiresConnection");
  EXPECT_EQ(RoskaNePathLog::statusText(7), "status 7");
  EXPECT_EQ(RoskaNePathLog::pathReason("unsatisfied (No network route)"), "No network route");
  // The reason line wins over the parentheses after it, and its outer spaces are trimmed.
  EXPECT_EQ(RoskaNePathLog::pathReason("x\n  reason = Wi Fi off  \ny (other)"), "Wi Fi off");
  // The hyphen makes the reason unfit, and "fallback" is not used in its place.
  EXPECT_EQ(RoskaNePathLog::pathReason("reason = no-route\n(fallback)"), std::nullopt);
  EXPECT_EQ(RoskaNePathLog::pathReason("(has 1 digit)"), std::nullopt);
  // 49 letters is one over the limit of 48.
  EXPECT_EQ(RoskaNePathLog::pathReason("(" + std::string(49, 'a') + ")"), std::nullopt);
  EXPECT_EQ(RoskaNePathLog::pathReason("no parens"), std::nullopt);
  EXPECT_EQ(RoskaNePathLog::interfacesText({{"utun3", "other"}, {"ipsec0", "other"}}), "no interface");
  // Six distinct entries: four are shown and the other two are counted.
  EXPECT_EQ(RoskaNePathLog::interfacesText({{"en0", "wifi"},
                                            {"en1", "wired"},
                                            {"en2", "wired"},
                                            {"en3", "wired"},
                                            {"en4", "wired"},
                                            {"en5", "wired"}}),
            "en0 wifi + en1 wired + en2 wired + en3 wired + 2 more");
  // The first name has 17 characters, one over the limit, and the second has a hyphen. Both become
  // "? wired", which is listed once.
  EXPECT_EQ(RoskaNePathLog::interfacesText({{"abcdefghijklmnopq", "wired"}, {"a-b", "wired"}}), "? wired");
}

TEST_F(PathLogTest, TheGateHoldsTheThirdLineAndTellsItLater) {
  // The clock stands still, so all three lines fall in one window: two pass and the third is held
  // from 10:00:00.
  for (int i = 0; i < 3; ++i) log.ignored(1, 1, false, false, "satisfied");
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0], "[net] path update: satisfied, interfaces unknown - ignored (the same path), no re-dial");
  t += 10s;
  log.ignored(1, 1, false, false, "satisfied");  // held too
  // Now 70 s after the window opened, so the line passes and reports the two held ones.
  t += 60s;
  log.ignored(1, 1, false, false, "satisfied");
  EXPECT_EQ(last(),
            "[net] path update: satisfied, interfaces unknown - ignored (the same path), no re-dial (+2 like it "
            "since 10:00:00)");
}

TEST_F(PathLogTest, AnActedLineBringsHeldIgnoredLinesOutFirst) {
  // The third line is held under an "i" key, which the acted line below must bring out.
  for (int i = 0; i < 3; ++i) log.ignored(0, 1, false, false, "satisfied");
  t += 5s;
  calls.clear();
  log.acted(0, -1, 2, true, false, "unsatisfied (No route)");
  ASSERT_EQ(calls.size(), 1u);
  // One sink call with two lines: the held ignored line first, then the acted one. A single held
  // line gives its time as "held at", not as a range.
  ASSERT_EQ(calls[0].size(), 2u);
  EXPECT_EQ(calls[0][0],
            "[net] path update: satisfied, interfaces unknown - ignored (no previous path), no re-dial (held at "
            "10:00:00, not said until now)");
  EXPECT_EQ(calls[0][1],
            "[net] path update: unsatisfied (No route), interfaces unknown, expensive - a change (was: satisfied, "
            "interfaces unknown), routes re-applied, re-dial scheduled");
  // The same summary with another action is another key, so it passes at once. 0.04 s is printed
  // with one decimal as 0.0.
  log.acted(1, 0.04, 2, true, false, "unsatisfied (No route)");
  EXPECT_EQ(last(),
            "[net] path update: unsatisfied (No route), interfaces unknown, expensive - a change (was: the same in "
            "what this line shows), 0.0 s after our own settings apply: routes re-applied, no re-dial");
  // Without a description the text is "no path", although the status given is 1.
  log.acted(2, -1, 1, false, false, std::nullopt);
  EXPECT_EQ(last(),
            "[net] path update: no path, interfaces unknown - a change (was: unsatisfied (No route), interfaces "
            "unknown, expensive), not satisfied: the tunnel settings cleared, no re-dial");
}

TEST_F(PathLogTest, EndFlushesEveryKeyInTimeOrder) {
  // Lines at 10:00:00 and 10:00:01 pass; those at :02, :03 and :04 are held, hence x3 with that
  // range.
  for (int i = 0; i < 5; ++i) {
    log.acted(0, -1, 1, false, false, "a");
    t += 1s;
  }
  // These come at :05, :06 and :07 under a second key, so only the one at :07 is held.
  for (int i = 0; i < 3; ++i) {
    log.ignored(2, 1, false, false, "b");
    t += 1s;
  }
  calls.clear();
  log.end();
  ASSERT_EQ(calls.size(), 1u);
  ASSERT_EQ(calls[0].size(), 2u);
  EXPECT_EQ(calls[0][0],
            "[net] path update: satisfied, interfaces unknown - a change (was: the same in what this line shows), "
            "routes re-applied, re-dial scheduled (x3 held from 10:00:02 to 10:00:04, not said until now)");
  EXPECT_NE(calls[0][1].find("(held at 10:00:07, not said until now)"), std::string::npos) << calls[0][1];
  calls.clear();
  // The first end() emptied the gate, so the second calls the sink with no lines.
  log.end();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_TRUE(calls[0].empty());
}

TEST_F(PathLogTest, ThirtyThreeKeysDropTheOldest) {
  for (int i = 0; i < 3; ++i) log.ignored(0, 10, false, false, "x");  // two pass, one held
  // Each status makes its own key. With the first one that is 33, so the last insertion evicts
  // status 10, the key seen longest ago.
  for (int i = 0; i < 32; ++i) {
    t += 1s;
    log.ignored(0, 100 + i, false, false, "x");
  }
  // Within the first key's window, but its entry was dropped (held line
  // and all): the line passes as a new key's first.
  all.clear();
  log.ignored(0, 10, false, false, "x");
  ASSERT_EQ(all.size(), 1u);
  // The line has no "+1 like it" note, since the held count went with the evicted entry. Status
  // 131 is 100 + 31, the last one reported.
  EXPECT_EQ(all[0], "[net] path update: status 10, interfaces unknown - ignored (no previous path) (was: status 131, "
                    "interfaces unknown), no re-dial");
}

TEST_F(PathLogTest, MonitorOnlyChanges) {
  // The first path only sets the interfaces text and the baseline, so it neither writes a line nor
  // raises the generation.
  monitor({{"eth0", "wired"}});  // the baseline
  EXPECT_TRUE(all.empty());
  log.ignored(1, 1, false, false, "satisfied");
  EXPECT_EQ(last(), "[net] path update: satisfied, eth0 wired - ignored (the same path), no re-dial");
  t += 10s;
  monitor({{"eth0", "wired"}, {"wlan0", "wifi"}});
  int64_t g1 = log.monitorGeneration();
  t += 2s;
  monitor({{"wlan0", "wifi"}});
  int64_t g2 = log.monitorGeneration();
  t += 5s;
  // The second change raised the generation, so the check for g1 finds a mismatch.
  log.checkMonitorOnlyChange(g1);  // superseded
  all.clear();
  // The last provider report is 12 s older than this change, outside the 5 s, so the line is
  // written. Its "was" names the path just before, not the baseline.
  log.checkMonitorOnlyChange(g2);
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0],
            "[net] path update seen only by the NE's own monitor (no defaultPath update for the tunnel within 5 s): "
            "satisfied, wlan0 wifi (was: satisfied, eth0 wired + wlan0 wifi) - nothing done, no re-dial");
  // A provider report 4 s after the change covers it.
  t += 1s;
  monitor({{"wlan0", "wifi"}}, 2);
  int64_t g3 = log.monitorGeneration();
  t += 4s;
  log.acted(2, -1, 2, false, false, "unsatisfied");
  all.clear();
  // The report lies 4 s after the change, within the 5 s, so the check stays silent.
  log.checkMonitorOnlyChange(g3);
  EXPECT_TRUE(all.empty());
}

TEST(PathLogTimerTest, TheMonitorLineComesAfterTheQuietTime) {
  // The line reaches the sink through the log's timer and queue while this test polls, so both
  // sides lock mu.
  std::mutex mu;
  std::vector<std::string> lines;
  RoskaNePathLog log;  // goes before what its sink holds
  log.setSink([&](const std::vector<std::string>& l) {
    std::lock_guard lk(mu);
    lines.insert(lines.end(), l.begin(), l.end());
  });
  log.setMonitorQuiet(50ms);
  log.onMonitorPathUpdate({1, {{"eth0", "wired"}}, false, false, ""});
  // The first update is the baseline; this one differs in the expensive flag alone, which is
  // enough to arm the 50 ms check.
  log.onMonitorPathUpdate({1, {{"eth0", "wired"}}, true, false, ""});
  // Polls for about a second at least before giving up, so a slow machine does not fail the test
  // at 50 ms.
  for (int i = 0; i < 100; ++i) {
    {
      std::lock_guard lk(mu);
      if (!lines.empty()) break;
    }
    std::this_thread::sleep_for(10ms);
  }
  std::lock_guard lk(mu);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("satisfied, eth0 wired, expensive (was: satisfied, eth0 wired)"), std::string::npos);
}

// A log that goes away while its delayed check is armed, or while the check
// fires, neither crashes nor calls its sink afterwards (the sanitizer build
// sees any use after free).
TEST(PathLogTimerTest, ALogGoneBeforeItsCheckFiresIsLeftAlone) {
  std::atomic<int> after{0};
  for (auto quiet : {0ms, 1ms, 20ms}) {
    for (int i = 0; i < 20; ++i) {
      // Shared with the sink, so the flag outlives the log and a late sink call could still read
      // it. A call made before or during destruction is allowed and not counted.
      auto gone = std::make_shared<std::atomic<bool>>(false);
      {
        RoskaNePathLog log;
        log.setSink([gone, &after](const std::vector<std::string>&) {
          if (gone->load()) after++;
        });
        log.setMonitorQuiet(quiet);
        log.onMonitorPathUpdate({1, {{"eth0", "wired"}}, false, false, ""});
        // The second update is the one that arms the timer, and the log is destroyed right after
        // it. The 0 ms and 1 ms rounds aim at a check firing during destruction, the 20 ms rounds
        // at one still waiting.
        log.onMonitorPathUpdate({1, {{"eth0", "wired"}}, true, false, ""});
      }
      gone->store(true);
    }
  }
  // Longer than the longest quiet time of 20 ms, so a check that wrongly survived has time to fire
  // before the count is read.
  std::this_thread::sleep_for(40ms);
  EXPECT_EQ(after.load(), 0);
}

}  // namespace
}  // namespace extension
