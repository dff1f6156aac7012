// UTF-8 validation (no overlong forms, no surrogates, nothing above U+10FFFF)
// and UTF-16 units as UTF-8.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace appcommon {

inline bool isValidUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t n;
    unsigned cp;
    if (c < 0x80) { ++i; continue; }
    // n is the number of continuation bytes. c0 and c1 could only start overlong forms and f5
    // upwards only values above U+10FFFF, so they are refused here along with stray continuation
    // bytes.
    if (c >= 0xc2 && c <= 0xdf) { n = 1; cp = c & 0x1f; }
    else if (c >= 0xe0 && c <= 0xef) { n = 2; cp = c & 0x0f; }
    else if (c >= 0xf0 && c <= 0xf4) { n = 3; cp = c & 0x07; }
    else return false;
    // The last continuation byte sits at i + n, so that index must exist.
    if (i + n >= s.size()) return false;
    for (size_t k = 1; k <= n; ++k) {
      unsigned char d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xc0) != 0x80) return false;
      cp = cp << 6 | (d & 0x3f);
    }
    // Catches what the lead byte alone cannot: e0 80 af decodes to 0x2f, which is below 0x800 and
    // so overlong, and f4 90 80 80 decodes to 0x110000.
    if ((n == 2 && (cp < 0x800 || (cp >= 0xd800 && cp <= 0xdfff))) || (n == 3 && (cp < 0x10000 || cp > 0x10ffff)))
      return false;
    i += n + 1;
  }
  return true;
}

// UTF-16 units as UTF-8; a lone surrogate becomes U+FFFD.
inline std::string utf16ToUtf8(std::u16string_view u) {
  std::string out;
  auto put = [&](uint32_t cp) {
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xc0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xe0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
    } else {
      out.push_back(static_cast<char>(0xf0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3f)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
    }
  };
  for (size_t i = 0; i < u.size(); ++i) {
    char16_t c = u[i];
    if (c >= 0xd800 && c <= 0xdbff && i + 1 < u.size() && u[i + 1] >= 0xdc00 && u[i + 1] <= 0xdfff) {
      // Each half carries 10 bits, added to a base of 0x10000: d83d de00 gives 0x10000 + 0xf400 +
      // 0x200 = 0x1f600. The extra increment skips the low half.
      put(0x10000 + ((static_cast<uint32_t>(c) - 0xd800) << 10) + (u[i + 1] - 0xdc00));
      ++i;
    } else if (c >= 0xd800 && c <= 0xdfff) {
      put(0xfffd);
    } else {
      put(c);
    }
  }
  return out;
}

}  // namespace appcommon
