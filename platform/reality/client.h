// The REALITY client: a TLS 1.3 handshake with a fingerprinted ClientHello
// whose session id proves knowledge of the server's public key
// (session_id.h), answered by a certificate only that server can make
// (verify.h).
//
//   reality::ClientConfig cfg{.serverName = "www.example.test", .publicKey = key, .shortId = id};
//   auto conn = reality::Handshake(ctx, raw, spec, cfg);
//
// The hello must carry an X25519 key (an X25519 share, or the X25519 part
// of the X25519MLKEM768 share): the auth key is derived from it.  A server
// that does not know us relays our hello to the real site, whose real
// certificate fails the check: the handshake ends with kInvalidConnection
// and nothing but the hello was sent.
//
// Thread-safety: Handshake may run at once on any threads.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/base/conn.h"
#include "platform/base/context.h"
#include "platform/base/result.h"
#include "platform/base/time.h"
#include "platform/reality/session_id.h"
#include "platform/tls/client.h"
#include "platform/tls/hello_spec.h"

namespace reality {

struct ClientConfig {
  // Sent as server_name: the site the server pretends to be.
  std::string serverName;
  // The server's static X25519 public key.
  std::array<uint8_t, 32> publicKey{};
  std::array<uint8_t, kMaxShortIdBytes> shortId{};
  ClientVersion version;
  // Replaces the hello's ALPN list when not empty.
  std::vector<std::string> alpn;
  // Remove the X25519MLKEM768 group and shares from the hello.
  bool stripPostQuantum = false;
  base::Duration handshakeTimeout = base::seconds(15);
  // Unix seconds for the session id; the system clock when empty.
  std::function<uint32_t()> unixTime;
};

// The TLS settings a REALITY connection's client is made with: the
// server name, ALPN and time limit of `cfg`, REALITY's certificate check,
// an Ed25519 CertificateVerify accepted whatever the hello offered (the
// server's certificate is Ed25519 whatever a browser would offer).
// `key` is where the check finds the auth key once the hello is stamped.
tls::ClientConfig NewTLSConfig(const ClientConfig& cfg, std::shared_ptr<AuthKey> key);

// Stamps the hello of `client` (made with NewTLSConfig(cfg, key); its hello
// is built here unless it was already, with a 32-byte session id) and runs
// the handshake.
base::Result<std::shared_ptr<tls::Conn>> ClientHandshake(const base::Context& ctx, tls::Client& client,
                                                         const ClientConfig& cfg, const std::shared_ptr<AuthKey>& key);

// Both steps for a hello made from `spec`.
base::Result<std::shared_ptr<tls::Conn>> Handshake(const base::Context& ctx, base::StreamConnPtr raw,
                                                   tls::ClientHelloSpec spec, const ClientConfig& cfg);

}  // namespace reality
