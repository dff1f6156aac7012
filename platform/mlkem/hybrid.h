// The X25519MLKEM768 key share of TLS 1.3 (group 0x11EC): ML-KEM-768 and
// X25519 side by side, the ML-KEM part first in every field:
//
//   client share   = ML-KEM encapsulation key (1184) || X25519 public (32)   = 1216 bytes
//   server share   = ML-KEM ciphertext (1088)         || X25519 public (32)   = 1120 bytes
//   shared secret  = ML-KEM shared key (32)           || X25519 secret (32)   =   64 bytes
//
// The client keeps a `HybridClientKey` between its hello and the server's
// answer.  Its X25519 half is an ordinary X25519 key: protocols that bind
// extra data to the hello's X25519 key (and clients that send the same key
// as a separate X25519 share) use `X25519Private` / `X25519Public`.
//
// Every X25519 result is checked: an all-zero secret (a low-order peer
// point) is refused.
//
// Thread-safety: a HybridClientKey is used by one thread at a time; the
// free functions may run anywhere.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "platform/base/result.h"
#include "platform/mlkem/mlkem768.h"

namespace mlkem {

inline constexpr uint16_t kGroupX25519MLKEM768 = 0x11EC;
inline constexpr size_t kHybridClientShareSize = kEncapsulationKeySize + 32;
inline constexpr size_t kHybridServerShareSize = kCiphertextSize + 32;
inline constexpr size_t kHybridSecretSize = kSharedKeySize + 32;

using X25519Key = std::array<uint8_t, 32>;
using HybridSecret = std::array<uint8_t, kHybridSecretSize>;

// X25519(scalar, point); refuses an all-zero result.
base::Result<X25519Key> X25519(std::span<const uint8_t, 32> scalar, std::span<const uint8_t, 32> point);
// The public key of an X25519 private key.
X25519Key X25519Public(std::span<const uint8_t, 32> priv);

class HybridClientKey {
 public:
  // Fresh ML-KEM and X25519 keys.
  static HybridClientKey Generate();
  // The given X25519 private key with a fresh ML-KEM key (a hello whose
  // X25519 share reuses this key).
  static HybridClientKey GenerateWithX25519(std::span<const uint8_t, 32> x25519Private);

  HybridClientKey(const HybridClientKey&) = default;
  HybridClientKey& operator=(const HybridClientKey&) = default;
  ~HybridClientKey();

  // The key_share body to send (1216 bytes).
  std::vector<uint8_t> Share() const;
  // The shared secret from the server's key_share body.
  base::Result<HybridSecret> Finish(std::span<const uint8_t> serverShare) const;

  const X25519Key& X25519Private() const { return x25519Private_; }
  const X25519Key& X25519Public() const { return x25519Public_; }

 private:
  HybridClientKey() = default;
  KeyPair mlkem_;
  X25519Key x25519Private_{};
  X25519Key x25519Public_{};
};

// The server's side: its key_share body and the shared secret for a
// client share.  Servers of our tests use it.
struct HybridServerAnswer {
  std::vector<uint8_t> share;
  HybridSecret secret{};
};
base::Result<HybridServerAnswer> HybridServerRespond(std::span<const uint8_t> clientShare);

}  // namespace mlkem
