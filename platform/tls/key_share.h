// Key-share providers: one per named group, each making the client's share
// for a hello and agreeing on the shared secret with the server's share.
//
// X25519 and secp256r1 are built in.  Another group (the post-quantum
// hybrid X25519MLKEM768) is added by a file of its own that registers a
// provider at start:
//
//   TLS_REGISTER_KEY_SHARE(kGroupX25519MLKEM768, MakeHybridShare);
//
// (users link ztls_all so such files stay in the program).  A hello that
// asks for a group without a provider fails to build with
// "tls: no key-share provider for group 0x...".
//
// Every provider receives the hello's X25519 key for its group: shares that
// carry an X25519 part (the classical share and the hybrid share) use that
// key, so a hello whose spec asks for key reuse carries one key in both.
//
// Thread-safety: registration happens before main (or before the first
// hello); lookups and providers may run on any thread.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "platform/base/result.h"

namespace tls {

struct X25519KeyPair {
  std::array<uint8_t, 32> priv{};
  std::array<uint8_t, 32> pub{};
  // A fresh pair from the CSPRNG.
  static base::Result<X25519KeyPair> Generate();
  // The pair of a given private key.
  static base::Result<X25519KeyPair> FromPrivate(std::span<const uint8_t, 32> priv);
};

// X25519(priv, peerPub); fails on a peer key that gives the all-zero secret.
base::Result<std::array<uint8_t, 32>> X25519Agree(std::span<const uint8_t, 32> priv,
                                                  std::span<const uint8_t> peerPub);

// The private half of one share, kept until the server answers.
class KeyShareSecret {
 public:
  virtual ~KeyShareSecret() = default;
  // The shared secret for the server's key_share body.
  virtual base::Result<std::vector<uint8_t>> Agree(std::span<const uint8_t> serverShare) = 0;
};

struct GeneratedShare {
  std::vector<uint8_t> pub;  // the key_share body sent
  std::unique_ptr<KeyShareSecret> secret;
};

using KeyShareProvider = std::function<base::Result<GeneratedShare>(const X25519KeyPair& x25519)>;

void RegisterKeyShareProvider(uint16_t group, KeyShareProvider provider);
// nullptr when no provider serves `group`.
const KeyShareProvider* FindKeyShareProvider(uint16_t group);

struct KeyShareRegistration {
  KeyShareRegistration(uint16_t group, KeyShareProvider provider) {
    RegisterKeyShareProvider(group, std::move(provider));
  }
};
#define TLS_KEY_SHARE_CAT2(a, b) a##b
#define TLS_KEY_SHARE_CAT(a, b) TLS_KEY_SHARE_CAT2(a, b)
#define TLS_REGISTER_KEY_SHARE(group, provider)                                                       \
  static const ::tls::KeyShareRegistration TLS_KEY_SHARE_CAT(tlsKeyShareRegistration_, __LINE__)( \
      group, provider)

}  // namespace tls
