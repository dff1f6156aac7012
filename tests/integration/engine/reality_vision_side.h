// The TLS session of our REALITY test server as the protected side that
// the Vision test server's VLESS serving reads and writes, so one test
// server carries VLESS (with Vision's direct copy) over REALITY.  Shared by
// the engine's REALITY tests and the Vision benchmark.
#pragma once

#include <algorithm>
#include <cstring>
#include <vector>

#include "platform/engine/vision_test_server.h"
#include "platform/reality/test_tls13_server.h"

namespace enginetest {

class RealityVisionSide : public engine::visiontest::SecureSide {
 public:
  explicit RealityVisionSide(reality::testing::Session& s) : s_(s) {}
  ssize_t Read(uint8_t* out, size_t max) override {
    if (off_ == buf_.size()) {
      auto r = s_.Read(30000);
      if (!r) return -1;
      if (r->empty()) return 0;
      buf_ = std::move(*r);
      off_ = 0;
    }
    size_t n = std::min(max, buf_.size() - off_);
    std::memcpy(out, buf_.data() + off_, n);
    off_ += n;
    return static_cast<ssize_t>(n);
  }
  bool Write(const uint8_t* p, size_t n) override { return s_.Write({p, n}); }
  void CloseNotify() override { s_.CloseNotify(); }

 private:
  reality::testing::Session& s_;
  std::vector<uint8_t> buf_;  // one record's data not read yet
  size_t off_ = 0;
};

}  // namespace enginetest
