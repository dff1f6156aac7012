// The selector's actor: steps, effect order, drainer, timers, fault
// containment, the clock-jump check and plan loading.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "core/config/selector/selector_testing.h"
#include "platform/base/task.h"

namespace config {
namespace {

using namespace seltest;

TEST(SelActor, EffectsRunAfterTheLockInQueueOrderAcrossSteps) {
  harness h;
  h.make(makePlan({{"a"}}));
  std::mutex mu;
  std::vector<int> order;
  std::atomic<bool> lockFree{true};
  auto gate = base::Signal::Make();
  // Step 1 from a caller's task: its first effect blocks until step 2 has
  // queued its own, so step 2's effects must join the running drain after
  // step 1's.
  ASSERT_TRUE(h.sel->stepPublic(0, [&](selEnv&) {
    h.sel->fxq([&] {
      // The effect runs without opMu: a read-only answer must not block.
      lockFree = h.sel->blocked() == false;
      gate->WaitFor(std::chrono::seconds(5));
      std::lock_guard lk(mu);
      order.push_back(1);
    });
    h.sel->fxq([&] {
      std::lock_guard lk(mu);
      order.push_back(2);
    });
  }));
  ASSERT_TRUE(waitFor([&] { return h.locked([](xrayLegSel& s) { return s.draining; }); }));
  ASSERT_TRUE(h.sel->stepPublic(0, [&](selEnv&) {
    h.sel->fxq([&] {
      std::lock_guard lk(mu);
      order.push_back(3);
    });
  }));
  gate->Fire();
  ASSERT_TRUE(waitFor([&] {
    std::lock_guard lk(mu);
    return order.size() == 3;
  }));
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
  EXPECT_TRUE(lockFree);
}

TEST(SelActor, ACallersStepNeverRunsEffectsOnItsOwnTask) {
  harness h;
  h.make(makePlan({{"a"}}));
  std::atomic<pthread_t> ran{};
  auto me = pthread_self();
  ASSERT_TRUE(h.sel->stepPublic(0, [&](selEnv&) { h.sel->fxq([&] { ran = pthread_self(); }); }));
  ASSERT_TRUE(waitFor([&] { return ran.load() != pthread_t{}; }));
  EXPECT_FALSE(pthread_equal(ran.load(), me));
}

// A selector closed just before the process ends leaves its last effects
// to a detached drainer; the process's end waits for it instead of tearing
// down what the effects still use (the route log's buffer, seen freed under
// the drainer at a test binary's exit).  The effect works for 300 ms.
TEST(SelActor, TheProcessEndWaitsForARunningDrainer) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        harness h;
        h.make(makePlan({{"a"}}));
        std::atomic<bool> started{false};
        h.sel->stepPublic(0, [&](selEnv&) {
          h.sel->fxq([&started] {
            started = true;
            // At work on the CPU: a task asleep in the system, even in
            // short steps, is one the end does not wait for.
            const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
            while (std::chrono::steady_clock::now() < until) {
            }
            static const char kDone[] = "the drainer finished\n";
            (void)!::write(2, kDone, sizeof(kDone) - 1);
          });
        });
        waitFor([&] { return started.load(); });
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "the drainer finished");
}

TEST(SelActor, AFaultInAStepClosesWithInternalErrorAndAnswersWaiters) {
  harness h;
  h.make(makePlan({{"a"}}));
  h.sel->start();  // racing: a gate waits
  std::atomic<bool> done{false};
  base::Error got;
  auto t = base::spawn("gate", [&] {
    got = h.sel->gate(base::Context::Background(), false, false);
    done = true;
  });
  ASSERT_TRUE(waitFor([&] { return h.locked([](xrayLegSel& s) { return s.waiters.size() == 1; }); }));
  bool ran = false;
  EXPECT_FALSE(h.sel->stepPublic(0, [&](selEnv&) {
    h.sel->fxq([&] { ran = true; });
    throw std::runtime_error("boom");
  }));
  ASSERT_TRUE(waitFor([&] { return done.load(); }));
  t.Join();
  EXPECT_EQ(got.Text(), "xray: the leg selector is closed");
  EXPECT_FALSE(ran) << "the faulted step's effects are dropped";
  EXPECT_EQ(h.locked([](xrayLegSel& s) { return s.closeWhy; }), "internal error");
  ASSERT_TRUE(waitFor([&] { return h.logged("[sel] closed: internal error"); })) << h.allLines();
}

TEST(SelActor, AFaultInAnEffectIsContainedAndTheNextEffectRuns) {
  harness h;
  h.make(makePlan({{"a"}}));
  std::atomic<bool> second{false};
  ASSERT_TRUE(h.sel->stepPublic(0, [&](selEnv&) {
    h.sel->fxq([] { throw std::runtime_error("effect boom"); });
    h.sel->fxq([&] { second = true; });
  }));
  ASSERT_TRUE(waitFor([&] { return second.load(); }));
  EXPECT_FALSE(h.sel->isClosed());
}

TEST(SelActor, AStoppedTimerDoesNotRunItsCallbackButOthersDrain) {
  harness h;
  h.make(makePlan({{"a"}}));
  bool fired = false, other = false;
  selTimerPtr t;
  h.sel->stepPublic(0, [&](selEnv&) {
    t = h.sel->after(base::seconds(1), 0, [&](selEnv&) { fired = true; });
    h.sel->after(base::seconds(2), 0, [&](selEnv&) { h.sel->fxq([&] { other = true; }); });
  });
  h.sel->stepPublic(0, [&](selEnv&) { h.sel->stop(t); });
  // That step's effects drain on a task of their own; the timer's effects
  // would join a drain still running there instead of running on the clock's.
  ASSERT_TRUE(waitFor([&] { return h.locked([](xrayLegSel& s) { return !s.draining && !s.drainer; }); }));
  h.clock->advance(base::seconds(3));
  EXPECT_FALSE(fired);
  EXPECT_TRUE(other) << "a timer's effects run on its own task (here: the clock's)";
}

TEST(SelActor, AWallClockJumpOfMoreThanOneSecondVoidsStallEvidence) {
  struct row {
    base::Duration jump;
    bool voided;
  };
  for (auto r : {row{base::seconds(2), true}, row{base::seconds(1), false}, row{-base::seconds(5), false}}) {
    harness h;
    h.make(makePlan({{"a"}}));
    h.sel->stepPublic(0, [](selEnv&) {});
    h.clock->advance(base::milliseconds(100));
    h.clock->jumpWall(r.jump);
    base::TimePoint at;
    h.sel->stepPublic(0, [&](selEnv& env) { at = env.now; });
    EXPECT_EQ(h.locked([](xrayLegSel& s) { return s.stallVoid; }) == at, r.voided)
        << "jump " << std::chrono::duration_cast<std::chrono::milliseconds>(r.jump).count() << "ms";
  }
}

TEST(SelActor, AMovedEpochClosesAtTheNextStep) {
  harness h;
  std::atomic<int64_t> epoch{1};
  auto d = h.deps();
  d.epochNow = [&] { return epoch.load(); };
  h.sel = newXrayLegSel(makePlan({{"a"}}), d);
  EXPECT_TRUE(h.sel->stepPublic(0, [](selEnv&) {}));
  epoch = 2;
  EXPECT_FALSE(h.sel->stepPublic(0, [](selEnv&) {}));
  EXPECT_TRUE(h.sel->isClosed());
  EXPECT_EQ(h.locked([](xrayLegSel& s) { return s.closeWhy; }), "the connection epoch moved");
}

TEST(SelActor, LoadPlanCarriesLegStateByIdOnly) {
  harness h;
  h.make(makePlan({{"dead"}, {"sus"}, {"susnever"}, {"broken", "vless", "", "", false, true}, {"noid"}, {"c", "vless", "", "", false, false, 5}, {"b", "vless", "", "", false, false, 5}}));
  auto old = h.locked([](xrayLegSel& s) {
    s.leg("dead")->st = std::string(kLegDead);
    s.leg("dead")->cause = "rst";
    s.leg("sus")->st = std::string(kLegSuspect);
    s.leg("sus")->lastGood = s.clockNow();
    s.leg("susnever")->st = std::string(kLegSuspect);
    s.leg("noid")->st = std::string(kLegDead);
    std::vector<std::string> servedTags;
    for (auto& l : s.served) servedTags.push_back(l->tag);
    return servedTags;
  });
  EXPECT_EQ(old.back(), "b") << "equal orders keep plan order: c before b";
  EXPECT_EQ(old[old.size() - 2], "c");
  auto fresh = makePlan({{"dead"}, {"sus"}, {"susnever"}, {"broken"}, {"noid", "vless", "x"}});
  fresh->byTag["noid"]->id.clear();
  h.locked([&](xrayLegSel& s) {
    auto oldLegs = s.legs;
    s.loadPlan(fresh, &oldLegs);
    return 0;
  });
  struct row {
    const char* tag;
    std::string_view st;
  };
  for (auto r : {row{"dead", kLegDead}, row{"sus", kLegGood}, row{"susnever", kLegUnknown}, row{"broken", kLegUnknown},
                 row{"noid", kLegUnknown}})
    EXPECT_EQ(h.locked([&](xrayLegSel& s) { return s.leg(r.tag)->st; }), r.st) << r.tag;
}

}  // namespace
}  // namespace config
