// Digests and encodings the app's page services share: SHA-256, HMAC-SHA-256,
// lower-case hex and the URL-safe Base64 without padding that the page and
// WebKit's store names use.
//
// Thread-safety: pure functions.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace appcommon {

using Digest256 = std::array<uint8_t, 32>;

Digest256 sha256(std::string_view bytes);
Digest256 hmacSha256(std::string_view key, std::string_view message);
std::string hexLower(const uint8_t* data, size_t n);
inline std::string hexLower(const Digest256& d) { return hexLower(d.data(), d.size()); }
// Standard Base64, then "+" → "-", "/" → "_", "=" dropped.
std::string base64UrlNoPad(std::string_view bytes);

}  // namespace appcommon
