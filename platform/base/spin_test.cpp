// The spin gate: a waiter keeps looking while its work comes soon, stops
// after a fruitless look, and looks again once a sleep ended that soon.
#include "platform/base/spin.h"

#include <gtest/gtest.h>

#include <thread>

namespace base {
namespace {

using namespace std::chrono_literals;

TEST(SpinGate, LooksWhileWorkComesSoonAndStopsAfterAFruitlessLook) {
  SpinGate gate(50ms);
  int calls = 0;
  EXPECT_TRUE(gate.Look([&] { return ++calls >= 3; }));  // found on the third try
  EXPECT_EQ(calls, 3);
  EXPECT_TRUE(gate.IsOpen());

  calls = 0;
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(gate.Look([&] { return ++calls, false; }));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 50ms);  // looked the whole time
  EXPECT_FALSE(gate.IsOpen());

  calls = 0;
  EXPECT_FALSE(gate.Look([&] { return ++calls, true; }));  // closed: no look at all
  EXPECT_EQ(calls, 0);
}

TEST(SpinGate, ASleepThatEndsWithinALookReopensItALongerOneDoesNot) {
  struct Case {
    const char* name;
    std::chrono::milliseconds sleep;
    bool open;
  } cases[] = {
      {"short sleep", 0ms, true},
      {"two looks", 60ms, false},  // a look would not have caught it
      {"long sleep", 150ms, false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    SpinGate gate(30ms);
    gate.Looked(false);
    gate.Sleeping();
    std::this_thread::sleep_for(tc.sleep);
    gate.Woke();
    EXPECT_EQ(gate.IsOpen(), tc.open);
  }
}

}  // namespace
}  // namespace base
