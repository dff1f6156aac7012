// Network byte order reads and writes of packet header fields.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tun {

// Reads and writes big-endian fields byte by byte, so pointers need no alignment and host order is
// irrelevant; bounds are the caller's job.
inline uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
inline uint32_t be32(const uint8_t* p) {
  // Widening first keeps a top byte of 0x80 or more out of a signed int's sign bit.
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}
// Only the low 16 bits of `v` are stored: 65537 becomes 00 01.
inline void putBe16(uint8_t* p, size_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
inline void putBe32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

}  // namespace tun
