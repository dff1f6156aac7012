/*
 * Checks the replay window at its edges with a table of counters fed to one filter, then over long
 * ordered and reversed runs.
 */
#include "platform/awg/replay.h"

#include <gtest/gtest.h>

namespace awg {
namespace {

TEST(ReplayFilter, Window) {
  struct Step {
    uint64_t counter;
    bool ok;
  };
  const uint64_t W = kReplayWindow;
  // Each step depends on those before it: after W + 5 = 2053, counter 6 is 2047 behind and fresh,
  // while 4 is 2049 behind and refused.
  const std::vector<Step> steps = {
      {0, true},         {0, false},          {1, true},         {1, false},     {5, true},
      {3, true},         {3, false},          {W + 5, true},     {5, false},  {6, true},
      {4, false},        {W + 4, true},       {3 * W, true},     {W + 6, false}, {3 * W - W, true},
      {3 * W - W - 1, false}, {UINT64_MAX - 1, false},
  };
  ReplayFilter f;
  for (size_t i = 0; i < steps.size(); i++) {
    EXPECT_EQ(f.ValidateCounter(steps[i].counter, UINT64_MAX - 1), steps[i].ok) << "step " << i;
  }
}

TEST(ReplayFilter, EveryCounterOnceInOrderAndReversed) {
  ReplayFilter f;
  for (uint64_t c = 0; c < 10000; c++) ASSERT_TRUE(f.ValidateCounter(c, UINT64_MAX));
  for (uint64_t c = 10000; c-- > 0;) ASSERT_FALSE(f.ValidateCounter(c, UINT64_MAX));
  ReplayFilter g;
  // Puts counter 0 exactly 2048 behind, the oldest still accepted.
  ASSERT_TRUE(g.ValidateCounter(kReplayWindow, UINT64_MAX));
  for (uint64_t c = kReplayWindow; c-- > 0;) ASSERT_TRUE(g.ValidateCounter(c, UINT64_MAX)) << c;
}

}  // namespace
}  // namespace awg
