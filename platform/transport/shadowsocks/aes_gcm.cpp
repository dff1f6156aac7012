#include "platform/transport/shadowsocks/aes_gcm.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>

#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>

#include "platform/transport/shadowsocks/aes_gcm_ops.h"

namespace shadowsocks {
namespace {

using namespace gcm;

// One step of the key schedule.
GCM_INLINE __m128i expandStep(__m128i key, __m128i assist) {
  key = _mm_xor_si128(key, _mm_slli_si128(key, 4));
  key = _mm_xor_si128(key, _mm_slli_si128(key, 4));
  key = _mm_xor_si128(key, _mm_slli_si128(key, 4));
  return _mm_xor_si128(key, assist);
}

#define GCM_EXPAND128(i, rcon) \
  rk[i] = expandStep(rk[i - 1], _mm_shuffle_epi32(_mm_aeskeygenassist_si128(rk[i - 1], rcon), 0xff))
// AES-256 alternates two kinds of step: even round keys take the rotated
// word with the round constant, odd ones the plain substituted word.
#define GCM_EXPAND256_EVEN(i, rcon) \
  rk[i] = expandStep(rk[i - 2], _mm_shuffle_epi32(_mm_aeskeygenassist_si128(rk[i - 1], rcon), 0xff))
#define GCM_EXPAND256_ODD(i) \
  rk[i] = expandStep(rk[i - 2], _mm_shuffle_epi32(_mm_aeskeygenassist_si128(rk[i - 1], 0), 0xaa))

GCM_TARGET void expandKey128(const uint8_t* key, __m128i* rk) {
  rk[0] = gcmLoad(key);
  GCM_EXPAND128(1, 0x01);
  GCM_EXPAND128(2, 0x02);
  GCM_EXPAND128(3, 0x04);
  GCM_EXPAND128(4, 0x08);
  GCM_EXPAND128(5, 0x10);
  GCM_EXPAND128(6, 0x20);
  GCM_EXPAND128(7, 0x40);
  GCM_EXPAND128(8, 0x80);
  GCM_EXPAND128(9, 0x1b);
  GCM_EXPAND128(10, 0x36);
}

GCM_TARGET void expandKey256(const uint8_t* key, __m128i* rk) {
  rk[0] = gcmLoad(key);
  rk[1] = gcmLoad(key + 16);
  GCM_EXPAND256_EVEN(2, 0x01);
  GCM_EXPAND256_ODD(3);
  GCM_EXPAND256_EVEN(4, 0x02);
  GCM_EXPAND256_ODD(5);
  GCM_EXPAND256_EVEN(6, 0x04);
  GCM_EXPAND256_ODD(7);
  GCM_EXPAND256_EVEN(8, 0x08);
  GCM_EXPAND256_ODD(9);
  GCM_EXPAND256_EVEN(10, 0x10);
  GCM_EXPAND256_ODD(11);
  GCM_EXPAND256_EVEN(12, 0x20);
  GCM_EXPAND256_ODD(13);
  GCM_EXPAND256_EVEN(14, 0x40);
}

GCM_INLINE __m128i encryptBlock(const __m128i* rk, int rounds, __m128i x) {
  x = _mm_xor_si128(x, rk[0]);
  for (int r = 1; r < rounds; ++r) x = _mm_aesenc_si128(x, rk[r]);
  return _mm_aesenclast_si128(x, rk[rounds]);
}

// Eight blocks side by side, so the rounds of one overlap the others'.
GCM_INLINE void encrypt8(const __m128i* rk, int rounds, __m128i* b) {
  GCM_UNROLL for (int i = 0; i < 8; ++i) b[i] = _mm_xor_si128(b[i], rk[0]);
  for (int r = 1; r < rounds; ++r) {
    GCM_UNROLL for (int i = 0; i < 8; ++i) b[i] = _mm_aesenc_si128(b[i], rk[r]);
  }
  GCM_UNROLL for (int i = 0; i < 8; ++i) b[i] = _mm_aesenclast_si128(b[i], rk[rounds]);
}

// Partial blocks (a record's 2-byte length, the end of every record) are
// put together in registers from loads alone: bytes gathered through memory
// by narrower stores and read back whole make the load wait for the stores
// to reach the cache, which cost more than the rest of a short operation.

// The n (< 8) bytes at p in the low bytes, the rest zero; two overlapping
// loads, nothing read outside [p, p + n).
GCM_INLINE uint64_t loadShort(const uint8_t* p, size_t n) {
  if (n >= 4) {
    uint32_t a, b;
    std::memcpy(&a, p, 4);
    std::memcpy(&b, p + n - 4, 4);
    return a | (uint64_t{b} << (8 * (n - 4)));
  }
  if (n >= 2) {
    uint16_t a, b;
    std::memcpy(&a, p, 2);
    std::memcpy(&b, p + n - 2, 2);
    return a | (uint64_t{b} << (8 * (n - 2)));
  }
  return n == 1 ? p[0] : 0;
}

// The n (< 16) bytes at p in the low bytes of a block, the rest zero.
GCM_INLINE __m128i loadPartial(const uint8_t* p, size_t n) {
  if (n >= 8) {
    uint64_t lo;
    std::memcpy(&lo, p, 8);
    return _mm_set_epi64x(static_cast<long long>(loadShort(p + 8, n - 8)), static_cast<long long>(lo));
  }
  return _mm_set_epi64x(0, static_cast<long long>(loadShort(p, n)));
}

alignas(16) constexpr uint8_t kSlide[32] = {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80,
                                            0x80, 0x80, 0x80, 0x80, 0x80, 0,    1,    2,    3,    4,    5,
                                            6,    7,    8,    9,    10,   11,   12,   13,   14,   15};
alignas(16) constexpr uint8_t kLowMask[32] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                                              0xff, 0xff, 0xff, 0xff, 0xff};

// v's bytes moved up by k (<= 16) places, zeros below.
GCM_INLINE __m128i shiftUp(__m128i v, size_t k) { return _mm_shuffle_epi8(v, gcmLoad(kSlide + 16 - k)); }
// The first n (<= 16) bytes set.
GCM_INLINE __m128i lowBytes(size_t n) { return gcmLoad(kLowMask + 16 - n); }

// Bytes [from, from + n) of v to p.
GCM_INLINE void storeBytes(uint8_t* p, __m128i v, size_t from, size_t n) {
  alignas(16) uint8_t b[16];
  _mm_store_si128(reinterpret_cast<__m128i*>(b), v);
  std::memcpy(p, b + from, n);
}

GCM_INLINE __m128i counterBlock(__m128i base, uint32_t counter) {
  return _mm_insert_epi32(base, static_cast<int>(__builtin_bswap32(counter)), 3);
}

}  // namespace

bool FastAesGcm::Supported(Width width) {
  static const bool ok = [] {
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
    const bool aes = c & (1u << 25), pclmul = c & (1u << 1), ssse3 = c & (1u << 9), sse41 = c & (1u << 19);
    return aes && pclmul && ssse3 && sse41;
  }();
  return ok && (width == Width::k128 || WideSupported());
}

FastAesGcm::Width FastAesGcm::Widest() { return Supported(Width::k512) ? Width::k512 : Width::k128; }

namespace {

GCM_TARGET void keyState(FastAesGcm::State& st, std::span<const uint8_t> key, bool wide) {
  __m128i rk[15];
  if (key.size() == 16) {
    expandKey128(key.data(), rk);
    st.rounds = 10;
  } else {
    expandKey256(key.data(), rk);
    st.rounds = 14;
  }
  for (int i = 0; i <= st.rounds; ++i) gcmStore(st.roundKeys[i], rk[i]);
  const __m128i h = reverseBytes(encryptBlock(rk, st.rounds, _mm_setzero_si128()));
  __m128i power = h;
  GCM_UNROLL for (int i = 0; i < 8; ++i) {
    gcmStore(st.hPowers[i], power);
    gcmStore(st.hSums[i], halvesSum(power));
    power = fieldMultiply(power, h);
  }
  st.wide = wide;
  if (wide) KeyWide(st, h);
  OPENSSL_cleanse(rk, sizeof rk);  // the local copy of the key schedule too
}

GCM_TARGET void beginState(FastAesGcm::State& st, const uint8_t* nonce) {
  // The first counter block is put together in a register: read back from
  // narrower stores just made, it would wait for them to reach the cache.
  uint64_t head;
  uint32_t tail;
  std::memcpy(&head, nonce, 8);
  std::memcpy(&tail, nonce + 8, 4);
  const __m128i j0 = _mm_set_epi32(0x01000000, static_cast<int>(tail), static_cast<int>(head >> 32),
                                   static_cast<int>(head & 0xffffffff));
  gcmStore(st.j0, j0);
  const __m128i* rk = reinterpret_cast<const __m128i*>(st.roundKeys);
  gcmStore(st.tagMask, encryptBlock(rk, st.rounds, j0));
  st.counter = 2;
  std::memset(st.hash, 0, sizeof st.hash);
  st.partial = 0;
  st.length = 0;
}

// Enciphers `blocks` (1..8) whole blocks and, with `tail` > 0, the first
// `tail` bytes of one more (its keystream kept for the next piece); hashes
// the whole blocks with one reduction.
template <bool kEncrypt>
GCM_INLINE void cryptBlocks(FastAesGcm::State& st, __m128i& hash, const uint8_t* in, uint8_t* out, size_t blocks,
                            size_t tail) {
  const __m128i* rk = reinterpret_cast<const __m128i*>(st.roundKeys);
  const __m128i base = gcmLoad(st.j0);
  __m128i ks[8];
  const size_t used = blocks + (tail > 0 ? 1 : 0);
  GCM_UNROLL for (size_t i = 0; i < 8; ++i) ks[i] = counterBlock(base, st.counter + uint32_t(i));
  st.counter += uint32_t(used);
  encrypt8(rk, st.rounds, ks);
  if (blocks > 0) {
    // Every block is ciphered before any is hashed, so the keystream and the
    // hash's sums are not needed at the same time.
    __m128i c[8];
    for (size_t i = 0; i < blocks; ++i) {
      const __m128i x = gcmLoad(in + 16 * i);
      const __m128i y = _mm_xor_si128(x, ks[i]);
      gcmStore(out + 16 * i, y);
      c[i] = kEncrypt ? y : x;
    }
    WideProduct w;
    for (size_t i = 0; i < blocks; ++i) {
      __m128i v = reverseBytes(c[i]);
      if (i == 0) v = _mm_xor_si128(v, hash);
      const size_t power = blocks - 1 - i;  // H^blocks for the first, H^1 for the last
      multiplyAdd(w, v, gcmLoad(st.hPowers[power]), gcmLoad(st.hSums[power]));
    }
    hash = reduce(w);
  }
  if (tail > 0) {
    in += 16 * blocks;
    out += 16 * blocks;
    const __m128i x = loadPartial(in, tail);
    const __m128i y = _mm_and_si128(_mm_xor_si128(x, ks[blocks]), lowBytes(tail));
    storeBytes(out, y, 0, tail);
    gcmStore(st.stream, ks[blocks]);
    gcmStore(st.partialBlock, kEncrypt ? y : x);  // zero beyond the tail
    st.partial = tail;
  }
}

// Eight blocks of keystream applied; the ciphertext kept, bytes reversed,
// for hashing.
template <bool kEncrypt>
GCM_INLINE void xorStore(const __m128i* ks, const uint8_t* in, uint8_t* out, __m128i* cipherText) {
  GCM_UNROLL for (int i = 0; i < 8; ++i) {
    const __m128i x = gcmLoad(in + 16 * i);
    const __m128i y = _mm_xor_si128(x, ks[i]);
    gcmStore(out + 16 * i, y);
    cipherText[i] = reverseBytes(kEncrypt ? y : x);
  }
}

// `runs` (at least 2) runs of eight whole blocks.  The hashing of each run
// is woven into the rounds of the next one, so the carry-less multiplier
// and the AES unit work side by side.
template <bool kEncrypt>
GCM_INLINE void cryptRuns(FastAesGcm::State& st, __m128i& hash, const uint8_t* in, uint8_t* out, size_t runs) {
  const __m128i* rk = reinterpret_cast<const __m128i*>(st.roundKeys);
  const __m128i base = gcmLoad(st.j0);
  const int rounds = st.rounds;
  __m128i pending[8];  // the previous run's ciphertext, not hashed yet
  __m128i ks[8];
  GCM_UNROLL for (int i = 0; i < 8; ++i) ks[i] = counterBlock(base, st.counter + uint32_t(i));
  st.counter += 8;
  encrypt8(rk, rounds, ks);
  xorStore<kEncrypt>(ks, in, out, pending);
  for (size_t run = 1; run < runs; ++run) {
    in += 128;
    out += 128;
    GCM_UNROLL for (int i = 0; i < 8; ++i) ks[i] = _mm_xor_si128(counterBlock(base, st.counter + uint32_t(i)), rk[0]);
    st.counter += 8;
    WideProduct w;
    pending[0] = _mm_xor_si128(pending[0], hash);
    for (int r = 1; r < rounds; ++r) {
      GCM_UNROLL for (int i = 0; i < 8; ++i) ks[i] = _mm_aesenc_si128(ks[i], rk[r]);
      if (r <= 8) multiplyAdd(w, pending[r - 1], gcmLoad(st.hPowers[8 - r]), gcmLoad(st.hSums[8 - r]));
    }
    GCM_UNROLL for (int i = 0; i < 8; ++i) ks[i] = _mm_aesenclast_si128(ks[i], rk[rounds]);
    hash = reduce(w);
    xorStore<kEncrypt>(ks, in, out, pending);
  }
  WideProduct w;
  pending[0] = _mm_xor_si128(pending[0], hash);
  GCM_UNROLL for (int i = 0; i < 8; ++i) multiplyAdd(w, pending[i], gcmLoad(st.hPowers[7 - i]), gcmLoad(st.hSums[7 - i]));
  hash = reduce(w);
}

template <bool kEncrypt>
GCM_TARGET void cryptState(FastAesGcm::State& st, const uint8_t* in, size_t n, uint8_t* out) {
  st.length += n;
  __m128i hash = gcmLoad(st.hash);
  // The rest of a block an earlier piece began.
  if (st.partial > 0) {
    const size_t k = std::min(16 - st.partial, n);
    const __m128i place = _mm_andnot_si128(lowBytes(st.partial), lowBytes(st.partial + k));
    const __m128i x = shiftUp(loadPartial(in, k), st.partial);
    const __m128i y = _mm_and_si128(_mm_xor_si128(x, gcmLoad(st.stream)), place);
    storeBytes(out, y, st.partial, k);
    gcmStore(st.partialBlock, _mm_or_si128(gcmLoad(st.partialBlock), kEncrypt ? y : x));
    st.partial += k;
    in += k;
    out += k;
    n -= k;
    if (st.partial == 16) {
      hash = fieldMultiply(_mm_xor_si128(hash, reverseBytes(gcmLoad(st.partialBlock))), gcmLoad(st.hPowers[0]));
      st.partial = 0;
    }
  }
  if (st.wide && n >= 512) {
    const size_t wide = n & ~size_t(255);
    gcmStore(st.hash, hash);
    if (kEncrypt) {
      SealWide(st, in, wide, out);
    } else {
      OpenWide(st, in, wide, out);
    }
    hash = gcmLoad(st.hash);
    in += wide;
    out += wide;
    n -= wide;
  }
  if (n >= 256) {
    const size_t runs = n / 128;
    cryptRuns<kEncrypt>(st, hash, in, out, runs);
    in += 128 * runs;
    out += 128 * runs;
    n -= 128 * runs;
  }
  for (; n >= 128; in += 128, out += 128, n -= 128) cryptBlocks<kEncrypt>(st, hash, in, out, 8, 0);
  if (n > 0) cryptBlocks<kEncrypt>(st, hash, in, out, n / 16, n % 16);
  gcmStore(st.hash, hash);
}

GCM_TARGET void finishState(FastAesGcm::State& st, uint8_t* tag) {
  // The lengths block (no associated data, then the text's length in bits,
  // big-endian), bytes reversed: the length in the low half.
  __m128i hash = gcmLoad(st.hash);
  WideProduct w;
  __m128i last = _mm_set_epi64x(0, static_cast<long long>(st.length * 8));
  if (st.partial > 0) {  // a block begun and not finished: kept zero-padded
    multiplyAdd(w, _mm_xor_si128(hash, reverseBytes(gcmLoad(st.partialBlock))), gcmLoad(st.hPowers[1]),
                gcmLoad(st.hSums[1]));
    st.partial = 0;
  } else {
    last = _mm_xor_si128(last, hash);
  }
  multiplyAdd(w, last, gcmLoad(st.hPowers[0]), gcmLoad(st.hSums[0]));
  hash = reduce(w);
  gcmStore(tag, _mm_xor_si128(reverseBytes(hash), gcmLoad(st.tagMask)));
  std::memset(st.hash, 0, sizeof st.hash);
}

}  // namespace

bool FastAesGcm::SetKey(std::span<const uint8_t> key, Width width) {
  wipe();
  if (!Supported(width) || (key.size() != 16 && key.size() != 32)) return false;
  keyState(s_, key, width == Width::k512);
  return true;
}

void FastAesGcm::Begin(const uint8_t* nonce) { beginState(s_, nonce); }

void FastAesGcm::Encrypt(const uint8_t* in, size_t n, uint8_t* out) { cryptState<true>(s_, in, n, out); }
void FastAesGcm::Decrypt(const uint8_t* in, size_t n, uint8_t* out) { cryptState<false>(s_, in, n, out); }
void FastAesGcm::Finish(uint8_t* tag) { finishState(s_, tag); }

}  // namespace shadowsocks

#else  // no fast path on this processor family

namespace shadowsocks {
bool FastAesGcm::Supported(Width) { return false; }
FastAesGcm::Width FastAesGcm::Widest() { return Width::k128; }
bool FastAesGcm::SetKey(std::span<const uint8_t>, Width) { return false; }
void FastAesGcm::Begin(const uint8_t*) {}
void FastAesGcm::Encrypt(const uint8_t*, size_t, uint8_t*) {}
void FastAesGcm::Decrypt(const uint8_t*, size_t, uint8_t*) {}
void FastAesGcm::Finish(uint8_t*) {}
}  // namespace shadowsocks

#endif

namespace shadowsocks {

FastAesGcm::~FastAesGcm() { wipe(); }

void FastAesGcm::wipe() { OPENSSL_cleanse(&s_, sizeof s_); }

}  // namespace shadowsocks
