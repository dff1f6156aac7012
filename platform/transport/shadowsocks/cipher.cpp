/*
 * Turns a cipher name and a secret into a master key, and that key plus a salt into a session that
 * seals or opens records. NewEncryptionKey looks up the cipher and stretches the secret with
 * BytesToKey; AeadCipher::Start then derives a subkey by HKDF-SHA1 and sets the nonce to zero.
 * Start must succeed before any record is processed, and each completed record moves the nonce by
 * one, so both ends must handle records in the same order. Records run either on FastAesGcm or on
 * an OpenSSL context, chosen once in the constructor.
 */
#include "platform/transport/shadowsocks/cipher.h"

#include <openssl/crypto.h>
#include <openssl/md5.h>

#include <algorithm>
#include <initializer_list>
#include <cstring>
#include <new>
#include <string>

namespace shadowsocks {
namespace {

// The order here is the order of names in the "unsupported cipher" message.
constexpr CipherInfo kCiphers[] = {
    {CipherId::kAes128Gcm, "aes-128-gcm", "AEAD_AES_128_GCM", 16},
    {CipherId::kAes192Gcm, "aes-192-gcm", "AEAD_AES_192_GCM", 24},
    {CipherId::kAes256Gcm, "aes-256-gcm", "AEAD_AES_256_GCM", 32},
    {CipherId::kChacha20IetfPoly1305, "chacha20-ietf-poly1305", "AEAD_CHACHA20_POLY1305", 32},
};

// Folds ASCII letters only, so the result does not depend on the locale.
bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]);
    unsigned char y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// The cipher implementations, fetched once per process (an implicit fetch
// on every key setup would cost more than sealing a datagram).
const EVP_CIPHER* evpCipher(CipherId id) {
  // Indexed by CipherId, so the entries must keep the order of that enum. A failed fetch stays
  // null and makes each later request for that cipher throw.
  static EVP_CIPHER* const fetched[] = {
      EVP_CIPHER_fetch(nullptr, "AES-128-GCM", nullptr),
      EVP_CIPHER_fetch(nullptr, "AES-192-GCM", nullptr),
      EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr),
      EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr),
  };
  const EVP_CIPHER* c = fetched[static_cast<int>(id)];
  if (!c) throw std::bad_alloc();
  return c;
}

// SHA-1, fetched once per process.
const EVP_MD* sha1() {
  static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA1", nullptr);
  if (!md) throw std::bad_alloc();
  return md;
}

EVP_MD_CTX* newDigestCtx() {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (!ctx) throw std::bad_alloc();
  return ctx;
}

constexpr size_t kSha1Size = 20;
constexpr size_t kSha1Block = 64;

// HMAC-SHA1 over the concatenation of `parts`, on a reusable digest context
// (a datagram derives a subkey each time; this keeps that free of
// allocations).
bool hmacSha1(EVP_MD_CTX* md, std::span<const uint8_t> key,
              std::initializer_list<std::span<const uint8_t>> parts, uint8_t out[kSha1Size]) {
  // HMAC needs a key of exactly one 64-byte block: a longer key is replaced by its 20-byte hash,
  // and the rest is filled with zeros. An empty key is thus a block of zeros.
  uint8_t k0[kSha1Block] = {};
  unsigned int len = 0;
  bool ok = true;
  if (key.size() > kSha1Block) {
    ok = EVP_DigestInit_ex(md, sha1(), nullptr) == 1 && EVP_DigestUpdate(md, key.data(), key.size()) == 1 &&
         EVP_DigestFinal_ex(md, k0, &len) == 1;
  } else if (!key.empty()) {
    std::memcpy(k0, key.data(), key.size());
  }
  uint8_t pad[kSha1Block];
  uint8_t inner[kSha1Size];
  for (size_t i = 0; i < kSha1Block; ++i) pad[i] = k0[i] ^ 0x36;
  ok = ok && EVP_DigestInit_ex(md, sha1(), nullptr) == 1 && EVP_DigestUpdate(md, pad, sizeof(pad)) == 1;
  // Once ok is false the remaining digest calls are skipped, but control still reaches the wipes
  // below.
  for (auto part : parts) ok = ok && EVP_DigestUpdate(md, part.data(), part.size()) == 1;
  ok = ok && EVP_DigestFinal_ex(md, inner, &len) == 1;
  for (size_t i = 0; i < kSha1Block; ++i) pad[i] = k0[i] ^ 0x5c;
  ok = ok && EVP_DigestInit_ex(md, sha1(), nullptr) == 1 && EVP_DigestUpdate(md, pad, sizeof(pad)) == 1 &&
       EVP_DigestUpdate(md, inner, sizeof(inner)) == 1 && EVP_DigestFinal_ex(md, out, &len) == 1;
  OPENSSL_cleanse(k0, sizeof(k0));
  OPENSSL_cleanse(pad, sizeof(pad));
  OPENSSL_cleanse(inner, sizeof(inner));
  return ok;
}

// HKDF-SHA1: PRK = HMAC(salt, ikm); T(i) = HMAC(PRK, T(i-1) || info || i).
base::Error hkdfDerive(EVP_MD_CTX* md, std::span<const uint8_t> ikm, std::span<const uint8_t> salt,
                       std::string_view info, std::span<uint8_t> out) {
  // The block number is a single byte that starts at 1, so at most 255 blocks of 20 bytes, 5100
  // bytes, can be produced.
  if (out.size() > 255 * kSha1Size) return base::NewError("shadowsocks: subkey too long");
  std::span<const uint8_t> infoBytes(reinterpret_cast<const uint8_t*>(info.data()), info.size());
  uint8_t prk[kSha1Size];
  uint8_t t[kSha1Size];
  // The salt is the HMAC key here and the input key material is the message.
  bool ok = hmacSha1(md, salt, {ikm}, prk);
  size_t done = 0;
  for (uint8_t i = 1; ok && done < out.size(); ++i) {
    // The first block has no predecessor, so prev is empty. Later prev and the output share t,
    // which works because hmacSha1 has absorbed its parts before it writes the result. A 32-byte
    // subkey takes two rounds, 20 bytes and then 12.
    std::span<const uint8_t> prev(t, i == 1 ? 0 : kSha1Size);
    ok = hmacSha1(md, prk, {prev, infoBytes, std::span<const uint8_t>(&i, 1)}, t);
    size_t n = std::min(kSha1Size, out.size() - done);
    std::memcpy(out.data() + done, t, n);
    done += n;
  }
  OPENSSL_cleanse(prk, sizeof(prk));
  OPENSSL_cleanse(t, sizeof(t));
  if (!ok) return base::NewError("shadowsocks: subkey derivation failed");
  return {};
}

constexpr std::string_view kSubkeyInfo = "ss-subkey";

}  // namespace

const base::Error& ErrCipherFailure() {
  // Allocated once and not deleted, so the reference stays valid even while other static objects
  // are being destroyed.
  static const base::Error* e = new base::Error(base::errors::Sentinel("shadowsocks: authentication failed"));
  return *e;
}

std::string SupportedCipherNames() {
  std::string names;
  for (const auto& c : kCiphers) names += (names.empty() ? "" : ", ") + std::string(c.name);
  return names;
}

const CipherInfo* FindCipher(std::string_view name) {
  for (const auto& c : kCiphers) {
    // The returned pointer refers to the static table, so EncryptionKey can keep it without owning
    // it.
    if (equalFold(name, c.name) || equalFold(name, c.alias)) return &c;
  }
  return nullptr;
}

EncryptionKey::EncryptionKey(const CipherInfo& cipher, std::span<const uint8_t> key)
    : cipher_(&cipher) {
  // A longer key is cut to the cipher's size; a shorter one leaves the remaining bytes zero.
  std::memcpy(key_.data(), key.data(), std::min(key.size(), cipher.keySize));
}

// OPENSSL_cleanse is used because a plain memset on a dying object may be optimised away.
EncryptionKey::~EncryptionKey() { OPENSSL_cleanse(key_.data(), key_.size()); }

void BytesToKey(std::string_view secret, std::span<uint8_t> out) {
  uint8_t prev[MD5_DIGEST_LENGTH];
  size_t done = 0;
  bool first = true;
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  if (!md) throw std::bad_alloc();
  // Each round yields 16 bytes and hashes the previous digest before the secret. A 24-byte key
  // takes all of the first digest and 8 bytes of the second.
  while (done < out.size()) {
    unsigned int len = 0;
    EVP_DigestInit_ex(md, EVP_md5(), nullptr);
    if (!first) EVP_DigestUpdate(md, prev, sizeof(prev));
    EVP_DigestUpdate(md, secret.data(), secret.size());
    EVP_DigestFinal_ex(md, prev, &len);
    size_t n = std::min<size_t>(len, out.size() - done);
    std::memcpy(out.data() + done, prev, n);
    done += n;
    first = false;
  }
  EVP_MD_CTX_free(md);
  OPENSSL_cleanse(prev, sizeof(prev));
}

base::Result<std::shared_ptr<const EncryptionKey>> NewEncryptionKey(std::string_view cipher,
                                                                    std::string_view secret) {
  const CipherInfo* info = FindCipher(cipher);
  if (!info) return base::NewError("unsupported cipher " + std::string(cipher) + " (supported: " + SupportedCipherNames() + ")");
  std::array<uint8_t, kMaxKeySize> buf{};
  BytesToKey(secret, std::span(buf.data(), info->keySize));
  auto key = std::make_shared<const EncryptionKey>(*info, std::span(buf.data(), info->keySize));
  // The key object has its own copy by now, so the stack copy can be wiped.
  OPENSSL_cleanse(buf.data(), buf.size());
  return std::shared_ptr<const EncryptionKey>(std::move(key));
}

base::Error HkdfSha1(std::span<const uint8_t> ikm, std::span<const uint8_t> salt,
                     std::string_view info, std::span<uint8_t> out) {
  EVP_MD_CTX* ctx = newDigestCtx();
  base::Error err = hkdfDerive(ctx, ikm, salt, info, out);
  EVP_MD_CTX_free(ctx);
  return err;
}

AeadCipher::AeadCipher(std::shared_ptr<const EncryptionKey> key, Direction dir)
    : key_(std::move(key)), dir_(dir) {
  const CipherId id = key_->Cipher().id;
  // AES-192 and ChaCha20 go to OpenSSL even where the processor has AES instructions. Exactly one
  // of fast_ and ctx_ is set, and the other methods branch on fast_.
  if ((id == CipherId::kAes128Gcm || id == CipherId::kAes256Gcm) && FastAesGcm::Supported()) {
    fast_ = std::make_unique<FastAesGcm>();
  } else {
    ctx_ = EVP_CIPHER_CTX_new();
    if (!ctx_) throw std::bad_alloc();
  }
  try {
    kdf_ = newDigestCtx();
  } catch (...) {
    // The destructor does not run when a constructor throws, so ctx_ must be freed by hand; it may
    // be null, which the call accepts.
    EVP_CIPHER_CTX_free(ctx_);
    throw;
  }
}

AeadCipher::~AeadCipher() {
  EVP_CIPHER_CTX_free(ctx_);  // wipes the key schedule
  EVP_MD_CTX_free(kdf_);
}

base::Error AeadCipher::Start(std::span<const uint8_t> salt) {
  // Cleared first, so a failed Start leaves the object refusing records instead of continuing with
  // the previous session.
  started_ = false;
  if (salt.size() != key_->SaltSize()) return base::NewError("shadowsocks: bad salt size");
  std::array<uint8_t, kMaxKeySize> subkey{};
  std::span<uint8_t> sk(subkey.data(), key_->KeySize());
  if (base::Error err = hkdfDerive(kdf_, key_->Bytes(), salt, kSubkeyInfo, sk)) return err;
  // Starting again at zero relies on a new subkey: sealing twice under the same key and salt would
  // repeat key and nonce pairs, so the caller needs a fresh salt for each sealing session.
  nonce_.fill(0);
  if (fast_) {
    const bool keyed = fast_->SetKey(sk);
    OPENSSL_cleanse(subkey.data(), subkey.size());
    if (!keyed) return base::NewError("shadowsocks: cipher setup failed");
    started_ = true;
    return {};
  }
  int enc = dir_ == Direction::kSeal ? 1 : 0;
  // The cipher is set up on the first key only; later keys reuse it.
  const EVP_CIPHER* cipher = cipherSet_ ? nullptr : evpCipher(key_->Cipher().id);
  // A null cipher keeps the one already set in the context and changes just the key and nonce.
  int ok = EVP_CipherInit_ex(ctx_, cipher, nullptr, subkey.data(), nonce_.data(), enc);
  OPENSSL_cleanse(subkey.data(), subkey.size());
  if (ok != 1) return base::NewError("shadowsocks: cipher setup failed");
  cipherSet_ = true;
  started_ = true;
  return {};
}

void AeadCipher::bumpNonce() {
  // Adds one with byte 0 as the lowest: the loop goes on only while a byte wraps to 0, so ff 00
  // becomes 00 01.
  for (auto& b : nonce_) {
    if (++b != 0) break;
  }
}

base::Error AeadCipher::Seal(const uint8_t* in, size_t n, uint8_t* out) {
  if (base::Error err = SealBegin()) return err;
  if (base::Error err = SealPiece(in, n, out)) return err;
  // The tag follows the ciphertext directly, so out needs n + 16 bytes.
  return SealEnd(out + n);
}

// The nonce moves in SealEnd, so a record must be ended before the next begins, or both would use
// the same nonce.
base::Error AeadCipher::SealBegin() {
  if (!started_ || dir_ != Direction::kSeal) return base::NewError("shadowsocks: cipher not ready");
  if (fast_) {
    fast_->Begin(nonce_.data());
    return {};
  }
  if (EVP_CipherInit_ex(ctx_, nullptr, nullptr, nullptr, nonce_.data(), 1) != 1) {
    return base::NewError("shadowsocks: encryption failed");
  }
  return {};
}

base::Error AeadCipher::SealPiece(const uint8_t* in, size_t n, uint8_t* out) {
  if (fast_) {
    fast_->Encrypt(in, n, out);
    return {};
  }
  int len = 0;
  // An empty piece makes no OpenSSL call, which lets callers pass a null pointer with n = 0.
  if (n > 0 && (EVP_CipherUpdate(ctx_, out, &len, in, static_cast<int>(n)) != 1 || size_t(len) != n)) {
    return base::NewError("shadowsocks: encryption failed");
  }
  return {};
}

base::Error AeadCipher::SealEnd(uint8_t* tag) {
  if (fast_) {
    fast_->Finish(tag);
    bumpNonce();
    return {};
  }
  int fin = 0;
  // These modes have no padding, so finishing yields no bytes; the buffer just gives OpenSSL a
  // valid place to write.
  uint8_t none[16];
  if (EVP_CipherFinal_ex(ctx_, none, &fin) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_GET_TAG, kTagSize, tag) != 1) {
    return base::NewError("shadowsocks: encryption failed");
  }
  bumpNonce();
  return {};
}

base::Error AeadCipher::Open(const uint8_t* in, size_t sealedLen, uint8_t* out) {
  if (!started_ || dir_ != Direction::kOpen) return base::NewError("shadowsocks: cipher not ready");
  // Exactly 16 bytes is still valid: a record with empty plaintext.
  if (sealedLen < kTagSize) return ErrCipherFailure();
  size_t n = sealedLen - kTagSize;
  // The tag is copied first: with in-place opening, `out` overlaps `in`.
  uint8_t tag[kTagSize];
  std::memcpy(tag, in + n, kTagSize);
  if (fast_) {
    uint8_t computed[kTagSize];
    fast_->Begin(nonce_.data());
    fast_->Decrypt(in, n, out);
    fast_->Finish(computed);
    // The plaintext is already in out before the tag is checked, hence the wipe on mismatch.
    // CRYPTO_memcmp takes the same time wherever the bytes differ.
    if (CRYPTO_memcmp(computed, tag, kTagSize) != 0) {
      OPENSSL_cleanse(out, n);  // do not hand out unauthenticated plaintext
      return ErrCipherFailure();
    }
    bumpNonce();
    return {};
  }
  int len = 0;
  int fin = 0;
  if (EVP_CipherInit_ex(ctx_, nullptr, nullptr, nullptr, nonce_.data(), 0) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_SET_TAG, kTagSize, tag) != 1 ||
      (n > 0 && EVP_CipherUpdate(ctx_, out, &len, in, static_cast<int>(n)) != 1)) {
    return base::NewError("shadowsocks: decryption failed");
  }
  // OpenSSL compares the tag given above in this call, so failure here means the record did not
  // authenticate.
  if (EVP_CipherFinal_ex(ctx_, out + len, &fin) != 1) {
    // Do not hand out unauthenticated plaintext.
    OPENSSL_cleanse(out, n);
    return ErrCipherFailure();
  }
  // Reached on success only, so a rejected record does not put the receiver out of step with the
  // sender.
  bumpNonce();
  return {};
}

}  // namespace shadowsocks
