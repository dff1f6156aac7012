/*
 * Accepts a server's leaf certificate only if its signature field holds the HMAC that the shared
 * auth key gives for its Ed25519 public key. NewCertificateVerifier wraps checkLeaf in a closure
 * that holds the key. Every refusal carries the same error text, so a caller cannot tell which
 * check failed.
 */
#include "platform/reality/verify.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/x509.h>

namespace reality {
namespace {

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};

base::Error checkLeaf(const AuthKey& key, std::span<const uint8_t> der) {
  const unsigned char* p = der.data();
  std::unique_ptr<X509, X509Free> cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  // d2i_X509 moves p past what it parsed; stopping short of the end means trailing bytes, which
  // are refused.
  if (!cert || p != der.data() + der.size()) return base::NewError(kInvalidConnection);
  EVP_PKEY* pub = X509_get0_pubkey(cert.get());
  if (!pub || EVP_PKEY_get_id(pub) != EVP_PKEY_ED25519) return base::NewError(kInvalidConnection);
  std::array<uint8_t, 32> raw;
  size_t rawLen = raw.size();
  if (EVP_PKEY_get_raw_public_key(pub, raw.data(), &rawLen) != 1 || rawLen != raw.size()) {
    return base::NewError(kInvalidConnection);
  }
  const ASN1_BIT_STRING* sig = nullptr;
  X509_get0_signature(&sig, nullptr, cert.get());
  auto want = CertificateSignature(key, raw);
  // The length goes first because the constant-time comparison reads all 64 bytes.
  if (!sig || ASN1_STRING_length(sig) != static_cast<int>(want.size()) ||
      CRYPTO_memcmp(ASN1_STRING_get0_data(sig), want.data(), want.size()) != 0) {
    return base::NewError(kInvalidConnection);
  }
  return {};
}

}  // namespace

std::array<uint8_t, 64> CertificateSignature(const AuthKey& key, std::span<const uint8_t, 32> ed25519Public) {
  std::array<uint8_t, 64> out{};
  unsigned int n = 0;
  HMAC(EVP_sha512(), key.data(), static_cast<int>(key.size()), ed25519Public.data(), ed25519Public.size(),
       out.data(), &n);
  return out;
}

tls::CertificateVerifier NewCertificateVerifier(std::shared_ptr<const AuthKey> key) {
  // Holds the pointer, so the key bytes are read at the time of the check.
  return [key = std::move(key)](const tls::CertificateCheck& check) -> base::Error {
    if (!key || check.chainDER.empty()) return base::NewError(kInvalidConnection);
    // Only the first certificate counts; later ones are ignored.
    return checkLeaf(*key, check.chainDER.front());
  };
}

}  // namespace reality
