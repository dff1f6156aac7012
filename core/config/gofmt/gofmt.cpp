/*
 * Turns texts, durations, floats and lists into fixed text forms. goQuote walks its input with
 * decodeRune and either copies a code point or escapes it. Both float formatters take digits and a
 * decimal point position from shortestDigits and lay them out with plainFrom or expFrom.
 * goDuration works on integers throughout, so no rounding enters. Nothing is kept between calls.
 */
#include "core/config/gofmt/gofmt.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>

namespace config {

namespace {

// Decodes one UTF-8 sequence at s[i]; returns its length, or 0 when the
// bytes there are not valid UTF-8.
size_t decodeRune(std::string_view s, size_t i, char32_t& out) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  size_t n;
  char32_t cp;
  if (c < 0x80) {
    out = c;
    return 1;
  } else if (c >= 0xC2 && c <= 0xDF) {
    // Lead bytes 0xC0 and 0xC1 are not accepted, as they could only begin overlong forms of ASCII.
    n = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text is invalid; this check also keeps the loop below
  // inside s.
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits: E2 80 A8 starts as 2, becomes 0x80 and ends as 0x2028.
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  // The length alone does not prove validity: overlong forms (E0 80 80 would give 0), values above
  // 0x10FFFF and UTF-16 surrogates are refused here.
  if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF)) {
    return 0;
  }
  out = cp;
  return n;
}

// Goes by the fixed ranges below and not by the locale; a code point outside them counts as
// printable.
bool printable(char32_t c) {
  if (c < 0x20 || c == 0x7F) return false;
  if (c >= 0x80 && c <= 0x9F) return false;
  if (c == 0xAD) return false;                      // soft hyphen
  if (c >= 0x200B && c <= 0x200F) return false;     // zero-width and direction marks
  if (c >= 0x2028 && c <= 0x202E) return false;     // separators and embeddings
  if (c >= 0x2060 && c <= 0x206F) return false;     // invisible operators
  if (c == 0xFEFF) return false;                    // byte-order mark
  if (c >= 0xFFF9 && c <= 0xFFFB) return false;     // interlinear annotation
  if (c >= 0xE000 && c <= 0xF8FF) return false;     // private use
  // The mask ignores the lowest bit and the plane number, so it matches the last two code points
  // of each plane, such as U+FFFE and U+1FFFF.
  if ((c & 0xFFFE) == 0xFFFE) return false;         // non-characters
  return true;
}

void appendHex(std::string& out, const char* prefix, uint32_t v, int width) {
  // The longest use is a two-character prefix with eight digits and the terminator, 11 bytes.
  char buf[16];
  std::snprintf(buf, sizeof buf, "%s%0*x", prefix, width, v);
  out += buf;
}

// Digits and decimal exponent of the shortest representation of v (v > 0,
// finite): v = 0.d1d2d3... * 10^point.
void shortestDigits(double v, std::string& digits, int& point) {
  char buf[64];
  // Without a precision argument to_chars gives the fewest digits that read back to v. That is at
  // most 17 significant digits, so the buffer cannot run out.
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view s(buf, static_cast<size_t>(r.ptr - buf));
  size_t e = s.find('e');
  std::string_view mant = s.substr(0, e);
  // atoi takes the sign too: "+04" gives 4 and "-05" gives -5.
  int exp = std::atoi(std::string(s.substr(e + 1)).c_str());
  digits.clear();
  for (char c : mant) {
    if (c != '.') digits += c;
  }
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  // The scientific form has one digit before its dot, while 0.d1d2d3 has none, hence the extra
  // one: 65536 is 6.5536e+04, so digits are "65536" and point is 5.
  point = exp + 1;
}

// Places the dot before, after or inside the digits: "1" with point -5 gives 0.000001, "1" with
// point 22 gives a one and 21 zeros, "25" with point 1 gives 2.5.
std::string plainFrom(const std::string& digits, int point) {
  std::string out;
  if (point <= 0) {
    out = "0.";
    out.append(static_cast<size_t>(-point), '0');
    out += digits;
  } else if (static_cast<size_t>(point) >= digits.size()) {
    out = digits;
    out.append(static_cast<size_t>(point) - digits.size(), '0');
  } else {
    out = digits.substr(0, static_cast<size_t>(point)) + "." + digits.substr(static_cast<size_t>(point));
  }
  return out;
}

// Needs at least one digit. The exponent is padded to two places: "123456789" with point 9 gives
// 1.23456789e+08, while 1e+100 keeps all three.
std::string expFrom(const std::string& digits, int point) {
  std::string out(1, digits[0]);
  if (digits.size() > 1) out += "." + digits.substr(1);
  int exp = point - 1;
  out += exp < 0 ? "e-" : "e+";
  int a = exp < 0 ? -exp : exp;
  if (a < 10) out += '0';
  out += std::to_string(a);
  return out;
}

std::string formatGeneral(double v, int maxExp) {
  // NaN, infinities and zero must leave before shortestDigits, which expects a finite value above
  // zero.
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-Inf" : "+Inf";
  if (v == 0) return std::signbit(v) ? "-0" : "0";
  std::string sign = v < 0 ? "-" : "";
  std::string digits;
  int point;
  shortestDigits(std::fabs(v), digits, point);
  int exp = point - 1;
  // With maxExp 6, 123456 has exponent 5 and stays plain, while 1000000 has 6 and becomes 1e+06.
  // At the low end 0.0001 is still plain.
  if (exp < -4 || exp >= maxExp) return sign + expFrom(digits, point);
  return sign + plainFrom(digits, point);
}

}  // namespace

std::string goQuote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (size_t i = 0; i < s.size();) {
    char32_t c;
    size_t n = decodeRune(s, i, c);
    if (n == 0) {
      // The cast to unsigned char stops a byte such as 0xFF from being sign-extended into eight
      // hex digits. Only this one byte is consumed, so decoding resumes at the next.
      appendHex(out, "\\x", static_cast<unsigned char>(s[i]), 2);
      ++i;
      continue;
    }
    // Advances before the switch because its cases continue the loop directly; the copy below
    // therefore starts at i - n.
    i += n;
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\a': out += "\\a"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\v': out += "\\v"; continue;
      default: break;
    }
    if (printable(c)) {
      out.append(s.substr(i - n, n));
    } else if (c < 0x80) {
      appendHex(out, "\\x", static_cast<uint32_t>(c), 2);
    } else if (c < 0x10000) {
      appendHex(out, "\\u", static_cast<uint32_t>(c), 4);
    } else {
      appendHex(out, "\\U", static_cast<uint32_t>(c), 8);
    }
  }
  out += '"';
  return out;
}

std::string goDuration(std::chrono::nanoseconds d) {
  int64_t ns = d.count();
  if (ns == 0) return "0s";
  bool neg = ns < 0;
  // Negating the smallest int64 would overflow, so one is added before the negation and given back
  // in unsigned arithmetic.
  uint64_t u = neg ? static_cast<uint64_t>(-(ns + 1)) + 1 : static_cast<uint64_t>(ns);
  // Fraction digits of `v` below `prec` places, trailing zeros dropped.
  auto frac = [](uint64_t v, int prec, std::string& out) -> uint64_t {
    std::string digits;
    bool print = false;
    for (int i = 0; i < prec; ++i) {
      uint64_t digit = v % 10;
      // Digits come from the right, so zeros are skipped only until the first other digit. For
      // 1500000000 with prec 9 eight zeros go, ".5" remains and 1 is returned.
      print = print || digit != 0;
      if (print) digits.insert(digits.begin(), static_cast<char>('0' + digit));
      v /= 10;
    }
    if (print) out = "." + digits;
    return v;
  };
  std::string out;
  if (u < 1000000000ULL) {
    // Below one second: the largest unit that keeps a whole part.
    int prec;
    std::string unit;
    if (u < 1000ULL) {
      return (neg ? "-" : "") + std::to_string(u) + "ns";
    } else if (u < 1000000ULL) {
      prec = 3;
      unit = "µs";
    } else {
      prec = 6;
      unit = "ms";
    }
    std::string f;
    uint64_t whole = frac(u, prec, f);
    out = std::to_string(whole) + f + unit;
  } else {
    std::string f;
    uint64_t secs = frac(u, 9, f);
    // One hour and one millisecond gives secs 3600 and f ".001", so the parts build up as
    // "0.001s", "0m0.001s" and "1h0m0.001s".
    out = std::to_string(secs % 60) + f + "s";
    uint64_t mins = secs / 60;
    if (mins > 0) {
      out = std::to_string(mins % 60) + "m" + out;
      // Hours are the largest unit and do not wrap, so a full day reads 24h0m0s.
      uint64_t hours = mins / 60;
      if (hours > 0) out = std::to_string(hours) + "h" + out;
    }
  }
  return (neg ? "-" : "") + out;
}

std::string goFloatPlain(double v) {
  if (std::isnan(v) || std::isinf(v)) return "";
  // Negative zero loses its sign here, whereas goFloat writes "-0".
  if (v == 0) return "0";
  std::string digits;
  int point;
  shortestDigits(std::fabs(v), digits, point);
  return (v < 0 ? "-" : "") + plainFrom(digits, point);
}

std::string goFloat(double v) {
  // The shortest form switches to an exponent at the fixed-precision
  // default of six digits.
  return formatGeneral(v, 6);
}

std::string goList(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ' ';
    out += items[i];
  }
  out += ']';
  return out;
}

std::string cutText(std::string_view s, size_t max) {
  // max counts bytes, and the mark is added on top of them, so a cut result is longer than max.
  if (s.size() <= max) return std::string(s);
  return std::string(s.substr(0, max)) + "…";
}

}  // namespace config
