#include "platform/mlkem/symmetric.h"

#include <openssl/evp.h>

#include <cstdlib>
#include <memory>

namespace mlkem::detail {
namespace {

struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// A hash that cannot run leaves the key material undefined; no caller can
// go on safely, so this aborts like a failed CSPRNG would.
void digest(const EVP_MD* md, std::initializer_list<Bytes> in, std::span<uint8_t> out, bool xof) {
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1) std::abort();
  for (Bytes b : in) {
    if (!b.empty() && EVP_DigestUpdate(ctx.get(), b.data(), b.size()) != 1) std::abort();
  }
  if (xof) {
    if (EVP_DigestFinalXOF(ctx.get(), out.data(), out.size()) != 1) std::abort();
  } else {
    unsigned int n = 0;
    if (EVP_DigestFinal_ex(ctx.get(), out.data(), &n) != 1 || n != out.size()) std::abort();
  }
}

// Fetched once: OpenSSL 3 looks an implicitly named digest up again on
// every init, which costs more than hashing these short inputs.
const EVP_MD* fetched(const char* name) {
  EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
  if (!md) std::abort();
  return md;  // kept for the life of the process
}
const EVP_MD* sha3_256() {
  static const EVP_MD* md = fetched("SHA3-256");
  return md;
}
const EVP_MD* sha3_512() {
  static const EVP_MD* md = fetched("SHA3-512");
  return md;
}
const EVP_MD* shake128() {
  static const EVP_MD* md = fetched("SHAKE128");
  return md;
}
const EVP_MD* shake256() {
  static const EVP_MD* md = fetched("SHAKE256");
  return md;
}

}  // namespace

void Sha3_256(std::initializer_list<Bytes> in, std::span<uint8_t, 32> out) { digest(sha3_256(), in, out, false); }
void Sha3_512(std::initializer_list<Bytes> in, std::span<uint8_t, 64> out) { digest(sha3_512(), in, out, false); }
void Shake128(std::initializer_list<Bytes> in, std::span<uint8_t> out) { digest(shake128(), in, out, true); }
void Shake256(std::initializer_list<Bytes> in, std::span<uint8_t> out) { digest(shake256(), in, out, true); }

}  // namespace mlkem::detail
