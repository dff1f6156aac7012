// A VLESS server over TLS for tests and benchmarks, with the Vision flow:
// it reads the request header, connects to the target (TCP) and relays,
// padding and unpadding while a Vision client asks for it and switching to
// direct copy on the raw socket when padding ends that way.
//
// Thread-safety: the accessors may be called from any thread.
#pragma once

#include <openssl/ssl.h>

#include <array>
#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace engine::visiontest {

// The protected side of one server connection (TLS, or the TLS of a
// REALITY server); the raw socket takes over once Vision copies directly.
class SecureSide {
 public:
  virtual ~SecureSide() = default;
  // > 0 bytes, 0 at the end, -1 on failure.
  virtual ssize_t Read(uint8_t* out, size_t max) = 0;
  virtual bool Write(const uint8_t* p, size_t n) = 0;
  // Ends the protected stream (close_notify).
  virtual void CloseNotify() = 0;
};

// What the VLESS serving saw, readable from any thread.
struct VisionStats {
  std::atomic<int> directUp{0}, directDown{0}, visionFlows{0};
  std::atomic<uint64_t> directDownBytes{0};  // sent on the raw socket after the switch
  void Fail(const std::string& e);
  std::string LastError() const;

 private:
  mutable std::mutex mu;
  std::string lastError;  // guarded by mu
};

// Serves one VLESS request (Vision or not) that arrives on `side`, whose raw
// socket is `fd`: reads the header, connects to the target and relays until
// either side ends.
void ServeVless(SecureSide& side, int fd, const std::array<uint8_t, 16>& id, VisionStats& stats);

class VisionServer {
 public:
  // `certPEM`/`keyPEM`: the server's certificate chain and key; it listens
  // on `listenIPv4` (loopback unless a benchmark puts it on a link).
  VisionServer(std::array<uint8_t, 16> id, const std::string& certPEM, const std::string& keyPEM,
               const std::string& listenIPv4 = "127.0.0.1");
  ~VisionServer();
  VisionServer(const VisionServer&) = delete;
  VisionServer& operator=(const VisionServer&) = delete;

  uint16_t Port() const { return port_; }
  // Connections whose uplink / downlink went to direct copy.
  int DirectUplinks() const { return stats_.directUp.load(); }
  int DirectDownlinks() const { return stats_.directDown.load(); }
  int VisionFlows() const { return stats_.visionFlows.load(); }
  uint64_t DirectDownlinkBytes() const { return stats_.directDownBytes.load(); }
  std::string LastError() const { return stats_.LastError(); }

 private:
  void serve(int fd);

  const std::array<uint8_t, 16> id_;
  SSL_CTX* ctx_ = nullptr;
  int listenFd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  VisionStats stats_;
  std::thread acceptor_;
  mutable std::mutex mu_;
  std::vector<std::thread> workers_;  // guarded by mu_
  std::vector<int> fds_;              // guarded by mu_
};

}  // namespace engine::visiontest
