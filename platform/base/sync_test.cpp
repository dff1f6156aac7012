/*
 * Tests one-shot signals, waits on several signals, bounded channels, timers and tickers, mostly
 * with real threads and short real sleeps. The usual shape for a blocked call is to start it with
 * std::async, sleep 20 ms so that it is likely waiting, release it, and check through the future
 * that it came back within kReleaseBound. Signals also serve as plumbing: a timer callback fires
 * one and the test thread waits on it. Counters are bumped before that fire, so the test may read
 * them once its wait returns.
 */
#include "platform/base/sync.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <future>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/base/log_testing.h"
#include "platform/base/task.h"
#include "platform/base/timer.h"
#include "tests/support/text.h"

namespace base {
namespace {

using testsupport::kReleaseBound;


using slog::LogCapture;

// ---- Signal ----

TEST(Signal, FiresOnceAndStaysFired) {
  Signal s;
  EXPECT_FALSE(s.Fired());
  EXPECT_FALSE(s.WaitFor(milliseconds(1)));
  EXPECT_TRUE(s.Fire());
  // The flag is already set under the signal's mutex, so the second call returns before it touches
  // the callback list.
  EXPECT_FALSE(s.Fire());
  EXPECT_TRUE(s.Fired());
  // A zero wait has a deadline of now, yet gives true: WaitUntil asks whether the signal fired
  // before it looks at the deadline.
  EXPECT_TRUE(s.WaitFor(milliseconds(0)));
  s.Wait();  // returns at once
}

// The flag is tested and set in one critical section, so a single caller sees it unset. That
// caller also swaps out the callback list, which is why one winner goes with one run of the
// callback.
TEST(Signal, ConcurrentFireHasExactlyOneWinner) {
  for (int round = 0; round < 50; ++round) {
    auto s = Signal::Make();
    std::atomic<int> winners{0}, runs{0};
    s->OnFire([&] { ++runs; });
    std::vector<std::thread> ts;
    for (int i = 0; i < 6; ++i) ts.emplace_back([&] { winners += s->Fire() ? 1 : 0; });
    for (auto& t : ts) t.join();
    EXPECT_EQ(winners.load(), 1);
    EXPECT_EQ(runs.load(), 1);
  }
}

TEST(Signal, WaitIsReleasedByFireFromAnotherThread) {
  auto s = Signal::Make();
  auto f = std::async(std::launch::async, [s] { return s->WaitFor(hours(1)); });
  // The result does not hang on this sleep: if the other thread is late, WaitFor finds the signal
  // fired and still returns true.
  std::this_thread::sleep_for(milliseconds(20));
  s->Fire();
  ASSERT_EQ(f.wait_for(kReleaseBound), std::future_status::ready);
  EXPECT_TRUE(f.get());
}

TEST(Signal, CallbacksRunOnceAndRemoveStopsThem) {
  Signal s;
  int a = 0, b = 0, c = 0;
  s.OnFire([&] { ++a; });
  uint64_t idB = s.OnFire([&] { ++b; });
  s.OnFire([&] { ++c; });
  EXPECT_NE(idB, 0u);
  EXPECT_TRUE(s.Remove(idB));
  // Removing b leaves a flagged gap, as it is not last in the list and one gap is too few to
  // compact. The search finds the entry again and the flag makes this false; the count below is 3
  // entries less 1 gap.
  EXPECT_FALSE(s.Remove(idB));
  EXPECT_EQ(s.CallbackCount(), 2u);
  s.Fire();
  s.Fire();
  EXPECT_EQ(a, 1);
  EXPECT_EQ(b, 0);
  EXPECT_EQ(c, 1);
  EXPECT_EQ(s.CallbackCount(), 0u);
  // After firing: runs at once, id 0, nothing to remove.
  int d = 0;
  // Ids start at 1, so 0 is free to mean that the callback already ran.
  EXPECT_EQ(s.OnFire([&] { ++d; }), 0u);
  EXPECT_EQ(d, 1);
  EXPECT_FALSE(s.Remove(0));
}

// Callbacks removed from among many, in a scattered order, are gone and the
// others each run once, in the order they were registered (with one
// registered after the removals last); an id is removed only once.
TEST(Signal, RemovingSomeOfManyCallbacksLeavesTheOthersInOrder) {
  // Static because a lambda below captures ran alone and passes this to push_back, which binds it
  // by reference; an automatic variable would have to be captured for that.
  static constexpr int kMany = 100;
  struct Case {
    const char* name;
    bool (*removed)(int);
  };
  // The cases drive the list down different paths. With the first half removed, the tail stays in
  // place and gaps pile up until the fiftieth makes 50 * 2 >= 100, which compacts the list to 50
  // entries. Removing the latest ones pops the tail together with the gaps next to it.
  const Case cases[] = {
      {"one in the middle", [](int i) { return i == 50; }},
      {"the latest ones", [](int i) { return i >= 80; }},
      {"the first half", [](int i) { return i < 50; }},
      {"all but every tenth", [](int i) { return i % 10 != 0; }},
      {"all", [](int) { return true; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Signal s;
    std::vector<int> ran;
    std::vector<uint64_t> ids;
    for (int i = 0; i < kMany; ++i) ids.push_back(s.OnFire([&ran, i] { ran.push_back(i); }));
    std::vector<int> expected;
    for (int i = 0; i < kMany; ++i) {
      if (!c.removed(i)) expected.push_back(i);
    }
    for (int k = 0; k < kMany; ++k) {
      // 37 and 100 share no factor, so k = 0 to 99 gives each index once: 0, 37, 74, 11, 48 and so
      // on.
      const int i = (k * 37) % kMany;  // every one once, scattered
      if (!c.removed(i)) continue;
      EXPECT_TRUE(s.Remove(ids[size_t(i)])) << i;
      // Must fail however the entry went: still there as a flagged gap, popped from the tail, or
      // erased by a compaction.
      EXPECT_FALSE(s.Remove(ids[size_t(i)])) << i;
    }
    EXPECT_EQ(s.CallbackCount(), expected.size());
    // A new id is higher than those before it, so appending keeps the list sorted for the binary
    // search and this callback runs last.
    s.OnFire([&ran] { ran.push_back(kMany); });
    expected.push_back(kMany);
    s.Fire();
    EXPECT_EQ(ran, expected);
    EXPECT_EQ(s.CallbackCount(), 0u);
  }
}

TEST(Signal, FaultingCallbackIsContainedAndOthersStillRun) {
  LogCapture cap;
  Signal s;
  int before = 0, after = 0;
  s.OnFire([&] { ++before; });
  s.OnFire([] { throw std::runtime_error("cb fault"); });
  s.OnFire([&] { ++after; });
  // Kept outside the macro so that the return value can be checked as well as the absence of a
  // throw.
  bool fired = false;
  EXPECT_NO_THROW(fired = s.Fire());
  EXPECT_TRUE(fired);
  EXPECT_EQ(before, 1);
  EXPECT_EQ(after, 1);
  // Registered after firing: runs at once, contained likewise.
  EXPECT_NO_THROW(s.OnFire([] { throw std::runtime_error("late fault"); }));
  auto lines = cap.Lines();
  // One line comes from the loop in Fire, the other from the at-once path of OnFire. An assertion,
  // since the lines are indexed next.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("level=ERROR"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find(R"(panic="cb fault")"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find(R"(panic="late fault")"), std::string::npos) << lines[1];
}

TEST(Signal, CallbackMayUseTheSignal) {
  // A callback registering another one (or reading the signal) must not
  // deadlock; the nested one runs at once.
  Signal s;
  int nested = 0;
  bool sawFired = false;
  // Fire has released the mutex and moved the list to a local by the time this runs. Otherwise
  // Fired would lock a non-recursive mutex twice, and a nested registration could grow the vector
  // being walked.
  s.OnFire([&] {
    sawFired = s.Fired();
    s.OnFire([&] { ++nested; });
  });
  s.Fire();
  EXPECT_TRUE(sawFired);
  EXPECT_EQ(nested, 1);
}

// ---- waitAny ----

TEST(WaitAny, ReturnsLowestFiredIndex) {
  // The null entry is skipped but keeps its place, so the last signal is still index 3.
  std::vector<SignalPtr> s = {Signal::Make(), Signal::Make(), nullptr, Signal::Make()};
  s[3]->Fire();
  EXPECT_EQ(waitAny(s, std::nullopt), 3);
  s[1]->Fire();
  EXPECT_EQ(waitAny(s, std::nullopt), 1);
}

TEST(WaitAny, TimesOut) {
  std::vector<SignalPtr> s = {Signal::Make(), nullptr};
  EXPECT_EQ(waitAny(s, Now() + milliseconds(10)), -1);
  EXPECT_EQ(waitAny(s, Now() - seconds(1)), -1);
  // With no signals nothing can fire, so it takes a deadline to end this wait.
  EXPECT_EQ(waitAny({}, Now() + milliseconds(1)), -1);
}

TEST(WaitAny, ReleasedByAFireFromAnotherThread) {
  std::vector<SignalPtr> s = {Signal::Make(), Signal::Make(), Signal::Make()};
  auto f = std::async(std::launch::async, [s] { return waitAny(s, std::nullopt); });
  std::this_thread::sleep_for(milliseconds(20));
  s[2]->Fire();
  ASSERT_EQ(f.wait_for(kReleaseBound), std::future_status::ready);
  EXPECT_EQ(f.get(), 2);
}

TEST(WaitAny, LeavesNoCallbacksOnLongLivedSignals) {
  auto lived = Signal::Make();
  for (int i = 0; i < 100; ++i) {
    auto quick = Signal::Make();
    quick->Fire();
    EXPECT_EQ(waitAny({lived, quick}, std::nullopt), 1);
    // The call above returns from its first scan, before it registers anything. This one does
    // register on the long-lived signal, times out, and has to take its callback back.
    EXPECT_EQ(waitAny({lived}, Now() + microseconds(10)), -1);
  }
  EXPECT_EQ(lived->CallbackCount(), 0u);
}

// ---- Channel ----

TEST(Channel, FifoAndTrySendOnFullFails) {
  Channel<int> ch(3);
  EXPECT_TRUE(ch.TrySend(1));
  EXPECT_TRUE(ch.TrySend(2));
  EXPECT_TRUE(ch.TrySend(3));
  EXPECT_FALSE(ch.TrySend(4));
  EXPECT_EQ(ch.Size(), 3u);
  EXPECT_EQ(ch.TryRecv(), 1);
  EXPECT_TRUE(ch.TrySend(5));
  // Taking 1 made room for 5, so the queue holds 2, 3, 5 here.
  EXPECT_EQ(ch.Recv(), 2);
  EXPECT_EQ(ch.RecvFor(seconds(1)), 3);
  EXPECT_EQ(ch.TryRecv(), 5);
  EXPECT_EQ(ch.TryRecv(), std::nullopt);
}

TEST(Channel, ZeroCapacityHoldsOne) {
  // The constructor raises 0 to 1; with a limit of 0 the queue would count as full even when
  // empty, and no send could succeed.
  Channel<int> ch(0);
  EXPECT_TRUE(ch.TrySend(1));
  EXPECT_FALSE(ch.TrySend(2));
}

TEST(Channel, RecvTimesOut) {
  Channel<int> ch(1);
  EXPECT_EQ(ch.RecvFor(milliseconds(10)), std::nullopt);
  EXPECT_EQ(ch.RecvUntil(Now() - seconds(1)), std::nullopt);
}

TEST(Channel, CloseWakesBlockedReceiversAndKeepsQueuedValues) {
  Channel<int> ch(4);
  std::vector<std::future<std::optional<int>>> fs;
  for (int i = 0; i < 3; ++i) fs.push_back(std::async(std::launch::async, [&] { return ch.Recv(); }));
  std::this_thread::sleep_for(milliseconds(20));
  ch.Close();
  for (auto& f : fs) {
    ASSERT_EQ(f.wait_for(kReleaseBound), std::future_status::ready);
    EXPECT_EQ(f.get(), std::nullopt);
  }
  EXPECT_TRUE(ch.Closed());
  EXPECT_FALSE(ch.TrySend(1));
  // Returns at once despite having no deadline: a closed channel counts as ready, and the closed
  // check then refuses the value although there is room.
  EXPECT_FALSE(ch.SendUntil(1, std::nullopt));

  Channel<int> ch2(4);
  ch2.TrySend(7);
  ch2.TrySend(8);
  ch2.Close();
  EXPECT_EQ(ch2.Recv(), 7);  // drained in order after close
  EXPECT_EQ(ch2.Recv(), 8);
  EXPECT_EQ(ch2.Recv(), std::nullopt);
}

TEST(Channel, SendUntilWaitsForRoomOrCloseOrDeadline) {
  Channel<int> ch(1);
  ASSERT_TRUE(ch.TrySend(1));
  EXPECT_FALSE(ch.SendUntil(2, Now() + milliseconds(10)));  // full: times out

  auto f = std::async(std::launch::async, [&] { return ch.SendUntil(3, std::nullopt); });
  std::this_thread::sleep_for(milliseconds(20));
  // Senders and receivers wait on the same condition variable, so the receive's notify reaches the
  // blocked sender. The timed-out 2 was never queued, so 3 follows 1.
  EXPECT_EQ(ch.Recv(), 1);  // makes room
  ASSERT_EQ(f.wait_for(kReleaseBound), std::future_status::ready);
  EXPECT_TRUE(f.get());
  EXPECT_EQ(ch.Recv(), 3);

  ASSERT_TRUE(ch.TrySend(4));
  auto g = std::async(std::launch::async, [&] { return ch.SendUntil(5, std::nullopt); });
  std::this_thread::sleep_for(milliseconds(20));
  ch.Close();
  ASSERT_EQ(g.wait_for(kReleaseBound), std::future_status::ready);
  // The channel is still full with 4; closing alone ends the wait, and 5 is not queued.
  EXPECT_FALSE(g.get());
}

TEST(Channel, ManyProducersAndConsumersDeliverEachValueOnce) {
  // Far smaller than the 8000 values sent, so that both sides keep running into a full or an empty
  // queue.
  Channel<int> ch(8);
  constexpr int kProducers = 4, kPer = 2000;
  std::vector<std::thread> producers, consumers;
  std::mutex mu;
  std::vector<int> got;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < kPer; ++i) {
        // Mix the two ways of sending.
        int v = p * kPer + i;
        // Odd values spin on the non-blocking send and even ones use the blocking send. As v is p
        // * 2000 + i, producer 3 at i = 5 sends 6005, and no two producers share a value.
        if (i % 2) {
          while (!ch.TrySend(v)) std::this_thread::yield();
        } else {
          ASSERT_TRUE(ch.SendUntil(v, std::nullopt));
        }
      }
    });
  }
  for (int c = 0; c < 3; ++c) {
    consumers.emplace_back([&] {
      while (auto v = ch.Recv()) {
        std::lock_guard lk(mu);
        got.push_back(*v);
      }
    });
  }
  // The order matters: closing before the producers are done would make their remaining sends
  // fail. After the close the consumers drain the queue, then get nullopt, which ends their loops.
  for (auto& t : producers) t.join();
  ch.Close();
  for (auto& t : consumers) t.join();
  ASSERT_EQ(got.size(), size_t(kProducers * kPer));
  std::set<int> unique(got.begin(), got.end());
  // The size check above rules out lost values; equal sizes here rule out one delivered twice in
  // place of another.
  EXPECT_EQ(unique.size(), got.size());
}

// ---- Timer ----

TEST(Timer, FiresOnce) {
  auto fired = Signal::Make();
  std::atomic<int> runs{0};
  Timer t = Timer::After(milliseconds(5), [&runs, fired] {
    ++runs;
    fired->Fire();
  });
  ASSERT_TRUE(fired->WaitFor(kReleaseBound));
  // Leaves time for a wrong second run to show.
  std::this_thread::sleep_for(milliseconds(20));
  EXPECT_EQ(runs.load(), 1);
  EXPECT_FALSE(t.Active());
  EXPECT_FALSE(t.Stop());  // too late
}

TEST(Timer, StopBeforeFirePreventsIt) {
  std::atomic<int> runs{0};
  // A baseline, as timers from elsewhere may be pending too; they may also end meanwhile, hence
  // the later check for at most this many.
  const size_t before = PendingTimers();
  Timer t = Timer::After(milliseconds(200), [&runs] { ++runs; });
  Timer far = Timer::After(hours(1), [&runs] { ++runs; });
  EXPECT_TRUE(t.Active());
  EXPECT_TRUE(t.Stop());
  EXPECT_FALSE(t.Stop());
  EXPECT_FALSE(t.Active());
  EXPECT_TRUE(far.Stop());
  EXPECT_LE(PendingTimers(), before);  // stopped timers leave the queue
  // Longer than the 200 ms delay, so a timer that survived its Stop would have counted a run by
  // now.
  std::this_thread::sleep_for(milliseconds(250));
  EXPECT_EQ(runs.load(), 0);
}

TEST(Timer, EmptyTimer) {
  Timer t;
  EXPECT_FALSE(t.Active());
  EXPECT_FALSE(t.Stop());
}

TEST(Timer, FiresInTimeOrder) {
  std::mutex mu;
  std::vector<int> order;
  auto done = Signal::Make();
  auto add = [&](int v) {
    std::lock_guard lk(mu);
    order.push_back(v);
    if (order.size() == 4) done->Fire();
  };
  TimePoint base = Now() + milliseconds(50);
  // Armed in the order 3, 0, 2, 1, so the expected result cannot come from the order of arming.
  // The base lies 50 ms ahead to have all four armed before the first is due.
  Timer a = Timer::At(base + milliseconds(60), [&] { add(3); });
  Timer b = Timer::At(base, [&] { add(0); });
  Timer c = Timer::At(base + milliseconds(40), [&] { add(2); });
  Timer d = Timer::At(base + milliseconds(20), [&] { add(1); });
  ASSERT_TRUE(done->WaitFor(kReleaseBound));
  // The last callback fires the signal while it holds this mutex, so the wait can end before that
  // callback has let go.
  std::lock_guard lk(mu);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
}

TEST(Timer, AThrowingCallbackDoesNotStopOtherTimers) {
  LogCapture cap;
  Timer bad = Timer::After(milliseconds(1), [] { throw std::runtime_error("timer fault"); });
  auto fired = Signal::Make();
  Timer good = Timer::After(milliseconds(10), [fired] { fired->Fire(); });
  EXPECT_TRUE(fired->WaitFor(kReleaseBound));
  auto lines = cap.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(R"(panic="timer fault")"), std::string::npos) << lines[0];
}

TEST(Timer, StopFromManyThreadsHasOneWinner) {
  for (int round = 0; round < 50; ++round) {
    std::atomic<int> runs{0}, stops{0};
    auto fired = Signal::Make();
    // A delay this short makes the firing race with the Stop calls.
    Timer t = Timer::After(microseconds(200), [&runs, fired] {
      ++runs;
      fired->Fire();
    });
    std::vector<std::thread> ts;
    // Each thread stops its own copy of the timer, and the copies must act on the same underlying
    // one. The lambda is mutable because Stop is called on a captured copy.
    for (int i = 0; i < 4; ++i) ts.emplace_back([&, t]() mutable { stops += t.Stop() ? 1 : 0; });
    for (auto& th : ts) th.join();
    // Either it fired or exactly one Stop stopped it, never both.
    if (stops.load() == 0) {
      ASSERT_TRUE(fired->WaitFor(kReleaseBound));
    } else {
      // Ten times the delay, so a callback that ran in spite of a successful Stop would be
      // counted.
      std::this_thread::sleep_for(milliseconds(2));
    }
    EXPECT_EQ(runs.load() + stops.load(), 1);
  }
}

TEST(Timer, AnEarlierTimerFiresWhileTheThreadSleepsForALaterOne) {
  Timer far = Timer::After(hours(1), [] {});
  std::this_thread::sleep_for(milliseconds(20));  // the timer thread sleeps for `far`
  auto fired = Signal::Make();
  const TimePoint when = Now() + milliseconds(10);
  std::atomic<bool> early{false};
  Timer near = Timer::At(when, [fired, when, &early] {
    // Stored before the fire, so the test reads the final value after its wait.
    early = Now() < when;
    fired->Fire();
  });
  ASSERT_TRUE(fired->WaitFor(kReleaseBound));
  EXPECT_FALSE(early.load());
  EXPECT_TRUE(far.Stop());
}

TEST(Timer, AStoppedEarliestTimerLeavesTheOthersToFire) {
  std::atomic<int> stoppedRuns{0};
  auto fired = Signal::Make();
  const TimePoint base = Now() + milliseconds(20);
  Timer first = Timer::At(base, [&stoppedRuns] { ++stoppedRuns; });
  Timer second = Timer::At(base + milliseconds(20), [fired] { fired->Fire(); });
  Timer third = Timer::At(base + hours(1), [&stoppedRuns] { ++stoppedRuns; });
  EXPECT_TRUE(first.Stop());
  // The thread may still sleep until the stopped timer's time: it then
  // finds nothing due and sleeps on until the next one.
  ASSERT_TRUE(fired->WaitFor(kReleaseBound));
  EXPECT_TRUE(third.Stop());
  EXPECT_EQ(stoppedRuns.load(), 0);
}

// The "timers" thread's voluntary context switches so far (-1: not found).
long timerThreadSwitches() {
  // Linux lists each thread of the process here as a directory, with its name in comm and its
  // counters in status.
  DIR* d = ::opendir("/proc/self/task");
  if (!d) return -1;
  long out = -1;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    const std::string dir = std::string("/proc/self/task/") + e->d_name;
    std::ifstream comm(dir + "/comm");
    std::string name;
    // A thread that ended since it was listed has no readable name and is passed over.
    if (!std::getline(comm, name) || name != "timers") continue;
    std::ifstream status(dir + "/status");
    for (std::string line; std::getline(status, line);) {
      // The prefix has 24 characters, which substr skips; stol ignores the blanks after it.
      // Matching at position 0 keeps out the nonvoluntary counter, whose name contains this one.
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0) out = std::stol(line.substr(24));
    }
    break;
  }
  ::closedir(d);
  return out;
}

// A stream re-arms a read deadline at every read, each later than the one
// it stopped: the timer thread sleeps through them.  Two tasks hand a token
// back and forth, one of them with a 30 s deadline on each wait (the waits
// of sockets and channels), so that its deadline is the earliest timer
// whenever it is set.
TEST(Timer, ReArmedLaterDeadlinesDoNotWakeTheTimerThread) {
  Timer keep = Timer::After(hours(1), [] {});  // the thread exists and sleeps
  // A busy machine may start the thread (and name it) late.
  for (int i = 0; i < 500 && timerThreadSwitches() < 0; ++i) std::this_thread::sleep_for(milliseconds(10));
  std::this_thread::sleep_for(milliseconds(20));
  const size_t pendingBefore = PendingTimers();
  const long before = timerThreadSwitches();
  ASSERT_GE(before, 0);
  constexpr int kRounds = 2000;
  Channel<int> ping(1), pong(1);
  std::atomic<int> lost{0};
  Task echo = spawn("timer-echo", [&] {
    for (int i = 0; i < kRounds; ++i) {
      auto v = ping.RecvFor(seconds(30));
      if (!v || !pong.SendUntil(*v, Now() + seconds(30))) ++lost;
    }
  });
  Task drive = spawn("timer-drive", [&] {
    for (int i = 0; i < kRounds; ++i) {
      // The next token goes out only after the last came back, so both channels have room at each
      // send and the waiting is done in the receives. An empty result compares unequal to i and
      // counts as lost too.
      if (!ping.SendUntil(i, std::nullopt) || pong.Recv() != i) ++lost;
    }
  });
  drive.Join();
  echo.Join();
  EXPECT_EQ(lost.load(), 0);
  // About one wake (to sleep until the first 30 s deadline instead of the
  // hour), not one per wait.
  EXPECT_LT(timerThreadSwitches() - before, 50);
  // The waits must have taken their 30 s deadlines out of the queue again.
  EXPECT_LE(PendingTimers(), pendingBefore);
  // The deadlines it slept through left the thread on time for the next one.
  auto fired = Signal::Make();
  Timer soon = Timer::After(milliseconds(5), [fired] { fired->Fire(); });
  EXPECT_TRUE(fired->WaitFor(kReleaseBound));
  EXPECT_TRUE(keep.Stop());
}

// ---- Ticker ----

TEST(Ticker, WaitSeesTicks) {
  Ticker tk(milliseconds(2));
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(tk.Wait());
}

TEST(Ticker, StopReleasesWaitersAndLaterWaits) {
  // With a period of an hour no tick can end these waits, so a prompt return has to come from
  // Stop.
  auto tk = std::make_unique<Ticker>(hours(1));
  std::vector<std::future<bool>> fs;
  for (int i = 0; i < 3; ++i) fs.push_back(std::async(std::launch::async, [&] { return tk->Wait(); }));
  std::this_thread::sleep_for(milliseconds(20));
  tk->Stop();
  for (auto& f : fs) {
    ASSERT_EQ(f.wait_for(kReleaseBound), std::future_status::ready);
    EXPECT_FALSE(f.get());
  }
  EXPECT_FALSE(tk->Wait());
}

TEST(Ticker, CancelSignalReleasesWait) {
  Ticker tk(hours(1));
  auto cancel = Signal::Make();
  auto f = std::async(std::launch::async, [&] { return tk.Wait(cancel); });
  std::this_thread::sleep_for(milliseconds(20));
  cancel->Fire();
  ASSERT_EQ(f.wait_for(kReleaseBound), std::future_status::ready);
  EXPECT_FALSE(f.get());
  EXPECT_FALSE(tk.Wait(cancel));  // already fired: at once
  // Neither the wait released by the signal nor the one that found it fired may leave a callback
  // on it.
  EXPECT_EQ(cancel->CallbackCount(), 0u);
}

TEST(Ticker, StoppedTickerLeavesNoTimer) {
  const size_t before = PendingTimers();
  {
    // Neither ticker is stopped by hand: leaving the block has to drop both the hour-long timer
    // that has not ticked and the short one that has.
    Ticker tk(hours(1));
    Ticker tk2(milliseconds(1));
    EXPECT_TRUE(tk2.Wait());
  }
  EXPECT_LE(PendingTimers(), before);
}

}  // namespace
}  // namespace base
