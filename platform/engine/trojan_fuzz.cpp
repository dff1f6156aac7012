// Feeds a server's byte stream to the Trojan UDP frame parser: every frame
// it accepts must lie within the input.
#include <cstdint>
#include <cstdlib>

#include "platform/engine/trojan_codec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  while (!in.empty()) {
    size_t used = 0;
    std::span<const uint8_t> payload;
    auto d = engine::ParseTrojanUDPFrame(in, &used, &payload);
    if (!d || used == 0) break;
    if (used > in.size() || payload.data() < in.data() || payload.data() + payload.size() > in.data() + used) {
      std::abort();
    }
    in = in.subspan(used);
  }
  return 0;
}
