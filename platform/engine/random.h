// Randomness of the engine (nonces, padding, ids, picks): always the
// system's CSPRNG.
#pragma once

#include <cstdint>
#include <span>

namespace engine {

// Fills `out` from the system CSPRNG (aborts if it cannot: no protocol may
// run on weak randomness).
void RandomBytes(std::span<uint8_t> out);
uint64_t RandomUint64();

}  // namespace engine
