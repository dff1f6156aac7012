/*
 * Checks the certificate verifier against real DER certificates whose signature field is chosen by
 * the test. ed25519Cert builds the leaves, and a table pairs each chain with the expected verdict.
 * Refusals must also carry the one shared error text.
 */
#include "platform/reality/verify.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include "platform/http/tls_test_server.h"

namespace reality {
namespace {

AuthKey verifyRandomKey() {
  AuthKey k;
  RAND_bytes(k.data(), 32);
  return k;
}

std::vector<uint8_t> certDER(X509* x) {
  // With a null pointer i2d_X509 allocates the buffer itself, so it is copied and then released
  // with OPENSSL_free.
  unsigned char* der = nullptr;
  int n = i2d_X509(x, &der);
  std::vector<uint8_t> out(der, der + n);
  OPENSSL_free(der);
  return out;
}

// An Ed25519 certificate whose signature field is `sig` (its own
// signature when empty).
std::vector<uint8_t> ed25519Cert(EVP_PKEY* k, std::span<const uint8_t> sig) {
  X509* x = X509_new();
  X509_set_version(x, 2);
  X509_gmtime_adj(X509_getm_notBefore(x), 0);
  X509_gmtime_adj(X509_getm_notAfter(x), 3600);
  X509_set_pubkey(x, k);
  // Signing comes first even when the signature is replaced, since it also fills in the algorithm
  // fields the encoding needs.
  X509_sign(x, k, nullptr);
  if (!sig.empty()) {
    const ASN1_BIT_STRING* s = nullptr;
    X509_get0_signature(&s, nullptr, x);
    // The pointer leads into x itself, so this overwrites the signature in place and leaves the
    // signed part as it was.
    ASN1_BIT_STRING_set(const_cast<ASN1_BIT_STRING*>(s), const_cast<uint8_t*>(sig.data()), int(sig.size()));
  }
  auto der = certDER(x);
  X509_free(x);
  return der;
}

TEST(RealityVerifier, OnlyTheHMACSignedEd25519CertificatePasses) {
  auto key = std::make_shared<AuthKey>(verifyRandomKey());
  auto verify = NewCertificateVerifier(key);
  EVP_PKEY* ed = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  std::array<uint8_t, 32> pub;
  size_t len = 32;
  EVP_PKEY_get_raw_public_key(ed, pub.data(), &len);
  auto good = CertificateSignature(*key, pub);
  AuthKey otherKey = *key;
  // One flipped bit in the last key byte is enough to give a different HMAC.
  otherKey[31] ^= 1;
  auto forged = CertificateSignature(otherKey, pub);

  EVP_PKEY* ec = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  X509* ecCert = http::NewTestCert(ec, "www.example.test", nullptr, nullptr, "DNS:www.example.test", false);
  http::TestPKI pki({"www.example.test"});

  // Chains are leaf first. The second case shows that a foreign certificate behind a good leaf
  // does no harm.
  struct {
    const char* name;
    std::vector<std::vector<uint8_t>> chain;
    bool ok;
  } cases[] = {
      {"ours", {ed25519Cert(ed, good)}, true},
      {"ours, with more certificates after it", {ed25519Cert(ed, good), certDER(ecCert)}, true},
      {"signed by another auth key", {ed25519Cert(ed, forged)}, false},
      {"a genuine Ed25519 self-signature", {ed25519Cert(ed, {})}, false},
      {"an ECDSA certificate", {certDER(ecCert)}, false},
      {"garbage", {{0x30, 0x03, 0x02, 0x01, 0x01}}, false},
      {"no certificate", {}, false},
  };
  for (const auto& c : cases) {
    tls::CertificateCheck check;
    check.serverName = "www.example.test";
    check.chainDER = c.chain;
    base::Error e = verify(check);
    EXPECT_EQ(e.ok(), c.ok) << c.name << ": " << e.Text();
    if (!c.ok) {
      EXPECT_EQ(e.Text(), kInvalidConnection) << c.name;
    }
  }
  // A verifier without its key refuses everything.
  tls::CertificateCheck check;
  // The chain is one that passes with the key, so the missing key alone causes the refusal.
  check.chainDER = {ed25519Cert(ed, good)};
  EXPECT_FALSE(NewCertificateVerifier(nullptr)(check).ok());
  X509_free(ecCert);
  EVP_PKEY_free(ec);
  EVP_PKEY_free(ed);
}

}  // namespace
}  // namespace reality
