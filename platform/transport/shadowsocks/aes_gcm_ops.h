// The 128-bit operations both AES-GCM kernels share (the one on AES-NI and
// PCLMULQDQ in aes_gcm.cpp, the 512-bit one in aes_gcm_wide.cpp): loads,
// the byte reversal GHASH works in, and carry-less products reduced modulo
// the field's polynomial.  Only code behind FastAesGcm::Supported() calls
// them.
#pragma once

#if defined(__x86_64__)
#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#include "platform/transport/shadowsocks/aes_gcm.h"

// Only the functions below use these instructions; the rest of the program
// does not assume them, and Supported() is checked before any is called.
#define GCM_TARGET __attribute__((target("aes,pclmul,ssse3,sse4.1")))
#define GCM_INLINE GCM_TARGET inline __attribute__((always_inline))
// The eight-block loops must be unrolled so their blocks stay in registers:
// rolled, every round of every block goes through memory.
#define GCM_UNROLL _Pragma("GCC unroll 8")

namespace shadowsocks::gcm {

GCM_INLINE __m128i gcmLoad(const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
GCM_INLINE void gcmStore(uint8_t* p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }

// GHASH works on bit-reflected blocks: reversing the bytes makes the carry-
// less products below line up with the field's bit order.
GCM_INLINE __m128i reverseBytes(__m128i v) {
  return _mm_shuffle_epi8(v, _mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15));
}

// A 256-bit carry-less product kept in three parts until it is reduced, so
// several products can be summed and reduced once.
struct WideProduct {
  __m128i lo = _mm_setzero_si128();
  __m128i mid = _mm_setzero_si128();
  __m128i hi = _mm_setzero_si128();
};

// The sum of a value's two 64-bit halves, in its low half.
GCM_INLINE __m128i halvesSum(__m128i v) { return _mm_xor_si128(v, _mm_shuffle_epi32(v, 0x4e)); }

// w += a * b in three multiplications (Karatsuba), `bSum` = halvesSum(b).
GCM_INLINE void multiplyAdd(WideProduct& w, __m128i a, __m128i b, __m128i bSum) {
  w.lo = _mm_xor_si128(w.lo, _mm_clmulepi64_si128(a, b, 0x00));
  w.hi = _mm_xor_si128(w.hi, _mm_clmulepi64_si128(a, b, 0x11));
  w.mid = _mm_xor_si128(w.mid, _mm_clmulepi64_si128(halvesSum(a), bSum, 0x00));
}

// The product modulo x^128 + x^7 + x^2 + x + 1 in the reflected order:
// shift the 256-bit value left by one, then fold its low half into the
// high half.
GCM_INLINE __m128i reduce(const WideProduct& w) {
  const __m128i mid = _mm_xor_si128(w.mid, _mm_xor_si128(w.lo, w.hi));
  __m128i lo = _mm_xor_si128(w.lo, _mm_slli_si128(mid, 8));
  __m128i hi = _mm_xor_si128(w.hi, _mm_srli_si128(mid, 8));
  __m128i carryLo = _mm_srli_epi32(lo, 31);
  __m128i carryHi = _mm_srli_epi32(hi, 31);
  lo = _mm_slli_epi32(lo, 1);
  hi = _mm_slli_epi32(hi, 1);
  __m128i across = _mm_srli_si128(carryLo, 12);
  carryHi = _mm_slli_si128(carryHi, 4);
  carryLo = _mm_slli_si128(carryLo, 4);
  lo = _mm_or_si128(lo, carryLo);
  hi = _mm_or_si128(_mm_or_si128(hi, carryHi), across);

  __m128i a = _mm_slli_epi32(lo, 31);
  __m128i b = _mm_slli_epi32(lo, 30);
  __m128i c = _mm_slli_epi32(lo, 25);
  a = _mm_xor_si128(_mm_xor_si128(a, b), c);
  b = _mm_srli_si128(a, 4);
  a = _mm_slli_si128(a, 12);
  lo = _mm_xor_si128(lo, a);
  __m128i d = _mm_srli_epi32(lo, 1);
  __m128i e = _mm_srli_epi32(lo, 2);
  __m128i f = _mm_srli_epi32(lo, 7);
  d = _mm_xor_si128(_mm_xor_si128(_mm_xor_si128(d, e), f), b);
  lo = _mm_xor_si128(lo, d);
  return _mm_xor_si128(hi, lo);
}

GCM_INLINE __m128i fieldMultiply(__m128i a, __m128i b) {
  WideProduct w;
  multiplyAdd(w, a, b, halvesSum(b));
  return reduce(w);
}

// Bytes of the operation the 512-bit kernel handles, in runs of sixteen
// blocks, from `in` to `out`: a multiple of 256 bytes, at least 512.  Reads
// and updates the state's counter and running hash.
void SealWide(FastAesGcm::State& st, const uint8_t* in, size_t n, uint8_t* out);
void OpenWide(FastAesGcm::State& st, const uint8_t* in, size_t n, uint8_t* out);

// True when the processor (and the kernel, for the wide registers' state)
// supports the 512-bit kernel.
bool WideSupported();

// Fills the state's powers H^1..H^16 for the 512-bit kernel from H.
void KeyWide(FastAesGcm::State& st, __m128i h);

}  // namespace shadowsocks::gcm

#endif
