// A stream connection that hands out fixed bytes, then ends; what is written
// to it is taken and dropped.  For fuzz targets and tests that play a server
// from a buffer.  Header-only, so a target needs no test library.
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>
#include <string>

#include "platform/base/conn.h"
#include "tests/support/stub_conn.h"

namespace testsupport {

class ReplyConn : public StubStreamConn {
 public:
  explicit ReplyConn(std::string reply) : reply_(std::move(reply)) {}
  ReplyConn(const uint8_t* data, size_t size) : reply_(reinterpret_cast<const char*>(data), size) {}

  base::IoResult Read(std::span<uint8_t> buf) override {
    if (closed_) return {0, base::ErrClosed()};
    if (off_ >= reply_.size()) return {0, base::ErrEOF()};
    size_t n = std::min(buf.size(), reply_.size() - off_);
    std::copy_n(reply_.data() + off_, n, buf.data());
    off_ += n;
    return {n, {}};
  }
  base::IoResult Write(std::span<const uint8_t> data) override {
    if (closed_) return {0, base::ErrClosed()};
    return {data.size(), {}};
  }
  base::Error Close() override {
    closed_ = true;
    return {};
  }

 private:
  std::string reply_;
  size_t off_ = 0;
  bool closed_ = false;
};

}  // namespace testsupport
