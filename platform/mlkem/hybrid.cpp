/*
 * Combines ML-KEM-768 with X25519 into one key exchange, using OpenSSL for the X25519 half. A
 * client generates its key, sends Share(), and passes the server's answer to Finish();
 * HybridServerRespond does the server's work in one call. Both sides place the ML-KEM part before
 * the X25519 part in shares and in the secret, and they agree only while that order is the same
 * everywhere. A malformed peer share comes back as an error, whereas a failing random source ends
 * the process.
 */
#include "platform/mlkem/hybrid.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

namespace mlkem {
namespace {

// One deleter with two overloads serves both smart pointer types below.
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyFree>;

// An X25519 private key from its 32 bytes (clamped as X25519 defines).  Only
// an allocation can fail here.
Pkey x25519PrivateKey(std::span<const uint8_t, 32> scalar) {
  Pkey k(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, scalar.data(), scalar.size()));
  if (!k) std::abort();
  return k;
}

}  // namespace

base::Result<X25519Key> X25519(std::span<const uint8_t, 32> scalar, std::span<const uint8_t, 32> point) {
  Pkey priv = x25519PrivateKey(scalar);
  Pkey peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, point.data(), point.size()));
  // The context is made only if the peer's key was accepted, so a null `ctx` carries that failure
  // into `ok` and the short-circuit keeps the derive calls from running.
  PkeyCtx ctx(peer ? EVP_PKEY_CTX_new(priv.get(), nullptr) : nullptr);
  X25519Key out;
  // Goes in as the buffer's capacity and comes back as the number of bytes written, which must
  // still be 32.
  size_t n = out.size();
  // The derivation refuses the all-zero result of a low-order point.
  bool ok = ctx && EVP_PKEY_derive_init(ctx.get()) > 0 && EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) > 0 &&
            EVP_PKEY_derive(ctx.get(), out.data(), &n) > 0 && n == out.size();
  if (!ok) {
    ERR_clear_error();  // the reason is ours to report, not left for the next TLS call to find
    OPENSSL_cleanse(out.data(), out.size());
    return base::NewError("X25519: the peer's key is a low-order point");
  }
  return out;
}

X25519Key X25519Public(std::span<const uint8_t, 32> priv) {
  Pkey k = x25519PrivateKey(priv);
  X25519Key out;
  size_t n = out.size();
  // The return type has no room for an error, so a failed or short read ends the process.
  if (EVP_PKEY_get_raw_public_key(k.get(), out.data(), &n) != 1 || n != out.size()) std::abort();
  return out;
}

HybridClientKey HybridClientKey::GenerateWithX25519(std::span<const uint8_t, 32> x25519Private) {
  HybridClientKey k;
  k.mlkem_ = GenerateKey();
  std::copy(x25519Private.begin(), x25519Private.end(), k.x25519Private_.begin());
  // The qualifier is needed: inside the class, the accessor of the same name hides the free
  // function.
  k.x25519Public_ = mlkem::X25519Public(k.x25519Private_);
  return k;
}

HybridClientKey HybridClientKey::Generate() {
  X25519Key priv;
  if (RAND_bytes(priv.data(), static_cast<int>(priv.size())) != 1) std::abort();
  HybridClientKey k = GenerateWithX25519(priv);
  // `k` holds its own copy by now, so the local one can be wiped.
  OPENSSL_cleanse(priv.data(), priv.size());
  return k;
}

// Covers the X25519 half only; the ML-KEM private key is wiped by ~DecapsulationKey. Copies of
// this object are allowed, and each wipes its own bytes.
HybridClientKey::~HybridClientKey() { OPENSSL_cleanse(x25519Private_.data(), x25519Private_.size()); }

std::vector<uint8_t> HybridClientKey::Share() const {
  std::vector<uint8_t> out(mlkem_.ek.begin(), mlkem_.ek.end());
  out.insert(out.end(), x25519Public_.begin(), x25519Public_.end());
  return out;
}

base::Result<HybridSecret> HybridClientKey::Finish(std::span<const uint8_t> serverShare) const {
  // Must come before the slicing below, which reads at fixed offsets: the ciphertext at 0 to 1087
  // and the X25519 key at 1088 to 1119.
  if (serverShare.size() != kHybridServerShareSize) {
    return base::Errorf("X25519MLKEM768: server key share has {} bytes, want {}", serverShare.size(),
                        kHybridServerShareSize);
  }
  // A altered ciphertext of the right size is not reported here. It yields a different key, so the
  // two sides simply end up with different secrets.
  auto k = Decapsulate(mlkem_.dk.bytes, serverShare.first(kCiphertextSize));
  if (!k) return k.error();
  auto x = X25519(x25519Private_, std::span<const uint8_t, 32>(serverShare.data() + kCiphertextSize, 32));
  if (!x) return x.error();
  HybridSecret s;
  std::copy(k->begin(), k->end(), s.begin());
  std::copy(x->begin(), x->end(), s.begin() + kSharedKeySize);
  OPENSSL_cleanse(k->data(), k->size());
  OPENSSL_cleanse(x->data(), x->size());
  return s;
}

base::Result<HybridServerAnswer> HybridServerRespond(std::span<const uint8_t> clientShare) {
  if (clientShare.size() != kHybridClientShareSize) {
    return base::Errorf("X25519MLKEM768: client key share has {} bytes, want {}", clientShare.size(),
                        kHybridClientShareSize);
  }
  // Also checks the client's encapsulation key, so a bad one is refused before an X25519 key is
  // drawn.
  auto enc = Encapsulate(clientShare.first(kEncapsulationKeySize));
  if (!enc) return enc.error();
  X25519Key priv;
  if (RAND_bytes(priv.data(), static_cast<int>(priv.size())) != 1) std::abort();
  X25519Key pub = X25519Public(priv);
  auto x = X25519(priv, std::span<const uint8_t, 32>(clientShare.data() + kEncapsulationKeySize, 32));
  // Wiped before the result is looked at, so the error return is covered too.
  OPENSSL_cleanse(priv.data(), priv.size());
  if (!x) return x.error();
  HybridServerAnswer a;
  a.share.assign(enc->ciphertext.begin(), enc->ciphertext.end());
  a.share.insert(a.share.end(), pub.begin(), pub.end());
  std::copy(enc->key.begin(), enc->key.end(), a.secret.begin());
  std::copy(x->begin(), x->end(), a.secret.begin() + kSharedKeySize);
  return a;
}

}  // namespace mlkem
