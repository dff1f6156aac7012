// A REALITY server for tests, written from the protocol as the client
// speaks it (session_id.h, verify.h):
//  - it reads the ClientHello, derives the auth key from the hello's X25519
//    key and its own static private key, and opens the session id;
//  - a client whose session id opens, whose short id is one of its own and
//    (when asked) whose clock is close enough is answered by our own TLS 1.3
//    server (test_tls13_server.h) with an ephemeral Ed25519 certificate
//    signed by HMAC-SHA512(auth key, public key); its plaintext then goes to
//    `backendPort` (a VLESS server, an echo, ...), or the connection goes to
//    `serve`;
//  - everyone else's bytes, the hello first, go unchanged to `fallbackPort`
//    (the real site; 0 closes the connection instead), as a REALITY server
//    does for clients it does not know.
// Only 127.0.0.1 is used.
//
// Thread-safety: the counters may be read from any thread.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/result.h"
#include "platform/reality/session_id.h"

namespace reality::testing {

class Session;

struct TestServerConfig {
  std::array<uint8_t, 32> privateKey{};
  std::vector<std::array<uint8_t, kMaxShortIdBytes>> shortIds;
  uint16_t backendPort = 0;
  uint16_t fallbackPort = 0;
  // Largest accepted distance between the client's clock and ours; 0: none.
  int64_t maxTimeDiffSeconds = 0;
  bool preferHybrid = true;
  std::vector<std::string> alpn;
  // When set, an authenticated connection is served here (socket and TLS
  // session) instead of being relayed to `backendPort`: a server that must
  // see the raw socket too (VLESS Vision's direct copy).
  std::function<void(int fd, Session& session)> serve;
};

// A public key as an outbound's "publicKey" setting writes it (URL-safe
// base64 without padding).
std::string PublicKeyText(const std::array<uint8_t, 32>& key);

// The fields of a session id sealed for `hello` (a ClientHello handshake
// message): the server's side of SealSessionId.
base::Result<SessionFields> OpenSessionId(std::span<const uint8_t> hello, const AuthKey& key);

class TestServer {
 public:
  explicit TestServer(TestServerConfig cfg);
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  uint16_t Port() const { return port_; }
  int Authenticated() const { return authenticated_; }
  int FallenBack() const { return fallenBack_; }
  // Plaintext bytes that authenticated clients sent on to the backend.
  uint64_t BackendBytes() const { return backendBytes_; }
  // The group of the last authenticated handshake.
  uint16_t LastGroup() const { return lastGroup_; }
  // Why the last client was not authenticated or its handshake failed.
  std::string LastRefusal() const;

 private:
  void serve(int fd);
  bool authenticate(const std::vector<uint8_t>& hello, AuthKey& key);
  void refuse(std::string why);

  TestServerConfig cfg_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> authenticated_{0}, fallenBack_{0};
  std::atomic<uint64_t> backendBytes_{0};
  std::atomic<uint16_t> lastGroup_{0};
  mutable std::mutex mu_;
  std::string lastRefusal_;
  std::thread acceptor_;
  std::vector<std::thread> workers_;
  std::vector<int> fds_;
};

}  // namespace reality::testing
