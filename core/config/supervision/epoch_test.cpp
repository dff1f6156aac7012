/*
 * Checks the epoch counter, the task identities and the parse-only marks, using short threads as
 * the second task. The state is process-wide, so each test that sets marks also removes them
 * before it ends.
 */
#include "core/config/supervision/epoch.h"

#include <gtest/gtest.h>

#include <thread>

namespace config {
namespace {

// Compares with the value just drawn, not a fixed number, since the epoch may have advanced
// earlier in the process.
TEST(ConnEpoch, AdvancesByOne) {
  int64_t n = nextConnEpoch();
  EXPECT_EQ(currentConnEpoch(), n);
  EXPECT_EQ(nextConnEpoch(), n + 1);
  EXPECT_EQ(currentConnEpoch(), n + 1);
}

TEST(TaskID, StablePerThreadAndDistinct) {
  uint64_t mine = taskID();
  EXPECT_NE(mine, 0u);
  EXPECT_EQ(taskID(), mine);
  uint64_t other = 0;
  std::thread([&] { other = taskID(); }).join();
  EXPECT_NE(other, 0u);
  EXPECT_NE(other, mine);
}

TEST(ParseOnly, CheckOnOneTaskBuildOnAnother) {
  EXPECT_FALSE(classifyBuild().parseOnly) << "no check running";
  SetParseOnly(true);
  BuildClass here = classifyBuild();
  EXPECT_TRUE(here.parseOnly);
  EXPECT_TRUE(here.exact);
  // The counter is 1 here, but the new thread has its own identity and no entry, so both fields
  // come back false.
  BuildClass there;
  std::thread([&] { there = classifyBuild(); }).join();
  EXPECT_FALSE(there.parseOnly) << "the tunnel's build on another task publishes";
  // A caller without identity is treated as parse-only, but not exactly.
  BuildClass unknown = classifyBuildFor(0);
  EXPECT_TRUE(unknown.parseOnly);
  EXPECT_FALSE(unknown.exact);
  SetParseOnly(false);
  EXPECT_FALSE(classifyBuild().parseOnly);
  EXPECT_FALSE(classifyBuildFor(0).parseOnly);
}

// Marks nest: two set and one removed leave the task's count at 1, and its entry goes only with
// the last.
TEST(ParseOnly, NestedMarksAndUnmatchedRelease) {
  SetParseOnly(false);  // without a matching true: the counter stays at 0
  EXPECT_FALSE(classifyBuildFor(0).parseOnly);
  SetParseOnly(true);
  SetParseOnly(true);
  SetParseOnly(false);
  EXPECT_TRUE(classifyBuild().parseOnly) << "one mark is left";
  SetParseOnly(false);
  EXPECT_FALSE(classifyBuild().parseOnly);
  EXPECT_FALSE(classifyBuildFor(0).parseOnly);
}

// Identity 0 raises only the counter, so a known task finds no entry of its own.
TEST(ParseOnly, MarkWithoutIdentityCountsButHasNoEntry) {
  setParseOnlyFor(0, true);
  EXPECT_TRUE(classifyBuildFor(0).parseOnly);
  EXPECT_FALSE(classifyBuild().parseOnly) << "a known task without a mark is a tunnel build";
  setParseOnlyFor(0, false);
  EXPECT_FALSE(classifyBuildFor(0).parseOnly);
}

}  // namespace
}  // namespace config
