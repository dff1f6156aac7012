// Helpers shared by the tests of this package.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/transport/shadowsocks/salt.h"

namespace shadowsocks::testing {

// Converts test data between hex text and bytes, and supplies predictable counting bytes as input
// or salt, so that expected results can be fixed constants.
inline std::vector<uint8_t> FromHex(std::string_view hex) {
  std::vector<uint8_t> out;
  auto nib = [](char c) -> uint8_t {
    if (c >= '0' && c <= '9') return static_cast<uint8_t>(c - '0');
    // Takes lower-case digits, the form ToHex writes: 'c' gives 2 + 10 = 12.
    return static_cast<uint8_t>(c - 'a' + 10);
  };
  // Comparing i + 1 keeps both digits in range; a last unpaired digit is dropped, and empty text
  // gives an empty vector.
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(nib(hex[i]) << 4 | nib(hex[i + 1])));
  }
  return out;
}

inline std::string ToHex(const uint8_t* p, size_t n) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += d[p[i] >> 4];
    s += d[p[i] & 15];
  }
  return s;
}

inline std::vector<uint8_t> Iota(size_t n) {
  std::vector<uint8_t> v(n);
  // The cast wraps, so v[256] is 0 again.
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i);
  return v;
}

// Salts fixed to 0, 1, 2, ... for known answers (never unique, tests only).
class IotaSaltGenerator final : public SaltGenerator {
 public:
  base::Error GetSalt(std::span<uint8_t> salt) const override {
    for (size_t i = 0; i < salt.size(); ++i) salt[i] = static_cast<uint8_t>(i);
    return {};
  }
};

}  // namespace shadowsocks::testing
