// ML-KEM-768, the module-lattice key encapsulation mechanism (FIPS 203),
// as the post-quantum half of TLS's X25519MLKEM768 key share (hybrid.h).
//
//   auto kp = mlkem::GenerateKey();                 // client: ek goes to the peer
//   auto enc = mlkem::Encapsulate(kp.ek);           // peer: enc->ciphertext back
//   auto key = mlkem::Decapsulate(kp.dk, enc->ciphertext);   // same 32 bytes
//
// Inputs from the network are checked as the standard asks: an
// encapsulation key must have its length and every coefficient below q
// (the modulus check); a decapsulation key must have its length and carry
// the hash of its encapsulation key; a ciphertext must have its length.
// A ciphertext that does not re-encrypt to itself is not an error: it
// yields the implicit-rejection key J(z || c), which the peer cannot
// predict, so a tampered exchange fails later at the handshake's MACs.
//
// Randomness comes from OpenSSL's CSPRNG; a failing CSPRNG aborts.
// Decapsulation keys are wiped when their holder is destroyed.
//
// Thread-safety: every function may run at once on any threads.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "platform/base/result.h"

namespace mlkem {

inline constexpr size_t kEncapsulationKeySize = 1184;
inline constexpr size_t kDecapsulationKeySize = 2400;
inline constexpr size_t kCiphertextSize = 1088;
inline constexpr size_t kSharedKeySize = 32;
inline constexpr size_t kSeedSize = 32;  // each of d and z, and the message m

using EncapsulationKey = std::array<uint8_t, kEncapsulationKeySize>;
using Ciphertext = std::array<uint8_t, kCiphertextSize>;
using SharedKey = std::array<uint8_t, kSharedKeySize>;

// A decapsulation key; its bytes are wiped on destruction.
struct DecapsulationKey {
  std::array<uint8_t, kDecapsulationKeySize> bytes{};
  DecapsulationKey() = default;
  DecapsulationKey(const DecapsulationKey&) = default;
  DecapsulationKey& operator=(const DecapsulationKey&) = default;
  ~DecapsulationKey();
};

struct KeyPair {
  EncapsulationKey ek{};
  DecapsulationKey dk;
};

struct Encapsulation {
  Ciphertext ciphertext{};
  SharedKey key{};
};

// ML-KEM.KeyGen with fresh d and z.
KeyPair GenerateKey();
// ML-KEM.KeyGen_internal: the same key pair for the same d and z.
KeyPair GenerateKeyFromSeed(std::span<const uint8_t, kSeedSize> d, std::span<const uint8_t, kSeedSize> z);

// ML-KEM.Encaps with a fresh m, after the input checks on `ek`.
base::Result<Encapsulation> Encapsulate(std::span<const uint8_t> ek);
// ML-KEM.Encaps_internal with the given m, after the same checks.
base::Result<Encapsulation> EncapsulateWithMessage(std::span<const uint8_t> ek, std::span<const uint8_t, kSeedSize> m);

// ML-KEM.Decaps after the input checks on `dk` and `ciphertext`.
base::Result<SharedKey> Decapsulate(std::span<const uint8_t> dk, std::span<const uint8_t> ciphertext);

// The encapsulation-key check alone: length and modulus.
base::Error CheckEncapsulationKey(std::span<const uint8_t> ek);

}  // namespace mlkem
