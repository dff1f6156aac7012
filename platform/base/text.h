// Small ASCII text helpers shared by the parsers of our own formats (policy
// files, state files, HTTP headers).  They never look at bytes above 0x7F,
// so UTF-8 passes through untouched.
//
// Thread-safety: pure functions.
#pragma once

#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace base {

// Space, tab, newline, carriage return, vertical tab and form feed: the set
// C's isspace() gives in the "C" locale, without the locale.
constexpr bool IsASCIISpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// `s` without leading and trailing ASCII spaces.
constexpr std::string_view TrimASCIISpace(std::string_view s) {
  while (!s.empty() && IsASCIISpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsASCIISpace(s.back())) s.remove_suffix(1);
  return s;
}

// `s` with A-Z turned into a-z.
inline std::string LowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// 0-9, a-f, A-F.
constexpr bool IsHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// `s` as an unsigned decimal number: digits only, no sign or spaces, no
// overflow; nullopt otherwise.
inline std::optional<uint64_t> ParseDecimalU64(std::string_view s) {
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace base
