// Feeds server messages to the DNS answer parser (both record types).
#include <cstdint>

#include "platform/engine/dns.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  uint16_t id = size >= 2 ? static_cast<uint16_t>(data[0] << 8 | data[1]) : 0;
  (void)engine::ParseDNSAnswer(in, id, 1);
  (void)engine::ParseDNSAnswer(in, id, 28);
  return 0;
}
