/*
 * Wraps OpenSSL's RAND_bytes so that callers get either a filled span or a dead process, never an
 * error.
 */
#include "platform/engine/random.h"

#include <openssl/rand.h>

#include <cstdlib>

namespace engine {

void RandomBytes(std::span<uint8_t> out) {
  if (out.empty()) return;
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) std::abort();
}

uint64_t RandomUint64() {
  uint64_t v = 0;
  RandomBytes({reinterpret_cast<uint8_t*>(&v), sizeof v});
  return v;
}

}  // namespace engine
