// Counting of operator new calls on one thread, for tests that pin a path to
// allocating nothing:
//
//   testsupport::CountAllocs(true);
//   stack->Write(segment);
//   testsupport::CountAllocs(false);
//   EXPECT_EQ(testsupport::CountedAllocs(), 0u);
//
// Linking the zalloccounter library replaces the test binary's global
// operator new and delete with counting ones; its single source is the only
// place they are defined, so a binary never gets two.
#pragma once

#include <cstddef>

namespace testsupport {

// Turns counting of this thread's operator new calls on or off.
void CountAllocs(bool on);
// How many operator new calls this thread made while counting was on.
size_t CountedAllocs();

}  // namespace testsupport
