#include "platform/base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/log.h"
#include "platform/base/timer.h"
#include "tests/support/text.h"

namespace base {
namespace {

using testsupport::kReleaseBound;


TEST(Context, BackgroundIsNeverDone) {
  Context bg = Context::Background();
  EXPECT_EQ(bg.Done(), nullptr);
  EXPECT_FALSE(bg.IsDone());
  EXPECT_TRUE(bg.Err().ok());
  EXPECT_FALSE(bg.GetDeadline().has_value());
  EXPECT_FALSE(bg.WaitFor(milliseconds(1)));
}

TEST(Context, CancelReachesEveryDescendantButNoAncestorOrSibling) {
  auto [root, cancelRoot] = WithCancel(Context::Background());
  auto [a, cancelA] = WithCancel(root);
  auto [b, cancelB] = WithCancel(root);
  auto [a1, cancelA1] = WithCancel(a);
  Context a2v = WithValue(a, nullptr, 1);  // a value node between cancel nodes
  auto [a2, cancelA2] = WithTimeout(a2v, hours(1));
  auto [a21, cancelA21] = WithCancel(a2);

  cancelA();
  for (const Context* c : {&a, &a1, &a2v, &a2, &a21}) {
    EXPECT_TRUE(c->IsDone());
    EXPECT_EQ(c->Err().Text(), "context canceled");
    EXPECT_TRUE(errors::Is(c->Err(), ErrCanceled()));
  }
  EXPECT_FALSE(root.IsDone());
  EXPECT_FALSE(b.IsDone());
  EXPECT_TRUE(root.Err().ok());

  cancelRoot();
  EXPECT_TRUE(b.IsDone());
  EXPECT_EQ(b.Err().Text(), "context canceled");
}

TEST(Context, ChildCancelDoesNotReachParent) {
  auto [parent, cancelParent] = WithCancel(Context::Background());
  auto [child, cancelChild] = WithCancel(parent);
  cancelChild();
  EXPECT_TRUE(child.IsDone());
  EXPECT_FALSE(parent.IsDone());
  EXPECT_TRUE(parent.Err().ok());
  cancelParent();
  // The child keeps its own reason.
  EXPECT_EQ(child.Err().Text(), "context canceled");
}

TEST(Context, CancelIsIdempotentAndKeepsTheFirstReason) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), milliseconds(100));
  cancel();
  cancel();
  EXPECT_TRUE(ctx.IsDone());
  // Normally "canceled"; on a machine slow enough for the deadline to come
  // first, that one.  Either way the first reason stays.
  const std::string first = ctx.Err().Text();
  EXPECT_TRUE(first == "context canceled" || first == "context deadline exceeded") << first;
  std::this_thread::sleep_for(milliseconds(150));
  EXPECT_EQ(ctx.Err().Text(), first);
}

TEST(Context, DeadlineExceededText) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), milliseconds(10));
  EXPECT_TRUE(ctx.Done()->WaitFor(kReleaseBound));
  EXPECT_EQ(ctx.Err().Text(), "context deadline exceeded");
  EXPECT_TRUE(errors::Is(ctx.Err(), ErrDeadlineExceeded()));
  EXPECT_TRUE(IsTimeout(ctx.Err()));
  cancel();  // after the fact: no change
  EXPECT_EQ(ctx.Err().Text(), "context deadline exceeded");
}

TEST(Context, PastDeadlineIsDoneAtOnce) {
  auto [ctx, cancel] = WithDeadline(Context::Background(), Now() - seconds(1));
  EXPECT_TRUE(ctx.IsDone());
  EXPECT_EQ(ctx.Err().Text(), "context deadline exceeded");
}

TEST(Context, ChildOfTimedOutParentReportsTheParentsReason) {
  auto [parent, cancelParent] = WithTimeout(Context::Background(), milliseconds(10));
  auto [child, cancelChild] = WithCancel(parent);
  auto [grand, cancelGrand] = WithCancel(WithValue(child, nullptr, 0));
  EXPECT_TRUE(grand.Done()->WaitFor(kReleaseBound));
  EXPECT_EQ(child.Err().Text(), "context deadline exceeded");
  EXPECT_EQ(grand.Err().Text(), "context deadline exceeded");
}

TEST(Context, ChildOfDoneParentIsDoneAtOnce) {
  auto [parent, cancelParent] = WithCancel(Context::Background());
  cancelParent();
  auto [child, cancelChild] = WithTimeout(parent, hours(1));
  EXPECT_TRUE(child.IsDone());
  EXPECT_EQ(child.Err().Text(), "context canceled");
}

TEST(Context, DeadlineIsTheEarlierOfParentAndOwn) {
  const TimePoint t0 = Now();
  struct Case {
    const char* name;
    std::optional<Duration> parent;
    std::optional<Duration> own;
    std::optional<Duration> want;
  };
  const Case cases[] = {
      {"none", std::nullopt, std::nullopt, std::nullopt},
      {"own only", std::nullopt, hours(2), hours(2)},
      {"parent only", hours(2), std::nullopt, hours(2)},
      {"parent earlier", hours(1), hours(2), hours(1)},
      {"own earlier", hours(2), hours(1), hours(1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Context parent;
    CancelFunc cp = [] {};
    if (c.parent) std::tie(parent, cp) = WithDeadline(Context::Background(), t0 + *c.parent);
    // A value node in between must not hide the deadline.
    Context mid = WithValue(parent, nullptr, 0);
    Context child = mid;
    CancelFunc cc = [] {};
    if (c.own) {
      std::tie(child, cc) = WithDeadline(mid, t0 + *c.own);
    } else {
      std::tie(child, cc) = WithCancel(mid);
    }
    Deadline want;
    if (c.want) want = t0 + *c.want;
    EXPECT_EQ(child.GetDeadline(), want);
    cc();
    cp();
  }
}

TEST(Context, ChildWithLaterDeadlineEndsWithParent) {
  auto [parent, cp] = WithTimeout(Context::Background(), milliseconds(10));
  auto [child, cc] = WithTimeout(parent, hours(1));
  EXPECT_TRUE(child.Done()->WaitFor(kReleaseBound));
  EXPECT_TRUE(errors::Is(child.Err(), ErrDeadlineExceeded()));
}

TEST(Context, ValueLookupThroughCancelNodes) {
  static const ContextKey kA{"a"}, kB{"b"}, kMissing{"missing"};
  Context c1 = WithValue(Context::Background(), &kA, std::string("outer"));
  auto [c2, cancel2] = WithCancel(c1);
  Context c3 = WithValue(c2, &kB, 42);
  auto [c4, cancel4] = WithTimeout(c3, hours(1));
  Context c5 = WithValue(c4, &kA, std::string("inner"));  // shadows kA below

  ASSERT_NE(c4.ValueAs<std::string>(&kA), nullptr);
  EXPECT_EQ(*c4.ValueAs<std::string>(&kA), "outer");
  ASSERT_NE(c4.ValueAs<int>(&kB), nullptr);
  EXPECT_EQ(*c4.ValueAs<int>(&kB), 42);
  EXPECT_EQ(c4.Value(&kMissing), nullptr);
  EXPECT_EQ(*c5.ValueAs<std::string>(&kA), "inner");
  EXPECT_EQ(*c2.ValueAs<std::string>(&kA), "outer");
  EXPECT_EQ(c2.Value(&kB), nullptr);  // values never flow upwards
  EXPECT_EQ(c5.ValueAs<int>(&kA), nullptr);  // wrong type: nullptr, no throw
  // Value nodes share their parent's cancellation.
  cancel2();
  EXPECT_TRUE(c3.IsDone());
  EXPECT_TRUE(c5.IsDone());
  EXPECT_EQ(c5.Err().Text(), "context canceled");
  EXPECT_EQ(*c5.ValueAs<int>(&kB), 42);  // values survive cancellation
}

TEST(Context, AfterFuncRunsOnceWhenDone) {
  auto [parent, cancelParent] = WithCancel(Context::Background());
  auto [ctx, cancel] = WithCancel(parent);
  std::atomic<int> runs{0};
  auto stop = AfterFunc(ctx, [&] { ++runs; });
  EXPECT_EQ(runs.load(), 0);
  cancel();
  cancelParent();
  cancel();
  EXPECT_EQ(runs.load(), 1);
  EXPECT_FALSE(stop());  // already ran
}

TEST(Context, AfterFuncStopBeforeFire) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::atomic<int> runs{0};
  auto stop = AfterFunc(ctx, [&] { ++runs; });
  EXPECT_TRUE(stop());
  EXPECT_FALSE(stop());  // only the first stop stops it
  cancel();
  EXPECT_EQ(runs.load(), 0);
}

TEST(Context, AfterFuncOnDoneContextRunsAtOnce) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  int runs = 0;
  auto stop = AfterFunc(ctx, [&] { ++runs; });
  EXPECT_EQ(runs, 1);
  EXPECT_FALSE(stop());
}

TEST(Context, AfterFuncOnDeadline) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), milliseconds(10));
  auto fired = Signal::Make();
  auto stop = AfterFunc(ctx, [fired] { fired->Fire(); });
  EXPECT_TRUE(fired->WaitFor(kReleaseBound));
  EXPECT_FALSE(stop());
}

TEST(Context, AfterFuncOnBackgroundNeverRuns) {
  bool ran = false;
  auto stop = AfterFunc(Context::Background(), [&] { ran = true; });
  EXPECT_TRUE(stop());
  EXPECT_FALSE(ran);
}

TEST(Context, WaitForReturnsWhenCanceledFromAnotherThread) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread t([c = cancel] {
    std::this_thread::sleep_for(milliseconds(20));
    c();
  });
  EXPECT_TRUE(ctx.WaitFor(kReleaseBound));
  t.join();
}

// Children made while the parent is being cancelled from another thread all
// end up done: none slips between "parent done" and "hook registered".
TEST(Context, ChildrenRacingParentCancelAllEndDone) {
  for (int round = 0; round < 20; ++round) {
    auto [parent, cancel] = WithCancel(Context::Background());
    std::vector<std::vector<Context>> made(4);
    std::vector<std::thread> ts;
    std::atomic<bool> go{false};
    for (int i = 0; i < 4; ++i) {
      ts.emplace_back([&, i, p = parent] {
        while (!go.load()) {
        }
        for (int k = 0; k < 200; ++k) {
          auto [c, cc] = (k % 2) ? WithCancel(p) : WithTimeout(p, hours(1));
          made[i].push_back(c);
        }
      });
    }
    go = true;
    cancel();
    for (auto& t : ts) t.join();
    for (auto& v : made)
      for (auto& c : v) ASSERT_TRUE(c.IsDone());
  }
}

// Children dropped on other threads while the parent is being cancelled:
// their unhooking races the parent's firing; nothing may crash or linger.
TEST(Context, ChildrenDroppedWhileParentCancels) {
  for (int round = 0; round < 20; ++round) {
    auto [parent, cancel] = WithCancel(Context::Background());
    std::atomic<bool> go{false};
    std::vector<std::thread> ts;
    for (int i = 0; i < 4; ++i) {
      ts.emplace_back([&, p = parent] {
        while (!go.load()) {
        }
        for (int k = 0; k < 300; ++k) {
          auto [c, cc] = WithTimeout(p, hours(1));
          auto [g, gc] = WithCancel(c);
          auto stop = AfterFunc(g, [] {});
          if (k % 3 == 0) gc();
          if (k % 5 == 0) stop();
        }
      });
    }
    go = true;
    std::this_thread::sleep_for(microseconds(200 * (round % 5)));
    cancel();
    for (auto& t : ts) t.join();
    EXPECT_EQ(parent.Done()->CallbackCount(), 0u);
  }
}

// A long-lived parent must not keep children alive that nobody cancelled and
// nobody holds any more.
TEST(Context, DroppedChildIsFreedWhileParentLives) {
  static const ContextKey kK{"k"};
  auto [parent, cancelParent] = WithTimeout(Context::Background(), hours(1));
  std::weak_ptr<int> watch;
  {
    auto payload = std::make_shared<int>(7);
    watch = payload;
    // The payload hangs below the child's cancel node: if anything kept the
    // child node, it would keep the payload.
    Context v = WithValue(parent, &kK, payload);
    payload.reset();
    auto [child, cancelChild] = WithCancel(v);
    auto [grand, cancelGrand] = WithTimeout(child, hours(2));
    auto stop = AfterFunc(grand, [] {});
    EXPECT_FALSE(watch.expired());
  }
  EXPECT_TRUE(watch.expired());
  EXPECT_FALSE(parent.IsDone());
}

// Nor may it pile up bookkeeping for them: the parent's done signal and the
// timer service forget a child once the child is gone.
TEST(Context, DroppedChildrenLeaveNoBookkeepingBehind) {
  auto [parent, cancelParent] = WithCancel(Context::Background());
  const size_t timersBefore = PendingTimers();
  for (int i = 0; i < 1000; ++i) {
    auto [c, cc] = WithCancel(parent);
    auto [d, dc] = WithTimeout(parent, hours(1));
  }
  EXPECT_EQ(parent.Done()->CallbackCount(), 0u);
  EXPECT_LE(PendingTimers(), timersBefore);
  // Cancelled children likewise.
  for (int i = 0; i < 1000; ++i) {
    auto [d, dc] = WithTimeout(parent, hours(1));
    dc();
  }
  EXPECT_EQ(parent.Done()->CallbackCount(), 0u);
  EXPECT_LE(PendingTimers(), timersBefore);
  // A child still held stays registered.
  auto [held, heldCancel] = WithCancel(parent);
  EXPECT_EQ(parent.Done()->CallbackCount(), 1u);
  cancelParent();
  EXPECT_TRUE(held.IsDone());
}

// A timer callback may hold the last reference to a context that has a
// deadline timer of its own; letting go of it (which stops that timer) must
// not wedge the timer service.
TEST(Context, LastReferenceDroppedByATimerCallback) {
  auto fired = Signal::Make();
  {
    auto [ctx, cancel] = WithTimeout(Context::Background(), hours(1));
    Timer::After(milliseconds(1), [ctx = ctx, cancel = cancel, fired] { fired->Fire(); });
  }
  ASSERT_TRUE(fired->WaitFor(kReleaseBound));
  auto later = Signal::Make();
  Timer::After(milliseconds(5), [later] { later->Fire(); });
  EXPECT_TRUE(later->WaitFor(kReleaseBound)) << "the timer service stopped firing";
}

// A faulting AfterFunc callback must not keep the rest of the tree from
// being cancelled, whether the cancel comes from a caller or a deadline.
TEST(Context, FaultingAfterFuncDoesNotStopCancellation) {
  std::vector<std::string> lines;
  std::mutex mu;
  slog::SetSink([&](std::string_view l) {
    std::lock_guard lk(mu);
    lines.emplace_back(l);
  });
  {
    auto [parent, cancelParent] = WithCancel(Context::Background());
    auto stop = AfterFunc(parent, [] { throw std::runtime_error("callback fault"); });
    auto [child, cancelChild] = WithCancel(parent);
    EXPECT_NO_THROW(cancelParent());
    EXPECT_TRUE(child.IsDone());
  }
  {
    auto [parent, cancelParent] = WithTimeout(Context::Background(), milliseconds(5));
    auto stop = AfterFunc(parent, [] { throw std::runtime_error("callback fault"); });
    auto [child, cancelChild] = WithCancel(parent);
    EXPECT_TRUE(child.Done()->WaitFor(kReleaseBound));
    EXPECT_TRUE(parent.Done()->WaitFor(kReleaseBound));
    // The child may be done before the timer thread got to the faulting
    // callback (a child whose inherited deadline has passed is done at
    // once): wait for its line while the parent is still held.
    for (TimePoint until = Now() + kReleaseBound; Now() < until;) {
      {
        std::lock_guard lk(mu);
        if (lines.size() >= 2) break;
      }
      std::this_thread::sleep_for(milliseconds(1));
    }
  }
  slog::SetSink(nullptr);
  std::string all;
  for (const auto& l : lines) all += l;
  ASSERT_EQ(lines.size(), 2u) << all;
  for (const auto& l : lines) EXPECT_NE(l.find("panic=\"callback fault\""), std::string::npos) << l;
}

// Stopping an AfterFunc whose callback holds the last reference to a child of
// the same context drops that child (which unhooks itself from the parent)
// inside the stop: that must not deadlock.
TEST(Context, StoppingACallbackThatHoldsTheLastChild) {
  auto [parent, cancelParent] = WithCancel(Context::Background());
  std::function<bool()> stop;
  {
    auto [child, cancelChild] = WithCancel(parent);
    stop = AfterFunc(parent, [cancelChild = cancelChild] { cancelChild(); });
  }
  auto f = std::async(std::launch::async, [&] { return stop(); });
  if (f.wait_for(kReleaseBound) != std::future_status::ready) {
    fprintf(stderr, "stop() deadlocked\n");
    std::abort();
  }
  EXPECT_TRUE(f.get());
  EXPECT_EQ(parent.Done()->CallbackCount(), 0u);
}

}  // namespace
}  // namespace base
