// What the download benchmarks share: a bulk source on loopback and PEM
// text as the lines an inline "certificate" setting takes.
#pragma once

#include <sys/resource.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/sysnet.h"
#include "tests/support/text.h"

namespace benchsupport {

// Raises the process's open-file limit to at least `n` descriptors, its
// hard limit too where the process may (as root: a sandbox's hard limit can
// sit below what many flows need), then the soft one to the hard one.
// Children started afterwards inherit it.  Says so when `n` stays out of
// reach.
inline void RaiseOpenFiles(rlim_t n) {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return;
  if (rl.rlim_max < n) {
    rlimit want{n, n};
    if (::setrlimit(RLIMIT_NOFILE, &want) != 0) {
      std::fprintf(stderr, "open-file limit %llu (below %llu): not every flow may come up\n",
                   static_cast<unsigned long long>(rl.rlim_max), static_cast<unsigned long long>(n));
    }
  }
  (void)base::RaiseOpenFileLimit();
}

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

using testsupport::PemLines;

}  // namespace benchsupport
