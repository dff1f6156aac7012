/*
 * Turns bytes into Base64 text and back. Both decoders look characters up in the same function and
 * gather six bits at a time in an accumulator. The strict one works in quanta of four sextets and
 * reports where the text went wrong; the lenient one keeps a count of pending bits and answers
 * just nullopt.
 */
#include "platform/base/base64.h"

#include <cstdint>

#include <fmt/format.h>

namespace base {

namespace {

// The alphabet choice affects just 62 and 63. Everything else gives -1, '=' and line breaks
// included, so a decoder that accepts those must deal with them before asking.
int base64Value(char c, bool urlSafe) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == (urlSafe ? '-' : '+')) return 62;
  if (c == (urlSafe ? '_' : '/')) return 63;
  return -1;
}

base::Error base64Illegal(size_t at) { return base::NewError(fmt::format("illegal base64 data at input byte {}", at)); }

}  // namespace

base::Result<std::string> DecodeBase64(std::string_view text, bool urlSafe, bool padded) {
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
    if (have == 2) {
      // Two sextets are 12 bits, the top 8 being the byte: "YQ" is 24 and 16, acc is 1552, and
      // 1552 >> 4 is 97, 'a'.
      out += static_cast<char>(acc >> 4);
    } else {
      out += static_cast<char>(acc >> 10);
      out += static_cast<char>((acc >> 2) & 0xff);
    }
  };
  for (;;) {
    skipBreaks();
    if (i >= text.size()) break;
    if (have == 0) quantumStart = i;
    char c = text[i];
    if (c == '=' && padded) {
      // Padding: only after two or three sextets, and it must finish the
      // quantum and the text.
      if (have < 2) return base64Illegal(i);
      size_t at = i;
      ++i;
      if (have == 2) {
        skipBreaks();
        // Text that runs out here blames the first '=' ("YQ=" gives 2); a wrong byte is blamed
        // itself ("YQ=A" gives 3).
        if (i >= text.size() || text[i] != '=') return base64Illegal(i >= text.size() ? at : i);
        ++i;
      }
      skipBreaks();
      if (i < text.size()) return base64Illegal(i);
      finishPartial();
      return out;
    }
    int v = base64Value(c, urlSafe);
    if (v < 0) return base64Illegal(i);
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
  // Complete padding has already returned from the '=' branch, so sextets left here mean it is
  // missing.
  if (padded) return base64Illegal(text.size());
  if (have == 1) return base64Illegal(quantumStart);
  finishPartial();
  return out;
}

std::optional<std::string> DecodeBase64Any(std::string_view in) {
  while (!in.empty() && in.back() == '=') in.remove_suffix(1);
  std::string out;
  out.reserve(in.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (char c : in) {
    int v = base64Value(c, false);
    // Tried per character, so one text may mix both alphabets.
    if (v < 0) v = base64Value(c, true);
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    // The pending count runs 6, 4, 2, 0 over four characters, giving three bytes; old bits stay in
    // acc and the mask drops them.
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  if (bits >= 6) return std::nullopt;  // a lone sixth of a byte
  return out;
}

std::string EncodeBase64(std::string_view in, bool urlSafe, bool padded) {
  const char* alpha = urlSafe ? "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"
                              : "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    // Without the uint8_t casts a negative char would sign-extend over its neighbours' bits.
    uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
    out += alpha[v >> 18];
    out += alpha[(v >> 12) & 63];
    out += alpha[(v >> 6) & 63];
    out += alpha[v & 63];
  }
  if (i < in.size()) {
    const bool two = i + 1 < in.size();
    uint32_t v = uint8_t(in[i]) << 16;
    if (two) v |= uint8_t(in[i + 1]) << 8;
    out += alpha[v >> 18];
    out += alpha[(v >> 12) & 63];
    if (two) out += alpha[(v >> 6) & 63];
    if (padded) out.append(two ? 1 : 2, '=');
  }
  return out;
}

}  // namespace base
