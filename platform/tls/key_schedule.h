// The TLS 1.3 key schedule: HKDF over the suite's hash, traffic secrets,
// Finished values and key updates.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "platform/base/result.h"

typedef struct evp_md_st EVP_MD;
typedef struct evp_cipher_st EVP_CIPHER;

namespace tls {

using Bytes = std::vector<uint8_t>;

// What a cipher suite fixes: its AEAD, key length and hash.
struct SuiteParams {
  uint16_t id = 0;
  const EVP_CIPHER* cipher = nullptr;
  size_t keyLen = 0;
  const EVP_MD* md = nullptr;
  size_t hashLen = 0;
};
// nullptr for a suite the client cannot run.
const SuiteParams* FindSuite(uint16_t id);

Bytes Hash(const EVP_MD* md, std::span<const uint8_t> data);
Bytes HMAC(const EVP_MD* md, std::span<const uint8_t> key, std::span<const uint8_t> data);
Bytes HKDFExtract(const EVP_MD* md, std::span<const uint8_t> salt, std::span<const uint8_t> ikm);
Bytes HKDFExpandLabel(const EVP_MD* md, std::span<const uint8_t> secret, std::string_view label,
                      std::span<const uint8_t> context, size_t length);
// Derive-Secret: Expand-Label(secret, label, Hash(messages), Hash.length),
// given the transcript hash.
Bytes DeriveSecret(const EVP_MD* md, std::span<const uint8_t> secret, std::string_view label,
                   std::span<const uint8_t> transcriptHash);

// The secrets of one handshake.
class KeySchedule {
 public:
  explicit KeySchedule(const SuiteParams& suite) : s_(suite) {}
  // From the (EC)DHE secret and the hash of ClientHello..ServerHello.
  void SetHandshakeSecret(std::span<const uint8_t> shared, std::span<const uint8_t> helloHash);
  // From the hash of ClientHello..server Finished.
  void SetApplicationSecrets(std::span<const uint8_t> finishedHash);
  // verify_data of a Finished made with `baseSecret` over `transcriptHash`.
  Bytes FinishedMAC(std::span<const uint8_t> baseSecret, std::span<const uint8_t> transcriptHash) const;

  const Bytes& ClientHandshake() const { return cHS_; }
  const Bytes& ServerHandshake() const { return sHS_; }
  const Bytes& ClientApplication() const { return cAP_; }
  const Bytes& ServerApplication() const { return sAP_; }
  const SuiteParams& Suite() const { return s_; }
  ~KeySchedule();

 private:
  SuiteParams s_;
  Bytes handshakeSecret_, cHS_, sHS_, cAP_, sAP_;
};

// The next traffic secret after a KeyUpdate.
Bytes NextTrafficSecret(const SuiteParams& s, std::span<const uint8_t> secret);

}  // namespace tls
