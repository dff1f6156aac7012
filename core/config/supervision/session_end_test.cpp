/*
 * Checks which steps the two session ends run, in what order, and what shared state each step
 * sees. The fixture installs hooks that append a step's name to one vector and the connection
 * epoch and the presence of the verdict file to two others, so the three vectors line up by index.
 * Each test runs OnVPNClose or OnClientAbandoned on its own thread and then compares the recorded
 * steps, the epoch, the stop file or the route log. The hooks are process-wide, so they have to be
 * taken out before the fixture goes.
 */
#include "core/config/supervision/session_end.h"

#include <gtest/gtest.h>

#include "core/config/supervision/epoch.h"
#include "core/config/supervision/reconnect_log.h"
#include "core/config/supervision/reconnect_policy.h"
#include "core/config/supervision/reconnect_state.h"
#include "core/config/supervision/supervision_testing.h"
#include "core/config/supervision/telemetry.h"

namespace config {
namespace {

using testing::exists;
using testing::slurp;

class SessionEndTest : public testing::StateDirTest {
 protected:
  void SetUp() override {
    StateDirTest::SetUp();
    ASSERT_FALSE(SetReconnectPolicy("{}"));
    // The tests without a session depend on none being open, so one left by earlier code is ended
    // before the hooks go in.
    telemSessionEnd("close");
    calls_.clear();
    SessionEndHooks h;
    h.reconnResetBudget = [this] { record("budget"); };
    h.resetPrefetchHash = [this] { record("prefetch"); };
    h.clearLiveTransport = [this] { record("live"); };
    h.closeLegSelectors = [this](std::string_view why) { record("selectors:" + std::string(why)); };
    h.closeAbandonedBox = [this] { record("box"); };
    h.clearSingboxReuse = [this] { record("reuse"); };
    h.stopMemGuard = [this] { record("memguard"); };
    h.dropCoreSwitch = [this] { record("switch"); };
    h.reconnectMirrorReset = [this] { record("mirror"); };
    setSessionEndHooks(std::move(h));
    // This hook is installed apart from SessionEndHooks but records into the same vectors, which
    // lets its place among the other steps be checked.
    setSessionLogEndHook([this] { record("logend"); });
  }
  void TearDown() override {
    // The installed lambdas capture this; left in place, a later session end would call into a
    // destroyed fixture.
    setSessionEndHooks({});
    setSessionLogEndHook({});
    StateDirTest::TearDown();
  }
  // Records a step with what the shared state looked like at that moment.
  void record(const std::string& step) {
    calls_.push_back(step);
    epochs_.push_back(currentConnEpoch());
    verdictPresent_.push_back(exists(at("roska-reconnect-state")));
  }
  std::vector<std::string> calls_;
  std::vector<int64_t> epochs_;
  std::vector<bool> verdictPresent_;
};

TEST_F(SessionEndTest, DisconnectOrder) {
  telemSessionStart(0);
  // Puts the verdict file in place first, so its recorded presence can change from true to false
  // during the end.
  writeReconnectStateEsc(false, true, true);
  int64_t before = currentConnEpoch();
  OnVPNClose();
  EXPECT_EQ(calls_, (std::vector<std::string>{"logend", "budget", "prefetch", "live", "selectors:vpn closed", "box",
                                              "reuse", "memguard", "switch", "mirror"}));
  EXPECT_EQ(epochs_.front(), before) << "the log end runs in the old epoch";
  // Index 0 is the log end, 1 the budget reset and 2 the prefetch reset, as in the list of calls
  // above.
  EXPECT_EQ(epochs_[1], before + 1) << "the epoch moves before the budget reset";
  EXPECT_TRUE(verdictPresent_[1]) << "the verdict is cleared after the budget reset";
  EXPECT_FALSE(verdictPresent_[2]);
  EXPECT_FALSE(telemHasSession());
  EXPECT_NE(slurp(at("roska-tunnel-stop")).find(R"("reason":"close")"), std::string::npos);
  EXPECT_NE(routeLog().find("[tunnel] session closed (disconnect)\n"), std::string::npos) << routeLog();
}

TEST_F(SessionEndTest, AbandonedOrder) {
  telemSessionStart(0);
  int64_t before = currentConnEpoch();
  OnClientAbandoned();
  EXPECT_EQ(calls_, (std::vector<std::string>{"logend", "budget", "selectors:client abandoned", "box", "reuse",
                                              "live", "memguard", "switch", "mirror"}));
  EXPECT_EQ(currentConnEpoch(), before + 1);
  EXPECT_NE(slurp(at("roska-tunnel-stop")).find(R"("reason":"abandoned")"), std::string::npos);
  EXPECT_NE(routeLog().find("[tunnel] session closed (the start failed: the core was abandoned)\n"),
            std::string::npos);
}

TEST_F(SessionEndTest, WithoutSessionAllStepsButNoLine) {
  int64_t before = currentConnEpoch();
  OnVPNClose();
  // Ten is the log end plus the nine hooks: a missing session skips none of them.
  EXPECT_EQ(calls_.size(), 10u);
  EXPECT_EQ(currentConnEpoch(), before + 1);
  EXPECT_EQ(routeLog().find("session closed"), std::string::npos);
  // A second end in a row advances again and repeats harmlessly; the log
  // end hook ran once.
  OnVPNClose();
  EXPECT_EQ(currentConnEpoch(), before + 2);
  // The second end adds the nine hooks again, but no further log end.
  EXPECT_EQ(std::count(calls_.begin(), calls_.end(), "logend"), 1);
}

TEST_F(SessionEndTest, WithoutHooksNothingBreaks) {
  // Replaces the recording hooks with empty functions, which the session ends skip, so nothing
  // reaches calls_.
  setSessionEndHooks({});
  setSessionLogEndHook({});
  OnVPNClose();
  OnClientAbandoned();
  EXPECT_TRUE(calls_.empty());
}

}  // namespace
}  // namespace config
