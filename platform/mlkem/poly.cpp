/*
 * Implements arithmetic mod q on polynomials of 256 coefficients, with their byte encodings and
 * samplers. Products go through NTT, MultiplyAccumulateNTT and InverseNTT in that order, all
 * reading one root table built at compile time. The arithmetic expects coefficients already below
 * q and leaves them so, because the single conditional subtraction it relies on is right only
 * below 2q.
 */
#include "platform/mlkem/poly.h"

#include <vector>

#include "platform/mlkem/symmetric.h"

namespace mlkem::detail {
namespace {

constexpr uint32_t powModQ(uint32_t base, uint32_t e) {
  uint32_t r = 1;
  for (uint32_t i = 0; i < e; i++) r = r * base % kQ;
  return r;
}

constexpr uint32_t bitRev7(uint32_t i) {
  uint32_t r = 0;
  for (int b = 0; b < 7; b++) r |= ((i >> b) & 1) << (6 - b);
  return r;
}

// zeta^BitRev7(i) for the butterflies, zeta^(2*BitRev7(i)+1) for the
// base-case products; zeta = 17 is a primitive 256th root of unity mod q.
struct Roots {
  std::array<uint16_t, 128> zetas{};
  std::array<uint16_t, 128> gammas{};
};
constexpr Roots makeRoots() {
  Roots r;
  for (uint32_t i = 0; i < 128; i++) {
    r.zetas[i] = static_cast<uint16_t>(powModQ(17, bitRev7(i)));
    r.gammas[i] = static_cast<uint16_t>(powModQ(17, 2 * bitRev7(i) + 1));
  }
  return r;
}
constexpr Roots kRoots = makeRoots();

// 128^-1 mod q: the scale of the inverse transform.
constexpr uint32_t kInv128 = 3303;
static_assert(kInv128 * 128 % kQ == 1);

// x - q when x >= q, for x < 2q; branch-free.
inline uint16_t subQIfNeeded(uint32_t x) {
  uint32_t d = x - kQ;
  // For x = 5 the subtraction wraps and sets bit 31, so the mask adds q back and 5 returns.
  uint32_t mask = 0u - (d >> 31);  // all ones when x < q
  return static_cast<uint16_t>(d + (kQ & mask));
}
inline uint16_t mulQ(uint32_t a, uint32_t b) { return ReduceModQ(a * b); }

}  // namespace

void NTT(Poly& f) {
  // Entry 0 is skipped; the layers use 1 + 2 + ... + 64 = 127 zetas. Stopping at len 2 leaves 128
  // pairs, not single values.
  int k = 1;
  for (int len = 128; len >= 2; len /= 2) {
    for (int start = 0; start < kN; start += 2 * len) {
      uint32_t zeta = kRoots.zetas[k++];
      for (int j = start; j < start + len; j++) {
        uint32_t t = mulQ(zeta, f[j + len]);
        // Adding q first keeps the difference positive and below 2q. f[j] must be overwritten
        // last, as both results need its old value.
        f[j + len] = subQIfNeeded(f[j] + kQ - t);
        f[j] = subQIfNeeded(f[j] + t);
      }
    }
  }
}

void InverseNTT(Poly& f) {
  int k = 127;
  for (int len = 2; len <= 128; len *= 2) {
    for (int start = 0; start < kN; start += 2 * len) {
      uint32_t zeta = kRoots.zetas[k--];
      for (int j = start; j < start + len; j++) {
        uint32_t t = f[j];
        f[j] = subQIfNeeded(t + f[j + len]);
        // The zetas are read backwards, and taking second minus first supplies the sign that makes
        // each one the needed inverse.
        f[j + len] = mulQ(zeta, f[j + len] + kQ - t);
      }
    }
  }
  for (auto& c : f) c = mulQ(c, kInv128);
}

void MultiplyAccumulateNTT(Poly& acc, const Poly& a, const Poly& b) {
  for (int i = 0; i < 128; i++) {
    uint32_t a0 = a[2 * i], a1 = a[2 * i + 1], b0 = b[2 * i], b1 = b[2 * i + 1];
    // (a0 + a1*X)(b0 + b1*X) with X^2 = gamma. Reducing a1*b1 before multiplying by gamma keeps
    // every intermediate within 32 bits.
    uint32_t c0 = ReduceModQ(a0 * b0 + mulQ(mulQ(a1, b1), kRoots.gammas[i]));
    uint32_t c1 = ReduceModQ(a0 * b1 + a1 * b0);
    acc[2 * i] = subQIfNeeded(acc[2 * i] + c0);
    acc[2 * i + 1] = subQIfNeeded(acc[2 * i + 1] + c1);
  }
}

void Add(Poly& a, const Poly& b) {
  for (int i = 0; i < kN; i++) a[i] = subQIfNeeded(uint32_t{a[i]} + b[i]);
}

void Sub(Poly& a, const Poly& b) {
  for (int i = 0; i < kN; i++) a[i] = subQIfNeeded(uint32_t{a[i]} + kQ - b[i]);
}

void Compress(Poly& f, int d) {
  const uint32_t mask = (1u << d) - 1;
  // The mask wraps the top values to 0: for d = 1, 3328 gives 8320 / 3329 = 2, then 0.
  for (auto& c : f) c = static_cast<uint16_t>(DivQ((uint32_t{c} << d) + kQ / 2) & mask);
}

void Decompress(Poly& f, int d) {
  for (auto& c : f) c = static_cast<uint16_t>((uint32_t{c} * kQ + (1u << (d - 1))) >> d);
}

void ByteEncode(const Poly& f, int d, std::span<uint8_t> out) {
  uint32_t acc = 0;
  int bits = 0;
  size_t o = 0;
  for (int i = 0; i < kN; i++) {
    // At most 7 bits wait here, so the accumulator cannot overflow; 256 * d is a multiple of 8, so
    // none are left at the end.
    acc |= uint32_t{f[i]} << bits;
    bits += d;
    while (bits >= 8) {
      out[o++] = static_cast<uint8_t>(acc);
      acc >>= 8;
      bits -= 8;
    }
  }
}

void ByteDecode(std::span<const uint8_t> in, int d, Poly& f) {
  const uint32_t mask = (1u << d) - 1;
  uint32_t acc = 0;
  int bits = 0;
  size_t o = 0;
  for (int i = 0; i < kN; i++) {
    while (bits < d) {
      acc |= uint32_t{in[o++]} << bits;
      bits += 8;
    }
    f[i] = static_cast<uint16_t>(acc & mask);
    acc >>= d;
    bits -= d;
  }
}

bool ByteDecode12(std::span<const uint8_t> in, Poly& f) {
  uint32_t bad = 0;
  for (int i = 0; i < kN / 2; i++) {
    uint32_t b0 = in[3 * i], b1 = in[3 * i + 1], b2 = in[3 * i + 2];
    uint32_t x = b0 | ((b1 & 0x0F) << 8);
    uint32_t y = (b1 >> 4) | (b2 << 4);
    // 3329 wraps to all ones and sets bit 31. The outputs are reduced even then, so callers must
    // look at the result.
    bad |= ((kQ - 1 - x) | (kQ - 1 - y)) >> 31;
    f[2 * i] = ReduceModQ(x);
    f[2 * i + 1] = ReduceModQ(y);
  }
  return bad == 0;
}

void SampleNTT(std::span<const uint8_t, 32> rho, uint8_t j, uint8_t i, Poly& f) {
  const uint8_t idx[2] = {j, i};
  // Three SHAKE128 blocks hold 336 candidates, of which 256 are taken far
  // more often than not; a shortfall asks for a longer output, whose prefix
  // is the same bytes.
  std::vector<uint8_t> buf;
  size_t want = 3 * 168;
  int n = 0;
  size_t pos = 0;
  while (n < kN) {
    if (pos + 3 > buf.size()) {
      buf.resize(want);
      // Rewrites the whole buffer from the start; `pos` and `n` stay valid because the prefix
      // repeats.
      Shake128({rho, idx}, buf);
      want *= 2;
    }
    while (n < kN && pos + 3 <= buf.size()) {
      uint32_t c0 = buf[pos], c1 = buf[pos + 1], c2 = buf[pos + 2];
      pos += 3;
      uint32_t d1 = c0 | ((c1 & 0x0F) << 8);
      uint32_t d2 = (c1 >> 4) | (c2 << 4);
      if (d1 < kQ) f[n++] = static_cast<uint16_t>(d1);
      if (d2 < kQ && n < kN) f[n++] = static_cast<uint16_t>(d2);
    }
  }
}

void SamplePolyCBD2(std::span<const uint8_t, 128> bytes, Poly& f) {
  // Each byte gives two coefficients of four bits each: (b0 + b1) - (b2 + b3).
  for (int i = 0; i < 128; i++) {
    uint32_t b = bytes[i];
    // For 0xB4, a = 0x14 + 0x50 = 0x64: the pairs give 0 - 1, stored as 3328, and 2 - 1 = 1.
    uint32_t a = (b & 0x55) + ((b >> 1) & 0x55);  // sums of bit pairs, two bits each
    f[2 * i] = subQIfNeeded((a & 3) + kQ - ((a >> 2) & 3));
    f[2 * i + 1] = subQIfNeeded(((a >> 4) & 3) + kQ - ((a >> 6) & 3));
  }
}

}  // namespace mlkem::detail
