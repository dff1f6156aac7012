// Feeds server frames to the WebSocket frame-header parser: every accepted
// header must stay within the input and the frame bound.
#include <cstdint>
#include <cstdlib>

#include "platform/transport/websocket/websocket.h"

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
  return 0;
}
