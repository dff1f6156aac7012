// REALITY's authenticated session id.
//
// A REALITY client proves to its server, inside an ordinary-looking
// ClientHello, that it holds the server's public key: it derives an auth key
// from the hello's own X25519 key and the server's static X25519 key,
//
//   auth key = HKDF-SHA256(ikm = X25519(hello key, server key),
//                          salt = random[0:20], info = "REALITY")       (32 bytes)
//
// and seals 16 bytes of fields with AES-256-GCM into the hello's 32-byte
// legacy session id (16 bytes sealed, then the 16-byte tag):
//
//   nonce = random[20:32]
//   plain = version x, y, z, 0 | Unix time (32-bit big endian) | short id (8 bytes, zero padded)
//   additional data = the whole ClientHello handshake message with its
//                     session id set to 32 zero bytes
//
// so the server can check the fields and that no byte of the hello was
// changed on the way.  The same auth key later signs the server's
// ephemeral certificate (verify.h).
//
// Thread-safety: plain functions.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "platform/base/result.h"

namespace reality {

using AuthKey = std::array<uint8_t, 32>;
using SessionId = std::array<uint8_t, 32>;

inline constexpr size_t kMaxShortIdBytes = 8;
// Where the session id sits in a ClientHello handshake message: type and
// length (4), legacy version (2), random (32), session id length (1).
inline constexpr size_t kSessionIdOffset = 39;
inline constexpr size_t kRandomOffset = 6;

// The version a client announces in its session id.
struct ClientVersion {
  uint8_t x = 25, y = 5, z = 16;
  friend bool operator==(const ClientVersion&, const ClientVersion&) = default;
};

struct SessionFields {
  ClientVersion version;
  uint32_t unixTime = 0;
  std::array<uint8_t, kMaxShortIdBytes> shortId{};
};

// The auth key of one hello: `priv` is one side's X25519 private key, `peer`
// the other side's public key.  Fails for a low-order peer key.
base::Result<AuthKey> DeriveAuthKey(std::span<const uint8_t, 32> priv, std::span<const uint8_t, 32> peer,
                                    std::span<const uint8_t, 32> helloRandom);

// The sealed session id for `hello`, a ClientHello handshake message whose
// 32-byte session id is all zero (it is the additional data as it stands).
base::Result<SessionId> SealSessionId(std::span<const uint8_t> hello, const AuthKey& key,
                                      const SessionFields& fields);

// A short id from its hex text: at most 16 digits, an even count; "" is
// the empty short id.
base::Result<std::array<uint8_t, kMaxShortIdBytes>> ParseShortId(std::string_view hex);
// The server's X25519 public key from its text: 32 bytes in URL-safe
// base64 (with or without padding) or standard base64.
base::Result<std::array<uint8_t, 32>> ParsePublicKey(std::string_view text);

}  // namespace reality
