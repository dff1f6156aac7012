#include "platform/base/task.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/log_testing.h"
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

TEST(Task, ThreadIsNamed) {
  struct Case {
    std::string name, want;
  };
  const Case cases[] = {
      {"relay-up", "relay-up"},
      {"exactly15bytes!", "exactly15bytes!"},
      {"a-very-long-task-name", "a-very-long-tas"},
  };
  for (const Case& c : cases) {
    std::string got;
    Task t = spawn(c.name, [&] { got = threadName(); });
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

TEST(Task, StackSizeIsHonoured) {
  for (size_t want : {size_t(256 * 1024), size_t(1024 * 1024)}) {
    size_t got = 0;
    TaskOptions o;
    o.stackSize = want;
    spawn("stack", [&] {
      pthread_attr_t a;
      pthread_getattr_np(pthread_self(), &a);
      pthread_attr_getstacksize(&a, &got);
      pthread_attr_destroy(&a);
    }, o).Join();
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
