// TLS client connections over any stream connection (OpenSSL).
//
//   auto tlsConn = http::TLSClient(ctx, rawConn, {.serverName = "api.example.test"});
//
// The server's certificate chain is verified against the system trust store
// (or the PEM roots given instead) and must name `serverName` (a host name,
// or an IP address literal, which is then matched against the certificate's
// IP addresses and not sent as SNI).  TLS 1.2 is the lowest version offered.
// The handshake is bounded by `ctx` and by `handshakeTimeout`; on failure the
// raw connection is closed.
//
// The result is a StreamConn: one Read and one Write may run at the same time
// on different threads (the TLS state is locked only for the record work,
// never while waiting on the network).  CloseWrite sends close_notify and
// shuts the raw write side.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "platform/base/conn.h"
#include "platform/base/context.h"
#include "platform/base/result.h"
#include "platform/base/time.h"

namespace http {

struct TLSClientConfig {
  std::string serverName;
  // PEM certificates to trust instead of the system store (empty = system).
  std::string rootsPEM;
  base::Duration handshakeTimeout = base::seconds(10);
  // ALPN protocols to offer, most preferred first (empty = no ALPN).
  std::vector<std::string> alpn;
  // SHA-256 digests (32 raw bytes each) of certificates of which the
  // server's chain must hold one.  Checked after the handshake.
  std::vector<std::string> pinnedCertSHA256;
  // False skips the trust-store and name checks; honoured only together
  // with pins (the pin then is the check), refused without them.
  bool verifyChain = true;
  // Run after the chain and the name verified: the verified chain (leaf
  // first) and the certificates the peer sent, each in DER.  An error ends
  // the connection and is returned by TLSClient.
  std::function<base::Error(const std::vector<std::string>& verifiedDER, const std::vector<std::string>& peerDER)>
      checkChain = {};
};


base::Result<base::StreamConnPtr> TLSClient(const base::Context& ctx, base::StreamConnPtr raw,
                                            const TLSClientConfig& cfg);

// How often `conn` (a connection of TLSClient) gave back its record buffers
// because a read waited with nothing at hand (for tests).
uint64_t TLSBufferReleases(const base::StreamConn& conn);

}  // namespace http
