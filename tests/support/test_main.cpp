// The tests' main: runs the tests, then waits, as the programs' own mains do,
// for tasks still at work (a device's close in the background, a stack's
// flows ending) while the process's statics are all still there.  Left to
// the exit handler alone, that wait would come after the statics made since
// the pool started are destroyed, and such a task would run on them.
#include <gtest/gtest.h>

#include <chrono>

#include "platform/base/runtime.h"

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  const int rc = RUN_ALL_TESTS();
  (void)base::WaitForTasksAtExit(std::chrono::seconds(10));
  return rc;
}
