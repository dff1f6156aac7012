// The record layer: reading whole records from the transport, and the AEAD
// protection of TLS 1.3 records (per-record nonce from the sequence number,
// content type inside the ciphertext, padding stripped).
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "platform/base/conn.h"
#include "platform/base/result.h"
#include "platform/tls/key_schedule.h"

typedef struct evp_cipher_ctx_st EVP_CIPHER_CTX;

namespace tls {

inline constexpr uint8_t kContentChangeCipherSpec = 20;
inline constexpr uint8_t kContentAlert = 21;
inline constexpr uint8_t kContentHandshake = 22;
inline constexpr uint8_t kContentApplicationData = 23;
inline constexpr size_t kMaxPlaintext = 16384;
inline constexpr size_t kMaxCiphertext = kMaxPlaintext + 256;

struct Record {
  uint8_t type = 0;
  std::span<const uint8_t> header;
  std::span<uint8_t> body;
};

// Reads records from a stream; a record's spans stay valid until the next
// call.  Not safe for concurrent use.
class RecordReader {
 public:
  base::Result<Record> Next(base::StreamConn& conn);
  // The bytes read from the stream that no record took yet; the reader
  // starts empty again.
  std::vector<uint8_t> TakeBuffered();

 private:
  std::vector<uint8_t> buf_ = std::vector<uint8_t>(32 * 1024);
  size_t start_ = 0, end_ = 0;
};

// One direction's record protection.
class RecordCipher {
 public:
  RecordCipher();
  ~RecordCipher();
  RecordCipher(const RecordCipher&) = delete;
  RecordCipher& operator=(const RecordCipher&) = delete;

  // Keys from a traffic secret; the sequence number starts at 0.
  base::Error SetSecret(const SuiteParams& suite, std::span<const uint8_t> secret);
  // Moves to the next traffic secret (KeyUpdate).
  base::Error Update();
  bool Active() const { return active_; }

  // Appends one protected record carrying `data` of content `type`.
  base::Error Seal(uint8_t type, std::span<const uint8_t> data, std::vector<uint8_t>& out);
  // Opens a protected record in place: the inner content type and the
  // plaintext (a prefix of the body).
  base::Error Open(const Record& rec, uint8_t& type, std::span<uint8_t>& plain);

 private:
  base::Error nonce(uint8_t out[12]);
  EVP_CIPHER_CTX* ctx_;
  SuiteParams suite_;
  Bytes secret_;
  uint8_t iv_[12] = {};
  uint64_t seq_ = 0;
  bool active_ = false;
};

// A plaintext record header for `type` and a body of `len` bytes.
void AppendRecordHeader(std::vector<uint8_t>& out, uint8_t type, size_t len, uint16_t version = 0x0303);

}  // namespace tls
