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

class VisionServer {
 public:
  // `certPEM`/`keyPEM`: the server's certificate chain and key.
  VisionServer(std::array<uint8_t, 16> id, const std::string& certPEM, const std::string& keyPEM);
  ~VisionServer();
  VisionServer(const VisionServer&) = delete;
  VisionServer& operator=(const VisionServer&) = delete;

  uint16_t Port() const { return port_; }
  // Connections whose uplink / downlink went to direct copy.
  int DirectUplinks() const { return directUp_.load(); }
  int DirectDownlinks() const { return directDown_.load(); }
  int VisionFlows() const { return visionFlows_.load(); }
  std::string LastError() const;

 private:
  void serve(int fd);
  void fail(const std::string& e);

  const std::array<uint8_t, 16> id_;
  SSL_CTX* ctx_ = nullptr;
  int listenFd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> directUp_{0}, directDown_{0}, visionFlows_{0};
  std::thread acceptor_;
  mutable std::mutex mu_;
  std::vector<std::thread> workers_;  // guarded by mu_
  std::vector<int> fds_;              // guarded by mu_
  std::string lastError_;             // guarded by mu_
};

}  // namespace engine::visiontest
