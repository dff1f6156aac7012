// Feeds server bytes to the VMess response reader (header, then chunks)
// under a fixed request key: every length is checked before it is read.
#include <cstdint>
#include <cstring>

#include "platform/engine/vmess_crypto.h"

namespace {

// A connection that hands out the fuzz input, then ends.
class MemConn : public base::StreamConn {
 public:
  MemConn(const uint8_t* d, size_t n) : d_(d), n_(n) {}
  base::IoResult Read(std::span<uint8_t> buf) override {
    if (at_ >= n_) return {0, base::ErrEOF()};
    size_t k = std::min(buf.size(), n_ - at_);
    std::memcpy(buf.data(), d_ + at_, k);
    at_ += k;
    return {k, {}};
  }
  base::IoResult Write(std::span<const uint8_t> d) override { return {d.size(), {}}; }
  base::Error Close() override { return {}; }
  base::Error CloseRead() override { return {}; }
  base::Error CloseWrite() override { return {}; }
  base::NetAddr LocalAddr() const override { return {}; }
  base::NetAddr RemoteAddr() const override { return {}; }
  base::Error SetReadDeadline(base::Deadline) override { return {}; }
  base::Error SetWriteDeadline(base::Deadline) override { return {}; }

 private:
  const uint8_t* d_;
  size_t n_;
  size_t at_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  // The first byte picks header-or-chunks, so the chunk path is reached
  // without a valid header.
  bool header = data[0] & 1;
  MemConn c(data + 1, size - 1);
  engine::vmess::Key16 k{}, iv{};
  engine::vmess::ResponseReader r(engine::vmess::Cipher::kAES128GCM, k, iv, 7);
  if (header && r.ReadHeader(c)) return 0;
  std::vector<uint8_t> out;
  for (int i = 0; i < 64 && !r.ReadChunk(c, out); ++i) {
  }
  return 0;
}
