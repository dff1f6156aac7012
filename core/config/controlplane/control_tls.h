// The control-plane HTTPS transport: the round tripper through which the
// core reaches the backend and the DNS-over-HTTPS resolvers outside the
// tunnel.  Every https request gets a fresh TCP connection through the
// caller's dial function and a fresh TLS handshake (10 s at most); the
// server's chain is verified against the system trust store (or the roots
// setting) and then refused when every verified chain runs through a
// distrusted CA key.  Requests that are not https go to `plain`.
//
// TLS is the fingerprinted client with Firefox's hello, which offers h2 and
// HTTP/1.1: when the server chooses h2 the request runs as the one stream of
// an HTTP/2 client connection that closes with the reply's body, else as
// HTTP/1.1 with "Connection: close".
//
// Settings: controlPlaneRootsPEM (empty = system store; tests give their
// test root), the distrusted-key set (SHA-256 of SubjectPublicKeyInfo,
// lower-case hex; the built-in eMudhra keys unless a test replaces it).
//
// Thread-safety: a transport may serve requests from several threads; the
// settings are read at each handshake.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/errors.h"
#include "platform/http/message.h"

namespace config {

void setControlPlaneRootsPEM(std::string pem);
std::string controlPlaneRootsPEM();

void setControlTLSDistrustedKeys(std::vector<std::string> spkiSHA256Hex);
std::vector<std::string> controlTLSDistrustedKeys();
// The keys of the eMudhra (emSign) CAs, generated from the system's
// ca-certificates bundle by scripts/gen-distrusted-keys.sh.
const std::vector<std::string>& controlTLSBuiltInDistrustedKeys();

// The hex digest of the first certificate of `chainDER` (leaf to root)
// whose key is distrusted, or "".
std::string controlTLSDistrustedIn(const std::vector<std::string>& chainDER);

// None when a verified chain is clean; else the refusal, naming the peer's
// first certificate and the first 16 hex digits of the distrusted key.
base::Error controlTLSCheckChains(const std::vector<std::vector<std::string>>& verifiedChains,
                                  const std::vector<std::string>& peerDER);

std::shared_ptr<http::RoundTripper> newControlPlaneTransport(http::DialFunc dial,
                                                             std::shared_ptr<http::RoundTripper> plain);

// Hands the transport to the page's resource fetch.
void installControlPlaneTransportHook();

}  // namespace config
