/*
 * Decodes both base64 forms with one loop, steered by two flags for alphabet and padding. Sextets
 * gather in an accumulator, and four of them give three bytes; a shorter last group is written by
 * a common helper once the ending is accepted. Errors carry the position in the given text, line
 * breaks included.
 */
#include "core/config/transport/base64.h"

#include <fmt/format.h>

namespace config {

namespace {

// Answers 0 to 63, or -1 for a character outside the chosen alphabet. '=' is also -1, which is how
// the unpadded form refuses it.
int value(char c, bool urlSafe) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == (urlSafe ? '-' : '+')) return 62;
  if (c == (urlSafe ? '_' : '/')) return 63;
  return -1;
}

base::Error illegal(size_t at) { return base::NewError(fmt::format("illegal base64 data at input byte {}", at)); }

base::Result<std::string> decode(std::string_view text, bool urlSafe, bool padded) {
  std::string out;
  out.reserve(text.size() * 3 / 4);
  uint32_t acc = 0;
  int have = 0;        // sextets in the current quantum
  size_t quantumStart = 0;
  size_t i = 0;
  auto skipBreaks = [&] {
    while (i < text.size() && (text[i] == '\r' || text[i] == '\n')) ++i;
  };
  // Writes the bytes of a last quantum of two or three sextets.
  auto finishPartial = [&] {
    // Two sextets hold 12 bits, so one byte and 4 spare bits; three hold 18, so two bytes and 2
    // spare. "YWI" is 24, 22, 8, giving 99720: shifted by 10 it is 97 ('a'), and by 2 its low byte
    // is 98 ('b').
    if (have == 2) {
      out += static_cast<char>(acc >> 4);
    } else {
      out += static_cast<char>(acc >> 10);
      out += static_cast<char>((acc >> 2) & 0xff);
    }
  };
  for (;;) {
    skipBreaks();
    if (i >= text.size()) break;
    // Kept for the error about a lone sextet, which points at the start of its group.
    if (have == 0) quantumStart = i;
    char c = text[i];
    if (c == '=' && padded) {
      // Padding: only after two or three sextets, and it must finish the
      // quantum and the text.
      if (have < 2) return illegal(i);
      size_t at = i;
      ++i;
      if (have == 2) {
        skipBreaks();
        // Two sextets need a second '='. If the text ends first, the error names the first '='
        // ("YQ=" gives byte 2), otherwise the character found instead.
        if (i >= text.size() || text[i] != '=') return illegal(i >= text.size() ? at : i);
        ++i;
      }
      skipBreaks();
      if (i < text.size()) return illegal(i);
      finishPartial();
      return out;
    }
    int v = value(c, urlSafe);
    if (v < 0) return illegal(i);
    // At most 24 bits gather before the reset, so the 32-bit accumulator cannot overflow.
    acc = acc << 6 | static_cast<uint32_t>(v);
    ++have;
    ++i;
    if (have == 4) {
      out += static_cast<char>(acc >> 16);
      out += static_cast<char>((acc >> 8) & 0xff);
      out += static_cast<char>(acc & 0xff);
      acc = 0;
      have = 0;
    }
  }
  if (have == 0) return out;
  // Padded text must end on a full group or in the padding branch, so the error points just past
  // the end.
  if (padded) return illegal(text.size());
  if (have == 1) return illegal(quantumStart);
  finishPartial();
  return out;
}

}  // namespace

base::Result<std::string> DecodeBase64RawURL(std::string_view text) { return decode(text, true, false); }
base::Result<std::string> DecodeBase64Std(std::string_view text) { return decode(text, false, true); }

}  // namespace config
