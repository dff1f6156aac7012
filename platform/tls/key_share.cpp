/*
 * Makes the client's half of each key agreement and later turns the server's half into a shared
 * secret, with OpenSSL doing the arithmetic. Registration objects fill one process-wide table
 * during static initialization; a caller looks up a group there, runs the provider with the
 * hello's X25519 key, sends the returned public bytes and keeps the returned secret object. When
 * the server answers, Agree on that object checks the peer's share and derives the secret. A mutex
 * guards the table, and lookups must follow registration, since a group not yet registered gives
 * nullptr.
 */
#include "platform/tls/key_share.h"

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <map>
#include <mutex>

#include "platform/tls/hello_spec.h"

namespace tls {
namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;

// Shared by the X25519 and EC paths. Both keys are borrowed and must be of the same type and
// curve, or setting the peer fails. The first derive call, with a null buffer, only asks how much
// room is needed.
base::Result<std::vector<uint8_t>> deriveWith(EVP_PKEY* ours, EVP_PKEY* peer) {
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new(ours, nullptr));
  size_t len = 0;
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), peer) != 1 ||
      EVP_PKEY_derive(ctx.get(), nullptr, &len) != 1) {
    return base::NewError("tls: key agreement failed");
  }
  std::vector<uint8_t> out(len);
  if (EVP_PKEY_derive(ctx.get(), out.data(), &len) != 1) return base::NewError("tls: key agreement failed");
  // The second derive call writes the real length into len, so the vector is cut to what was
  // produced, for example 32 bytes for P-256.
  out.resize(len);
  return out;
}

// Keeps its own copy of the hello's pair as raw bytes, because the same key may serve more than
// one share; the copy's private half is wiped on destruction.
class X25519Secret : public KeyShareSecret {
 public:
  explicit X25519Secret(const X25519KeyPair& k) : key_(k) {}
  ~X25519Secret() override { OPENSSL_cleanse(key_.priv.data(), key_.priv.size()); }
  base::Result<std::vector<uint8_t>> Agree(std::span<const uint8_t> serverShare) override {
    auto s = X25519Agree(key_.priv, serverShare);
    if (!s) return s.error();
    return std::vector<uint8_t>(s->begin(), s->end());
  }

 private:
  X25519KeyPair key_;
};

class ECSecret : public KeyShareSecret {
 public:
  explicit ECSecret(PkeyPtr key) : key_(std::move(key)) {}
  base::Result<std::vector<uint8_t>> Agree(std::span<const uint8_t> serverShare) override {
    // The peer key starts empty and takes its curve from our key before the point is decoded,
    // since the encoded bytes do not name a curve. The emptiness test must come before byte 0 is
    // read. A P-256 share is 65 bytes: 0x04, then 32 for x and 32 for y.
    PkeyPtr peer(EVP_PKEY_new());
    // Only uncompressed points are allowed in TLS 1.3.
    if (!peer || serverShare.empty() || serverShare[0] != 0x04 ||
        EVP_PKEY_copy_parameters(peer.get(), key_.get()) != 1 ||
        EVP_PKEY_set1_encoded_public_key(peer.get(), serverShare.data(), serverShare.size()) != 1) {
      return base::NewError("tls: bad server key share");
    }
    return deriveWith(key_.get(), peer.get());
  }

 private:
  PkeyPtr key_;
};

base::Result<GeneratedShare> makeECShare(int nid) {
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_EC, nullptr));
  EVP_PKEY* raw = nullptr;
  // The curve can be chosen only after keygen_init and before keygen.
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_CTX_set_ec_paramgen_curve_nid(ctx.get(), nid) != 1 ||
      EVP_PKEY_keygen(ctx.get(), &raw) != 1) {
    return base::NewError("tls: cannot make an EC key share");
  }
  // The owner takes the raw key at once, so the error return below frees it.
  PkeyPtr key(raw);
  unsigned char* pub = nullptr;
  // OpenSSL allocates the encoded point and hands it over; it is copied into the share and then
  // released with OPENSSL_free.
  size_t n = EVP_PKEY_get1_encoded_public_key(key.get(), &pub);
  if (n == 0) return base::NewError("tls: cannot encode an EC key share");
  GeneratedShare g;
  g.pub.assign(pub, pub + n);
  OPENSSL_free(pub);
  g.secret = std::make_unique<ECSecret>(std::move(key));
  return g;
}

struct Registry {
  std::mutex mu;
  std::map<uint16_t, KeyShareProvider> providers;
};
// Built on first use, so registrations in other translation units may run in any order during
// static initialization. The object is not deleted, so it stays usable while other statics are
// destroyed at exit.
Registry& registry() {
  static Registry* r = new Registry();
  return *r;
}

const KeyShareRegistration kX25519Share(kGroupX25519, [](const X25519KeyPair& k) -> base::Result<GeneratedShare> {
  GeneratedShare g;
  g.pub.assign(k.pub.begin(), k.pub.end());
  g.secret = std::make_unique<X25519Secret>(k);
  return g;
});
// The EC providers ignore the X25519 pair passed in and generate a new key on each call.
const KeyShareRegistration kP256Share(kGroupSecp256r1, [](const X25519KeyPair&) {
  return makeECShare(NID_X9_62_prime256v1);
});
const KeyShareRegistration kP384Share(kGroupSecp384r1, [](const X25519KeyPair&) { return makeECShare(NID_secp384r1); });
const KeyShareRegistration kP521Share(kGroupSecp521r1, [](const X25519KeyPair&) { return makeECShare(NID_secp521r1); });

}  // namespace

base::Result<X25519KeyPair> X25519KeyPair::Generate() {
  std::array<uint8_t, 32> priv;
  if (RAND_bytes(priv.data(), static_cast<int>(priv.size())) != 1) return base::NewError("tls: no randomness");
  auto k = FromPrivate(priv);
  // FromPrivate has copied the bytes into the result by now, so this stack copy is wiped whether
  // or not it succeeded.
  OPENSSL_cleanse(priv.data(), priv.size());
  return k;
}

base::Result<X25519KeyPair> X25519KeyPair::FromPrivate(std::span<const uint8_t, 32> priv) {
  PkeyPtr key(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv.data(), priv.size()));
  X25519KeyPair out;
  size_t len = out.pub.size();
  if (!key || EVP_PKEY_get_raw_public_key(key.get(), out.pub.data(), &len) != 1 || len != 32) {
    return base::NewError("tls: cannot make an X25519 key");
  }
  std::copy(priv.begin(), priv.end(), out.priv.begin());
  return out;
}

base::Result<std::array<uint8_t, 32>> X25519Agree(std::span<const uint8_t, 32> priv,
                                                  std::span<const uint8_t> peerPub) {
  if (peerPub.size() != 32) return base::NewError("tls: bad X25519 key share");
  PkeyPtr ours(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv.data(), priv.size()));
  PkeyPtr peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peerPub.data(), peerPub.size()));
  if (!ours || !peer) return base::NewError("tls: bad X25519 key share");
  auto s = deriveWith(ours.get(), peer.get());
  if (!s || s->size() != 32) return base::NewError("tls: bad X25519 key share");
  std::array<uint8_t, 32> out;
  std::copy(s->begin(), s->end(), out.begin());
  // The OR of all 32 bytes is zero only if every byte is zero, which is what a low-order peer
  // point yields whatever our key is. The loop has no early exit, so its length does not depend on
  // the secret.
  uint8_t acc = 0;
  for (uint8_t b : out) acc |= b;
  if (acc == 0) return base::NewError("tls: bad X25519 key share");
  return out;
}

void RegisterKeyShareProvider(uint16_t group, KeyShareProvider provider) {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  // A second registration for the same group replaces the first.
  r.providers[group] = std::move(provider);
}

const KeyShareProvider* FindKeyShareProvider(uint16_t group) {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  auto it = r.providers.find(group);
  // The pointer outlives the lock: map nodes do not move when others are inserted, and nothing
  // here erases one. Registering the same group again would overwrite the provider it points to.
  return it == r.providers.end() ? nullptr : &it->second;
}

}  // namespace tls
