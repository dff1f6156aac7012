// Shadowsocks 2022 ("2022-blake3-aes-128-gcm", "2022-blake3-aes-256-gcm",
// "2022-blake3-chacha20-poly1305") stream client, one pre-shared key.
//
// Each direction starts with a random salt; its AEAD subkey is
// BLAKE3-derive-key("shadowsocks 2022 session subkey", psk || salt).  The
// request opens with two sealed headers: a fixed one (type 0, Unix time,
// length of the next) and a variable one (target address, padding, first
// payload).  The response opens with the server's salt and a fixed header
// (type 1, time, the request's salt, length) before its first payload,
// which the client checks: a response older or newer than 30 s, of the
// wrong type or for another salt ends the stream.  Then both directions
// carry chunks: a sealed 2-byte length, then the sealed payload.
//
// Thread-safety: one Read and one Write at a time, Close from anywhere.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/conn.h"
#include "platform/base/result.h"

namespace shadowsocks {

struct Ss2022Key {
  enum class Aead { kAES128GCM, kAES256GCM, kChaCha20Poly1305 } aead;
  std::vector<uint8_t> psk;  // the key size: 16 or 32 bytes
  ~Ss2022Key();
};

// True for the method names above.
bool IsSs2022Method(std::string_view method);
// The key from the method and the base64 PSK.  Errors never quote the PSK.
base::Result<std::shared_ptr<const Ss2022Key>> NewSs2022Key(std::string_view method, std::string_view pskBase64);

// The AEAD of one direction: the derived subkey and a little-endian
// counting nonce.
class Ss2022Aead {
 public:
  Ss2022Aead(const Ss2022Key& key, std::span<const uint8_t> salt);
  ~Ss2022Aead();
  Ss2022Aead(const Ss2022Aead&) = delete;
  Ss2022Aead& operator=(const Ss2022Aead&) = delete;
  // Appends plain sealed (plain + 16-byte tag).
  base::Error Seal(std::span<const uint8_t> plain, std::string& out);
  // Opens in place into the first size-16 bytes.
  base::Error Open(std::span<uint8_t> sealed);

 private:
  void nextNonce(uint8_t n[12]);
  Ss2022Key::Aead aead_;
  std::vector<uint8_t> subkey_;
  uint8_t nonce_[12] = {};
  void* ctx_;
};

inline constexpr size_t kSs2022MaxChunk = 0xffff;
inline constexpr int kSs2022MaxTimeDiff = 30;  // seconds

// Wraps an established connection to the server into an SS2022 stream to
// `address` ("host:port").  The request header leaves with the first Write,
// or alone on Flush.
class Ss2022Conn;
base::Result<std::shared_ptr<Ss2022Conn>> NewSs2022StreamConn(base::StreamConnPtr server,
                                                              std::shared_ptr<const Ss2022Key> key,
                                                              std::string_view address);

class Ss2022Conn : public base::StreamConn {
 public:
  virtual base::Error Flush() = 0;
};

}  // namespace shadowsocks
