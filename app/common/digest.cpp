/*
 * Wraps OpenSSL's one-shot hash, HMAC and Base64 calls, taking views of raw bytes and returning
 * values the caller owns. A digest comes back as 32 raw bytes, which hexLower or base64UrlNoPad
 * can then turn into text.
 */
#include "app/common/digest.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <vector>

namespace appcommon {

Digest256 sha256(std::string_view bytes) {
  Digest256 d{};
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), d.data());
  return d;
}

Digest256 hmacSha256(std::string_view key, std::string_view message) {
  Digest256 d{};
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(message.data()),
       message.size(), d.data(), &len);
  return d;
}

std::string hexLower(const uint8_t* data, size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    out.push_back(kDigits[data[i] >> 4]);
    out.push_back(kDigits[data[i] & 15]);
  }
  return out;
}

std::string base64UrlNoPad(std::string_view bytes) {
  // Base64 writes 4 characters for every 3 input bytes begun, and EVP_EncodeBlock adds a
  // terminating NUL it does not count in n: 4 bytes need 4 * 2 + 1 = 9.
  std::vector<unsigned char> buf(4 * ((bytes.size() + 2) / 3) + 1);
  int n = EVP_EncodeBlock(buf.data(), reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  std::string out;
  out.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    char c = static_cast<char>(buf[static_cast<size_t>(i)]);
    if (c == '=') continue;
    out.push_back(c == '+' ? '-' : c == '/' ? '_' : c);
  }
  return out;
}

}  // namespace appcommon
