#include "platform/base/task.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/log_testing.h"
#include "platform/base/runtime.h"
#include "platform/base/sync.h"
#include "tests/support/text.h"

namespace base {
namespace {

using testsupport::kReleaseBound;


std::string threadName() {
  char buf[32] = {};
  pthread_getname_np(pthread_self(), buf, sizeof buf);
  return buf;
}

using slog::LogCapture;

// A pooled task answers its whole name; a task on a thread of its own names
// the thread (the system keeps 15 bytes).
TEST(Task, TaskIsNamed) {
  struct Case {
    std::string name;
    bool ownThread;
    std::string want;
  };
  const Case cases[] = {
      {"relay-up", false, "relay-up"},
      {"a-very-long-task-name", false, "a-very-long-task-name"},
      {"relay-up", true, "relay-up"},
      {"exactly15bytes!", true, "exactly15bytes!"},
      {"a-very-long-task-name", true, "a-very-long-tas"},
  };
  for (const Case& c : cases) {
    if (!c.ownThread && !PooledTasks()) continue;
    std::string got;
    TaskOptions o;
    o.ownThread = c.ownThread;
    Task t = spawn(c.name, [&] { got = InPooledTask() ? CurrentTaskName() : threadName(); }, o);
    ASSERT_TRUE(t.Joinable());
    t.Join();
    EXPECT_FALSE(t.Joinable());
    EXPECT_EQ(got, c.want);
  }
}

TEST(Task, JoinWaitsForTheTask) {
  std::atomic<bool> done{false};
  Task t = spawn("sleeper", [&] {
    std::this_thread::sleep_for(milliseconds(20));
    done = true;
  });
  t.Join();
  EXPECT_TRUE(done.load());
  t.Join();  // second Join is a no-op
}

// The usable stack of the calling task (pooled) or thread: [low, low + size).
std::pair<uintptr_t, size_t> stackOfThisThread() {
  if (InPooledTask()) return CurrentTaskStack();
  pthread_attr_t a;
  void* addr = nullptr;
  size_t size = 0;
  if (pthread_getattr_np(pthread_self(), &a) == 0) {
    pthread_attr_getstack(&a, &addr, &size);
    pthread_attr_destroy(&a);
  }
  return {reinterpret_cast<uintptr_t>(addr), size};
}

TEST(Task, StackSizeIsHonoured) {
  for (size_t want : {size_t(256 * 1024), size_t(1024 * 1024)}) {
    size_t got = 0;
    TaskOptions o;
    o.stackSize = want;
    spawn("stack", [&] { got = stackOfThisThread().second; }, o).Join();
    EXPECT_GE(got, want);
  }
}

TEST(Task, FaultIsContainedLoggedAndReported) {
  struct Case {
    const char* name;
    std::function<void()> fn;
    std::string text;
  };
  const Case cases[] = {
      {"std-exception", [] { throw std::runtime_error("boom"); }, "boom"},
      {"string", [] { throw std::string("str fault"); }, "str fault"},
      {"c-string", [] { throw "cstr"; }, "cstr"},
      {"other", [] { throw 42; }, "unknown fault"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture cap;
    std::string fault;
    int faults = 0;
    TaskOptions o;
    o.onFault = [&](const std::string& f) {
      fault = f;
      ++faults;
    };
    spawn(c.name, c.fn, o).Join();
    EXPECT_EQ(faults, 1);
    EXPECT_EQ(fault, c.text);
    auto lines = cap.Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("level=ERROR"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find(std::string("task=") + c.name), std::string::npos) << lines[0];
    std::string panicAttr = c.text.find(' ') == std::string::npos ? "panic=" + c.text : "panic=\"" + c.text + "\"";
    EXPECT_NE(lines[0].find(panicAttr), std::string::npos) << lines[0];
  }
}

TEST(Task, FaultWithoutHandlerAndThrowingHandlerAreContained) {
  LogCapture cap;
  spawn("no-handler", [] { throw std::runtime_error("x"); }).Join();
  TaskOptions o;
  o.onFault = [](const std::string&) { throw std::runtime_error("handler fault"); };
  spawn("bad-handler", [] { throw std::runtime_error("y"); }, o).Join();
  auto lines = cap.Lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[2].find("task fault handler failed"), std::string::npos) << lines[2];
  // The process is still here and can start tasks.
  bool ran = false;
  spawn("after", [&] { ran = true; }).Join();
  EXPECT_TRUE(ran);
}

TEST(Task, NoFaultNoHandlerCall) {
  LogCapture cap;
  int faults = 0;
  TaskOptions o;
  o.onFault = [&](const std::string&) { ++faults; };
  spawn("fine", [] {}, o).Join();
  EXPECT_EQ(faults, 0);
  EXPECT_TRUE(cap.Lines().empty());
}

TEST(Task, DroppedHandleDetachesAndTheTaskStillRuns) {
  auto done = Signal::Make();
  auto go = Signal::Make();
  {
    Task t = spawn("detached", [done, go] {
      go->Wait();
      done->Fire();
    });
  }
  go->Fire();
  EXPECT_TRUE(done->WaitFor(kReleaseBound));
}

// What the task-end test below records, in order, on the task's thread.
// Cleared once used: the thread goes on to run other tasks (a pool thread).
thread_local std::vector<std::string>* taskEndEvents = nullptr;
void recordTaskEndHook() {
  if (taskEndEvents) taskEndEvents->push_back("hook");
  taskEndEvents = nullptr;
}

// A detached task's owner waits for onEnded: by then the task's captures are
// gone and the per-thread state hooks have run, on the task's own thread,
// whether `fn` returned or faulted.  onStarted runs there too, before `fn`.
TEST(Task, EndHandlerRunsAfterTheCapturesAndTheTaskEndHooks) {
  AtTaskEnd(&recordTaskEndHook);
  AtTaskEnd(&recordTaskEndHook);  // a second registration runs it once still
  struct Marker {
    std::vector<std::string>* events = nullptr;
    ~Marker() {
      if (events) events->push_back("captures");
    }
  };
  for (bool faults : {false, true}) {
    SCOPED_TRACE(faults ? "fn throws" : "fn returns");
    std::vector<std::string> events;
    std::thread::id endedOn;
    Signal ended;
    auto marker = std::make_shared<Marker>();
    marker->events = &events;
    TaskOptions o;
    std::thread::id startedOn;
    o.onStarted = [&] {
      events.push_back("started");
      startedOn = std::this_thread::get_id();
    };
    o.onFault = [&](const std::string&) { events.push_back("fault"); };
    o.onEnded = [&] {
      events.push_back("ended");
      endedOn = std::this_thread::get_id();
      ended.Fire();
    };
    std::thread::id ranOn;
    LogCapture logs;
    spawn("ender", [&events, &ranOn, marker = std::move(marker), faults] {
      taskEndEvents = &events;
      ranOn = std::this_thread::get_id();
      events.push_back("fn");
      if (faults) throw std::runtime_error("boom");
    }, std::move(o)).Detach();
    ASSERT_TRUE(ended.WaitFor(seconds(5)));
    const std::vector<std::string> want =
        faults ? std::vector<std::string>{"started", "fn", "fault", "captures", "hook", "ended"}
               : std::vector<std::string>{"started", "fn", "captures", "hook", "ended"};
    EXPECT_EQ(events, want);
    EXPECT_EQ(endedOn, ranOn);
    EXPECT_EQ(startedOn, ranOn);
  }
}

TEST(Task, MoveKeepsOwnership) {
  std::atomic<int> runs{0};
  Task a = spawn("m1", [&] { ++runs; });
  Task b(std::move(a));
  EXPECT_FALSE(a.Joinable());
  EXPECT_TRUE(b.Joinable());
  auto release = Signal::Make();
  Task c = spawn("m2", [&, release] {
    release->Wait();
    ++runs;
  });
  c = std::move(b);  // the old c is detached, not joined or lost
  release->Fire();
  c.Join();
  for (int i = 0; i < 500 && runs.load() < 2; ++i) std::this_thread::sleep_for(milliseconds(10));
  EXPECT_EQ(runs.load(), 2);
}

TEST(Task, JoinFromInsideTheTaskDoesNotDeadlock) {
  auto done = Signal::Make();
  auto holder = std::make_shared<Task>();
  auto ready = Signal::Make();
  *holder = spawn("self-join", [holder, ready, done] {
    ready->Wait();
    holder->Join();
    done->Fire();
  });
  ready->Fire();
  EXPECT_TRUE(done->WaitFor(kReleaseBound));
}

// ---- ReleaseUnusedStack ----

// Resident pages of [from, to) (page-aligned from).
size_t residentPages(uintptr_t from, uintptr_t to) {
  const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  if (to <= from) return 0;
  std::vector<unsigned char> v((to - from + page - 1) / page);
  if (mincore(reinterpret_cast<void*>(from), to - from, v.data()) != 0) return SIZE_MAX;
  size_t n = 0;
  for (unsigned char c : v) n += c & 1;
  return n;
}

// Touches `bytes` of stack below the caller and returns a checksum of what
// it wrote there (the same for the same `seed`).
__attribute__((noinline)) uint64_t deepStackSum(size_t bytes, uint64_t seed) {
  std::vector<uint8_t> dummy;  // keeps the frame from being a leaf
  volatile uint8_t* area = static_cast<volatile uint8_t*>(__builtin_alloca(bytes));
  for (size_t i = 0; i < bytes; ++i) area[i] = static_cast<uint8_t>(seed + i * 7);
  uint64_t sum = 0;
  for (size_t i = 0; i < bytes; ++i) sum = sum * 31 + area[i];
  return sum + dummy.size();
}

TEST(Task, ReleaseUnusedStackGivesBackDeepPagesAndTheTaskRunsOn) {
  constexpr size_t kDeep = 96 * 1024;
  struct Seen {
    size_t released = 0;
    size_t residentBefore = 0, residentAfter = 0;
    bool frameIntact = false;
    uint64_t sum1 = 0, sum2 = 0, sum3 = 0;
  } seen;
  TaskOptions o;
  o.stackSize = 256 * 1024;
  spawn("stack-trim", [&] {
    auto [low, size] = stackOfThisThread();
    // Live data of this frame must survive the release.
    std::array<uint8_t, 600> mine;
    for (size_t i = 0; i < mine.size(); ++i) mine[i] = static_cast<uint8_t>(i * 13 + 1);
    seen.sum1 = deepStackSum(kDeep, 5);
    const uintptr_t here = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
    const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    // What the deep call left touched, well below this frame.
    const uintptr_t below = (here & ~(page - 1)) - 4 * page;
    seen.residentBefore = residentPages(low, below);
    seen.released = ReleaseUnusedStack();
    seen.residentAfter = residentPages(low, below);
    bool intact = true;
    for (size_t i = 0; i < mine.size(); ++i) intact = intact && mine[i] == static_cast<uint8_t>(i * 13 + 1);
    seen.frameIntact = intact;
    // The task goes on as deep as before and computes the same.
    seen.sum2 = deepStackSum(kDeep, 5);
    seen.sum3 = deepStackSum(kDeep, 6);
    (void)size;
  }, o).Join();
  if (seen.released == 0) GTEST_SKIP() << "stacks are not plain in this build (sanitizers)";
  EXPECT_GE(seen.residentBefore, kDeep / 4096 - 8);
  EXPECT_GE(seen.released, kDeep - 8 * 1024);
  EXPECT_EQ(seen.residentAfter, 0u);
  EXPECT_TRUE(seen.frameIntact);
  EXPECT_EQ(seen.sum2, seen.sum1);
  EXPECT_NE(seen.sum3, seen.sum1);
}

// The thread library keeps an ended task's stack for the next task: what
// the ended task's deepest calls touched is not handed on with it.
TEST(Task, AnEndedTasksStackIsHandedOnWithoutItsDeepPages) {
  constexpr size_t kDeep = 96 * 1024;
  uintptr_t low = 0, top = 0;
  size_t plain = 0, touched = 0;
  TaskOptions o;
  o.stackSize = 256 * 1024;
  spawn("stack-end", [&] {
    auto [l, size] = stackOfThisThread();
    low = l;
    top = l + size;
    plain = ReleaseUnusedStack();
    (void)deepStackSum(kDeep, 3);
    touched = residentPages(low, top);
  }, o).Join();
  if (plain == 0) GTEST_SKIP() << "stacks are not plain in this build (sanitizers)";
  ASSERT_GE(touched, kDeep / 4096);
  const size_t left = residentPages(low, top);
  if (left == SIZE_MAX) GTEST_SKIP() << "the ended task's stack was unmapped, not kept for reuse";
  // Only the top stays: the thread block, static TLS and the task's first
  // frames (the thread library alone leaves 16 KiB more below them).
  EXPECT_LE(left * 4096, 12 * 1024u) << left << " pages still resident";
}

TEST(Task, ReleaseUnusedStackLeavesOtherThreadsAlone) {
  // A thread not started by spawn (its stack is not known to be plain).
  size_t released = 1;
  std::thread([&] {
    (void)deepStackSum(32 * 1024, 1);
    released = ReleaseUnusedStack();
  }).join();
  EXPECT_EQ(released, 0u);
}

std::atomic<int> stackTrimHandlerBad{0};
std::atomic<int> stackTrimHandlerRuns{0};

void stackTrimHandler(int) {
  // A handler frame with data of its own on the task's stack, below the
  // frame that released.
  volatile uint8_t local[2048];
  for (size_t i = 0; i < sizeof local; ++i) local[i] = static_cast<uint8_t>(i ^ 0x5a);
  for (size_t i = 0; i < sizeof local; ++i) {
    if (local[i] != static_cast<uint8_t>(i ^ 0x5a)) stackTrimHandlerBad.fetch_add(1);
  }
  stackTrimHandlerRuns.fetch_add(1);
}

TEST(Task, ReleaseUnusedStackUnderSignals) {
  struct sigaction sa {}, old {};
  sa.sa_handler = stackTrimHandler;
  sigemptyset(&sa.sa_mask);
  ASSERT_EQ(sigaction(SIGUSR2, &sa, &old), 0);
  stackTrimHandlerBad = 0;
  stackTrimHandlerRuns = 0;
  std::atomic<bool> stop{false};
  std::atomic<int> wrong{0};
  std::atomic<pthread_t> self{};
  auto started = Signal::Make();
  Task t = spawn("stack-sig", [&] {
    self = pthread_self();
    started->Fire();
    const uint64_t want = deepStackSum(48 * 1024, 9);
    while (!stop.load()) {
      std::array<uint8_t, 256> mine;
      mine.fill(0xc3);
      (void)ReleaseUnusedStack();
      for (uint8_t b : mine) wrong += b != 0xc3;
      if (deepStackSum(48 * 1024, 9) != want) wrong++;
    }
  });
  ASSERT_TRUE(started->WaitFor(kReleaseBound));
  for (int i = 0; i < 300; ++i) {
    pthread_kill(self.load(), SIGUSR2);
    std::this_thread::yield();
  }
  stop = true;
  t.Join();
  sigaction(SIGUSR2, &old, nullptr);
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_GT(stackTrimHandlerRuns.load(), 0);
  EXPECT_EQ(stackTrimHandlerBad.load(), 0);
}

TEST(Task, ExceptionTextAndStackText) {
  try {
    throw std::logic_error("inner");
  } catch (...) {
    EXPECT_EQ(currentExceptionText(), "inner");
  }
  std::string st = stackText(4096);
  EXPECT_FALSE(st.empty());
  EXPECT_LE(st.size(), 4096u);
  EXPECT_LE(stackText(10).size(), 10u);
}

}  // namespace
}  // namespace base
