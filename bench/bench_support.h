// What the download benchmarks share: a bulk source on loopback and PEM
// text as the lines an inline "certificate" setting takes.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/sysnet.h"

namespace benchsupport {

// Sends `bytes` to each connection, then closes it.
class BulkSource {
 public:
  explicit BulkSource(uint64_t bytes) : bytes_(bytes) {
    ln_ = std::move(*base::ListenTCP("127.0.0.1:0"));
    th_ = std::thread([this] {
      for (;;) {
        auto c = ln_->Accept();
        if (!c) return;
        std::thread([conn = *c, n = bytes_] {
          std::vector<uint8_t> b(256 * 1024, 0x5a);
          for (uint64_t at = 0; at < n;) {
            size_t k = static_cast<size_t>(std::min<uint64_t>(b.size(), n - at));
            if (conn->Write({b.data(), k}).err) break;
            at += k;
          }
          conn->Close();
        }).detach();
      }
    });
  }
  ~BulkSource() {
    ln_->Close();
    th_.join();
  }
  BulkSource(const BulkSource&) = delete;
  BulkSource& operator=(const BulkSource&) = delete;
  std::string Addr() const { return ln_->Addr().String(); }
  uint16_t Port() const { return base::AddrPort::Parse(Addr())->port; }

 private:
  const uint64_t bytes_;
  std::unique_ptr<base::TCPListener> ln_;
  std::thread th_;
};

inline std::vector<std::string> PemLines(const std::string& pem) {
  std::vector<std::string> lines;
  for (size_t at = 0; at < pem.size();) {
    size_t nl = pem.find('\n', at);
    if (nl == std::string::npos) nl = pem.size();
    if (nl > at) lines.push_back(pem.substr(at, nl - at));
    at = nl + 1;
  }
  return lines;
}

}  // namespace benchsupport
