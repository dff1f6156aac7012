// A small TLS 1.3 server for REALITY's test server: it answers one
// ClientHello that was already read from the socket, with the certificate
// and Ed25519 key it is given, and then carries application data.  Written
// from RFC 8446 for tests only, independently of the client it talks to:
// one suite (TLS_AES_128_GCM_SHA256), the X25519 and X25519MLKEM768 groups,
// no HelloRetryRequest, no resumption, no client certificates.
//
// Thread-safety: a session is used by one reading and one writing thread at
// most (Read and Write touch separate state).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "platform/base/result.h"

typedef struct evp_pkey_st EVP_PKEY;

namespace reality::testing {

// What a server reads from a ClientHello handshake message.
struct ClientHelloInfo {
  std::vector<uint8_t> message;  // the whole handshake message
  std::array<uint8_t, 32> random{};
  std::vector<uint8_t> sessionId;
  std::vector<uint16_t> cipherSuites;
  std::vector<std::pair<uint16_t, std::vector<uint8_t>>> keyShares;  // in hello order
  std::vector<uint16_t> supportedVersions;
  std::vector<std::string> alpn;
};
base::Result<ClientHelloInfo> ParseClientHello(std::span<const uint8_t> message);

// Reads one TLS record's header and body from `fd` (blocking, with a
// limit of `timeoutMs` per wait).  Returns header || body.
base::Result<std::vector<uint8_t>> ReadRecord(int fd, int timeoutMs);
// Writes all of `data` to `fd`.
bool WriteAll(int fd, std::span<const uint8_t> data);

struct ServerOptions {
  std::vector<uint8_t> certificateDER;
  EVP_PKEY* key = nullptr;  // the certificate's Ed25519 key (borrowed)
  bool preferHybrid = true;  // X25519MLKEM768 over X25519 when both are offered
  std::vector<std::string> alpn;  // protocols the server may pick
};

class Session {
 public:
  ~Session();
  // The handshake for `hello` on `fd`.  `helloRecordsTail` holds bytes
  // read after the hello's records (none usually).
  static base::Result<std::unique_ptr<Session>> Accept(int fd, const ClientHelloInfo& hello,
                                                       const ServerOptions& opt);
  uint16_t Group() const { return group_; }
  const std::string& Protocol() const { return alpn_; }
  // One record's application data; empty at the client's close_notify or
  // end of stream; an error for anything malformed.
  base::Result<std::vector<uint8_t>> Read(int timeoutMs);
  bool Write(std::span<const uint8_t> data);
  void CloseNotify();

  struct Keys;

 private:
  Session() = default;
  int fd_ = -1;
  uint16_t group_ = 0;
  std::string alpn_;
  std::unique_ptr<Keys> keys_;
};

}  // namespace reality::testing
