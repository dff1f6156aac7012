// A loopback server that takes every connection, and every datagram sent to
// the same port number, and never finishes an answer: once the client has
// spoken it writes `reply` (half an answer, or nothing) and from then on only
// reads.  Tests that a handshake ends with its caller's context dial it.
//
//   testsupport::HalfAnsweringServer s("HTTP/1.1 101 Switching Protocols\r\n");
//   ... dial 127.0.0.1:s.port() ...; testsupport::Eventually([&] { return s.Reached() > 0; });
//
// Header-only, so any test binary can use it without linking ztestsupport.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/conn.h"
#include "platform/base/sysnet.h"

namespace testsupport {

class HalfAnsweringServer {
 public:
  explicit HalfAnsweringServer(std::string reply = {}) : reply_(std::move(reply)) {
    for (int i = 0; i < 20 && !udp_; i++) {
      auto ln = base::ListenTCP("127.0.0.1:0");
      if (!ln) continue;
      auto u = base::ListenUDP("127.0.0.1:" + std::to_string((*ln)->Addr().port));
      if (!u) continue;
      ln_ = std::move(*ln);
      udp_ = *u;
    }
    if (!udp_) return;
    acceptor_ = std::thread([this] {
      for (;;) {
        auto c = ln_->Accept();
        if (!c) return;
        std::lock_guard lk(mu_);
        conns_.push_back(*c);
        readers_.emplace_back([this, c = *c] {
          uint8_t buf[4096];
          bool answered = false;
          while (!c->Read(buf).err) {
            if (!answered && !reply_.empty()) c->Write({reinterpret_cast<const uint8_t*>(reply_.data()), reply_.size()});
            answered = true;
            reached_++;
          }
        });
      }
    });
    datagrams_ = std::thread([this] {
      uint8_t buf[2048];
      while (!udp_->ReadFrom(buf).err) reached_++;
    });
  }
  ~HalfAnsweringServer() {
    if (!udp_) return;
    ln_->Close();
    udp_->Close();
    acceptor_.join();
    datagrams_.join();
    std::lock_guard lk(mu_);
    for (auto& c : conns_) c->Close();
    for (auto& t : readers_) t.join();
  }
  HalfAnsweringServer(const HalfAnsweringServer&) = delete;
  HalfAnsweringServer& operator=(const HalfAnsweringServer&) = delete;

  bool ok() const { return udp_ != nullptr; }
  uint16_t port() const { return ln_->Addr().port; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port()); }
  // Reads and datagrams so far: a client has spoken.
  int Reached() const { return reached_.load(); }

 private:
  const std::string reply_;
  std::unique_ptr<base::TCPListener> ln_;
  base::PacketSocketPtr udp_;
  std::thread acceptor_, datagrams_;
  std::atomic<int> reached_{0};
  std::mutex mu_;
  std::vector<base::StreamConnPtr> conns_;  // guarded by mu_
  std::vector<std::thread> readers_;        // guarded by mu_
};

}  // namespace testsupport
