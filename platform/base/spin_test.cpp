// The spin gate: a waiter keeps looking while its work comes soon, stops
// after a fruitless look, and looks again once a sleep ended that soon;
// fruitless looks in a row keep it shut for more and more short sleeps.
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
    gate.Sleeping();  // the one short sleep a single fruitless look keeps it shut for
    gate.Woke();
    ASSERT_FALSE(gate.IsOpen());
    gate.Sleeping();
    std::this_thread::sleep_for(tc.sleep);
    gate.Woke();
    EXPECT_EQ(gate.IsOpen(), tc.open);
  }
}

// Short sleeps a gate stays shut for after `misses` fruitless looks in a row.
int shutShortSleeps(SpinGate& gate) {
  int shut = 0;
  for (;;) {
    gate.Sleeping();
    gate.Woke();
    if (gate.IsOpen()) return shut;
    if (++shut > 1000) return -1;
  }
}

TEST(SpinGate, FruitlessLooksInARowKeepItShutForTwiceAsManyShortSleepsEach) {
  SpinGate gate(10s);  // every sleep here is short
  const int expected[] = {1, 3, 7, 15, 31, 63, SpinGate::kMaxShutSleeps, SpinGate::kMaxShutSleeps};
  for (size_t i = 0; i < std::size(expected); ++i) {
    SCOPED_TRACE(i + 1);
    gate.Looked(false);
    EXPECT_EQ(shutShortSleeps(gate), expected[i]);
  }
  // A look that finds work ends the run: the next miss costs one sleep again.
  gate.Looked(true);
  EXPECT_TRUE(gate.IsOpen());
  gate.Looked(false);
  EXPECT_EQ(shutShortSleeps(gate), 1);

  // A long sleep neither opens the gate nor uses up the penalty.
  SpinGate slow(20ms);
  slow.Looked(false);
  slow.Looked(false);  // three short sleeps shut
  slow.Sleeping();
  std::this_thread::sleep_for(30ms);
  slow.Woke();
  EXPECT_FALSE(slow.IsOpen());
  EXPECT_EQ(shutShortSleeps(slow), 3);
}

}  // namespace
}  // namespace base
