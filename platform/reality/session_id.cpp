/*
 * Computes the client's proof of identity and parses the two text settings it needs. DeriveAuthKey
 * turns an X25519 exchange and the first 20 bytes of the hello's random into a key; SealSessionId
 * then encrypts the session fields under that key, with the last 12 random bytes as nonce and the
 * whole hello as additional data. The hello must therefore be final, apart from its zeroed session
 * id, before it is sealed. The functions share no state and report bad input as errors.
 */
#include "platform/reality/session_id.h"

#include <openssl/evp.h>
#include <openssl/kdf.h>

#include <algorithm>
#include <memory>
#include <string>

#include "platform/base/text.h"
#include "platform/mlkem/hybrid.h"

namespace reality {
namespace {

// Lets the early error returns release the OpenSSL context without cleanup code on each path.
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};

// Runs HKDF extract and expand in one derive call. The chain stops at the first failing step, and
// len, which OpenSSL rewrites with the produced size, must still equal the requested size.
bool hkdfSHA256(std::span<const uint8_t> ikm, std::span<const uint8_t> salt, std::string_view info,
                std::span<uint8_t> out) {
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr));
  size_t len = out.size();
  return ctx && EVP_PKEY_derive_init(ctx.get()) == 1 && EVP_PKEY_CTX_set_hkdf_md(ctx.get(), EVP_sha256()) == 1 &&
         EVP_PKEY_CTX_set1_hkdf_salt(ctx.get(), salt.data(), static_cast<int>(salt.size())) == 1 &&
         EVP_PKEY_CTX_set1_hkdf_key(ctx.get(), ikm.data(), static_cast<int>(ikm.size())) == 1 &&
         EVP_PKEY_CTX_add1_hkdf_info(ctx.get(), reinterpret_cast<const unsigned char*>(info.data()),
                                     static_cast<int>(info.size())) == 1 &&
         EVP_PKEY_derive(ctx.get(), out.data(), &len) == 1 && len == out.size();
}

}  // namespace

base::Result<AuthKey> DeriveAuthKey(std::span<const uint8_t, 32> priv, std::span<const uint8_t, 32> peer,
                                    std::span<const uint8_t, 32> helloRandom) {
  auto shared = mlkem::X25519(priv, peer);
  if (!shared) return base::Wrap("REALITY", shared.error());
  AuthKey key;
  // Only random[0:20] is the salt; the remaining 12 bytes are kept for the nonce in SealSessionId.
  bool ok = hkdfSHA256(*shared, helloRandom.first(20), "REALITY", key);
  std::fill(shared->begin(), shared->end(), 0);
  if (!ok) return base::NewError("REALITY: cannot derive the auth key");
  return key;
}

base::Result<SessionId> SealSessionId(std::span<const uint8_t> hello, const AuthKey& key,
                                      const SessionFields& fields) {
  // The id needs bytes 39 to 70, so 71 bytes is the shortest hello accepted. Byte 0 must be the
  // ClientHello type and byte 38 the id's length.
  if (hello.size() < kSessionIdOffset + 32 || hello[0] != 1 || hello[kSessionIdOffset - 1] != 32) {
    return base::NewError("REALITY: the ClientHello has no 32-byte session id");
  }
  // The server zeroes these 32 bytes in its copy before it checks the tag, so sealing over any
  // other content would give an id that never opens.
  if (std::any_of(hello.begin() + kSessionIdOffset, hello.begin() + kSessionIdOffset + 32,
                  [](uint8_t b) { return b != 0; })) {
    return base::NewError("REALITY: the session id must be zero before it is sealed");
  }
  // The shifts put the time in big endian order whatever the host: 0x01020304 becomes 1, 2, 3, 4
  // in bytes 4 to 7.
  uint8_t plain[16] = {fields.version.x, fields.version.y, fields.version.z, 0,
                       uint8_t(fields.unixTime >> 24), uint8_t(fields.unixTime >> 16), uint8_t(fields.unixTime >> 8),
                       uint8_t(fields.unixTime)};
  std::copy(fields.shortId.begin(), fields.shortId.end(), plain + 8);

  SessionId out{};
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> c(EVP_CIPHER_CTX_new());
  int n = 0;
  const uint8_t* nonce = hello.data() + kRandomOffset + 20;
  // The order is fixed by OpenSSL: cipher, nonce length, key and nonce, then additional data (a
  // null output pointer), then plaintext. The tag exists only after the final call and fills the
  // second half of the id.
  if (!c || EVP_EncryptInit_ex(c.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_SET_IVLEN, 12, nullptr) != 1 ||
      EVP_EncryptInit_ex(c.get(), nullptr, nullptr, key.data(), nonce) != 1 ||
      EVP_EncryptUpdate(c.get(), nullptr, &n, hello.data(), static_cast<int>(hello.size())) != 1 ||
      EVP_EncryptUpdate(c.get(), out.data(), &n, plain, 16) != 1 || n != 16 ||
      EVP_EncryptFinal_ex(c.get(), out.data() + 16, &n) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_GET_TAG, 16, out.data() + 16) != 1) {
    return base::NewError("REALITY: cannot seal the session id");
  }
  return out;
}

base::Result<std::array<uint8_t, kMaxShortIdBytes>> ParseShortId(std::string_view hex) {
  if (hex.size() > 2 * kMaxShortIdBytes || hex.size() % 2 != 0 ||
      !std::all_of(hex.begin(), hex.end(), base::IsHexDigit)) {
    return base::NewError("REALITY: shortId must be at most 16 hexadecimal digits, an even count");
  }
  std::array<uint8_t, kMaxShortIdBytes> out{};
  // Relies on the check above that only hex digits arrive. Setting bit 0x20 folds case, so 'B' and
  // 'b' both give 11.
  auto nibble = [](char ch) -> uint8_t {
    if (ch <= '9') return uint8_t(ch - '0');
    return uint8_t((ch | 0x20) - 'a' + 10);
  };
  // Fills from the left, so "ab" gives 0xAB followed by seven zero bytes.
  for (size_t i = 0; i < hex.size(); i += 2) out[i / 2] = uint8_t(nibble(hex[i]) << 4 | nibble(hex[i + 1]));
  return out;
}

base::Result<std::array<uint8_t, 32>> ParsePublicKey(std::string_view text) {
  std::string s(text);
  while (!s.empty() && s.back() == '=') s.pop_back();
  for (char& ch : s) {
    if (ch == '-') ch = '+';
    if (ch == '_') ch = '/';
  }
  // 32 bytes are 43 base64 digits without padding.
  if (s.size() != 43) return base::NewError("REALITY: publicKey must be 32 bytes in base64");
  // EVP_DecodeBlock takes whole groups of four digits, so one '=' brings 43 up to 44.
  s += "=";
  // 44 digits decode to 33 bytes, one more than the key; the extra byte comes from the padding and
  // is dropped by the copy below.
  std::array<uint8_t, 33> buf{};
  int n = EVP_DecodeBlock(buf.data(), reinterpret_cast<const unsigned char*>(s.data()), static_cast<int>(s.size()));
  // EVP_DecodeBlock counts the padding byte as output.
  if (n != 33) return base::NewError("REALITY: publicKey must be 32 bytes in base64");
  std::array<uint8_t, 32> out;
  std::copy(buf.begin(), buf.begin() + 32, out.begin());
  return out;
}

}  // namespace reality
