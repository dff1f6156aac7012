#include "platform/transport/shadowsocks/cipher.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/kdf.h>
#include <openssl/md5.h>
#include <openssl/params.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <string>

namespace shadowsocks {
namespace {

constexpr CipherInfo kCiphers[] = {
    {CipherId::kAes128Gcm, "aes-128-gcm", "AEAD_AES_128_GCM", 16},
    {CipherId::kAes192Gcm, "aes-192-gcm", "AEAD_AES_192_GCM", 24},
    {CipherId::kAes256Gcm, "aes-256-gcm", "AEAD_AES_256_GCM", 32},
    {CipherId::kChacha20IetfPoly1305, "chacha20-ietf-poly1305", "AEAD_CHACHA20_POLY1305", 32},
};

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

const EVP_CIPHER* evpCipher(CipherId id) {
  switch (id) {
    case CipherId::kAes128Gcm:
      return EVP_aes_128_gcm();
    case CipherId::kAes192Gcm:
      return EVP_aes_192_gcm();
    case CipherId::kAes256Gcm:
      return EVP_aes_256_gcm();
    case CipherId::kChacha20IetfPoly1305:
      return EVP_chacha20_poly1305();
  }
  return nullptr;
}

// The HKDF implementation, fetched once per process.
EVP_KDF* hkdf() {
  static EVP_KDF* kdf = [] {
    EVP_KDF* k = EVP_KDF_fetch(nullptr, OSSL_KDF_NAME_HKDF, nullptr);
    if (!k) throw std::bad_alloc();
    return k;
  }();
  return kdf;
}

base::Error hkdfDerive(EVP_KDF_CTX* ctx, std::span<const uint8_t> ikm, std::span<const uint8_t> salt,
                       std::string_view info, std::span<uint8_t> out) {
  char digest[] = "SHA1";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<uint8_t*>(ikm.data()),
                                        ikm.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<uint8_t*>(salt.data()),
                                        salt.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(info.data()),
                                        info.size()),
      OSSL_PARAM_construct_end(),
  };
  if (EVP_KDF_derive(ctx, out.data(), out.size(), params) != 1) {
    return base::NewError("shadowsocks: subkey derivation failed");
  }
  return {};
}

constexpr std::string_view kSubkeyInfo = "ss-subkey";

}  // namespace

const base::Error& ErrCipherFailure() {
  static const base::Error e = base::errors::Sentinel("shadowsocks: authentication failed");
  return e;
}

const CipherInfo* FindCipher(std::string_view name) {
  for (const auto& c : kCiphers) {
    if (equalFold(name, c.name) || equalFold(name, c.alias)) return &c;
  }
  return nullptr;
}

EncryptionKey::EncryptionKey(const CipherInfo& cipher, std::span<const uint8_t> key)
    : cipher_(&cipher) {
  std::memcpy(key_.data(), key.data(), std::min(key.size(), cipher.keySize));
}

EncryptionKey::~EncryptionKey() { OPENSSL_cleanse(key_.data(), key_.size()); }

void BytesToKey(std::string_view secret, std::span<uint8_t> out) {
  uint8_t prev[MD5_DIGEST_LENGTH];
  size_t done = 0;
  bool first = true;
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  if (!md) throw std::bad_alloc();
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
  if (!info) return base::NewError("unsupported cipher " + std::string(cipher));
  std::array<uint8_t, kMaxKeySize> buf{};
  BytesToKey(secret, std::span(buf.data(), info->keySize));
  auto key = std::make_shared<const EncryptionKey>(*info, std::span(buf.data(), info->keySize));
  OPENSSL_cleanse(buf.data(), buf.size());
  return std::shared_ptr<const EncryptionKey>(std::move(key));
}

base::Error HkdfSha1(std::span<const uint8_t> ikm, std::span<const uint8_t> salt,
                     std::string_view info, std::span<uint8_t> out) {
  EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(hkdf());
  if (!ctx) throw std::bad_alloc();
  base::Error err = hkdfDerive(ctx, ikm, salt, info, out);
  EVP_KDF_CTX_free(ctx);
  return err;
}

AeadCipher::AeadCipher(std::shared_ptr<const EncryptionKey> key, Direction dir)
    : key_(std::move(key)), dir_(dir) {
  ctx_ = EVP_CIPHER_CTX_new();
  kdf_ = EVP_KDF_CTX_new(hkdf());
  if (!ctx_ || !kdf_) {
    EVP_CIPHER_CTX_free(ctx_);
    EVP_KDF_CTX_free(kdf_);
    throw std::bad_alloc();
  }
}

AeadCipher::~AeadCipher() {
  EVP_CIPHER_CTX_free(ctx_);  // wipes the key schedule
  EVP_KDF_CTX_free(kdf_);
}

base::Error AeadCipher::Start(std::span<const uint8_t> salt) {
  started_ = false;
  if (salt.size() != key_->SaltSize()) return base::NewError("shadowsocks: bad salt size");
  std::array<uint8_t, kMaxKeySize> subkey{};
  std::span<uint8_t> sk(subkey.data(), key_->KeySize());
  if (base::Error err = hkdfDerive(kdf_, key_->Bytes(), salt, kSubkeyInfo, sk)) return err;
  nonce_.fill(0);
  int enc = dir_ == Direction::kSeal ? 1 : 0;
  int ok = EVP_CipherInit_ex(ctx_, evpCipher(key_->Cipher().id), nullptr, subkey.data(),
                             nonce_.data(), enc);
  OPENSSL_cleanse(subkey.data(), subkey.size());
  if (ok != 1) return base::NewError("shadowsocks: cipher setup failed");
  started_ = true;
  return {};
}

void AeadCipher::bumpNonce() {
  for (auto& b : nonce_) {
    if (++b != 0) break;
  }
}

base::Error AeadCipher::Seal(const uint8_t* in, size_t n, uint8_t* out) {
  if (!started_ || dir_ != Direction::kSeal) return base::NewError("shadowsocks: cipher not ready");
  int len = 0;
  int fin = 0;
  if (EVP_CipherInit_ex(ctx_, nullptr, nullptr, nullptr, nonce_.data(), 1) != 1 ||
      (n > 0 && EVP_CipherUpdate(ctx_, out, &len, in, static_cast<int>(n)) != 1) ||
      EVP_CipherFinal_ex(ctx_, out + len, &fin) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_GET_TAG, kTagSize, out + n) != 1) {
    return base::NewError("shadowsocks: encryption failed");
  }
  bumpNonce();
  return {};
}

base::Error AeadCipher::Open(const uint8_t* in, size_t sealedLen, uint8_t* out) {
  if (!started_ || dir_ != Direction::kOpen) return base::NewError("shadowsocks: cipher not ready");
  if (sealedLen < kTagSize) return ErrCipherFailure();
  size_t n = sealedLen - kTagSize;
  // The tag is copied first: with in-place opening, `out` overlaps `in`.
  uint8_t tag[kTagSize];
  std::memcpy(tag, in + n, kTagSize);
  int len = 0;
  int fin = 0;
  if (EVP_CipherInit_ex(ctx_, nullptr, nullptr, nullptr, nonce_.data(), 0) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_SET_TAG, kTagSize, tag) != 1 ||
      (n > 0 && EVP_CipherUpdate(ctx_, out, &len, in, static_cast<int>(n)) != 1)) {
    return base::NewError("shadowsocks: decryption failed");
  }
  if (EVP_CipherFinal_ex(ctx_, out + len, &fin) != 1) {
    // Do not hand out unauthenticated plaintext.
    OPENSSL_cleanse(out, n);
    return ErrCipherFailure();
  }
  bumpNonce();
  return {};
}

}  // namespace shadowsocks
