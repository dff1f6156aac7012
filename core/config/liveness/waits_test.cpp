/*
 * Checks the restart limit of contained bodies and the ways a supervisor wait can end: timeout,
 * new epoch, kick or tunnel traffic. Both fixtures replace global hooks with millisecond values
 * and put the old ones back, so the real loops run quickly on real sleeps. Contained runs are
 * judged by run counts and the route log, heartbeat waits by how often the replaced clock is read.
 */
#include "core/config/liveness/waits.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "core/config/liveness/liveness_testing.h"
#include "core/config/supervision/epoch.h"
#include "core/config/supervision/reconnect_state.h"
#include "tests/support/text.h"

namespace config {
namespace {

using testsupport::CountOf;

class ContainedTest : public testing::StateDirTest {
 protected:
  void SetUp() override {
    StateDirTest::SetUp();
    oldPause = panicRestartPause;
    // Four pauses occur before giving up, so 5 ms each keeps that test near 20 ms of sleeping.
    panicRestartPause = [] { return std::chrono::milliseconds(5); };
  }
  void TearDown() override {
    panicRestartPause = oldPause;
    StateDirTest::TearDown();
  }
  std::function<base::Duration()> oldPause;
};

TEST_F(ContainedTest, NormalBodyRunsOnceSilently) {
  int runs = 0;
  runContained(nextConnEpoch(), "liveness supervisor", [&] { ++runs; });
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(routeLog(), "");
}

TEST_F(ContainedTest, FaultingBodyIsRestartedFourTimesThenGivenUp) {
  int runs = 0;
  // The epoch is taken just before the call and nothing advances it, so only the fault count can
  // end the loop.
  runContained(nextConnEpoch(), "liveness supervisor", [&] {
    ++runs;
    throw std::runtime_error("boom " + std::to_string(runs));
  });
  EXPECT_EQ(runs, 5);
  std::string log = routeLog();
  EXPECT_EQ(CountOf(log, "[reconnect] liveness supervisor: recovered a panic — contained, the tunnel stays up: "), 5u)
      << log;
  EXPECT_NE(log.find("boom 5"), std::string::npos) << "the fault's text is printed";
  EXPECT_NE(log.find("liveness supervisor: 5 panics recovered — giving up on this vorrel (the tunnel stays up, "
                     "unsupervised)"),
            std::string::npos)
      << log;
}

TEST_F(ContainedTest, NoRestartOnceTheEpochMoved) {
  int runs = 0;
  runContained(nextConnEpoch(), "liveness supervisor", [&] {
    ++runs;
    // Advancing the epoch inside the body makes it stale by the time the fault is caught. The loop
    // then returns with one fault counted, far from the limit, which is why no give-up line
    // appears.
    nextConnEpoch();
    throw std::runtime_error("late");
  });
  EXPECT_EQ(runs, 1);
  std::string log = routeLog();
  EXPECT_EQ(CountOf(log, "recovered a panic"), 1u);
  EXPECT_EQ(log.find("giving up"), std::string::npos);
}

TEST_F(ContainedTest, ContainPanicAnswersWhetherTheBodyFaulted) {
  EXPECT_TRUE(containPanic("x", [] {}));
  EXPECT_FALSE(containPanic("background config prefetch", [] { throw std::logic_error("bad state"); }));
  EXPECT_NE(routeLog().find("background config prefetch: recovered a panic — contained, the tunnel stays up: "),
            std::string::npos);
}

// ---- Waits ----

std::atomic<int> stampCalls{0};
// Stands in for the wall clock; a re-stamp reads it once, so the call count equals the number of
// stamps.
int64_t countingMilli() {
  stampCalls.fetch_add(1);
  return 1'700'000'000'000;
}

class WaitTest : public testing::StateDirTest {
 protected:
  void SetUp() override {
    StateDirTest::SetUp();
    oldHeartbeat = heartbeatInterval;
    heartbeatInterval = [] { return std::chrono::milliseconds(10); };
    writeReconnectStateEsc(false, true, false);
    setSupervisionClocks(countingMilli, testing::fakeSteadyFn);
    // Zeroed last, so clock reads during set-up do not count towards a test's stamps.
    stampCalls = 0;
  }
  void TearDown() override {
    heartbeatInterval = oldHeartbeat;
    clearReconnectState();
    // Sources installed by a test capture its locals by reference, so none may stay installed
    // after it.
    SetTunnelActivitySource(nullptr);
    StateDirTest::TearDown();
  }
  std::function<base::Duration()> oldHeartbeat;
};

TEST_F(WaitTest, LongWaitRestampsAfterEverySliceButTheLast) {
  int64_t e = nextConnEpoch();
  // 100 ms in 10 ms heartbeats gives ten slices, and the tenth ends the wait without a stamp,
  // leaving nine.
  EXPECT_FALSE(reconnSleepWithHeartbeatKick(std::chrono::milliseconds(100), e, nullptr));
  EXPECT_EQ(stampCalls.load(), 9);
  stampCalls = 0;
  EXPECT_FALSE(reconnSleepWithHeartbeatKick(std::chrono::milliseconds(10), e, nullptr));
  EXPECT_EQ(stampCalls.load(), 0) << "a wait of one heartbeat is one plain wait";
}

TEST_F(WaitTest, NewEpochEndsTheWaitWithoutRestamp) {
  int64_t e = nextConnEpoch();
  int atMove = 0;
  std::thread mover([&] {
    // 15 ms normally falls inside the second slice: one stamp has been made by then, and the epoch
    // check at about 20 ms ends the wait.
    std::this_thread::sleep_for(std::chrono::milliseconds(15));
    nextConnEpoch();
    atMove = stampCalls.load();
  });
  auto start = base::Now();
  EXPECT_FALSE(reconnSleepWithHeartbeatKick(std::chrono::seconds(30), e, nullptr));
  mover.join();
  EXPECT_LT(base::Now() - start, std::chrono::seconds(10));
  // One extra stamp is allowed because the waiter may have passed its epoch check just before the
  // move and stamp just after atMove was read.
  EXPECT_LE(stampCalls.load(), atMove + 1) << "no slice after the move is stamped";
}

TEST_F(WaitTest, KickEndsTheWait) {
  auto ch = std::make_shared<base::Channel<int>>(1);
  // The value is queued before the wait starts, so the first slice returns at once and no second
  // thread is needed.
  ch->TrySend(1);
  EXPECT_TRUE(reconnSleepWithHeartbeatKick(std::chrono::seconds(30), nextConnEpoch(), ch));
  EXPECT_EQ(ch->Size(), 0u) << "the kick is taken off";
}

TEST_F(WaitTest, IdleTunnelStretchesOnlyTheNormalInterval) {
  const auto normal = std::chrono::milliseconds(20);
  const auto span = std::chrono::milliseconds(150);
  const auto slice = std::chrono::milliseconds(10);
  int64_t e = nextConnEpoch();
  livenessIdle idle;

  idle.arm();
  // Without a source arm() leaves the object unarmed, so the wait ends after the plain 20 ms.
  EXPECT_EQ(idle.waitKick(normal, normal, span, slice, e, nullptr).total, normal) << "no activity source";

  // The counter moves on its third read (the mark, the look after the
  // normal wait, the look after one slice): the idle stretch is then exactly
  // one slice, however slow the machine.
  std::atomic<uint64_t> bytes{100};
  std::atomic<int> reads{0};
  SetTunnelActivitySource([&] { return bytes.load() + (reads.fetch_add(1) >= 2 ? 1 : 0); });
  idle.arm();
  auto w = idle.waitKick(normal, normal, std::chrono::seconds(30), slice, e, nullptr);
  EXPECT_EQ(w.total, normal + slice) << "an idle tunnel stretches the wait until the traffic";
  EXPECT_FALSE(w.kicked);
  SetTunnelActivitySource([&] { return bytes.load(); });

  idle.arm();
  // 5 ms differs from the normal 20 ms, so there is no stretch even though the counter stands
  // still. The call still uses up the mark, which the next expectation relies on.
  EXPECT_EQ(idle.waitKick(std::chrono::milliseconds(5), normal, span, slice, e, nullptr).total,
            std::chrono::milliseconds(5))
      << "a confirmation wait is never stretched";

  EXPECT_EQ(idle.waitKick(normal, normal, span, slice, e, nullptr).total, normal) << "a mark serves one wait only";

  idle.arm();
  // Started after arm(), so the mark is the count before the added byte. The byte comes at about
  // 40 ms, during the stretch, and the look after the current 10 ms slice sees it; the one-second
  // bound leaves room for slow machines.
  std::thread traffic([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
    bytes.fetch_add(1);
  });
  w = idle.waitKick(normal, normal, std::chrono::seconds(30), slice, e, nullptr);
  traffic.join();
  EXPECT_LT(w.total, std::chrono::seconds(1)) << "traffic ends the stretch within a slice";
}

}  // namespace
}  // namespace config
