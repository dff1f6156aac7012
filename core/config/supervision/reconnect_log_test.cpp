/*
 * Exercises the route-log writers, the per-key gates and the session-end hook by comparing the log
 * text they leave behind. The fixture pins the clock and empties the gates and the hook before
 * each case, because these live for the whole process and would carry held lines over. The gate
 * cases write a line, repeat it so that it is held, and then look at how a drain or a forced line
 * reports the held ones.
 */
#include "core/config/supervision/reconnect_log.h"

#include <gtest/gtest.h>

#include <regex>

#include "core/config/routelog/loggate.h"
#include "core/config/routelog/testclock.h"
#include "core/config/supervision/supervision_testing.h"

namespace config {
namespace {

using config::testing::fakeClock;
using config::testing::fakeNow;
using config::testing::localTime;

class ReconnectLogTest : public testing::StateDirTest {
 protected:
  void SetUp() override {
    StateDirTest::SetUp();
    // No case moves the clock afterwards, so stamps can be compared exactly and each repeat falls
    // inside the gate's window.
    fakeNow() = localTime(9, 5, 7);
    setLogClock(fakeClock);
    for (logGate* g : {&reconnectLogGate(), &enginePingLogGate(), &poolLogGate(), &muxErrLogGate()}) g->reset();
    setSessionLogEndHook({});
  }
  void TearDown() override {
    setLogClock(nullptr);
    StateDirTest::TearDown();
  }
};

TEST_F(ReconnectLogTest, LineCarriesStampAndTopic) {
  logReconnect("probe {} failed: {}", 3, "timeout");
  EXPECT_EQ(routeLog(), "[09:05:07] [reconnect] probe 3 failed: timeout\n");
}

TEST_F(ReconnectLogTest, GatedRepeatsAreHeldAndToldAtTheNextConnect) {
  logReconnectGated("re-dial attempt {} failed after {}s", 1, 2);
  // The attempt number and the seconds differ from the first line, yet the gate treats it as a
  // repeat.
  logReconnectGated("re-dial attempt {} failed after {}s", 2, 3);  // same key: held
  logReconnectGated("re-dial attempt {} failed after {}s", 3, 4);  // held
  EXPECT_EQ(routeLog(), "[09:05:07] [reconnect] re-dial attempt 1 failed after 2s\n");
  sessionLogGatesStart();
  std::string log = routeLog();
  // The count x2 stands for attempts 2 and 3, and the text shown is that of the later one.
  EXPECT_NE(log.find("[09:05:07] [reconnect] before this connect: re-dial attempt 3 failed after 4s (x2 held from "),
            std::string::npos)
      << log;
  // The gates forgot their keys: the same line passes again at once.
  logReconnectGated("re-dial attempt {} failed after {}s", 4, 5);
  EXPECT_NE(routeLog().find("[reconnect] re-dial attempt 4 failed after 5s\n"), std::string::npos);
}

TEST_F(ReconnectLogTest, PoolLinesKeyedByPoolAndForcedNews) {
  gatedPoolLog(7, "[pool] leg a down");
  gatedPoolLog(7, "[pool] leg a down");  // held
  gatedPoolLog(8, "[pool] leg a down");  // another pool: its own key
  newsPoolLog(7, "[pool] leg a down");   // forced: written, with the held count
  std::string log = routeLog();
  std::regex held(R"(\[pool\] leg a down \(\+1 like it since \d\d:\d\d:\d\d\)\n)");
  // Three lines are the first of pool 7, the first of pool 8 and the forced one; the held repeat
  // shows up only as the +1.
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 3) << log;
  EXPECT_TRUE(std::regex_search(log, held)) << log;
}

TEST_F(ReconnectLogTest, SessionEndDrainsInOrderAndKeepsKeys) {
  logReconnectGated("probe failed");
  logReconnectGated("probe failed");  // held
  gatedRouteLog(muxErrLogGate(), "[core] common/mux: failed to handler mux client connection");
  gatedRouteLog(muxErrLogGate(), "[core] common/mux: failed to handler mux client connection");  // held
  (void)drainRouteLog();
  // Taken after the drain, so that `added` holds just what the session end writes.
  std::string before = routeLog();
  sessionLogGatesEnd();
  std::string added = routeLog().substr(before.size());
  size_t rec = added.find("[09:05:07] [reconnect] probe failed (held at ");
  size_t mux = added.find("common/mux: failed to handler mux client connection (held at ");
  ASSERT_NE(rec, std::string::npos) << added;
  ASSERT_NE(mux, std::string::npos) << added;
  EXPECT_LT(rec, mux) << "the reconnect gate drains first";
  // The keys stay: a repeat within the window is held again.
  logReconnectGated("probe failed");
  // An unchanged log size shows that the repeat wrote nothing.
  EXPECT_EQ(routeLog().size(), before.size() + added.size());
}

TEST_F(ReconnectLogTest, SessionLogEndHookRunsOnce) {
  int runs = 0;
  setSessionLogEndHook([&] { ++runs; });
  saySessionLogEnd();
  saySessionLogEnd();
  EXPECT_EQ(runs, 1);
}

}  // namespace
}  // namespace config
