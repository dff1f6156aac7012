// Feeds server frames to the WebSocket frame-header parser: every accepted
// header must stay within the input and the frame bound.  The same bytes
// then come from a server after the upgrade, cut into reads of a size the
// first byte picks, and go through the connection's scattered reads (into
// buffers of odd sizes) or its whole-message reads until the stream fails
// or ends.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "platform/transport/websocket/websocket.h"
#include "tests/support/stub_conn.h"

namespace {

// Answers the upgrade request, then hands out `data` `step` bytes per read.
class FuzzServer : public testsupport::StubStreamConn {
 public:
  FuzzServer(const uint8_t* data, size_t size, size_t step) : data_(data), size_(size), step_(step) {}
  base::IoResult Read(std::span<uint8_t> buf) override {
    if (!head_.empty()) {
      size_t n = std::min(buf.size(), head_.size());
      std::memcpy(buf.data(), head_.data(), n);
      head_.erase(0, n);
      return {n, {}};
    }
    if (at_ >= size_) return {0, base::ErrEOF()};
    size_t n = std::min({buf.size(), size_ - at_, step_});
    std::memcpy(buf.data(), data_ + at_, n);
    at_ += n;
    return {n, {}};
  }
  base::IoResult Write(std::span<const uint8_t> d) override {
    if (!upgraded_) {
      upgraded_ = true;
      std::string req(reinterpret_cast<const char*>(d.data()), d.size());
      size_t k = req.find("Sec-WebSocket-Key: ");
      if (k == std::string::npos) std::abort();
      k += 19;
      head_ = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " +
              websocket::AcceptKey(req.substr(k, req.find("\r\n", k) - k)) + "\r\n\r\n";
    }
    return {d.size(), {}};
  }
  base::Error Close() override { return {}; }

 private:
  const uint8_t* data_;
  size_t size_, at_ = 0, step_;
  std::string head_;
  bool upgraded_ = false;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  while (!in.empty()) {
    websocket::FrameHeader h;
    auto r = websocket::ParseFrameHeader(in, &h);
    if (!r || *r == 0) break;
    if (*r > in.size() || h.length > websocket::kMaxFramePayload) std::abort();
    size_t skip = *r + static_cast<size_t>(std::min<uint64_t>(h.length, in.size() - *r));
    in = in.subspan(skip);
  }

  if (size < 1) return 0;
  const size_t step = 1 + (data[0] & 0x3f) * 97;
  const bool messages = data[0] & 0x40;
  websocket::ClientOptions opts;
  opts.host = "server.test";
  auto ws = websocket::Client(base::Context::Background(), std::make_shared<FuzzServer>(data + 1, size - 1, step), opts);
  if (!ws) std::abort();
  auto* scatter = dynamic_cast<base::ScatterReader*>(ws->get());
  if (!scatter) std::abort();
  static uint8_t a[3], b[100], d[9000];
  std::span<uint8_t> bufs[] = {a, b, d};
  for (int i = 0; i < 256; ++i) {
    if (messages) {
      std::string msg;
      if (base::Error e = (*ws)->ReadMessage(&msg)) break;
      if (msg.size() > websocket::kMaxMessage) std::abort();
    } else {
      base::IoResult got = scatter->ReadScatter(bufs);
      if (got.n > sizeof a + sizeof b + sizeof d || (got.n == 0) == !got.err) std::abort();
      if (got.err) break;
    }
  }
  return 0;
}
