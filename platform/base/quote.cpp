/*
 * Writes text in double quotes under two sets of rules, one for JSON and one for log values and
 * error messages. Both share the named escapes and the hex writer and append to the caller's
 * string. They differ above ASCII: the JSON side checks UTF-8 and replaces bad bytes, while the
 * log side passes such bytes through.
 */
#include "platform/base/quote.h"

namespace base {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Appends the escape both formats give `c` by name; false when it has none.
bool appendNamedEscape(std::string& out, unsigned char c) {
  switch (c) {
    case '"': out += "\\\""; return true;
    case '\\': out += "\\\\"; return true;
    case '\n': out += "\\n"; return true;
    case '\r': out += "\\r"; return true;
    case '\t': out += "\\t"; return true;
    // False also means nothing was appended, so the caller still has to write the byte.
    default: return false;
  }
}

void appendHexByte(std::string& out, const char* prefix, unsigned char c) {
  out += prefix;
  out += kHex[c >> 4];
  out += kHex[c & 0xF];
}

// Length of the valid UTF-8 sequence at s[i], or 0 when it is not valid.
size_t utf8SeqLen(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  size_t n = s.size() - i;
  if (c < 0x80) return 1;
  auto cont = [&](size_t k) { return k < s.size() && (b(k) & 0xC0) == 0x80; };
  // Leads start at 0xC2 because 0xC0 and 0xC1 could only begin overlong forms of ASCII.
  if (c >= 0xC2 && c <= 0xDF) return n >= 2 && cont(i + 1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (n < 3 || !cont(i + 1) || !cont(i + 2)) return 0;
    unsigned char c1 = b(i + 1);
    if (c == 0xE0 && c1 < 0xA0) return 0;   // overlong
    if (c == 0xED && c1 >= 0xA0) return 0;  // surrogate
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (n < 4 || !cont(i + 1) || !cont(i + 2) || !cont(i + 3)) return 0;
    unsigned char c1 = b(i + 1);
    if (c == 0xF0 && c1 < 0x90) return 0;   // overlong
    if (c == 0xF4 && c1 >= 0x90) return 0;  // beyond U+10FFFF
    return 4;
  }
  // Left over are stray continuation bytes, 0xC0, 0xC1 and 0xF5 upwards.
  return 0;
}

}  // namespace

void AppendJSONString(std::string& out, std::string_view s, JSONQuoting q) {
  out += '"';
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      size_t n = utf8SeqLen(s, i);
      if (n == 0) {
        out += q.escapeReplacement ? "\\ufffd" : "\ufffd";
        // One byte only: in 0xC3 followed by 'a', the 'a' is still read as text.
        ++i;
        continue;
      }
      std::string_view seq = s.substr(i, n);
      // JSON allows both raw, but older JavaScript takes them as line ends inside a string.
      if (seq == "\u2028" || seq == "\u2029") {
        out += seq == "\u2028" ? "\\u2028" : "\\u2029";
      } else {
        out.append(seq);
      }
      i += n;
      continue;
    }
    if (!appendNamedEscape(out, c)) {
      bool html = c == '<' || c == '>' || c == '&';
      if (c < 0x20 || (html && q.escapeHTML)) {
        appendHexByte(out, "\\u00", c);
      } else {
        out += static_cast<char>(c);
      }
    }
    ++i;
  }
  out += '"';
}

void AppendQuoted(std::string& out, std::string_view s) {
  out += '"';
  // Unsigned matters: as a negative char, a byte from 0x80 up would pass the c < 0x20 test and be
  // escaped.
  for (unsigned char c : s) {
    if (appendNamedEscape(out, c)) continue;
    if (c < 0x20 || c == 0x7f) {
      appendHexByte(out, "\\x", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
}

std::string Quote(std::string_view s) {
  std::string out;
  // Room for the text and two quotes; escapes may still make it grow.
  out.reserve(s.size() + 2);
  AppendQuoted(out, s);
  return out;
}

}  // namespace base
