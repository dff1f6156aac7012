// The X25519MLKEM768 key share (ML-KEM-768 encapsulation key, then the
// hello's X25519 public key; see platform/mlkem/hybrid.h for the layout).
#include <memory>

#include "platform/mlkem/hybrid.h"
#include "platform/tls/hello_spec.h"
#include "platform/tls/key_share.h"

namespace tls {
namespace {

static_assert(kGroupX25519MLKEM768 == mlkem::kGroupX25519MLKEM768);

class HybridSecret : public KeyShareSecret {
 public:
  explicit HybridSecret(mlkem::HybridClientKey key) : key_(std::move(key)) {}
  base::Result<std::vector<uint8_t>> Agree(std::span<const uint8_t> serverShare) override {
    auto s = key_.Finish(serverShare);
    if (!s) return base::Wrap("tls: bad X25519MLKEM768 key share", s.error());
    return std::vector<uint8_t>(s->begin(), s->end());
  }

 private:
  mlkem::HybridClientKey key_;
};

base::Result<GeneratedShare> makeHybridShare(const X25519KeyPair& x25519) {
  auto key = mlkem::HybridClientKey::GenerateWithX25519(x25519.priv);
  GeneratedShare g;
  g.pub = key.Share();
  g.secret = std::make_unique<HybridSecret>(std::move(key));
  return g;
}

TLS_REGISTER_KEY_SHARE(kGroupX25519MLKEM768, makeHybridShare);

}  // namespace
}  // namespace tls
