// Base64 (RFC 4648), the one codec of the whole system.
//
// Decoding comes in two kinds:
//  - strict, in one alphabet: the standard one ('+', '/') or the URL-safe one
//    ('-', '_'), padded ('=' must complete the last quantum and end the text)
//    or unpadded ('=' is refused); line breaks ('\r', '\n') are skipped.
//    Errors read "illegal base64 data at input byte N" (N counts from 0).
//  - lenient (`DecodeBase64Any`), for settings written every way in the
//    wild (keys, digests): either alphabet, padded or not.
// Encoding writes the standard alphabet, padded, unless asked otherwise.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/base/result.h"

namespace base {

base::Result<std::string> DecodeBase64(std::string_view text, bool urlSafe, bool padded);
// The two forms configuration links use.
inline base::Result<std::string> DecodeBase64RawURL(std::string_view text) { return DecodeBase64(text, true, false); }
inline base::Result<std::string> DecodeBase64Std(std::string_view text) { return DecodeBase64(text, false, true); }

std::optional<std::string> DecodeBase64Any(std::string_view text);

std::string EncodeBase64(std::string_view bytes, bool urlSafe = false, bool padded = true);

}  // namespace base
