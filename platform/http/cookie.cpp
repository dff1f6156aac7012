/*
 * Turns the text of one Set-Cookie line into a Cookie, and date text into a time point.
 * ParseSetCookie cuts the line at its semicolons: the first piece must be a usable name=value pair
 * or there is no cookie, while a bad attribute after it is skipped and the cookie stands. An
 * Expires value goes through ParseCookieDate, which takes the date apart token by token.
 */
#include "platform/http/cookie.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cctype>
#include <ctime>

#include "platform/http/message.h"

namespace http {
namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // tolower is undefined for negative values, so bytes above 0x7f are cast to unsigned first.
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

bool allDigits(std::string_view s) {
  // all_of holds for an empty range, so the empty check is what rejects "Max-Age=" and
  // "Max-Age=-".
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Cookie values may not carry control characters, whitespace, '"', ',',
// ';' or '\' (surrounding double quotes are allowed and kept).
bool validValue(std::string_view v) {
  if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
  for (unsigned char c : v) {
    if (c <= 0x20 || c >= 0x7f || c == '"' || c == ',' || c == ';' || c == '\\') return false;
  }
  return true;
}

// Leaves out digits, letters and ':' so that "08:49:37" stays one token, while '-' splits
// "06-Nov-1994" into three.
bool dateDelimiter(unsigned char c) {
  return c == 0x09 || (c >= 0x20 && c <= 0x2f) || (c >= 0x3b && c <= 0x40) || (c >= 0x5b && c <= 0x60) ||
         (c >= 0x7b && c <= 0x7e);
}

}  // namespace

// Each token fills the first field still open that it fits, tried as time, day, month, year; other
// tokens are ignored. In "Sun, 06 Nov 1994 08:49:37 GMT", 06 becomes the day, Nov month 11, 1994
// the year, and Sun and GMT match nothing.
std::optional<std::chrono::system_clock::time_point> ParseCookieDate(std::string_view s) {
  static const char* kMonths[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                  "jul", "aug", "sep", "oct", "nov", "dec"};
  bool haveTime = false, haveDay = false, haveMonth = false, haveYear = false;
  int hh = 0, mm = 0, ss = 0, day = 0, month = 0, year = 0;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && dateDelimiter(static_cast<unsigned char>(s[i]))) ++i;
    size_t start = i;
    while (i < s.size() && !dateDelimiter(static_cast<unsigned char>(s[i]))) ++i;
    std::string_view tok = s.substr(start, i - start);
    if (tok.empty()) continue;
    if (!haveTime) {
      int a = 0, b = 0, c = 0;
      if (std::sscanf(std::string(tok).c_str(), "%2d:%2d:%2d", &a, &b, &c) == 3 && tok.size() <= 8) {
        haveTime = true;
        hh = a, mm = b, ss = c;
        continue;
      }
    }
    size_t digits = 0;
    while (digits < tok.size() && std::isdigit(static_cast<unsigned char>(tok[digits]))) ++digits;
    // Day is tried before year, so in "06 Nov 94" the 06 is the day and 94 is left for the year.
    if (!haveDay && digits >= 1 && digits <= 2) {
      haveDay = true;
      day = std::atoi(std::string(tok.substr(0, digits)).c_str());
      continue;
    }
    if (!haveMonth && tok.size() >= 3) {
      bool found = false;
      for (int m = 0; m < 12; ++m) {
        if (iequals(tok.substr(0, 3), kMonths[m])) {
          month = m + 1;
          found = true;
          break;
        }
      }
      if (found) {
        haveMonth = true;
        continue;
      }
    }
    if (!haveYear && digits >= 2 && digits <= 4) {
      haveYear = true;
      year = std::atoi(std::string(tok.substr(0, digits)).c_str());
      continue;
    }
  }
  if (!haveTime || !haveDay || !haveMonth || !haveYear) return std::nullopt;
  // 94 becomes 1994 and 25 becomes 2025; a three-digit year such as 199 stays as it is and fails
  // the 1601 check below.
  if (year >= 70 && year <= 99) year += 1900;
  if (year >= 0 && year <= 69) year += 2000;
  if (day < 1 || day > 31 || year < 1601 || hh > 23 || mm > 59 || ss > 59) return std::nullopt;
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hh;
  tm.tm_min = mm;
  tm.tm_sec = ss;
  // The clock counts nanoseconds in 64 bits (years 1677 to 2262); a date
  // outside that range stands at its nearest end instead of overflowing.
  using Clock = std::chrono::system_clock;
  constexpr int64_t kMaxSeconds =
      std::chrono::duration_cast<std::chrono::seconds>(Clock::duration::max()).count() - 1;
  constexpr int64_t kMinSeconds =
      std::chrono::duration_cast<std::chrono::seconds>(Clock::duration::min()).count() + 1;
  // timegm reads the fields as UTC, where mktime would apply the local time zone.
  int64_t t = static_cast<int64_t>(timegm(&tm));
  t = std::clamp(t, kMinSeconds, kMaxSeconds);
  return Clock::time_point(std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(t)));
}

std::optional<Cookie> ParseSetCookie(std::string_view line) {
  line = trim(line);
  size_t semi = line.find(';');
  std::string_view pair = trim(line.substr(0, semi));
  // Only the first '=' splits, so "a=b=c" has the value "b=c".
  size_t eq = pair.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  Cookie c;
  std::string_view name = trim(pair.substr(0, eq));
  std::string_view value = trim(pair.substr(eq + 1));
  if (!ValidToken(name) || !validValue(value)) return std::nullopt;
  c.name = std::string(name);
  c.value = std::string(value);
  // semi marks the end of the piece just handled; when no semicolon is left, the piece in hand is
  // the last. An empty piece, as in "a=b;;Secure", is passed over.
  while (semi != std::string_view::npos) {
    line = line.substr(semi + 1);
    semi = line.find(';');
    std::string_view attr = trim(line.substr(0, semi));
    if (attr.empty()) continue;
    size_t aeq = attr.find('=');
    std::string_view key = trim(attr.substr(0, aeq));
    // Without '=' aeq is npos, and npos + 1 wraps to 0, which would make the attribute its own
    // value.
    std::string_view val = aeq == std::string_view::npos ? std::string_view() : trim(attr.substr(aeq + 1));
    if (iequals(key, "secure")) {
      c.secure = true;
    } else if (iequals(key, "httponly")) {
      c.httpOnly = true;
    } else if (iequals(key, "domain")) {
      if (ValidHeaderValue(val) && val.find(' ') == std::string_view::npos) c.domain = std::string(val);
    } else if (iequals(key, "path")) {
      if (!val.empty() && val.front() == '/' && ValidHeaderValue(val) && val.find(';') == std::string_view::npos) {
        c.path = std::string(val);
      }
    } else if (iequals(key, "max-age")) {
      std::string_view digits = val;
      bool negative = !digits.empty() && digits.front() == '-';
      if (negative) digits.remove_prefix(1);
      if (!allDigits(digits)) continue;
      int64_t n = 0;
      auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
      // from_chars leaves n at 0 on overflow, which would read as "expire now" for an enormous
      // Max-Age.
      if (ec == std::errc::result_out_of_range) n = int64_t{1} << 40;  // far future
      // "3600" gives 3600, while "0" and "-5" both give -1, expire at once.
      c.maxAge = negative ? -1 : (n == 0 ? -1 : n);
    } else if (iequals(key, "expires")) {
      if (auto t = ParseCookieDate(val)) c.expires = t;
    }
  }
  return c;
}

}  // namespace http
