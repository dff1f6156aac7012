// Helpers of the leg-services integration tests.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <string>

#include "tests/support/in_netns.h"
#include "tests/support/support.h"

namespace legsvctest {

using testsupport::InNetns;

}  // namespace legsvctest
