// Number reader of the reconnect policy.
#pragma once

#include <cstdint>
#include <string_view>
#include <utility>

namespace config {

// Reads a policy number from its raw JSON bytes: surrounding white space and
// double quotes are removed (a number may come quoted); empty, "null",
// unparsable, NaN and values outside [-1,000,000, 1,000,000] are not ok.
// The value is truncated toward zero.
std::pair<int64_t, bool> policyInt(std::string_view raw);

}  // namespace config
