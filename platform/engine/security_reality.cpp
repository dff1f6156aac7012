// The "reality" security layer: the REALITY client (platform/reality) on a
// fingerprinted ClientHello from the engine's process-wide choice
// (tls_fork.h: the stored capture or the outbound's fingerprint, and the
// post-quantum switch).
//
// Settings ("realitySettings"): "serverName" (else the server's address),
// "publicKey" (the server's X25519 key, base64; required), "shortId" (hex,
// at most 16 digits), "fingerprint" (a browser; Chrome when empty or when
// it names the standard stack, whose hello cannot carry REALITY).
// "spiderX" and "show" are read and not used: a REALITY handshake that
// meets a real certificate ends there, without browsing the real site.
// "mldsa65Verify" asks for an ML-DSA-65 check of the server this client
// cannot make; such an outbound is refused rather than run unchecked.
#include <nlohmann/json.hpp>

#include "platform/engine/json_read.h"
#include "platform/engine/registry.h"
#include "platform/engine/tls_fork.h"
#include "platform/reality/client.h"

namespace engine {
namespace {

using nlohmann::json;
namespace jr = jsonread;

class RealitySecurity : public Security {
 public:
  RealitySecurity(reality::ClientConfig cfg, tls::FingerprintID id, std::shared_ptr<const ForkTLSState> own)
      : cfg_(std::move(cfg)), id_(std::move(id)), ownTLS_(std::move(own)) {}

  base::Result<base::StreamConnPtr> Client(const base::Context& ctx, base::StreamConnPtr raw,
                                           const Destination& server, const std::vector<std::string>& alpn) override {
    reality::ClientConfig cfg = cfg_;
    if (cfg.serverName.empty()) cfg.serverName = server.host;
    if (cfg.alpn.empty()) cfg.alpn = alpn;
    auto key = std::make_shared<reality::AuthKey>();
    auto client = ForkUClient(raw, reality::NewTLSConfig(cfg, key), id_, ownTLS_.get());
    if (!client) {
      raw->Close();
      return client.error();
    }
    auto conn = reality::ClientHandshake(ctx, **client, cfg, key);
    if (!conn) {
      raw->Close();
      return conn.error();
    }
    return base::StreamConnPtr(*conn);
  }

 private:
  const reality::ClientConfig cfg_;
  const tls::FingerprintID id_;
  const std::shared_ptr<const ForkTLSState> ownTLS_;
};

base::Result<std::shared_ptr<Security>> buildReality(const SecurityBuild& b) {
  const std::string path = "streamSettings.realitySettings";
  const json* rs = jr::Member(b.stream, "realitySettings");
  if (!rs || !rs->is_object()) return b.scope.Fail(path, "must be an object");
  reality::ClientConfig cfg;

  auto sni = jr::String(b.scope, *rs, "serverName", path);
  if (!sni) return sni.error();
  cfg.serverName = *sni;

  auto pub = jr::String(b.scope, *rs, "publicKey", path);
  if (!pub) return pub.error();
  if (pub->empty()) return b.scope.Fail(jr::Join(path, "publicKey"), "is required");
  auto key = reality::ParsePublicKey(*pub);
  if (!key) return b.scope.Fail(jr::Join(path, "publicKey"), "must be 32 bytes in base64");
  cfg.publicKey = *key;

  auto sid = jr::String(b.scope, *rs, "shortId", path);
  if (!sid) return sid.error();
  auto shortId = reality::ParseShortId(*sid);
  if (!shortId) return b.scope.Fail(jr::Join(path, "shortId"), "must be at most 16 hexadecimal digits, an even count");
  cfg.shortId = *shortId;

  auto mldsa = jr::String(b.scope, *rs, "mldsa65Verify", path);
  if (!mldsa) return mldsa.error();
  if (!mldsa->empty()) {
    return b.scope.Fail(jr::Join(path, "mldsa65Verify"), "ML-DSA-65 verification of the server is not supported");
  }

  auto fp = jr::String(b.scope, *rs, "fingerprint", path);
  if (!fp) return fp.error();
  auto id = FingerprintFromSetting(*fp);
  if (!id) return b.scope.Fail(jr::Join(path, "fingerprint"), id.error().Text());
  tls::FingerprintID chosen = *id ? **id : tls::FingerprintID{"Chrome", "auto"};
  return std::shared_ptr<Security>(std::make_shared<RealitySecurity>(std::move(cfg), std::move(chosen), b.scope.ownTLS));
}

ENGINE_REGISTER(RegisterSecurity("reality", buildReality));

}  // namespace
}  // namespace engine
