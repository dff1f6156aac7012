// A test of what the product sets up once per process (the system trust
// store is read at its first use and kept) runs in a process of its own,
// whatever ran before it in this one:
//
//   TEST(Suite, Case) {
//     if (!testsupport::InFreshProcess()) return;
//     ...  // runs in a fresh process of this test binary
//   }
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "tests/support/support.h"

namespace testsupport {

// True in the fresh process, where the test goes on.  In the first it runs
// this binary again with only the current test, records a failure when that
// run fails (with its output) and returns false: the caller returns.
inline bool InFreshProcess() {
  if (const char* fresh = std::getenv("ZEPHLIN_TEST_FRESH_PROCESS"); fresh && std::string(fresh) == "1") return true;
  const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  CmdResult r = Run("ZEPHLIN_TEST_FRESH_PROCESS=1 '" + self + "' --gtest_filter='" + info->test_suite_name() + "." +
                    info->name() + "'");
  EXPECT_TRUE(r.ok()) << "the test in a fresh process:\n" << r.output;
  return false;
}

}  // namespace testsupport
