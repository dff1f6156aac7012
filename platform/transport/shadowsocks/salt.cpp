#include "platform/transport/shadowsocks/salt.h"

#include <openssl/rand.h>

#include <algorithm>
#include <climits>
#include <cstring>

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
    size_t n = std::min(prefix_.size(), salt.size());
    if (n > 0) std::memcpy(salt.data(), prefix_.data(), n);
    return FillRandom(salt.subspan(n));
  }

 private:
  std::vector<uint8_t> prefix_;
};

}  // namespace

base::Error FillRandom(std::span<uint8_t> out) {
  while (!out.empty()) {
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

std::shared_ptr<const SaltGenerator> NewPrefixSaltGenerator(std::vector<uint8_t> prefix) {
  return std::make_shared<const PrefixSalt>(std::move(prefix));
}

}  // namespace shadowsocks
