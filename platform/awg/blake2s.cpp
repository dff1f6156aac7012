/*
 * Computes BLAKE2s over input that arrives in pieces and builds a keyed MAC, an HMAC and a key
 * derivation on that one engine. The constructor seeds the state, Update passes full 64-byte
 * blocks to compress, and Final compresses the last block with the final flag set. Final also
 * wipes the state, so an object yields one digest and cannot be used again. Kdf chains Hmac calls,
 * which in turn run two hashes.
 */
#include "platform/awg/blake2s.h"

#include <sodium.h>

#include <cstring>

namespace awg {
namespace {

constexpr uint32_t kIV[8] = {0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A,
                             0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19};
constexpr uint8_t kSigma[10][16] = {
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}, {14, 10, 4, 8, 9, 15, 13, 6, 1, 12, 0, 2, 11, 7, 5, 3},
    {11, 8, 12, 0, 5, 2, 15, 13, 10, 14, 3, 6, 7, 1, 9, 4}, {7, 9, 3, 1, 13, 12, 11, 14, 2, 6, 5, 10, 4, 0, 15, 8},
    {9, 0, 5, 7, 2, 4, 10, 15, 14, 1, 11, 12, 6, 8, 3, 13}, {2, 12, 6, 10, 0, 11, 8, 3, 4, 13, 7, 5, 15, 14, 1, 9},
    {12, 5, 1, 15, 14, 13, 4, 10, 0, 7, 6, 3, 9, 2, 8, 11}, {13, 11, 7, 14, 12, 1, 3, 9, 5, 0, 15, 4, 8, 6, 2, 10},
    {6, 15, 14, 9, 11, 3, 0, 8, 12, 2, 13, 7, 1, 4, 10, 5}, {10, 2, 8, 4, 7, 6, 1, 5, 15, 11, 9, 14, 3, 12, 13, 0},
};

inline uint32_t rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }
inline uint32_t load32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
inline void store32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
  p[2] = uint8_t(v >> 16);
  p[3] = uint8_t(v >> 24);
}

}  // namespace

Blake2s::Blake2s(size_t outLen, std::span<const uint8_t> key) : outLen_(outLen) {
  for (int i = 0; i < 8; i++) h_[i] = kIV[i];
  // Output length, key length and the fixed 0x0101 (fanout and depth of one) enter the first state
  // word, so a 16-byte digest is not a prefix of the 32-byte one. Mac with a 32-byte key gives
  // 0x01010000 ^ 0x2000 ^ 0x10 = 0x01012010.
  h_[0] ^= 0x01010000u ^ (uint32_t(key.size()) << 8) ^ uint32_t(outLen);
  if (!key.empty()) {
    std::memset(buf_, 0, sizeof buf_);
    std::memcpy(buf_, key.data(), key.size());
    // The zero-padded key counts as a whole block of input. It stays uncompressed, because with no
    // data after it Final must compress it as the last block.
    bufLen_ = 64;
  }
}

void Blake2s::compress(bool last) {
  uint32_t m[16], v[16];
  for (int i = 0; i < 16; i++) m[i] = load32(buf_ + 4 * i);
  for (int i = 0; i < 8; i++) {
    v[i] = h_[i];
    v[i + 8] = kIV[i];
  }
  v[12] ^= t_[0];
  v[13] ^= t_[1];
  if (last) v[14] = ~v[14];
#define G(a, b, c, d, x, y)       \
  a = a + b + x;                  \
  d = rotr(d ^ a, 16);            \
  c = c + d;                      \
  b = rotr(b ^ c, 12);            \
  a = a + b + y;                  \
  d = rotr(d ^ a, 8);             \
  c = c + d;                      \
  b = rotr(b ^ c, 7);
  // Each round mixes the four columns, then the four diagonals; the kSigma row picks which message
  // words go in.
  for (int r = 0; r < 10; r++) {
    const uint8_t* s = kSigma[r];
    G(v[0], v[4], v[8], v[12], m[s[0]], m[s[1]]);
    G(v[1], v[5], v[9], v[13], m[s[2]], m[s[3]]);
    G(v[2], v[6], v[10], v[14], m[s[4]], m[s[5]]);
    G(v[3], v[7], v[11], v[15], m[s[6]], m[s[7]]);
    G(v[0], v[5], v[10], v[15], m[s[8]], m[s[9]]);
    G(v[1], v[6], v[11], v[12], m[s[10]], m[s[11]]);
    G(v[2], v[7], v[8], v[13], m[s[12]], m[s[13]]);
    G(v[3], v[4], v[9], v[14], m[s[14]], m[s[15]]);
  }
#undef G
  for (int i = 0; i < 8; i++) h_[i] ^= v[i] ^ v[i + 8];
}

void Blake2s::Update(std::span<const uint8_t> data) {
  const uint8_t* p = data.data();
  size_t n = data.size();
  while (n > 0) {
    // The last block is compressed in Final, so a full buffer waits here
    // until more input shows it is not the last.
    if (bufLen_ == 64) {
      t_[0] += 64;
      // Carries into the high word: a sum below 64 means the low word wrapped, as 0xFFFFFFC0 + 64
      // gives 0.
      if (t_[0] < 64) t_[1]++;
      compress(false);
      bufLen_ = 0;
    }
    size_t take = std::min(n, 64 - bufLen_);
    std::memcpy(buf_ + bufLen_, p, take);
    bufLen_ += take;
    p += take;
    n -= take;
  }
}

void Blake2s::Final(uint8_t* out) {
  // Counts the real bytes only, not the padding: "abc" ends with a count of 3, which tells it from
  // "abc" followed by zeros.
  t_[0] += uint32_t(bufLen_);
  if (t_[0] < bufLen_) t_[1]++;
  std::memset(buf_ + bufLen_, 0, 64 - bufLen_);
  compress(true);
  uint8_t full[32];
  for (int i = 0; i < 8; i++) store32(full + 4 * i, h_[i]);
  std::memcpy(out, full, outLen_);
  sodium_memzero(full, sizeof full);
  sodium_memzero(buf_, sizeof buf_);
  sodium_memzero(h_, sizeof h_);
}

Key32 Hash(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  Blake2s s;
  s.Update(a);
  s.Update(b);
  Key32 out;
  s.Final(out.data());
  return out;
}

Mac16 Mac(std::span<const uint8_t> key, std::span<const uint8_t> data) {
  Blake2s s(16, key);
  s.Update(data);
  Mac16 out;
  s.Final(out.data());
  return out;
}

Key32 Hmac(std::span<const uint8_t> key, std::span<const uint8_t> data) {
  uint8_t k[64] = {0};
  // A key over 64 bytes is replaced by its hash; a shorter one is padded with zeros, so k fills
  // one block either way.
  if (key.size() > 64) {
    Key32 hk = Hash(key);
    std::memcpy(k, hk.data(), 32);
  } else {
    std::memcpy(k, key.data(), key.size());
  }
  uint8_t pad[64];
  for (int i = 0; i < 64; i++) pad[i] = k[i] ^ 0x36;
  Blake2s inner;
  inner.Update(pad);
  inner.Update(data);
  Key32 ih;
  inner.Final(ih.data());
  for (int i = 0; i < 64; i++) pad[i] = k[i] ^ 0x5c;
  Blake2s outer;
  outer.Update(pad);
  outer.Update(ih);
  Key32 out;
  outer.Final(out.data());
  sodium_memzero(k, sizeof k);
  sodium_memzero(pad, sizeof pad);
  sodium_memzero(ih.data(), ih.size());
  return out;
}

// Extracts prk, then expands it: a = Hmac(prk, 1), b = Hmac(prk, a || 2) and the third = Hmac(prk,
// b || 3). `t0` must not be null. `key` and `input` are read only by the first Hmac, so an output
// may overwrite either.
void Kdf(const Key32& key, std::span<const uint8_t> input, Key32* t0, Key32* t1, Key32* t2) {
  Key32 prk = Hmac(key, input);
  uint8_t one = 1;
  Key32 a = Hmac(prk, {&one, 1});
  // b is needed even when only `t2` is wanted, as the third output is chained from it.
  if (t1 || t2) {
    uint8_t buf[33];
    std::memcpy(buf, a.data(), 32);
    buf[32] = 2;
    Key32 b = Hmac(prk, buf);
    if (t2) {
      std::memcpy(buf, b.data(), 32);
      buf[32] = 3;
      *t2 = Hmac(prk, buf);
    }
    if (t1) *t1 = b;
    sodium_memzero(b.data(), b.size());
    sodium_memzero(buf, sizeof buf);
  }
  *t0 = a;
  sodium_memzero(prk.data(), prk.size());
  sodium_memzero(a.data(), a.size());
}

}  // namespace awg
