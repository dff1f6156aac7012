// Base64 decoding in the two forms configuration links use:
//  - URL-safe alphabet ('-', '_') without padding ('=' is refused);
//  - standard alphabet ('+', '/') with padding (the length must be a multiple
//    of four).
// Line breaks ('\r', '\n') are skipped.  Errors read
// "illegal base64 data at input byte N" (N counts from 0 in the given text).
#pragma once

#include <string>
#include <string_view>

#include "platform/base/result.h"

namespace config {

base::Result<std::string> DecodeBase64RawURL(std::string_view text);
base::Result<std::string> DecodeBase64Std(std::string_view text);

}  // namespace config
