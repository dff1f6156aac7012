/*
 * Produces salts, either fully random or with fixed leading bytes. Both generators end in
 * FillRandom, which reports a failing random source as an error. They hold no state that changes
 * after construction, so one instance can serve many sealers.
 */
#include "platform/transport/shadowsocks/salt.h"

#include <openssl/rand.h>

#include <algorithm>
#include <climits>
#include <cstring>

#include <fmt/format.h>

namespace shadowsocks {
namespace {

class RandomSalt final : public SaltGenerator {
 public:
  base::Error GetSalt(std::span<uint8_t> salt) const override { return FillRandom(salt); }
};

class PrefixSalt final : public SaltGenerator {
 public:
  explicit PrefixSalt(std::vector<uint8_t> prefix) : prefix_(std::move(prefix)) {}
  base::Error GetSalt(std::span<uint8_t> salt) const override {
    // The length is checked on each call because the salt size is unknown when the generator is
    // built.
    if (base::Error err = CheckSaltPrefix(prefix_.size(), salt.size())) return err;
    if (!prefix_.empty()) std::memcpy(salt.data(), prefix_.data(), prefix_.size());
    return FillRandom(salt.subspan(prefix_.size()));
  }

 private:
  std::vector<uint8_t> prefix_;
};

}  // namespace

base::Error FillRandom(std::span<uint8_t> out) {
  while (!out.empty()) {
    // RAND_bytes takes an int length, so larger buffers are filled in pieces.
    size_t n = std::min<size_t>(out.size(), INT_MAX);
    if (RAND_bytes(out.data(), static_cast<int>(n)) != 1) {
      return base::NewError("shadowsocks: secure random source failed");
    }
    out = out.subspan(n);
  }
  return {};
}

std::shared_ptr<const SaltGenerator> RandomSaltGenerator() {
  static const auto gen = std::make_shared<const RandomSalt>();
  return gen;
}

base::Error CheckSaltPrefix(size_t prefixSize, size_t saltSize) {
  // The first test keeps the unsigned subtraction from wrapping. For a 16-byte salt, a prefix of 8
  // passes and one of 9, leaving 7, fails.
  if (prefixSize <= saltSize && saltSize - prefixSize >= kMinRandomSaltBytes) return {};
  return base::NewError(fmt::format(
      "shadowsocks: a salt prefix of {} bytes leaves {} of the {}-byte salt random; at least {} random bytes are "
      "needed",
      prefixSize, prefixSize >= saltSize ? 0 : saltSize - prefixSize, saltSize, kMinRandomSaltBytes));
}

std::shared_ptr<const SaltGenerator> NewPrefixSaltGenerator(std::vector<uint8_t> prefix) {
  return std::make_shared<const PrefixSalt>(std::move(prefix));
}

}  // namespace shadowsocks
