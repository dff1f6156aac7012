#include "platform/tls/key_schedule.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "platform/tls/bytes.h"

namespace tls {

const SuiteParams* FindSuite(uint16_t id) {
  static const SuiteParams kSuites[] = {
      {0x1301, EVP_aes_128_gcm(), 16, EVP_sha256(), 32},
      {0x1302, EVP_aes_256_gcm(), 32, EVP_sha384(), 48},
      {0x1303, EVP_chacha20_poly1305(), 32, EVP_sha256(), 32},
  };
  for (const auto& s : kSuites) {
    if (s.id == id) return &s;
  }
  return nullptr;
}

Bytes Hash(const EVP_MD* md, std::span<const uint8_t> data) {
  Bytes out(static_cast<size_t>(EVP_MD_get_size(md)));
  unsigned len = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &len, md, nullptr);
  out.resize(len);
  return out;
}

Bytes HMAC(const EVP_MD* md, std::span<const uint8_t> key, std::span<const uint8_t> data) {
  Bytes out(EVP_MAX_MD_SIZE);
  unsigned len = 0;
  ::HMAC(md, key.data(), static_cast<int>(key.size()), data.data(), data.size(), out.data(), &len);
  out.resize(len);
  return out;
}

Bytes HKDFExtract(const EVP_MD* md, std::span<const uint8_t> salt, std::span<const uint8_t> ikm) {
  Bytes zeros;
  if (salt.empty()) {
    zeros.assign(static_cast<size_t>(EVP_MD_get_size(md)), 0);
    salt = zeros;
  }
  return HMAC(md, salt, ikm);
}

Bytes HKDFExpandLabel(const EVP_MD* md, std::span<const uint8_t> secret, std::string_view label,
                      std::span<const uint8_t> context, size_t length) {
  Bytes info;
  Writer w(info);
  w.U16(static_cast<uint16_t>(length));
  w.Begin(1);
  w.Text("tls13 ");
  w.Text(label);
  w.End();
  w.Begin(1);
  w.Bytes(context);
  w.End();
  Bytes out, t;
  for (uint8_t i = 1; out.size() < length; ++i) {
    Bytes in = t;
    in.insert(in.end(), info.begin(), info.end());
    in.push_back(i);
    t = HMAC(md, secret, in);
    out.insert(out.end(), t.begin(), t.end());
  }
  out.resize(length);
  return out;
}

Bytes DeriveSecret(const EVP_MD* md, std::span<const uint8_t> secret, std::string_view label,
                   std::span<const uint8_t> transcriptHash) {
  return HKDFExpandLabel(md, secret, label, transcriptHash, static_cast<size_t>(EVP_MD_get_size(md)));
}

void KeySchedule::SetHandshakeSecret(std::span<const uint8_t> shared, std::span<const uint8_t> helloHash) {
  Bytes zeros(s_.hashLen, 0);
  Bytes early = HKDFExtract(s_.md, {}, zeros);
  Bytes derived = DeriveSecret(s_.md, early, "derived", Hash(s_.md, {}));
  handshakeSecret_ = HKDFExtract(s_.md, derived, shared);
  cHS_ = DeriveSecret(s_.md, handshakeSecret_, "c hs traffic", helloHash);
  sHS_ = DeriveSecret(s_.md, handshakeSecret_, "s hs traffic", helloHash);
  OPENSSL_cleanse(early.data(), early.size());
}

void KeySchedule::SetApplicationSecrets(std::span<const uint8_t> finishedHash) {
  Bytes derived = DeriveSecret(s_.md, handshakeSecret_, "derived", Hash(s_.md, {}));
  Bytes zeros(s_.hashLen, 0);
  Bytes master = HKDFExtract(s_.md, derived, zeros);
  cAP_ = DeriveSecret(s_.md, master, "c ap traffic", finishedHash);
  sAP_ = DeriveSecret(s_.md, master, "s ap traffic", finishedHash);
  OPENSSL_cleanse(master.data(), master.size());
}

Bytes KeySchedule::FinishedMAC(std::span<const uint8_t> baseSecret, std::span<const uint8_t> transcriptHash) const {
  Bytes key = HKDFExpandLabel(s_.md, baseSecret, "finished", {}, s_.hashLen);
  Bytes mac = HMAC(s_.md, key, transcriptHash);
  OPENSSL_cleanse(key.data(), key.size());
  return mac;
}

KeySchedule::~KeySchedule() {
  for (Bytes* b : {&handshakeSecret_, &cHS_, &sHS_, &cAP_, &sAP_}) OPENSSL_cleanse(b->data(), b->size());
}

Bytes NextTrafficSecret(const SuiteParams& s, std::span<const uint8_t> secret) {
  return HKDFExpandLabel(s.md, secret, "traffic upd", {}, s.hashLen);
}

}  // namespace tls
