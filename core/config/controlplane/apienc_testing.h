// The backend's side of the sealed envelope, for tests: a key pair, opening
// a request envelope and sealing a reply to it.
#pragma once

#include <sodium.h>

#include <array>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "core/config/controlplane/apienc.h"

namespace config::testing {

struct backendKeys {
  std::array<uint8_t, 32> pub{};
  std::array<uint8_t, 32> priv{};
  backendKeys() {
    if (sodium_init() < 0 || crypto_box_keypair(pub.data(), priv.data()) != 0) std::abort();
  }
  std::string pubText() const {
    return apiEncB64Enc(std::string_view(reinterpret_cast<const char*>(pub.data()), pub.size()));
  }
};

struct openedEnvelope {
  std::array<uint8_t, 32> clientPub{};
  std::array<uint8_t, 24> nonce{};
  std::string payload;
};

inline std::optional<openedEnvelope> openEnvelope(const backendKeys& k, std::string_view text) {
  auto raw = apiEncB64Dec(text);
  if (!raw || raw->size() < 58 + crypto_box_MACBYTES) return std::nullopt;
  const auto* r = reinterpret_cast<const unsigned char*>(raw->data());
  if (r[0] != 1 || r[1] != apiEncKeyID) return std::nullopt;
  openedEnvelope o;
  std::copy(r + 2, r + 34, o.clientPub.begin());
  std::copy(r + 34, r + 58, o.nonce.begin());
  o.payload.resize(raw->size() - 58 - crypto_box_MACBYTES);
  if (crypto_box_open_easy(reinterpret_cast<unsigned char*>(o.payload.data()), r + 58, raw->size() - 58,
                           o.nonce.data(), o.clientPub.data(), k.priv.data()) != 0) {
    return std::nullopt;
  }
  return o;
}

// Seals `plain` as a reply to the request of `clientPub`; a given nonce is
// used as it is (tests of the reflection check), else a fresh one.
inline std::string sealReply(const backendKeys& k, const std::array<uint8_t, 32>& clientPub, std::string_view plain,
                             const std::array<uint8_t, 24>* nonce = nullptr) {
  std::string out(26 + crypto_box_MACBYTES + plain.size(), '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  o[0] = 1;
  o[1] = 0;
  if (nonce) {
    std::copy(nonce->begin(), nonce->end(), o + 2);
  } else {
    randombytes_buf(o + 2, 24);
  }
  if (crypto_box_easy(o + 26, reinterpret_cast<const unsigned char*>(plain.data()), plain.size(), o + 2,
                      clientPub.data(), k.priv.data()) != 0)
    return "";
  return apiEncB64Enc(out);
}

}  // namespace config::testing
