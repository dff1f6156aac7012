#include "platform/http/openssl_errors.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <mutex>

namespace http {
namespace {

// The texts of the libraries OpenSSL has no loader of its own for
// (kOpenSSLReasonsWithoutLoader), taken from the installed OpenSSL at build
// time.
#include "platform/http/openssl_reasons.inc"

// Before main, so before any thread touches the error queue: OpenSSL then
// skips loading the texts (its configuration still loads as usual, on first
// use).  Should something use OpenSSL earlier still, the texts are simply
// loaded as before.
[[gnu::constructor]] void deferOpenSSLErrorTexts() { OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CRYPTO_STRINGS, nullptr); }

// The per-library loaders are deprecated in OpenSSL 3 but are the only way
// to load the texts after start-up.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
void loadOpenSSLErrorTexts() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Each loader skips a library whose texts are in already.
    ERR_load_ERR_strings();
    ERR_load_ASN1_strings();
    ERR_load_ASYNC_strings();
    ERR_load_BIO_strings();
    ERR_load_BN_strings();
    ERR_load_BUF_strings();
    ERR_load_CMS_strings();
    ERR_load_COMP_strings();
    ERR_load_CONF_strings();
    ERR_load_CRYPTO_strings();
    ERR_load_CT_strings();
    ERR_load_DH_strings();
    ERR_load_DSA_strings();
    ERR_load_EC_strings();
    ERR_load_ENGINE_strings();
    ERR_load_EVP_strings();
    ERR_load_KDF_strings();
    ERR_load_OBJ_strings();
    ERR_load_OCSP_strings();
    ERR_load_OSSL_STORE_strings();
    ERR_load_PEM_strings();
    ERR_load_PKCS12_strings();
    ERR_load_PKCS7_strings();
    ERR_load_RAND_strings();
    ERR_load_RSA_strings();
    ERR_load_TS_strings();
    ERR_load_UI_strings();
    ERR_load_X509_strings();
    ERR_load_X509V3_strings();
    ERR_load_SSL_strings();
    if (ERR_reason_error_string(kOpenSSLReasonsWithoutLoader[0].error) == nullptr) {
      ERR_load_strings_const(kOpenSSLReasonsWithoutLoader);
    }
  });
}
#pragma GCC diagnostic pop

}  // namespace

std::string OpenSSLErrorText(unsigned long code) {
  loadOpenSSLErrorTexts();
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

std::string OpenSSLErrors() {
  std::string out;
  while (unsigned long e = ERR_get_error()) {
    if (!out.empty()) out += "; ";
    out += OpenSSLErrorText(e);
  }
  return out.empty() ? "unknown error" : out;
}

}  // namespace http
