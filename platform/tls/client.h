// The fingerprinted TLS 1.3 client: sends exactly the ClientHello of a spec
// (hello_spec.h) and then runs an ordinary, fully verified TLS 1.3
// handshake over any stream connection.
//
//   tls::ClientConfig cfg{.serverName = "example.test",
//                         .verifier = tls::SystemTrustVerifier()};
//   tls::Client c(raw, spec, cfg);
//   auto conn = c.Handshake(ctx);              // or tls::Handshake(ctx, raw, spec, cfg)
//
// Between construction and Handshake a caller may build the hello without
// sending it (BuildHandshakeState), look at or edit it (State: the session id
// REALITY stamps), edit the hello template (Spec()) and build again.
//
// What is always checked, whatever the caller sets: the server's choices
// against what the hello offered, the downgrade sentinel of a TLS 1.2 answer,
// the CertificateVerify signature with the leaf's key over the transcript,
// and the server's Finished.  The chain and the host name are the
// verifier's: `verifier` is mandatory (a config without one fails before
// anything is sent); SystemTrustVerifier is the standard one.  There is no
// way to log or export traffic secrets.
//
// TLS 1.3 only: a server that answers with TLS 1.2 ends the handshake with
// an error (a downgrade sentinel in its random with the downgrade error).
//
// Thread-safety: a Client is used by one thread.  The Conn it returns is a
// base::StreamConn with the usual guarantees (one Read and one Write at the
// same time; Close from anywhere).
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/base/conn.h"
#include "platform/base/context.h"
#include "platform/base/result.h"
#include "platform/base/time.h"
#include "platform/tls/hello_spec.h"
#include "platform/tls/key_share.h"

namespace tls {

// The hello of one connection, built from a spec.
struct HelloState {
  // The ClientHello handshake message: type 1, 24-bit length, body.
  std::vector<uint8_t> message;
  std::array<uint8_t, 32> random{};
  std::vector<uint8_t> sessionId;
  size_t sessionIdOffset = 0;  // where the session id sits in `message`
  // The X25519 key the hello carries (classical share, else the hybrid
  // share's X25519 part); none when no share has one.
  std::optional<X25519KeyPair> x25519;

  // What the hello offered, for checking the server's answers.
  std::vector<uint16_t> cipherSuites;
  std::vector<uint16_t> supportedGroups;
  std::vector<uint16_t> signatureAlgorithms;
  std::vector<uint16_t> extensionTypes;
  std::vector<std::string> alpn;
  std::vector<uint8_t> certCompression;  // algorithms of compress_certificate
  uint16_t alpsType = 0;                 // ALPS code offered, 0 = none
  std::vector<std::string> alpsProtocols;

  struct Share {
    uint16_t group = 0;
    std::unique_ptr<KeyShareSecret> secret;
  };
  std::vector<Share> shares;

  // Overwrites the session id in place; its length cannot change.
  base::Error SetSessionId(std::span<const uint8_t> id);
};

// What a certificate verifier is given.
struct CertificateCheck {
  std::string serverName;
  std::vector<std::vector<uint8_t>> chainDER;  // as the server sent it, leaf first
  const HelloState* hello = nullptr;
};
using CertificateVerifier = std::function<base::Error(const CertificateCheck&)>;

// Chain to the system trust store (or to `rootsPEM` when given) and the
// host name (or IP address) in the leaf.  `pinsSHA256` (raw 32-byte
// digests), when given, must match one certificate of the chain as well.
CertificateVerifier SystemTrustVerifier(std::string rootsPEM = "", std::vector<std::string> pinsSHA256 = {});
// Only the pins: for settings that turn the trust store off but pin a
// certificate.  No pins: every chain is refused.
CertificateVerifier PinnedOnlyVerifier(std::vector<std::string> pinsSHA256);

struct ClientConfig {
  // The host sent as server_name (an IP literal is not sent) and checked by
  // the standard verifier.
  std::string serverName;
  // Replaces the hello template's ALPN list when not empty.
  std::vector<std::string> alpn;
  CertificateVerifier verifier;
  base::Duration handshakeTimeout = base::seconds(10);
  // Accept an Ed25519 CertificateVerify even when the hello did not offer
  // Ed25519: REALITY servers sign with their ephemeral Ed25519 key whatever
  // a browser's hello lists (the signature is still checked).
  bool acceptEd25519 = false;
};

class Conn;

class Client {
 public:
  // The hello template is copied; the raw connection is owned from here on (closed
  // when the handshake fails).
  Client(base::StreamConnPtr raw, ClientHelloSpec spec, ClientConfig cfg);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  ClientHelloSpec& Spec() { return spec_; }
  const ClientConfig& Config() const { return cfg_; }

  // Builds the hello with fresh randoms and key shares; nothing is sent.
  // Building again replaces the state.
  base::Error BuildHandshakeState();
  // The state of the last build (Handshake builds one if none was).
  HelloState& State() { return *state_; }
  bool HasState() const { return state_ != nullptr; }

  // Sends the hello and runs the handshake.  One use per Client.
  base::Result<std::shared_ptr<Conn>> Handshake(const base::Context& ctx);

 private:
  base::StreamConnPtr raw_;
  ClientHelloSpec spec_;
  ClientConfig cfg_;
  std::unique_ptr<HelloState> state_;
  bool used_ = false;
};

// Client(raw, spec, cfg).Handshake(ctx).
base::Result<std::shared_ptr<Conn>> Handshake(const base::Context& ctx, base::StreamConnPtr raw,
                                              const ClientHelloSpec& spec, const ClientConfig& cfg);

struct ConnectionInfo {
  uint16_t version = kVersionTLS13;
  uint16_t cipherSuite = 0;
  uint16_t group = 0;
  std::string alpn;  // negotiated protocol, empty = none
  std::vector<std::vector<uint8_t>> peerChainDER;
};

// An established connection.
class Conn : public base::StreamConn {
 public:
  virtual const ConnectionInfo& Info() const = 0;
};

}  // namespace tls
