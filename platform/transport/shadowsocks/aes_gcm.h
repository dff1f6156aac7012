// AES-GCM (AES-128 and AES-256, 12-byte nonce, 16-byte tag, no associated
// data) on the processor's AES and carry-less multiply instructions.
//
// Shadowsocks seals every record in two AEAD operations, one of them over a
// 2-byte length; through OpenSSL 3's EVP layer each operation costs a few
// hundred nanoseconds of parameter handling before any byte is ciphered.
// This state is keyed once per session and then costs a few dozen
// nanoseconds per operation, so records can be small.
//
// The bulk of an operation runs on one of two kernels: eight blocks at a
// time on the 128-bit AES and carry-less multiply instructions, or sixteen
// at a time on their 512-bit forms (VAES and VPCLMULQDQ with AVX-512) where
// the processor has them, about twice as fast.  SetKey picks the widest.
//
//   FastAesGcm g;
//   if (FastAesGcm::Supported() && g.SetKey(key)) {
//     g.Begin(nonce);
//     g.Encrypt(in, n, out);                 // any number of pieces, in order
//     g.Finish(tag);
//   }
//
// Key material is wiped when the state is re-keyed or goes away.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace shadowsocks {

class FastAesGcm {
 public:
  FastAesGcm() = default;
  ~FastAesGcm();
  FastAesGcm(const FastAesGcm&) = delete;
  FastAesGcm& operator=(const FastAesGcm&) = delete;

  enum class Width { k128, k512 };

  // True when this processor has the instructions the state needs (at
  // `width`: the 512-bit kernel needs the 128-bit one's too).
  static bool Supported(Width width = Width::k128);
  // The widest kernel this processor supports (k128 when none is).
  static Width Widest();

  // Keys the state with a 16- or 32-byte key for the kernel of `width`;
  // false for other sizes or when that kernel isn't Supported().
  bool SetKey(std::span<const uint8_t> key) { return SetKey(key, Widest()); }
  bool SetKey(std::span<const uint8_t> key, Width width);

  // Starts an operation under `nonce` (12 bytes).
  void Begin(const uint8_t* nonce);
  // Enciphers the next n bytes of the operation (`out` may equal `in`).
  void Encrypt(const uint8_t* in, size_t n, uint8_t* out);
  // Deciphers the next n bytes of the operation (`out` may equal `in`).
  void Decrypt(const uint8_t* in, size_t n, uint8_t* out);
  // Ends the operation: the 16-byte tag of what went through it.
  void Finish(uint8_t* tag);

  // What the processor's instructions work on: round keys, powers of the
  // hash key (H^1..H^8) and the sums of their halves, for the 512-bit kernel
  // H^16..H^1 in the order sixteen blocks are hashed and their sums, the
  // running hash, the first counter block and its cipher (the tag's mask),
  // the keystream and text of a block begun but not finished.
  struct State {
    alignas(16) uint8_t roundKeys[15][16];
    alignas(16) uint8_t hPowers[8][16];
    alignas(16) uint8_t hSums[8][16];
    alignas(64) uint8_t hWide[16][16];
    alignas(64) uint8_t hWideSums[16][16];
    alignas(16) uint8_t hash[16];
    alignas(16) uint8_t j0[16];
    alignas(16) uint8_t tagMask[16];
    alignas(16) uint8_t stream[16];
    alignas(16) uint8_t partialBlock[16];
    int rounds;
    uint32_t counter;
    size_t partial;   // bytes of the current block already used
    uint64_t length;  // bytes of the operation so far
    bool wide;        // the 512-bit kernel takes runs of 512 bytes and more
  };

 private:
  void wipe();

  State s_{};
};

}  // namespace shadowsocks
