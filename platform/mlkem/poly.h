// Polynomials of ML-KEM: elements of Z_q[X]/(X^256 + 1) with q = 3329, in
// the normal or the NTT domain, and the encodings, compressions and
// samplers that move between them and bytes.
//
// Coefficients are kept reduced to [0, q) at every step.  Nothing here
// branches or indexes memory on a coefficient's value, except the matrix
// sampler, whose input (the public seed rho) is not secret.
//
// Thread-safety: plain functions on caller-owned values.
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace mlkem::detail {

inline constexpr int kN = 256;
inline constexpr uint32_t kQ = 3329;
inline constexpr int kK = 3;      // module rank of ML-KEM-768
inline constexpr int kEta1 = 2;
inline constexpr int kEta2 = 2;
inline constexpr int kDu = 10;
inline constexpr int kDv = 4;
inline constexpr int kPolyBytes = 384;  // one polynomial at 12 bits a coefficient

using Poly = std::array<uint16_t, kN>;
using PolyVec = std::array<Poly, kK>;

// x mod q for x < 2^32, without a division instruction: floor(x * m / 2^32)
// with m = floor(2^32 / q) is floor(x / q) or one less, and one
// branch-free subtraction fixes the latter.
inline uint16_t ReduceModQ(uint32_t x) {
  constexpr uint64_t kM = (uint64_t{1} << 32) / kQ;
  uint32_t r = x - static_cast<uint32_t>((uint64_t{x} * kM) >> 32) * kQ;  // r < 2q
  uint32_t d = r - kQ;
  return static_cast<uint16_t>(d + (kQ & (0u - (d >> 31))));
}
// floor(x / q) for x < 2^23, without a division instruction: with
// m = ceil(2^35 / q), x * (m - 2^35/q) / 2^35 < 1/q, so the floor is exact.
inline uint32_t DivQ(uint32_t x) {
  constexpr uint64_t kM = ((uint64_t{1} << 35) + kQ - 1) / kQ;
  return static_cast<uint32_t>((uint64_t{x} * kM) >> 35);
}

// In-place transforms (number-theoretic transform and its inverse).
void NTT(Poly& f);
void InverseNTT(Poly& f);
// acc += a o b in the NTT domain.
void MultiplyAccumulateNTT(Poly& acc, const Poly& a, const Poly& b);
void Add(Poly& a, const Poly& b);  // a += b
void Sub(Poly& a, const Poly& b);  // a -= b

// Compress_d / Decompress_d on every coefficient, d in 1..11.
void Compress(Poly& f, int d);
void Decompress(Poly& f, int d);
// ByteEncode_d into 32*d bytes.
void ByteEncode(const Poly& f, int d, std::span<uint8_t> out);
// ByteDecode_d from 32*d bytes, d in 1..11.
void ByteDecode(std::span<const uint8_t> in, int d, Poly& f);
// ByteDecode_12 from 384 bytes.  Returns false when some 12-bit value is
// q or more (the value is then taken mod q, as the decoder defines it).
bool ByteDecode12(std::span<const uint8_t> in, Poly& f);

// Uniform polynomial in the NTT domain from SHAKE128(rho || j || i).
void SampleNTT(std::span<const uint8_t, 32> rho, uint8_t j, uint8_t i, Poly& f);
// Centred binomial sample with eta = 2 from 128 bytes (ML-KEM-768 uses
// eta = 2 throughout).
void SamplePolyCBD2(std::span<const uint8_t, 128> bytes, Poly& f);

}  // namespace mlkem::detail
