// Feeds server bytes to the VLESS response-header parser.
#include <cstdint>
#include <cstdlib>

#include "platform/engine/outbound_vless.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto r = engine::ParseVlessResponseHeader({data, size});
  if (r && *r > size) std::abort();
  return 0;
}
