// Salt generators: where the salt of every session and datagram comes from.
//
// The random generator fills the whole salt from the system's secure random
// source.  A prefix generator writes fixed bytes first and fills the rest at
// random, so the start of every salt the client sends looks like the prefix.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "platform/base/errors.h"

namespace shadowsocks {

class SaltGenerator {
 public:
  virtual ~SaltGenerator() = default;
  // Fills `salt` completely.  Safe to call from several threads.
  virtual base::Error GetSalt(std::span<uint8_t> salt) const = 0;
};

// The shared random salt generator.
std::shared_ptr<const SaltGenerator> RandomSaltGenerator();

// Salts of one key must never repeat: equal salts give equal session keys
// and nonces.  Of a prefixed salt at least this many bytes stay random, so a
// key would need about 2^32 sessions (64 random bits, the birthday bound)
// before two salts are likely to meet, far more than a client makes, while
// the usual look-alike prefixes (a TLS record head, "POST ", "SSH-2.0") still
// fit the 16-byte salt of aes-128-gcm.
inline constexpr size_t kMinRandomSaltBytes = 8;

// An error unless a prefix of `prefixSize` bytes leaves kMinRandomSaltBytes
// random bytes in a salt of `saltSize` bytes.
base::Error CheckSaltPrefix(size_t prefixSize, size_t saltSize);

// A generator whose salts begin with `prefix`; GetSalt fails for a salt the
// prefix leaves fewer than kMinRandomSaltBytes random bytes of.
std::shared_ptr<const SaltGenerator> NewPrefixSaltGenerator(std::vector<uint8_t> prefix);

// Fills `out` from the secure random source.
base::Error FillRandom(std::span<uint8_t> out);

}  // namespace shadowsocks
