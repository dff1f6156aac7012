/*
 * Turns a user id text into 16 bytes, by decoding hex when the dashes sit where a UUID has them
 * and by hashing the text otherwise.
 */
#include "platform/engine/uuid.h"

#include <openssl/evp.h>

#include <cstring>

namespace engine {

namespace {
int hexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

std::optional<std::array<uint8_t, 16>> ParseUUID(std::string_view t) {
  std::array<uint8_t, 16> out{};
  if (t.size() == 36 && t[8] == '-' && t[13] == '-' && t[18] == '-' && t[23] == '-') {
    size_t j = 0;
    for (size_t i = 0; i < t.size();) {
      if (t[i] == '-') {
        ++i;
        continue;
      }
      int a = hexVal(t[i]), b = hexVal(t[i + 1]);
      if (a < 0 || b < 0) return std::nullopt;
      out[j++] = static_cast<uint8_t>(a << 4 | b);
      i += 2;
    }
    return out;
  }
  // A 36-byte text with misplaced dashes ends here too, as it is over 30; the limit also keeps the
  // copy inside buf.
  if (t.empty() || t.size() > 30) return std::nullopt;
  // Name-based: SHA-1(zero namespace || text), version 5, RFC 4122 variant.
  uint8_t buf[16 + 30] = {};
  std::memcpy(buf + 16, t.data(), t.size());
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(buf, 16 + t.size(), md, &n, EVP_sha1(), nullptr);
  std::memcpy(out.data(), md, 16);
  // The top bits are overwritten: 0xab becomes 0x5b here, and 0xff becomes 0xbf in byte 8.
  out[6] = (out[6] & 0x0f) | 0x50;
  out[8] = (out[8] & 0x3f) | 0x80;
  return out;
}

}  // namespace engine
