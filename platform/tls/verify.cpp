/*
 * Checks a TLS server's certificates and its handshake signature with OpenSSL. Chain checks meet
 * in verifyChainIn, which works on a store its caller picks: the shared system store when no roots
 * are given, otherwise one built from PEM text. VerifiedChain also asks it for the path that was
 * built. The two verifier factories return closures that hold their pins, and in one case their
 * store, for later calls. VerifyCertificateSignature is independent of all this: it shows that the
 * peer holds the leaf's key, while the chain check shows that the leaf is trusted for the name.
 */
#include "platform/tls/verify.h"

#include <openssl/bio.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <memory>
#include <mutex>

#include "platform/tls/client.h"
#include "platform/tls/hello_build.h"

namespace tls {
namespace {

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

// d2i_X509 moves p past what it parsed, so p short of the end means extra bytes after the
// certificate, and the input is refused. Empty input fails to parse and gives null too.
X509Ptr parseDER(std::span<const uint8_t> der) {
  const unsigned char* p = der.data();
  X509Ptr x(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (x && p != der.data() + der.size()) return nullptr;
  return x;
}

struct StoreFree {
  void operator()(X509_STORE* s) const { X509_STORE_free(s); }
};
using StorePtr = std::unique_ptr<X509_STORE, StoreFree>;

// The system store is loaded once and shared (X509_STORE lookups are
// thread-safe).
X509_STORE* systemStore() {
  // A function-local static is initialised once even when threads race to it. A failed load is
  // kept as null, so later calls report the same failure instead of trying again.
  static X509_STORE* store = [] {
    X509_STORE* s = X509_STORE_new();
    if (s && X509_STORE_set_default_paths(s) != 1) {
      X509_STORE_free(s);
      s = nullptr;
    }
    // Cleared on success as well, so that nothing left in this thread's OpenSSL error queue is
    // taken for the result of a later call.
    ERR_clear_error();
    return s;
  }();
  return store;
}

// Returns null when not one certificate could be read, which callers report as bad roots.
StorePtr storeFromPEM(const std::string& pem) {
  StorePtr store(X509_STORE_new());
  // The BIO reads pem's bytes in place without a copy, so pem has to outlive it.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  int added = 0;
  while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
    // The store takes its own reference, so the one from PEM_read_bio_X509 is still ours to drop.
    X509_STORE_add_cert(store.get(), cert);
    X509_free(cert);
    ++added;
  }
  // The loop ends on a failed read, which is how the end of the text shows, and that failure
  // leaves an error queued.
  ERR_clear_error();
  if (added == 0) return nullptr;
  return store;
}

// What a signature scheme demands of the key and how its signature is computed. A null md marks
// the Ed25519 and Ed448 schemes, which take no separate digest.
struct SchemeInfo {
  uint16_t scheme;
  int keyType;     // EVP_PKEY_*
  int curve;       // NID for ECDSA, 0 otherwise
  const EVP_MD* (*md)();
  bool pss;
};

const SchemeInfo* findScheme(uint16_t scheme) {
  // A scheme without a row is refused. 0x0804 and 0x0809 both mean PSS with SHA-256 and differ in
  // the key: a plain RSA key for the first, a key restricted to PSS for the second.
  static const SchemeInfo kSchemes[] = {
      {0x0403, EVP_PKEY_EC, NID_X9_62_prime256v1, EVP_sha256, false},
      {0x0503, EVP_PKEY_EC, NID_secp384r1, EVP_sha384, false},
      {0x0603, EVP_PKEY_EC, NID_secp521r1, EVP_sha512, false},
      {0x0804, EVP_PKEY_RSA, 0, EVP_sha256, true},
      {0x0805, EVP_PKEY_RSA, 0, EVP_sha384, true},
      {0x0806, EVP_PKEY_RSA, 0, EVP_sha512, true},
      {0x0809, EVP_PKEY_RSA_PSS, 0, EVP_sha256, true},
      {0x080a, EVP_PKEY_RSA_PSS, 0, EVP_sha384, true},
      {0x080b, EVP_PKEY_RSA_PSS, 0, EVP_sha512, true},
      {0x0807, EVP_PKEY_ED25519, 0, nullptr, false},
      {0x0808, EVP_PKEY_ED448, 0, nullptr, false},
  };
  for (const auto& s : kSchemes) {
    if (s.scheme == scheme) return &s;
  }
  return nullptr;
}

}  // namespace

// The scheme, the key type and the curve are matched before any signature work, so the peer's
// choice of scheme cannot make a key be used in a way it does not fit.
base::Error VerifyCertificateSignature(std::span<const uint8_t> leafDER, uint16_t scheme,
                                       std::span<const uint8_t> transcriptHash, std::span<const uint8_t> signature) {
  const SchemeInfo* info = findScheme(scheme);
  if (!info) return base::Errorf("tls: server signed with scheme {:#06x}, which TLS 1.3 does not allow", scheme);
  X509Ptr leaf = parseDER(leafDER);
  if (!leaf) return base::NewError("tls: cannot parse the server certificate");
  // The key is borrowed from leaf, which therefore has to live until the signature is checked.
  EVP_PKEY* key = X509_get0_pubkey(leaf.get());
  if (!key || EVP_PKEY_get_base_id(key) != info->keyType) {
    return base::Errorf("tls: signature scheme {:#06x} does not fit the certificate's key", scheme);
  }
  // In TLS 1.3 an ECDSA scheme fixes the curve along with the hash. A P-384 leaf under 0x0403
  // passes the key type test above and is refused here.
  if (info->curve != 0) {
    char name[64] = {};
    size_t len = 0;
    if (EVP_PKEY_get_group_name(key, name, sizeof name, &len) != 1 || OBJ_sn2nid(name) != info->curve) {
      return base::Errorf("tls: signature scheme {:#06x} does not fit the certificate's curve", scheme);
    }
  }
  // The signed content is 64 spaces, the label, one zero byte and the transcript hash; with a
  // 32-byte hash that is 64 + 33 + 1 + 32 = 130 bytes. The string_view leaves out the literal's
  // terminator, so the zero is pushed separately.
  std::vector<uint8_t> content(64, 0x20);
  static constexpr std::string_view kLabel = "TLS 1.3, server CertificateVerify";
  content.insert(content.end(), kLabel.begin(), kLabel.end());
  content.push_back(0);
  content.insert(content.end(), transcriptHash.begin(), transcriptHash.end());

  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_PKEY_CTX* pctx = nullptr;
  // pctx is owned by md and must not be freed on its own.
  if (!md || EVP_DigestVerifyInit(md.get(), &pctx, info->md ? info->md() : nullptr, nullptr, key) != 1) {
    ERR_clear_error();
    return base::NewError("tls: cannot check the server's signature");
  }
  // TLS 1.3 wants a salt as long as the digest, 32 bytes for SHA-256. The settings need the pctx
  // that the init call above filled in.
  if (info->pss && (EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) != 1 ||
                    EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST) != 1)) {
    ERR_clear_error();
    return base::NewError("tls: cannot check the server's signature");
  }
  // Ed25519 and Ed448 work only through the one-shot call, so every scheme uses it. A mismatch
  // gives 0 and other failures may be negative, hence the comparison with 1.
  int ok = EVP_DigestVerify(md.get(), signature.data(), signature.size(), content.data(), content.size());
  ERR_clear_error();
  if (ok != 1) return base::NewError("tls: the server's CertificateVerify signature is wrong");
  return {};
}

namespace {

// Declared early because VerifyChain calls it before its definition. The default argument may
// appear only once, so it stands here and not at the definition.
base::Error verifyChainIn(X509_STORE* store, const std::vector<std::vector<uint8_t>>& chainDER,
                          const std::string& serverName, std::vector<std::vector<uint8_t>>* verified = nullptr);

}  // namespace

// Given roots replace the system store; they are not added to it. The store is passed as a raw
// pointer, so own keeps it alive through the call.
base::Error VerifyChain(const std::vector<std::vector<uint8_t>>& chainDER, const std::string& serverName,
                        const std::string& rootsPEM) {
  if (rootsPEM.empty()) {
    X509_STORE* store = systemStore();
    if (!store) return base::NewError("tls: cannot load the system trust store");
    return verifyChainIn(store, chainDER, serverName);
  }
  StorePtr own = storeFromPEM(rootsPEM);
  if (!own) return base::NewError("tls: no certificate in the given roots");
  return verifyChainIn(own.get(), chainDER, serverName);
}

namespace {

base::Error verifyChainIn(X509_STORE* store, const std::vector<std::vector<uint8_t>>& chainDER,
                          const std::string& serverName, std::vector<std::vector<uint8_t>>* verified) {
  if (chainDER.empty()) return base::NewError("tls: the server sent no certificate");
  // With no name set OpenSSL would skip the host comparison, and a valid chain for some other host
  // would pass.
  if (serverName.empty()) return base::NewError("tls: no server name to verify the certificate for");
  X509Ptr leaf = parseDER(chainDER[0]);
  if (!leaf) return base::NewError("tls: cannot parse the server certificate");
  // The stack owns its certificates and frees them with itself. They only help to build a path;
  // being sent by the server does not make them trust anchors.
  std::unique_ptr<STACK_OF(X509), void (*)(STACK_OF(X509)*)> untrusted(
      sk_X509_new_null(), [](STACK_OF(X509)* s) { sk_X509_pop_free(s, X509_free); });
  for (size_t i = 1; i < chainDER.size(); ++i) {
    X509Ptr c = parseDER(chainDER[i]);
    if (!c) return base::NewError("tls: cannot parse a certificate of the server's chain");
    sk_X509_push(untrusted.get(), c.release());
  }
  // Declared after leaf and untrusted, so it is destroyed before the objects it refers to.
  std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> ctx(X509_STORE_CTX_new(), X509_STORE_CTX_free);
  if (!ctx || X509_STORE_CTX_init(ctx.get(), store, leaf.get(), untrusted.get()) != 1) {
    return base::NewError("tls: cannot set up certificate verification");
  }
  // Refuses a leaf whose extended key usage rules out server authentication.
  X509_STORE_CTX_set_purpose(ctx.get(), X509_PURPOSE_SSL_SERVER);
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx.get());
  std::string host = serverName;
  // "[::1]" becomes "::1", the form the IP check below expects.
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  // An IP address is compared with the certificate's IP entries, a name with its DNS names.
  if (IsIPLiteral(host)) {
    X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str());
  } else {
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size());
  }
  int ok = X509_verify_cert(ctx.get());
  int err = X509_STORE_CTX_get_error(ctx.get());
  ERR_clear_error();
  if (ok != 1) {
    return base::Errorf("tls: certificate verify failed: {}", X509_verify_cert_error_string(err));
  }
  // This is the path OpenSSL built, which can differ from what the server sent: it includes the
  // anchor and drops unused certificates. The stack is borrowed from ctx.
  if (verified) {
    STACK_OF(X509)* path = X509_STORE_CTX_get0_chain(ctx.get());
    for (int i = 0; path && i < sk_X509_num(path); ++i) {
      // A null pointer makes i2d_X509 allocate the buffer, which is freed once copied.
      unsigned char* der = nullptr;
      int n = i2d_X509(sk_X509_value(path, i), &der);
      if (n <= 0) return base::NewError("tls: cannot encode the verified chain");
      verified->emplace_back(der, der + n);
      OPENSSL_free(der);
    }
  }
  return {};
}

}  // namespace

base::Result<std::vector<std::vector<uint8_t>>> VerifiedChain(const std::vector<std::vector<uint8_t>>& chainDER,
                                                               const std::string& serverName,
                                                               const std::string& rootsPEM) {
  std::vector<std::vector<uint8_t>> out;
  base::Error e;
  if (rootsPEM.empty()) {
    X509_STORE* store = systemStore();
    if (!store) return base::NewError("tls: cannot load the system trust store");
    e = verifyChainIn(store, chainDER, serverName, &out);
  } else {
    StorePtr own = storeFromPEM(rootsPEM);
    if (!own) return base::NewError("tls: no certificate in the given roots");
    e = verifyChainIn(own.get(), chainDER, serverName, &out);
  }
  // On failure out is dropped, so a partly filled chain does not reach the caller.
  if (e) return e;
  return out;
}

// A pin is the raw 32-byte digest, so a 64-character hex string does not match. The digest covers
// the whole certificate, so a renewed one needs a new pin even if its key stays the same.
base::Error CheckPins(const std::vector<std::vector<uint8_t>>& chainDER, const std::vector<std::string>& pinsSHA256) {
  for (const auto& der : chainDER) {
    unsigned char d[SHA256_DIGEST_LENGTH];
    SHA256(der.data(), der.size(), d);
    for (const auto& pin : pinsSHA256) {
      if (pin.size() == sizeof d && CRYPTO_memcmp(pin.data(), d, sizeof d) == 0) return {};
    }
  }
  return base::NewError("tls: no certificate of the server's chain matches a pinned digest");
}

CertificateVerifier SystemTrustVerifier(std::string rootsPEM, std::vector<std::string> pinsSHA256) {
  // Given roots are parsed once, when the verifier is made.
  std::shared_ptr<X509_STORE> own;
  // Remembers a failed parse for the closure to report. Without it a null own would look like "no
  // roots given", and the system store would be used instead.
  bool badRoots = false;
  if (!rootsPEM.empty()) {
    // Shared ownership lets copies of the closure use one store, freed with the last of them.
    own = std::shared_ptr<X509_STORE>(storeFromPEM(rootsPEM).release(), X509_STORE_free);
    badRoots = own == nullptr;
  }
  return [own, badRoots, pins = std::move(pinsSHA256)](const CertificateCheck& c) -> base::Error {
    if (badRoots) return base::NewError("tls: no certificate in the given roots");
    X509_STORE* store = own ? own.get() : systemStore();
    if (!store) return base::NewError("tls: cannot load the system trust store");
    if (base::Error e = verifyChainIn(store, c.chainDER, c.serverName)) return e;
    // Pins narrow the result: they are looked at only after the chain has passed.
    if (!pins.empty()) return CheckPins(c.chainDER, pins);
    return {};
  };
}

CertificateVerifier PinnedOnlyVerifier(std::vector<std::string> pinsSHA256) {
  return [pins = std::move(pinsSHA256)](const CertificateCheck& c) -> base::Error {
    // An empty list is an error here, whereas SystemTrustVerifier takes it to mean no pinning.
    if (pins.empty()) return base::NewError("tls: no pinned digest to check the server's chain against");
    return CheckPins(c.chainDER, pins);
  };
}

}  // namespace tls
