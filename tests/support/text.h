// Small helpers the unit tests of many packages share: counting lines in a
// log text, reading a whole file, bytes as text and back, the background
// context and the bound a test waits for something to be released.
//
// Header-only, so any test binary can use it without linking ztestsupport.
#pragma once

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/context.h"
#include "platform/base/time.h"

namespace testsupport {

// How often `needle` occurs in `hay` (overlapping occurrences count).
inline size_t CountOf(std::string_view hay, std::string_view needle) {
  size_t n = 0;
  for (size_t p = hay.find(needle); p != std::string_view::npos; p = hay.find(needle, p + 1)) ++n;
  return n;
}

// The whole file at `path`, or "" when it cannot be read.
inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline std::string Str(std::span<const uint8_t> b) { return std::string(b.begin(), b.end()); }

// Lower-case hex of `b`.
inline std::string HexOf(std::span<const uint8_t> b) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string s;
  s.reserve(2 * b.size());
  for (uint8_t v : b) {
    s.push_back(kDigits[v >> 4]);
    s.push_back(kDigits[v & 15]);
  }
  return s;
}

inline std::span<const uint8_t> Bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

inline const base::Context kBg = base::Context::Background();

// A generous bound for "a blocked call was released".
constexpr base::Duration kReleaseBound = base::seconds(5);

// The lines of a PEM text, without empty ones: the form a certificate takes in
// an engine configuration's "certificate" array.
inline std::vector<std::string> PemLines(const std::string& pem) {
  std::vector<std::string> lines;
  for (size_t at = 0; at < pem.size();) {
    size_t nl = pem.find('\n', at);
    if (nl == std::string::npos) nl = pem.size();
    if (nl > at) lines.push_back(pem.substr(at, nl - at));
    at = nl + 1;
  }
  return lines;
}

}  // namespace testsupport
