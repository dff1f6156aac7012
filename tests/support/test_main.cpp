// The tests' main: runs the tests, then ends as the programs' own mains do
// (base::EndOfMain), waiting for tasks still at work (a device's close in
// the background, a stack's flows ending) while the process's statics are
// all still there.
#include <gtest/gtest.h>

#include "platform/base/program_end.h"

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  return base::EndOfMain(RUN_ALL_TESTS(), argv[0]);
}
