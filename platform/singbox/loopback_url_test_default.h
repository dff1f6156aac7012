// For test programs that build URL-test groups: a group with no "url" of its
// own tests its members against a closed port on loopback instead of the
// product's public default, so no test of such a program looks up or dials
// an address off the machine.  Include it in one source file of the program.
#pragma once

#include <gtest/gtest.h>

#include "platform/singbox/groups.h"

namespace singbox::testing {

class LoopbackURLTestDefault : public ::testing::Environment {
 public:
  void SetUp() override { SetDefaultURLTestURL("http://127.0.0.1:9/generate_204"); }
};

inline ::testing::Environment* const kLoopbackURLTestDefault =
    ::testing::AddGlobalTestEnvironment(new LoopbackURLTestDefault);

}  // namespace singbox::testing
