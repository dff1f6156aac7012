// The 512-bit AES-GCM kernel: sixteen blocks at a time, four to a register,
// on VAES and VPCLMULQDQ.  Each run's keystream takes the AES rounds while
// the previous run's ciphertext is hashed (sixteen products summed, one
// reduction), so the AES and carry-less multiply units work side by side,
// as in the 128-bit kernel but on four blocks per instruction.
#include "platform/transport/shadowsocks/aes_gcm_ops.h"

#if defined(__x86_64__)
#include <cpuid.h>

// g++ 12's AVX-512 intrinsics start some results from a deliberately
// undefined register and then warn about it (fixed in g++ 13).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#define WIDE_TARGET \
  __attribute__((target("aes,pclmul,ssse3,sse4.1,avx2,avx512f,avx512bw,avx512vl,vaes,vpclmulqdq")))
#define WIDE_INLINE WIDE_TARGET inline __attribute__((always_inline))

namespace shadowsocks::gcm {
namespace {

WIDE_INLINE __m512i load512(const uint8_t* p) { return _mm512_loadu_si512(p); }
WIDE_INLINE void store512(uint8_t* p, __m512i v) { _mm512_storeu_si512(p, v); }

WIDE_INLINE __m512i reverseLanes(__m512i v) {
  return _mm512_shuffle_epi8(
      v, _mm512_broadcast_i32x4(_mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15)));
}

// Four lanes of 256-bit products, summed lane by lane; folded into one and
// reduced once per run.
struct LaneSums {
  __m512i lo, mid, hi;

  WIDE_INLINE LaneSums() : lo(_mm512_setzero_si512()), mid(_mm512_setzero_si512()), hi(_mm512_setzero_si512()) {}
};

// s += a * h lane by lane (Karatsuba), `hSum` holding halvesSum of each lane of h.
WIDE_INLINE void multiplyAdd4(LaneSums& s, __m512i a, __m512i h, __m512i hSum) {
  s.lo = _mm512_xor_si512(s.lo, _mm512_clmulepi64_epi128(a, h, 0x00));
  s.hi = _mm512_xor_si512(s.hi, _mm512_clmulepi64_epi128(a, h, 0x11));
  const __m512i aSum = _mm512_xor_si512(a, _mm512_shuffle_epi32(a, _MM_PERM_BADC));
  s.mid = _mm512_xor_si512(s.mid, _mm512_clmulepi64_epi128(aSum, hSum, 0x00));
}

WIDE_INLINE __m128i foldLanes(__m512i v) {
  const __m256i x = _mm256_xor_si256(_mm512_castsi512_si256(v), _mm512_extracti64x4_epi64(v, 1));
  return _mm_xor_si128(_mm256_castsi256_si128(x), _mm256_extracti128_si256(x, 1));
}

WIDE_INLINE __m128i reduceLanes(const LaneSums& s) {
  WideProduct w;
  w.lo = foldLanes(s.lo);
  w.mid = foldLanes(s.mid);
  w.hi = foldLanes(s.hi);
  return reduce(w);
}

// Counter blocks four at a time: the nonce part of the first counter block
// in every lane and, in each lane's last word, its own counter byte-swapped
// to big-endian.  The counters themselves stay in native order so one add
// steps all four.
struct Counters {
  __m512i nonce, next, four, swap;

  WIDE_INLINE Counters(const FastAesGcm::State& st) {
    nonce = _mm512_broadcast_i32x4(_mm_insert_epi32(gcmLoad(st.j0), 0, 3));
    next = _mm512_maskz_add_epi32(0x8888, _mm512_set1_epi32(static_cast<int>(st.counter)),
                                  _mm512_set_epi32(3, 0, 0, 0, 2, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0));
    four = _mm512_maskz_set1_epi32(0x8888, 4);
    swap = _mm512_broadcast_i32x4(
        _mm_set_epi8(12, 13, 14, 15, -128, -128, -128, -128, -128, -128, -128, -128, -128, -128, -128, -128));
  }

  WIDE_INLINE __m512i Take() {
    const __m512i blocks = _mm512_or_si512(nonce, _mm512_shuffle_epi8(next, swap));
    next = _mm512_add_epi32(next, four);
    return blocks;
  }
};

// Keystream applied to a run of sixteen blocks; the ciphertext kept, bytes
// reversed, for hashing.
template <bool kEncrypt>
WIDE_INLINE void xorStore(const __m512i* ks, const uint8_t* in, uint8_t* out, __m512i* cipherText) {
  _Pragma("GCC unroll 4") for (int k = 0; k < 4; ++k) {
    const __m512i x = load512(in + 64 * k);
    const __m512i y = _mm512_xor_si512(x, ks[k]);
    store512(out + 64 * k, y);
    cipherText[k] = reverseLanes(kEncrypt ? y : x);
  }
}

template <int kRounds, bool kEncrypt>
WIDE_TARGET void cryptWide(FastAesGcm::State& st, const uint8_t* in, size_t n, uint8_t* out) {
  __m512i rk[kRounds + 1];
  _Pragma("GCC unroll 15") for (int r = 0; r <= kRounds; ++r) {
    rk[r] = _mm512_broadcast_i32x4(gcmLoad(st.roundKeys[r]));
  }
  __m512i h[4], hSums[4];
  _Pragma("GCC unroll 4") for (int k = 0; k < 4; ++k) {
    h[k] = load512(st.hWide[4 * k]);
    hSums[k] = load512(st.hWideSums[4 * k]);
  }
  Counters counters(st);
  const size_t runs = n / 256;
  __m512i ks[4], pending[4];  // pending: the previous run's ciphertext, not hashed yet

  _Pragma("GCC unroll 4") for (int k = 0; k < 4; ++k) ks[k] = _mm512_xor_si512(counters.Take(), rk[0]);
  _Pragma("GCC unroll 14") for (int r = 1; r < kRounds; ++r) {
    _Pragma("GCC unroll 4") for (int k = 0; k < 4; ++k) ks[k] = _mm512_aesenc_epi128(ks[k], rk[r]);
  }
  _Pragma("GCC unroll 4") for (int k = 0; k < 4; ++k) ks[k] = _mm512_aesenclast_epi128(ks[k], rk[kRounds]);
  xorStore<kEncrypt>(ks, in, out, pending);

  __m128i hash = gcmLoad(st.hash);
  for (size_t run = 1; run < runs; ++run) {
    in += 256;
    out += 256;
    _Pragma("GCC unroll 4") for (int k = 0; k < 4; ++k) ks[k] = _mm512_xor_si512(counters.Take(), rk[0]);
    LaneSums sums;
    _Pragma("GCC unroll 14") for (int r = 1; r < kRounds; ++r) {
      _Pragma("GCC unroll 4") for (int k = 0; k < 4; ++k) ks[k] = _mm512_aesenc_epi128(ks[k], rk[r]);
      // The first register, which takes the running hash, last: the hash of
      // the run before is then ready by the time it is needed.
      if (r <= 3) multiplyAdd4(sums, pending[r], h[r], hSums[r]);
      if (r == 4) {
        const __m512i first = _mm512_xor_si512(pending[0], _mm512_inserti32x4(_mm512_setzero_si512(), hash, 0));
        multiplyAdd4(sums, first, h[0], hSums[0]);
      }
    }
    _Pragma("GCC unroll 4") for (int k = 0; k < 4; ++k) ks[k] = _mm512_aesenclast_epi128(ks[k], rk[kRounds]);
    hash = reduceLanes(sums);
    xorStore<kEncrypt>(ks, in, out, pending);
  }
  LaneSums sums;
  pending[0] = _mm512_xor_si512(pending[0], _mm512_inserti32x4(_mm512_setzero_si512(), hash, 0));
  _Pragma("GCC unroll 4") for (int k = 0; k < 4; ++k) multiplyAdd4(sums, pending[k], h[k], hSums[k]);
  gcmStore(st.hash, reduceLanes(sums));
  st.counter += static_cast<uint32_t>(16 * runs);
}

}  // namespace

bool WideSupported() {
  static const bool ok = [] {
    unsigned a = 0, b = 0, c = 0, d = 0;
    // The kernel must save the vector registers' whole state: the OS sets
    // OSXSAVE and enables the SSE, AVX and three AVX-512 parts in XCR0.
    if (!__get_cpuid(1, &a, &b, &c, &d) || !(c & (1u << 27))) return false;
    unsigned xcr0Lo = 0, xcr0Hi = 0;
    __asm__("xgetbv" : "=a"(xcr0Lo), "=d"(xcr0Hi) : "c"(0));
    if ((xcr0Lo & 0xe6) != 0xe6) return false;
    if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return false;
    const bool avx512f = b & (1u << 16), avx512bw = b & (1u << 30), avx512vl = b & (1u << 31);
    const bool vaes = c & (1u << 9), vpclmulqdq = c & (1u << 10);
    return avx512f && avx512bw && avx512vl && vaes && vpclmulqdq;
  }();
  return ok;
}

GCM_TARGET void KeyWide(FastAesGcm::State& st, __m128i h) {
  // hWide[i] is H^(16-i): the first of sixteen blocks is multiplied by H^16.
  __m128i power = h;
  for (int i = 15; i >= 0; --i) {
    gcmStore(st.hWide[i], power);
    gcmStore(st.hWideSums[i], halvesSum(power));
    power = fieldMultiply(power, h);
  }
}

void SealWide(FastAesGcm::State& st, const uint8_t* in, size_t n, uint8_t* out) {
  if (st.rounds == 10) {
    cryptWide<10, true>(st, in, n, out);
  } else {
    cryptWide<14, true>(st, in, n, out);
  }
}

void OpenWide(FastAesGcm::State& st, const uint8_t* in, size_t n, uint8_t* out) {
  if (st.rounds == 10) {
    cryptWide<10, false>(st, in, n, out);
  } else {
    cryptWide<14, false>(st, in, n, out);
  }
}

}  // namespace shadowsocks::gcm

#endif
