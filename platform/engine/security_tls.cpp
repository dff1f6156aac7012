// The "tls" security layer: OpenSSL with the system trust store (or the
// configured "verify" certificates), SNI, ALPN and certificate pins.  With a
// "fingerprint" the connection is made by the fingerprinted client instead
// (browser ClientHello, TLS 1.3 only), with the same checks.
//
// Verification is never silently off: "allowInsecure" is honoured only
// together with "pinnedPeerCertificateChainSha256", which then is the
// check; without a pin the outbound is refused at build.
#include <nlohmann/json.hpp>

#include "platform/base/base64.h"
#include "platform/engine/json_read.h"
#include "platform/engine/registry.h"
#include "platform/engine/security_tls.h"
#include "platform/engine/tls_fork.h"
#include "platform/http/tls.h"
#include "platform/tls/client.h"

namespace engine {
namespace {

using nlohmann::json;
namespace jr = jsonread;

class TLSSecurity : public Security {
 public:
  explicit TLSSecurity(http::TLSClientConfig cfg) : cfg_(std::move(cfg)) {}

  base::Result<base::StreamConnPtr> Client(const base::Context& ctx, base::StreamConnPtr raw,
                                           const Destination& server, const std::vector<std::string>& alpn) override {
    // Works on a copy: the server name and ALPN filled in below belong to this connection and must
    // not carry over to the next one.
    http::TLSClientConfig cfg = cfg_;
    if (cfg.serverName.empty()) cfg.serverName = server.host;
    if (cfg.alpn.empty()) cfg.alpn = alpn;
    return http::TLSClient(ctx, std::move(raw), cfg);
  }

 private:
  const http::TLSClientConfig cfg_;
};

// The fingerprinted client: the capture (the process's, or the outbound's
// own when its instance chose one) or the outbound's fingerprint
// (tls_fork.h), verified like the standard stack.
class FingerprintedTLSSecurity : public Security {
 public:
  // The verifier is built once and reused for each connection. It is made from cfg_, since the
  // parameter cfg has already been moved from.
  FingerprintedTLSSecurity(http::TLSClientConfig cfg, tls::FingerprintID id, std::shared_ptr<const ForkTLSState> own)
      : cfg_(std::move(cfg)), id_(std::move(id)), ownTLS_(std::move(own)) {
    // With chain verification on, the configured roots and the pins both go to the verifier; with
    // it off, the pins are all that is checked, and ReadTLSSettings guarantees at least one.
    verifier_ = cfg_.verifyChain ? tls::SystemTrustVerifier(cfg_.rootsPEM, cfg_.pinnedCertSHA256)
                                 : tls::PinnedOnlyVerifier(cfg_.pinnedCertSHA256);
  }

  base::Result<base::StreamConnPtr> Client(const base::Context& ctx, base::StreamConnPtr raw,
                                           const Destination& server, const std::vector<std::string>& alpn) override {
    tls::ClientConfig cfg;
    // Configured values win; otherwise the server's host and the caller's ALPN list are used, as
    // in TLSSecurity.
    cfg.serverName = cfg_.serverName.empty() ? server.host : cfg_.serverName;
    cfg.alpn = cfg_.alpn.empty() ? alpn : cfg_.alpn;
    cfg.verifier = verifier_;
    cfg.handshakeTimeout = cfg_.handshakeTimeout;
    auto client = ForkUClient(raw, cfg, id_, ownTLS_.get());
    if (!client) {
      // raw was passed on as a copy of the pointer, so it is still held here and can be closed
      // when no client could be made.
      raw->Close();
      return client.error();
    }
    auto conn = (*client)->Handshake(ctx);
    if (!conn) return conn.error();
    return base::StreamConnPtr(*conn);
  }

 private:
  const http::TLSClientConfig cfg_;
  const tls::FingerprintID id_;
  const std::shared_ptr<const ForkTLSState> ownTLS_;
  tls::CertificateVerifier verifier_;
};

}  // namespace

// Stops at the first invalid setting and returns its error with the path of the key. Without
// "tlsSettings" the fields are read from an empty object. "fingerprint" is not read here; buildTLS
// does that.
base::Result<http::TLSClientConfig> ReadTLSSettings(const BuildScope& scope, const json& stream) {
  const json empty = json::object();
  const json* ts = jr::Member(stream, "tlsSettings");
  const json& t = ts ? *ts : empty;
  const std::string path = "streamSettings.tlsSettings";
  // Has to come before the reads below, which look up members in t.
  if (ts && !ts->is_object()) return scope.Fail(path, "must be an object");
  http::TLSClientConfig cfg;
  auto sni = jr::String(scope, t, "serverName", path);
  if (!sni) return sni.error();
  cfg.serverName = *sni;
  auto alpn = jr::Strings(scope, t, "alpn", path);
  if (!alpn) return alpn.error();
  cfg.alpn = *alpn;
  auto insecure = jr::Bool(scope, t, "allowInsecure", path, false);
  if (!insecure) return insecure.error();
  auto pins = jr::Strings(scope, t, "pinnedPeerCertificateChainSha256", path);
  if (!pins) return pins.error();
  for (const auto& p : *pins) {
    auto raw = base::DecodeBase64Any(p);
    // The size is checked after decoding: a SHA-256 digest is 32 bytes, however the base64 was
    // written.
    if (!raw || raw->size() != 32) {
      return scope.Fail(jr::Join(path, "pinnedPeerCertificateChainSha256"), "must hold base64 SHA-256 digests");
    }
    cfg.pinnedCertSHA256.push_back(*raw);
  }
  // Needs the pins collected above. With allowInsecure and one pin verifyChain becomes false; with
  // no pin the settings are refused. Pins without allowInsecure are kept and leave verifyChain as
  // it was.
  if (*insecure) {
    if (cfg.pinnedCertSHA256.empty()) {
      return scope.Fail(jr::Join(path, "allowInsecure"),
                        "certificate verification cannot be turned off without a pinned certificate "
                          "(pinnedPeerCertificateChainSha256)");
    }
    cfg.verifyChain = false;
  }
  if (const json* certs = jr::Member(t, "certificates")) {
    if (!certs->is_array()) return scope.Fail(jr::Join(path, "certificates"), "must be a list");
    for (const auto& c : *certs) {
      // An entry without "usage" counts as "encipherment" and a non-object as "", so both are
      // refused below; "verify" has to be written out.
      std::string usage = c.is_object() ? c.value("usage", std::string("encipherment")) : "";
      if (usage != "verify") {
        return scope.Fail(jr::Join(path, "certificates"), "a client takes only \"verify\" certificates");
      }
      if (jr::Member(c, "certificateFile")) {
        return scope.Fail(jr::Join(path, "certificates.certificateFile"),
                          "certificates must be given inline (\"certificate\")");
      }
      auto lines = jr::Strings(scope, c, "certificate", jr::Join(path, "certificates"));
      if (!lines) return lines.error();
      // The PEM text arrives as a list of lines. Each gets its newline back, and all entries are
      // appended to one bundle, so several certificates add up.
      for (const auto& l : *lines) cfg.rootsPEM += l + "\n";
    }
  }
  return cfg;
}

namespace {

// Chooses the client by fingerprint, after ReadTLSSettings has checked the shared settings,
// including that "tlsSettings" is an object if present.
base::Result<std::shared_ptr<Security>> buildTLS(const SecurityBuild& b) {
  auto read = ReadTLSSettings(b.scope, b.stream);
  if (!read) return read.error();
  http::TLSClientConfig cfg = std::move(*read);
  const json empty = json::object();
  const json* ts = jr::Member(b.stream, "tlsSettings");
  const json& t = ts ? *ts : empty;
  const std::string path = "streamSettings.tlsSettings";
  auto fp = jr::String(b.scope, t, "fingerprint", path);
  if (!fp) return fp.error();
  auto id = FingerprintFromSetting(*fp);
  // Two levels: a failed result is a bad setting, while a successful but empty one means no
  // fingerprint, which selects TLSSecurity below.
  if (!id) return b.scope.Fail(jr::Join(path, "fingerprint"), id.error().Text());
  if (*id) return std::shared_ptr<Security>(std::make_shared<FingerprintedTLSSecurity>(std::move(cfg), **id, b.scope.ownTLS));
  return std::shared_ptr<Security>(std::make_shared<TLSSecurity>(std::move(cfg)));
}

// Hands the raw connection back unchanged, so the server name and ALPN have no effect.
class NoSecurity : public Security {
 public:
  base::Result<base::StreamConnPtr> Client(const base::Context&, base::StreamConnPtr raw, const Destination&,
                                           const std::vector<std::string>&) override {
    return raw;
  }
};

ENGINE_REGISTER(RegisterSecurity("tls", buildTLS));
ENGINE_REGISTER(RegisterSecurity("none", [](const SecurityBuild&) -> base::Result<std::shared_ptr<Security>> {
  return std::shared_ptr<Security>(std::make_shared<NoSecurity>());
}));
// The empty name behaves exactly like "none".
ENGINE_REGISTER(RegisterSecurity("", [](const SecurityBuild&) -> base::Result<std::shared_ptr<Security>> {
  return std::shared_ptr<Security>(std::make_shared<NoSecurity>());
}));

}  // namespace
}  // namespace engine
