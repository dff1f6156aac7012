// Captured ClientHello text from outside: the whole parse must fail
// cleanly, never crash or read out of bounds, and a spec it accepts must
// build a hello.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/tls/custom_hello.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = tls::ParseClientHelloRaw(text);
  if (parsed && tls::ValidateCustomClientHello(*parsed)) __builtin_trap();
  // The stages on raw bytes as well: records and the scan see every shape.
  std::span<const uint8_t> bytes(data, size);
  (void)tls::ScanCaptureExtensions(bytes);
  if (auto rec = tls::NormalizeClientHelloRecord(bytes)) (void)tls::FingerprintClientHello(*rec);
  return 0;
}
