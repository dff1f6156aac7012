// The certificate check of a REALITY handshake.
//
// A REALITY server answers an authenticated client with an ephemeral
// Ed25519 certificate whose signature field holds
// HMAC-SHA512(auth key, the certificate's Ed25519 public key) instead of a
// CA's signature; only a server that could derive the auth key (that holds
// the static private key) can make it.  Anything else, above all a real
// certificate of the site the hello names (what a REALITY server relays to
// clients it does not know), fails the check, and the connection never
// carries proxy data.
//
// The TLS client still checks CertificateVerify with the certificate's key
// and the server's Finished, so the server must also hold that key.
//
// Thread-safety: the verifier may be called from any thread; the auth key
// it reads is set before the handshake starts and not changed after.
#pragma once

#include <memory>

#include "platform/reality/session_id.h"
#include "platform/tls/client.h"

namespace reality {

// Error text of a certificate that is not our server's.
inline constexpr const char* kInvalidConnection = "REALITY: processed invalid connection";

// HMAC-SHA512(key, ed25519Public): what the certificate's signature holds.
std::array<uint8_t, 64> CertificateSignature(const AuthKey& key, std::span<const uint8_t, 32> ed25519Public);

// The verifier of one handshake; `key` is filled in before the handshake.
tls::CertificateVerifier NewCertificateVerifier(std::shared_ptr<const AuthKey> key);

}  // namespace reality
