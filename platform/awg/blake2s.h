// BLAKE2s (RFC 7693) and the constructions the handshake builds on it:
// the plain hash, the keyed 16-byte MAC, HMAC-BLAKE2s and the HKDF-style
// key derivation of the Noise protocol.
//
// Thread-safety: all functions are pure.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace awg {

using Key32 = std::array<uint8_t, 32>;
using Mac16 = std::array<uint8_t, 16>;

// Incremental BLAKE2s with an output length of 1 to 32 bytes and an
// optional key of up to 32 bytes.
class Blake2s {
 public:
  explicit Blake2s(size_t outLen = 32, std::span<const uint8_t> key = {});
  void Update(std::span<const uint8_t> data);
  // Writes outLen bytes to `out`.
  void Final(uint8_t* out);

 private:
  void compress(bool last);
  uint32_t h_[8];
  uint32_t t_[2] = {0, 0};
  uint8_t buf_[64];
  size_t bufLen_ = 0;
  size_t outLen_;
};

// HASH(a || b ...): 32-byte BLAKE2s of the concatenation.
Key32 Hash(std::span<const uint8_t> a, std::span<const uint8_t> b = {});
// MAC(key, data): keyed BLAKE2s with a 16-byte output.
Mac16 Mac(std::span<const uint8_t> key, std::span<const uint8_t> data);
// HMAC-BLAKE2s.
Key32 Hmac(std::span<const uint8_t> key, std::span<const uint8_t> data);
// KDF_n(key, input): the chaining key and up to two further keys.
void Kdf(const Key32& key, std::span<const uint8_t> input, Key32* t0, Key32* t1 = nullptr, Key32* t2 = nullptr);

}  // namespace awg
