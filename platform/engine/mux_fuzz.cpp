// Feeds a server's byte stream to the Mux.Cool frame parser: every frame
// it accepts, and its data, must lie within the input.
#include <cstdint>
#include <cstdlib>

#include "platform/engine/mux_frame.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  while (!in.empty()) {
    size_t used = 0;
    std::span<const uint8_t> payload;
    auto m = engine::mux::ParseFrame(in, &used, &payload);
    if (!m || used == 0) break;
    if (used > in.size() || (!payload.empty() && (payload.data() < in.data() ||
                                                  payload.data() + payload.size() > in.data() + used))) {
      std::abort();
    }
    in = in.subspan(used);
  }
  return 0;
}
