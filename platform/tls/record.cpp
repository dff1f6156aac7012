/*
 * Splits a byte stream into TLS records and encrypts or decrypts them with the keys of one traffic
 * secret. The reader hands out views into its own buffer, the cipher decrypts such a view in
 * place, and the plaintext is again a view of the same memory, so it must be used before the
 * reader is called again. SetSecret has to succeed before Seal or Open; each of those then uses
 * one sequence number, so records must be processed in wire order. One cipher object serves one
 * direction, because both operations share the counter.
 */
#include "platform/tls/record.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstring>

namespace tls {

// Copies out the bytes read but not yet returned as records and forgets them, so a later Next
// starts with fresh input.
std::vector<uint8_t> RecordReader::TakeBuffered() {
  std::vector<uint8_t> out(buf_.begin() + static_cast<long>(start_), buf_.begin() + static_cast<long>(end_));
  start_ = end_ = 0;
  return out;
}

base::Result<Record> RecordReader::Next(base::StreamConn& conn) {
  auto fill = [&](size_t need) -> base::Error {
    if (end_ - start_ >= need) return {};
    // Unread bytes move to the front only when the rest of the record would not fit behind them.
    // This relies on buf_ having room for a header plus kMaxCiphertext bytes.
    if (buf_.size() - start_ < need) {
      std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
      end_ -= start_;
      start_ = 0;
    }
    while (end_ - start_ < need) {
      auto r = conn.Read({buf_.data() + end_, buf_.size() - end_});
      if (r.err) {
        // The end of the stream is reported as such only on a record boundary; with part of a
        // record buffered it becomes an unexpected EOF.
        if (base::errors::Is(r.err, base::ErrEOF()) && end_ != start_) return base::ErrUnexpectedEOF();
        return r.err;
      }
      end_ += r.n;
    }
    return {};
  };
  if (start_ == end_) start_ = end_ = 0;
  if (base::Error e = fill(5)) return e;
  const uint8_t* h = buf_.data() + start_;
  size_t len = static_cast<size_t>(h[3]) << 8 | h[4];
  // The length comes from the peer, so it is bounded before the fill that makes room for it.
  if (len > kMaxCiphertext) return base::NewError("tls: record too long");
  if (base::Error e = fill(5 + len)) return e;
  // The views are taken from start_ again instead of h, because the second fill may have moved the
  // bytes. Surplus bytes stay buffered for the next call.
  Record rec;
  rec.type = buf_[start_];
  rec.header = {buf_.data() + start_, 5};
  rec.body = {buf_.data() + start_ + 5, len};
  start_ += 5 + len;
  return rec;
}

RecordCipher::RecordCipher() : ctx_(EVP_CIPHER_CTX_new()) {}

RecordCipher::~RecordCipher() {
  EVP_CIPHER_CTX_free(ctx_);
  OPENSSL_cleanse(secret_.data(), secret_.size());
  OPENSSL_cleanse(iv_, sizeof iv_);
}

base::Error RecordCipher::SetSecret(const SuiteParams& suite, std::span<const uint8_t> secret) {
  suite_ = suite;
  // The old secret is wiped before the new one is copied in, so the argument must not be a view of
  // secret_.
  OPENSSL_cleanse(secret_.data(), secret_.size());
  secret_.assign(secret.begin(), secret.end());
  Bytes key = HKDFExpandLabel(suite.md, secret, "key", {}, suite.keyLen);
  Bytes iv = HKDFExpandLabel(suite.md, secret, "iv", {}, 12);
  std::memcpy(iv_, iv.data(), 12);
  // A new key starts its own sequence at zero.
  seq_ = 0;
  EVP_CIPHER_CTX_reset(ctx_);
  // The cipher goes in first because the IV length can be set only on a chosen cipher, and the key
  // follows. The -1 leaves the direction open; Seal and Open set it for each record.
  bool ok = ctx_ && EVP_CipherInit_ex(ctx_, suite.cipher, nullptr, nullptr, nullptr, -1) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_SET_IVLEN, 12, nullptr) == 1 &&
            EVP_CipherInit_ex(ctx_, nullptr, nullptr, key.data(), nullptr, -1) == 1;
  OPENSSL_cleanse(key.data(), key.size());
  if (!ok) return base::NewError("tls: cannot set up the record cipher");
  active_ = true;
  return {};
}

base::Error RecordCipher::Update() {
  // The next secret lives in a separate buffer because SetSecret wipes secret_ before copying its
  // argument. Success also restarts the sequence.
  Bytes next = NextTrafficSecret(suite_, secret_);
  base::Error e = SetSecret(suite_, next);
  OPENSSL_cleanse(next.data(), next.size());
  return e;
}

base::Error RecordCipher::nonce(uint8_t out[12]) {
  // Refuses to go on rather than let the counter wrap, which would repeat a nonce under the same
  // key.
  if (seq_ == UINT64_MAX) return base::NewError("tls: record sequence exhausted");
  std::memcpy(out, iv_, 12);
  // XORs the big-endian sequence number into the last eight bytes of the IV. Sequence 258 changes
  // out[10] by 1 and out[11] by 2.
  for (int i = 0; i < 8; ++i) out[4 + i] ^= static_cast<uint8_t>(seq_ >> (8 * (7 - i)));
  ++seq_;
  return {};
}

// Appends one record to out, so several can be collected in one buffer. The data must not point
// into out, which may reallocate. Ten bytes of data give an inner length of 11, a header length of
// 27 and 32 bytes in all.
base::Error RecordCipher::Seal(uint8_t type, std::span<const uint8_t> data, std::vector<uint8_t>& out) {
  uint8_t n[12];
  if (base::Error e = nonce(n)) return e;
  const size_t innerLen = data.size() + 1;
  const size_t at = out.size();
  AppendRecordHeader(out, kContentApplicationData, innerLen + 16);
  out.resize(at + 5 + innerLen + 16);
  uint8_t* p = out.data() + at + 5;
  std::memcpy(p, data.data(), data.size());
  // The real content type travels encrypted behind the data; the outer header says application
  // data.
  p[data.size()] = type;
  int len = 0;
  // The header is passed as additional data and must already hold the final length. The tag can be
  // read only after the final step.
  bool ok = EVP_EncryptInit_ex(ctx_, nullptr, nullptr, nullptr, n) == 1 &&
            EVP_EncryptUpdate(ctx_, nullptr, &len, out.data() + at, 5) == 1 &&
            EVP_EncryptUpdate(ctx_, p, &len, p, static_cast<int>(innerLen)) == 1 &&
            EVP_EncryptFinal_ex(ctx_, p + len, &len) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_GET_TAG, 16, p + innerLen) == 1;
  if (!ok) return base::NewError("tls: record encryption failed");
  return {};
}

base::Error RecordCipher::Open(const Record& rec, uint8_t& type, std::span<uint8_t>& plain) {
  // 17 bytes are the 16-byte tag and at least the type byte. Records rejected here use no sequence
  // number.
  if (rec.type != kContentApplicationData || rec.body.size() < 17) {
    return base::NewError("tls: unexpected record (bad_record_mac)");
  }
  uint8_t n[12];
  if (base::Error e = nonce(n)) return e;
  const size_t ctLen = rec.body.size() - 16;
  uint8_t* p = rec.body.data();
  int len = 0;
  // The expected tag must be set before the final step, which compares it. The bytes in p are
  // already overwritten by then, so they count as plaintext only if this succeeds.
  bool ok = EVP_DecryptInit_ex(ctx_, nullptr, nullptr, nullptr, n) == 1 &&
            EVP_DecryptUpdate(ctx_, nullptr, &len, rec.header.data(), 5) == 1 &&
            EVP_DecryptUpdate(ctx_, p, &len, p, static_cast<int>(ctLen)) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_SET_TAG, 16, p + ctLen) == 1 &&
            EVP_DecryptFinal_ex(ctx_, p + len, &len) == 1;
  if (!ok) return base::NewError("tls: record authentication failed (bad_record_mac)");
  // Zero padding follows the content type, so the last nonzero byte is the type. For the bytes 68
  // 69 17 00 00, end drops from 5 to 3, the type is 0x17 and the plaintext is the first two bytes.
  size_t end = ctLen;
  while (end > 0 && p[end - 1] == 0) --end;
  if (end == 0) return base::NewError("tls: record without content type");
  if (end - 1 > kMaxPlaintext) return base::NewError("tls: record too long");
  type = p[end - 1];
  plain = {p, end - 1};
  return {};
}

// The length is written as 16 bits, high byte first, so the caller must keep it below 65536.
void AppendRecordHeader(std::vector<uint8_t>& out, uint8_t type, size_t len, uint16_t version) {
  out.push_back(type);
  out.push_back(static_cast<uint8_t>(version >> 8));
  out.push_back(static_cast<uint8_t>(version));
  out.push_back(static_cast<uint8_t>(len >> 8));
  out.push_back(static_cast<uint8_t>(len));
}

}  // namespace tls
