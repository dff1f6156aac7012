// Test helpers of the control plane's DNS side: mirror record keys and
// records, and DNS answers built by hand.
#pragma once

#include <openssl/evp.h>
#include <sodium.h>

#include <array>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "core/config/controlplane/apienc.h"
#include "core/config/controlplane/mirror_txt.h"

namespace config::testing {

// Draws fresh keys for each instance, so a record made by one instance fails under the keys
// installed from another.
struct mirrorKeys {
  std::array<uint8_t, 32> signPub{};
  std::array<uint8_t, 64> signPriv{};
  std::array<uint8_t, 32> aes{};
  mirrorKeys() {
    if (sodium_init() < 0 || crypto_sign_keypair(signPub.data(), signPriv.data()) != 0) std::abort();
    randombytes_buf(aes.data(), aes.size());
  }
  static std::string b64(const uint8_t* p, size_t n) {
    return apiEncB64Enc(std::string_view(reinterpret_cast<const char*>(p), n));
  }
  // Installs these keys as the core's record keys.
  void install() const { setMirrorRecordKeys(b64(signPub.data(), 32), b64(aes.data(), 32)); }

  // The box (nonce, ciphertext, tag) of `plain`.
  std::string seal(std::string_view plain) const {
    // Room for the 12-byte nonce, the ciphertext, which GCM keeps as long as the text, and the
    // 16-byte tag: "17:h.test" (9 bytes) gives a box of 37.
    std::string out(12 + plain.size() + 16, '\0');
    auto* o = reinterpret_cast<unsigned char*>(out.data());
    randombytes_buf(o, 12);
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    int len = 0, fin = 0;
    EVP_EncryptInit_ex(c, EVP_aes_256_gcm(), nullptr, nullptr, nullptr);
    EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_IVLEN, 12, nullptr);
    EVP_EncryptInit_ex(c, nullptr, nullptr, aes.data(), o);
    EVP_EncryptUpdate(c, o + 12, &len, reinterpret_cast<const unsigned char*>(plain.data()),
                      static_cast<int>(plain.size()));
    EVP_EncryptFinal_ex(c, o + 12 + len, &fin);
    // The tag can be read only after the final call, and it lands right behind the ciphertext,
    // where gcmOpen looks for it.
    EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, 16, o + 12 + plain.size());
    EVP_CIPHER_CTX_free(c);
    return out;
  }
  std::string sign(std::string_view box) const {
    std::array<uint8_t, 64> sig{};
    // Signs the raw box bytes, not their base64 text, since parseMirrorRecord decodes the box
    // before it checks the signature.
    crypto_sign_detached(sig.data(), nullptr, reinterpret_cast<const unsigned char*>(box.data()), box.size(),
                         signPriv.data());
    return b64(sig.data(), 64);
  }
  // A signed, encrypted record of `plain` ("<epoch>:<hosts>").
  std::string record(std::string_view plain, std::string_view marker = kMirrorMarker) const {
    std::string box = seal(plain);
    return std::string(marker) + sign(box) + "." + b64(reinterpret_cast<const uint8_t*>(box.data()), box.size());
  }
};

// A DNS response to `query` with the given answers (type, rdata).
struct dnsRR {
  uint16_t type;
  std::string rdata;
};
// Appends the answers to a copy of the query, so the query has to hold a full 12-byte header and
// end with its single question; bytes behind the question would be read as the first answer.
inline std::string dnsReply(std::string_view query, int rcode, const std::vector<dnsRR>& answers,
                            bool truncated = false) {
  // Header and question of the query, the answer count replaced.
  std::string out(query);
  out[2] = static_cast<char>(0x80 | (query[2] & 0x01) | (truncated ? 0x02 : 0));
  out[3] = static_cast<char>(0x80 | (rcode & 0x0f));
  out[6] = static_cast<char>(answers.size() >> 8);
  out[7] = static_cast<char>(answers.size() & 0xff);
  for (const auto& a : answers) {
    // A compression pointer to offset 12, where the question's name starts right after the header,
    // so the answers bear the name asked for.
    out += std::string("\xc0\x0c", 2);
    out += static_cast<char>(a.type >> 8);
    out += static_cast<char>(a.type & 0xff);
    // Class IN and a TTL of 60 seconds; the explicit length keeps the zero bytes, at which a plain
    // C string would end.
    out += std::string("\x00\x01\x00\x00\x00\x3c", 6);
    out += static_cast<char>(a.rdata.size() >> 8);
    out += static_cast<char>(a.rdata.size() & 0xff);
    out += a.rdata;
  }
  return out;
}
inline std::string txtRData(const std::vector<std::string>& strings) {
  std::string r;
  for (const auto& s : strings) {
    // One length byte precedes each string, so a string may hold at most 255 bytes; an empty one
    // becomes a single zero byte.
    r += static_cast<char>(s.size());
    r += s;
  }
  return r;
}
inline std::string aRData(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  return std::string{static_cast<char>(a), static_cast<char>(b), static_cast<char>(c), static_cast<char>(d)};
}

}  // namespace config::testing
