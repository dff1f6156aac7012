/*
 * Ties a TLS client to its certificate check through one shared AuthKey, which is still unset when
 * the client is made. The key is derived from the built hello, the session id is sealed with it,
 * and only then does the handshake run, so the verifier can read the key when the certificate
 * arrives.
 */
#include "platform/reality/client.h"

#include <chrono>

#include "platform/reality/verify.h"

namespace reality {

tls::ClientConfig NewTLSConfig(const ClientConfig& cfg, std::shared_ptr<AuthKey> key) {
  tls::ClientConfig tc;
  tc.serverName = cfg.serverName;
  tc.alpn = cfg.alpn;
  tc.verifier = NewCertificateVerifier(std::move(key));
  tc.handshakeTimeout = cfg.handshakeTimeout;
  tc.acceptEd25519 = true;
  return tc;
}

base::Result<std::shared_ptr<tls::Conn>> ClientHandshake(const base::Context& ctx, tls::Client& client,
                                                         const ClientConfig& cfg, const std::shared_ptr<AuthKey>& key) {
  // A hello with another id length, say 0, is built again with 32. The key share and random are
  // read only after this, since they must belong to the hello that is sent.
  if (!client.HasState() || client.State().sessionId.size() != 32) {
    client.Spec().sessionIdLength = 32;
    if (base::Error e = client.BuildHandshakeState()) return base::Wrap("REALITY", e);
  }
  tls::HelloState& st = client.State();
  if (!st.x25519) return base::NewError("REALITY: the ClientHello carries no X25519 key share");

  auto derived = DeriveAuthKey(st.x25519->priv, cfg.publicKey, st.random);
  if (!derived) return derived.error();
  *key = *derived;

  SessionFields fields;
  fields.version = cfg.version;
  fields.unixTime = cfg.unixTime ? cfg.unixTime()
                                 : static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                                             std::chrono::system_clock::now().time_since_epoch())
                                                             .count());
  fields.shortId = cfg.shortId;
  // The seal is computed over the message with its session id zeroed, so the server can rebuild
  // the same input by zeroing the id it received.
  const SessionId zero{};
  if (base::Error e = st.SetSessionId(zero)) return base::Wrap("REALITY", e);
  auto sealed = SealSessionId(st.message, *key, fields);
  if (!sealed) return sealed.error();
  // From here the hello must stay unchanged, or the seal no longer matches it.
  if (base::Error e = st.SetSessionId(*sealed)) return base::Wrap("REALITY", e);
  return client.Handshake(ctx);
}

base::Result<std::shared_ptr<tls::Conn>> Handshake(const base::Context& ctx, base::StreamConnPtr raw,
                                                   tls::ClientHelloSpec spec, const ClientConfig& cfg) {
  // Must precede the move into the client; `spec` is a by-value copy, so the caller's stays
  // intact.
  if (cfg.stripPostQuantum) tls::StripPostQuantum(spec);
  auto key = std::make_shared<AuthKey>();
  tls::Client client(raw, std::move(spec), NewTLSConfig(cfg, key));
  auto conn = ClientHandshake(ctx, client, cfg, key);
  // A handshake that never started leaves the connection to us.
  if (!conn) raw->Close();
  return conn;
}

}  // namespace reality
