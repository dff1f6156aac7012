// Shadowsocks AEAD ciphers: the cipher table, the master key derived from a
// secret, and the per-session AEAD state (subkey from the salt, counting
// nonce).
//
//   auto key = NewEncryptionKey("chacha20-ietf-poly1305", secret);
//   if (!key) return key.error();          // "unsupported cipher <name>"
//   AeadCipher seal(**key, AeadCipher::Direction::kSeal);
//   seal.Start(salt);                      // subkey = HKDF-SHA1(key, salt)
//   seal.Seal(plain, n, out);              // out: n bytes + 16-byte tag
//
// Key bytes are wiped when their holder goes away and are never part of any
// error text.
#pragma once

#include <openssl/evp.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "platform/base/errors.h"
#include "platform/base/result.h"
#include "platform/transport/shadowsocks/aes_gcm.h"

namespace shadowsocks {

// Every supported cipher uses a 12-byte nonce and a 16-byte tag.
inline constexpr size_t kNonceSize = 12;
inline constexpr size_t kTagSize = 16;
inline constexpr size_t kMaxKeySize = 32;

enum class CipherId { kAes128Gcm, kAes192Gcm, kAes256Gcm, kChacha20IetfPoly1305 };

struct CipherInfo {
  CipherId id;
  std::string_view name;   // canonical name, e.g. "aes-128-gcm"
  std::string_view alias;  // e.g. "AEAD_AES_128_GCM"
  size_t keySize;          // also the salt size
};

// The cipher for `name` (canonical name or alias, any letter case), or
// nullptr when it is not supported.
const CipherInfo* FindCipher(std::string_view name);
// The canonical names of the supported ciphers, comma-separated.
std::string SupportedCipherNames();

// A cipher plus the master key derived from a secret.  Immutable; share it
// between connections through std::shared_ptr.
class EncryptionKey {
 public:
  EncryptionKey(const CipherInfo& cipher, std::span<const uint8_t> key);
  ~EncryptionKey();
  EncryptionKey(const EncryptionKey&) = delete;
  EncryptionKey& operator=(const EncryptionKey&) = delete;

  const CipherInfo& Cipher() const { return *cipher_; }
  size_t KeySize() const { return cipher_->keySize; }
  size_t SaltSize() const { return cipher_->keySize; }
  std::span<const uint8_t> Bytes() const { return {key_.data(), cipher_->keySize}; }

 private:
  const CipherInfo* cipher_;
  std::array<uint8_t, kMaxKeySize> key_{};
};

// Derives the master key from `secret` with the MD5-based bytes-to-key rule
// (D1 = MD5(secret), Di = MD5(Di-1 || secret), cut to the key size).
// An unknown cipher fails with "unsupported cipher <name>".
base::Result<std::shared_ptr<const EncryptionKey>> NewEncryptionKey(std::string_view cipher,
                                                                    std::string_view secret);

// The bytes-to-key rule on its own (used by NewEncryptionKey).
void BytesToKey(std::string_view secret, std::span<uint8_t> out);

// HKDF with SHA-1 (extract and expand) into `out`.
base::Error HkdfSha1(std::span<const uint8_t> ikm, std::span<const uint8_t> salt,
                     std::string_view info, std::span<uint8_t> out);

// The AEAD state of one direction of one session: the subkey derived from the
// session's salt and a nonce that counts up (little-endian) after every
// sealed or opened record.  Not thread-safe; reusable: Start() rekeys it
// without allocating a new cipher context.
class AeadCipher {
 public:
  enum class Direction { kSeal, kOpen };

  AeadCipher(std::shared_ptr<const EncryptionKey> key, Direction dir);
  ~AeadCipher();
  AeadCipher(const AeadCipher&) = delete;
  AeadCipher& operator=(const AeadCipher&) = delete;

  // Derives the session subkey from `salt` (SaltSize bytes) and resets the
  // nonce to zero.
  base::Error Start(std::span<const uint8_t> salt);

  // Seals n bytes of `in` to `out` (n bytes of ciphertext, then the tag).
  // `out` may equal `in`.
  base::Error Seal(const uint8_t* in, size_t n, uint8_t* out);
  // The same in steps, for a record whose plaintext lies in several pieces:
  // SealBegin, then SealPiece per piece in order (its ciphertext to `out`,
  // which may equal `in`), then SealEnd writes the tag and moves the nonce.
  base::Error SealBegin();
  base::Error SealPiece(const uint8_t* in, size_t n, uint8_t* out);
  base::Error SealEnd(uint8_t* tag);
  // Opens `sealedLen` bytes (ciphertext and tag) of `in` into `out`
  // (sealedLen - tag bytes).  `out` may equal `in`.  A record that does not
  // authenticate fails and leaves the nonce unchanged.
  base::Error Open(const uint8_t* in, size_t sealedLen, uint8_t* out);

  const EncryptionKey& Key() const { return *key_; }

 private:
  void bumpNonce();

  std::shared_ptr<const EncryptionKey> key_;
  Direction dir_;
  // AES-GCM with 128- or 256-bit keys runs on the processor's instructions
  // where it has them (keyed once per session, little work per record);
  // everything else through OpenSSL.
  std::unique_ptr<FastAesGcm> fast_;
  EVP_CIPHER_CTX* ctx_ = nullptr;
  EVP_MD_CTX* kdf_ = nullptr;  // digest context of the subkey derivation
  bool started_ = false;
  bool cipherSet_ = false;
  std::array<uint8_t, kNonceSize> nonce_{};
};

// Errors of the AEAD layer.
const base::Error& ErrCipherFailure();  // "shadowsocks: authentication failed"

}  // namespace shadowsocks
