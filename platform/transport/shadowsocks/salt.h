// Salt generators: where the salt of every session and datagram comes from.
//
// The random generator fills the whole salt from the system's secure random
// source.  A prefix generator writes fixed bytes first (cut to the salt
// length) and fills the rest at random, so the start of every salt the client
// sends looks like the prefix.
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

// A generator whose salts begin with `prefix`.
std::shared_ptr<const SaltGenerator> NewPrefixSaltGenerator(std::vector<uint8_t> prefix);

// Fills `out` from the secure random source.
base::Error FillRandom(std::span<uint8_t> out);

}  // namespace shadowsocks
