#include "platform/base/runtime.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/log_testing.h"
#include "platform/base/mutex.h"
#include "platform/base/program_end.h"
#include "platform/base/sync.h"
#include "platform/base/sysnet.h"
#include "platform/base/task.h"
#include "platform/base/timer.h"

namespace base {
namespace {

size_t threadsOfProcess() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::stoul(line.substr(8));
  }
  return 0;
}

class Runtime : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!PooledTasks()) GTEST_SKIP() << "tasks run on threads of their own (ZEPHLIN_TASKS=threads)";
  }
};

// Tasks that wait, each in another of the kit's waits, hold no thread: the
// process keeps its few threads while thousands wait, and every one of them
// goes on once what it waits for comes.
TEST_F(Runtime, WaitingTasksHoldNoThread) {
  constexpr int kPerKind = 400;
  auto go = Signal::Make();
  Channel<int> ch(kPerKind);
  std::mutex mu;
  CondVar cv;
  bool open = false;
  auto ln = ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(ln) << ln.error().Text();
  std::vector<StreamConnPtr> clients, servers;
  for (int i = 0; i < kPerKind; ++i) {
    auto c = DialTCP(Context::Background(), (*ln)->Addr().String());
    ASSERT_TRUE(c) << c.error().Text();
    auto s = (*ln)->Accept();
    ASSERT_TRUE(s);
    clients.push_back(*c);
    servers.push_back(*s);
  }
  std::atomic<int> done{0};
  std::vector<Task> tasks;
  for (int i = 0; i < kPerKind; ++i) {
    tasks.push_back(spawn("wait-signal", [&] {
      go->Wait();
      ++done;
    }));
    tasks.push_back(spawn("wait-channel", [&] {
      if (ch.Recv()) ++done;
    }));
    tasks.push_back(spawn("wait-condvar", [&] {
      std::unique_lock lk(mu);
      cv.wait(lk, [&] { return open; });
      ++done;
    }));
    tasks.push_back(spawn("wait-socket", [&, s = servers[size_t(i)]] {
      uint8_t b[8];
      if (s->Read(b).n == 1) ++done;
    }));
    tasks.push_back(spawn("wait-sleep", [&] {
      SleepFor(milliseconds(300));
      ++done;
    }));
  }
  // All of them are waiting (or have slept) now.
  for (int i = 0; i < 500 && TaskPoolStats().tasks < size_t(5 * kPerKind) && done.load() == 0; ++i) {
    SleepFor(milliseconds(1));
  }
  EXPECT_LT(threadsOfProcess(), 64u);
  go->Fire();
  for (int i = 0; i < kPerKind; ++i) ch.TrySend(i);
  {
    std::lock_guard lk(mu);
    open = true;
  }
  cv.notify_all();
  const uint8_t one = 1;
  for (auto& c : clients) ASSERT_FALSE(c->Write({&one, 1}).err);
  for (auto& t : tasks) t.Join();
  EXPECT_EQ(done.load(), 5 * kPerKind);
  EXPECT_LT(threadsOfProcess(), 64u);
}

// A task that blocks its pool thread in the system is caught and reported,
// and the pool adds a thread so that the other tasks still run: here every
// pool thread is blocked until a task that needs a thread of the pool lets
// them go, which without the added thread would never happen.
TEST_F(Runtime, BlockingWaitIsFlaggedAndThePoolKeepsRunning) {
  spawn("pool-start", [] {}).Join();  // the pool's threads are counted once it has started
  const size_t flaggedBefore = BlockingWaitsFlagged();
  const size_t blockers = TaskPoolStats().workers + 1;
  std::mutex mu;
  std::condition_variable osCv;  // deliberately the system's own
  bool release = false;
  std::vector<Task> tasks;
  for (size_t i = 0; i < blockers; ++i) {
    tasks.push_back(spawn("os-blocker", [&] {
      std::unique_lock lk(mu);
      osCv.wait(lk, [&] { return release; });
    }));
  }
  tasks.push_back(spawn("releaser", [&] {
    SleepFor(milliseconds(50));
    {
      std::lock_guard lk(mu);
      release = true;
    }
    osCv.notify_all();
  }));
  for (auto& t : tasks) t.Join();
  EXPECT_GT(BlockingWaitsFlagged(), flaggedBefore);
}

// The kit's own waits are not flagged.
TEST_F(Runtime, KitWaitsAreNotFlagged) {
  const size_t before = BlockingWaitsFlagged();
  std::vector<Task> tasks;
  for (int i = 0; i < 8; ++i) tasks.push_back(spawn("kit-wait", [] { SleepFor(milliseconds(100)); }));
  for (auto& t : tasks) t.Join();
  EXPECT_EQ(BlockingWaitsFlagged(), before);
}

// A task that waits for a std::mutex whose holder the machine does not run
// (a thread preempted on a loaded machine; here one of idle priority beside
// a busy one on its CPU) sleeps in the system as a blocked task does: the
// monitor does not take it for one while the holder waits for a CPU.
// (In a process of its own: the pool as a process starts it.)
int rtLockWaitFlags() {
  cpu_set_t mine;
  if (sched_getaffinity(0, sizeof mine, &mine) != 0) return 90;
  int cpu = 0;
  while (cpu < CPU_SETSIZE && !CPU_ISSET(cpu, &mine)) ++cpu;
  auto pin = [cpu] {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    (void)pthread_setaffinity_np(pthread_self(), sizeof one, &one);
  };
  std::mutex mu;
  std::atomic<bool> holding{false}, release{false}, spin{true};
  std::thread holder([&] {
    pin();
    sched_param none{};
    (void)pthread_setschedparam(pthread_self(), SCHED_IDLE, &none);
    std::lock_guard lk(mu);
    holding = true;
    while (!release.load()) {
    }
  });
  while (!holding.load()) SleepFor(milliseconds(1));
  std::thread busy([&] {
    pin();
    while (spin.load()) {
    }
  });
  const size_t before = BlockingWaitsFlagged();
  Task t = spawn("lock-wait", [&] { std::lock_guard lk(mu); });
  SleepFor(milliseconds(60));  // a few of the monitor's looks
  // Let go as soon as it runs again, as any thread (on a loaded machine the
  // idle priority alone would keep it waiting).
  release = true;
  sched_param normal{};
  (void)pthread_setschedparam(holder.native_handle(), SCHED_OTHER, &normal);
  spin = false;
  busy.join();
  holder.join();
  t.Join();
  return BlockingWaitsFlagged() == before ? 0 : 1;
}

TEST_F(Runtime, AWaitForALockWhoseHolderWaitsForACPUIsNotFlagged) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::_Exit(rtLockWaitFlags()), ::testing::ExitedWithCode(0), "");
}

// Each task sees its own TaskLocal value across its waits, whichever pool
// thread it resumes on; a plain thread has its own too.
TaskLocal<const int*> testLocal;

TEST_F(Runtime, TaskLocalIsPerTaskAcrossWaits) {
  constexpr int kTasks = 64;
  int values[kTasks];
  std::atomic<int> wrong{0};
  std::vector<Task> tasks;
  for (int i = 0; i < kTasks; ++i) {
    values[i] = i;
    tasks.push_back(spawn("local", [&, i] {
      if (testLocal.get() != nullptr) ++wrong;
      testLocal.set(&values[i]);
      for (int k = 0; k < 20; ++k) {
        if (k % 2) {
          YieldTask();
        } else {
          SleepFor(microseconds(200));
        }
        if (testLocal.get() != &values[i]) ++wrong;
      }
    }));
  }
  const int mine = -1;
  testLocal.set(&mine);
  for (auto& t : tasks) t.Join();
  EXPECT_EQ(testLocal.get(), &mine);
  testLocal.set(nullptr);
  EXPECT_EQ(wrong.load(), 0);
}

// CondVar keeps std::condition_variable's answers, in a task and on a
// plain thread.
TEST_F(Runtime, CondVarTimesOutAndIsNotified) {
  for (bool pooled : {true, false}) {
    SCOPED_TRACE(pooled ? "pooled task" : "own thread");
    std::mutex mu;
    CondVar cv;
    bool ready = false;
    std::cv_status timedOut = std::cv_status::no_timeout;
    bool predTimedOut = true, notified = false;
    auto waiting = Signal::Make();
    TaskOptions o;
    o.ownThread = !pooled;
    Task t = spawn("condvar", [&] {
      std::unique_lock lk(mu);
      timedOut = cv.wait_for(lk, milliseconds(20));
      predTimedOut = cv.wait_for(lk, milliseconds(20), [&] { return ready; });
      waiting->Fire();  // the lock is free again only inside the wait below
      notified = cv.wait_for(lk, seconds(30), [&] { return ready; });
    }, o);
    waiting->Wait();
    {
      std::lock_guard lk(mu);
      ready = true;
    }
    cv.notify_one();
    t.Join();
    EXPECT_EQ(timedOut, std::cv_status::timeout);
    EXPECT_FALSE(predTimedOut);
    EXPECT_TRUE(notified);
  }
}

// A wait takes the caller's own waiter again while nobody else holds it;
// one still held by a late waker is left to it, whose wake then ends no
// later wait.
TEST_F(Runtime, ReusableWaiterIsNotWokenByALateWakerOfAnEarlierWait) {
  for (bool pooled : {true, false}) {
    SCOPED_TRACE(pooled ? "pooled task" : "own thread");
    const Waiter* first = nullptr;
    const Waiter* again = nullptr;
    const Waiter* third = nullptr;
    bool lateWoke = true, freshWoke = false;
    TaskOptions o;
    o.ownThread = !pooled;
    Task t = spawn("reusable", [&] {
      std::shared_ptr<Waiter> held;
      {
        auto w = Waiter::Reusable();
        first = w.get();
        w->Wake();
        (void)w->Wait(std::nullopt);
      }
      {
        auto w = Waiter::Reusable();
        again = w.get();
        held = w;  // a waker that outlives the wait
      }
      auto w = Waiter::Reusable();
      third = w.get();
      held->Wake();
      lateWoke = w->Wait(Now() + milliseconds(20));
      w->Wake();
      freshWoke = w->Wait(Now() + seconds(5));
    }, o);
    t.Join();
    EXPECT_EQ(again, first);
    EXPECT_NE(third, first);
    EXPECT_FALSE(lateWoke);
    EXPECT_TRUE(freshWoke);
  }
}

// Wakes race parks, deadlines race wakes, and tasks hand each other work
// through every kit wait at once, many more tasks than threads: every task
// gets through all its rounds (a lost wake leaves one parked for good).
TEST_F(Runtime, NoWakeIsLostWhenWakesRaceParksAndDeadlines) {
  constexpr int kPairs = 24, kRounds = 400;
  struct Pair {
    std::mutex mu;
    CondVar cv;
    uint64_t turn = 0;
    Mutex kmu;
    Channel<int> ch{1};
  };
  // Shared with the tasks, which a failed run leaves behind.
  auto pairs = std::make_shared<std::vector<Pair>>(kPairs);
  auto finished = std::make_shared<std::atomic<int>>(0);
  std::vector<Task> tasks;
  for (int i = 0; i < kPairs; ++i) {
    for (int side = 0; side < 2; ++side) {
      tasks.push_back(spawn("ping", [pairs, side, i, finished] {
        Pair& pr = (*pairs)[size_t(i)];
        for (int r = 0; r < kRounds; ++r) {
          {
            // Short deadlines: a time-out races the partner's notify.
            std::unique_lock lk(pr.mu);
            while (pr.turn % 2 != uint64_t(side)) {
              (void)pr.cv.wait_for(lk, microseconds(50 + (r * 7 + i) % 200));
            }
            ++pr.turn;
          }
          pr.cv.notify_one();
          {
            std::lock_guard lk(pr.kmu);
            if ((r + i) % 5 == 0) YieldTask();
          }
          if (side == 0) {
            (void)pr.ch.SendUntil(r, Now() + milliseconds(2));
          } else {
            (void)pr.ch.RecvFor(microseconds(100));
          }
          auto s = Signal::Make();
          Timer t = Timer::After(microseconds((r * 13 + i) % 300), [s] { s->Fire(); });
          (void)s->WaitFor(microseconds((r * 11 + i) % 300));
          t.Stop();
          if (r % 50 == 0) SleepFor(microseconds(200));
        }
        ++*finished;
      }));
    }
  }
  const TimePoint until = Now() + seconds(60);
  while (finished->load() < 2 * kPairs && Now() < until) SleepFor(milliseconds(20));
  ASSERT_EQ(finished->load(), 2 * kPairs) << "tasks still parked: a wake was lost";
  for (auto& t : tasks) t.Join();
}

// A thread's last destructors may still wait through the kit after the
// runtime's own state of that thread is gone (at exit, a static's
// destructor waits for tasks to end): the wait still blocks until woken.
struct rtWaitsAsItEnds {
  SignalPtr until;
  std::atomic<bool>* woke = nullptr;
  ~rtWaitsAsItEnds() {
    if (until) woke->store(until->WaitFor(seconds(10)));
  }
};
thread_local rtWaitsAsItEnds rtLastWait;

TEST(RuntimeExit, AWaitInAThreadsLastDestructorsStillWaits) {
  auto until = Signal::Make();
  std::atomic<bool> woke{false};
  std::thread th([&] {
    // Made first, so destroyed after the runtime's state of this thread,
    // which the wait below makes.
    rtLastWait.until = until;
    rtLastWait.woke = &woke;
    EXPECT_FALSE(Signal::Make()->WaitFor(milliseconds(1)));
  });
  SleepFor(milliseconds(50));
  EXPECT_FALSE(woke.load()) << "the wait did not wait";
  until->Fire();
  th.join();
  EXPECT_TRUE(woke.load());
}

// The process's end waits for the pooled tasks still at work: the statics
// exit destroys (this one stands for a registry or a log buffer) would
// otherwise be used after their end.  Tasks end one after another, as a
// closing stack's flows do, while the process exits.
struct rtExitStatic {
  std::atomic<bool> alive{true};
  ~rtExitStatic() { alive = false; }
};
rtExitStatic rtAtExit;
std::atomic<int> rtExitEnded{0};

TEST(RuntimeExit, TheProcessEndWaitsForTasksStillAtWork) {
  if (!PooledTasks()) GTEST_SKIP() << "tasks run on threads of their own (ZEPHLIN_TASKS=threads)";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        constexpr int kTasks = 100;
        for (int i = 0; i < kTasks; ++i) {
          spawn("exit-flow", [i] {
            SleepFor(milliseconds(2 * i));
            if (!rtAtExit.alive.load()) {
              static const char kLate[] = "a task used a static after its end\n";
              (void)!::write(2, kLate, sizeof(kLate) - 1);
            }
            if (rtExitEnded.fetch_add(1) + 1 == kTasks) {
              static const char kDone[] = "every task ended before the statics\n";
              (void)!::write(2, kDone, sizeof(kDone) - 1);
            }
          });
        }
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "every task ended before the statics");
}

// The exit code of child `pid`, or -1 when it has not ended within `limit`
// (it is killed then).
int rtChildExit(pid_t pid, Duration limit) {
  const TimePoint until = Now() + limit;
  int status = 0;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (Now() >= until) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(milliseconds(5));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// What a child forked after the pool started does with tasks: it has none
// of the parent's pool threads, so it runs its own, with a reactor of its
// own (the parent's epoll set is shared across the fork, and the parent's
// poller would take the child's events), and it never resumes a task of
// the parent's that it wakes.  Its exit code says what failed.
int rtForkedChildMain(const SignalPtr& parentsWait, const std::atomic<bool>& parentsTaskRan) {
  parentsWait->Fire();  // the parent's task waits on it: in the child it stays put
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return 10;
  auto waiting = Signal::Make();
  bool slept = false, readable = false;
  Task t = spawn("child-task", [&] {
    SleepFor(milliseconds(1));
    slept = true;
    waiting->Fire();
    readable = WaitFd(fds[0], POLLIN, Now() + seconds(10));
  });
  if (!waiting->WaitFor(seconds(10))) return 11;
  SleepFor(milliseconds(20));  // the task is in its wait
  if (::write(fds[1], "x", 1) != 1) return 12;
  t.Join();
  if (!slept) return 13;
  if (!readable) return 14;
  SleepFor(milliseconds(20));
  if (parentsTaskRan.load()) return 15;
  if (!WaitForTasksAtExit(seconds(10))) return 16;
  return 0;
}

TEST_F(Runtime, AChildForkedAfterThePoolStartedRunsTasksOfItsOwn) {
#ifdef ZEPHLIN_SANITIZED
  // The sanitizer's allocator (clang 14's) takes no lock around a fork: a
  // child forked while another thread was allocating waits in malloc for
  // ever (8 of 40 runs under load).  The plain build runs this test.
  GTEST_SKIP() << "the sanitizer's allocator is not fork-safe";
#endif
  for (bool fromTask : {false, true}) {
    SCOPED_TRACE(fromTask ? "forked from a pooled task" : "forked from a plain thread");
    spawn("started", [] {}).Join();
    auto parentsWait = Signal::Make();
    std::atomic<bool> parentsTaskRan{false};
    Task parents = spawn("parent-waits", [&] {
      parentsWait->Wait();
      parentsTaskRan = true;
    });
    // Waiting, not holding the signal's lock as the fork copies it.
    while (parentsWait->CallbackCount() == 0) SleepFor(milliseconds(1));
    auto forkHere = [&] {
      const pid_t pid = ::fork();
      if (pid == 0) ::_exit(rtForkedChildMain(parentsWait, parentsTaskRan));
      return pid;
    };
    pid_t pid = -1;
    if (fromTask) {
      spawn("forks", [&] { pid = forkHere(); }).Join();
    } else {
      pid = forkHere();
    }
    ASSERT_GT(pid, 0);
    EXPECT_EQ(rtChildExit(pid, seconds(30)), 0);
    EXPECT_FALSE(parentsTaskRan.load()) << "the child's wake reached the parent";
    parentsWait->Fire();
    parents.Join();
    EXPECT_TRUE(parentsTaskRan.load());
  }
}

// Tasks that only wait (for a signal that the end does not bring) do not
// hold the end; one that keeps a pool thread past the bound is reported.
TEST_F(Runtime, TheEndWaitIsBoundedAndPassesWaitingTasks) {
  auto never = Signal::Make();
  Task parked = spawn("exit-parked", [never] { never->Wait(); });
  EXPECT_TRUE(WaitForTasksAtExit(seconds(30)));

  slog::LogCapture cap;
  std::atomic<bool> release{false};
  Task busy = spawn("exit-busy", [&release] {
    while (!release.load()) {
    }
  });
  EXPECT_FALSE(WaitForTasksAtExit(milliseconds(100)));
  release = true;
  busy.Join();
  never->Fire();
  parked.Join();
  bool logged = false;
  for (const auto& l : cap.Lines()) {
    if (l.find("tasks still running at the process's end") != std::string::npos) {
      logged = true;
      EXPECT_NE(l.find("tasks=2"), std::string::npos) << l;
    }
  }
  EXPECT_TRUE(logged);
}

// Standard error without a warning line.
class rtNoWarning : public ::testing::MatcherInterface<const std::string&> {
 public:
  bool MatchAndExplain(const std::string& err, ::testing::MatchResultListener*) const override {
    return err.find("warning") == std::string::npos;
  }
  void DescribeTo(std::ostream* os) const override { *os << "holds no warning"; }
};

// A task held in a system call does not hold the program's end for the
// whole bound: one that nothing answers (a blocking read), and one that the
// pool's monitor caught blocking its thread though it wakes now and then (a
// poll of a flag in short sleeps).  EndOfMain leaves at once with the
// program's code, without the destructors the task could fault on when its
// call returns, and without a warning: that is how such a task ends.
TEST(RuntimeExit, ATaskHeldInASystemCallDoesNotHoldTheEndForItsBound) {
  if (!PooledTasks()) GTEST_SKIP() << "tasks run on threads of their own (ZEPHLIN_TASKS=threads)";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const bool wakes : {false, true}) {
    SCOPED_TRACE(wakes ? "short sleeps" : "a read nothing answers");
    const TimePoint t0 = Now();
    EXPECT_EXIT(
        {
          int fds[2];
          if (::pipe2(fds, O_CLOEXEC) != 0) std::_Exit(90);
          spawn("exit-read", [fd = fds[0], wakes] {
            if (wakes) {
              for (;;) std::this_thread::sleep_for(milliseconds(30));
            }
            char b;
            (void)!::read(fd, &b, 1);
          });
          SleepFor(milliseconds(100));  // the monitor has looked a few times
          base::EndOfMain(7, "runtime_test");
          std::_Exit(91);
        },
        ::testing::ExitedWithCode(7), ::testing::Matcher<const std::string&>(new rtNoWarning));
    // The bound is 10 s; the child's own start is the rest.
    EXPECT_LT(Now() - t0, kTasksAtExitWait - seconds(3));
  }
}

// A program's end (EndOfMain) ends its tasks while what they use is still
// there: a spawn after it starts nothing, every context made from the
// background one is cancelled (a task waiting on one ends), and a task left
// parked never runs again, whatever wakes it later (a destructor closing
// what it waits on), while a Join of it returns.
void rtEndFail(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::_Exit(1);
}

void rtEndChildMain() {
  auto [root, cancelRoot] = WithCancel(Context::Background());
  Context ctx = WithTimeout(root, std::chrono::hours(1)).first;
  std::atomic<bool> cancelled{false}, parkedRan{false}, lateRan{false};
  Task onContext = spawn("end-context", [ctx, &cancelled] {
    ctx.Done()->Wait();
    cancelled = ctx.Err() == ErrCanceled();
  });
  auto never = Signal::Make();
  Task parked = spawn("end-parked", [never, &parkedRan] {
    never->Wait();
    parkedRan = true;
  });
  SleepFor(milliseconds(50));
  if (TasksEnding()->Fired()) rtEndFail("the end began early");
  if (EndTasks(seconds(10)) != TasksEnd::kQuiet) rtEndFail("the end was not quiet");
  if (!cancelled) rtEndFail("the task waiting on a context did not end with the end");
  if (!TasksEndBegan() || !TasksEnding()->Fired()) rtEndFail("the end is not seen");
  onContext.Join();
  Task late = spawn("end-late", [&lateRan] { lateRan = true; });
  if (late.Joinable()) rtEndFail("a task was started after the end");
  never->Fire();
  parked.Join();
  SleepFor(milliseconds(100));
  if (parkedRan) rtEndFail("a parked task ran after the end");
  if (lateRan) rtEndFail("a task spawned after the end ran");
  if (EndOfMain(0, "runtime_test") != 0) rtEndFail("a second end was not quiet");
  std::fprintf(stderr, "the end as it should be\n");
  std::_Exit(0);
}

TEST(RuntimeExit, TheEndStopsNewWorkCancelsContextsAndRunsNoTaskAfter) {
  if (!PooledTasks()) GTEST_SKIP() << "tasks run on threads of their own (ZEPHLIN_TASKS=threads)";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(rtEndChildMain(), ::testing::ExitedWithCode(0), "the end as it should be");
}

// WaitFd ends at the fd's readiness or at the deadline, in a pooled task
// (holding no thread meanwhile) and on a thread of its own.
TEST_F(Runtime, WaitFdEndsAtReadinessOrDeadline) {
  for (bool pooled : {true, false}) {
    SCOPED_TRACE(pooled ? "pooled task" : "own thread");
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
    bool timedOut = true, readable = false, writable = false;
    auto waiting = Signal::Make();
    TaskOptions o;
    o.ownThread = !pooled;
    Task t = spawn("waitfd", [&] {
      timedOut = !WaitFd(fds[0], POLLIN, Now() + milliseconds(20));
      writable = WaitFd(fds[1], POLLOUT, Now() + seconds(5));
      waiting->Fire();
      readable = WaitFd(fds[0], POLLIN, Now() + seconds(30));
    }, o);
    waiting->Wait();
    SleepFor(milliseconds(10));
    const char b = 'x';
    ASSERT_EQ(::write(fds[1], &b, 1), 1);
    t.Join();
    EXPECT_TRUE(timedOut);
    EXPECT_TRUE(writable);
    EXPECT_TRUE(readable);
    ::close(fds[0]);
    ::close(fds[1]);
  }
}

}  // namespace
}  // namespace base
