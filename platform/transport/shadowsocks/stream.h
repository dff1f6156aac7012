// AEAD stream framing.
//
// One direction of a Shadowsocks TCP session is: the salt, then records of
//   [2-byte big-endian payload length, sealed (2 + 16 bytes)]
//   [payload, sealed (length + 16 bytes)]
// with at most kMaxPayloadSize payload bytes per record.  Every sealed part
// uses the next nonce of the session.
//
// StreamSealer turns plaintext into that byte stream; StreamOpener takes the
// received bytes (read straight into its own buffer) and hands out the
// plaintext record by record, opened in place.  Neither allocates once
// running.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "platform/base/errors.h"
#include "platform/base/result.h"
#include "platform/transport/shadowsocks/cipher.h"
#include "platform/transport/shadowsocks/salt.h"

namespace shadowsocks {

// Every record carries as much as the format allows, whatever the cipher:
// each record costs the server two AEAD operations.  Against v2ray's
// server, which copies a record larger than its 2 KiB read buffers once
// more, one stream still ran 1.2x faster in full records than in records
// cut to fit those buffers, at less of its CPU per byte (the engine
// benchmark, README).
inline constexpr size_t kMaxPayloadSize = 0x3FFF;
inline constexpr size_t kLengthBlockSize = 2 + kTagSize;
// Wire size of the largest record.
inline constexpr size_t kMaxRecordSize = kLengthBlockSize + kMaxPayloadSize + kTagSize;

// Wire size of `plainLen` payload bytes (without the salt) in records of at
// most `recordPayload` bytes.
constexpr size_t SealedStreamSize(size_t plainLen, size_t recordPayload = kMaxPayloadSize) {
  size_t records = (plainLen + recordPayload - 1) / recordPayload;
  return plainLen + records * (kLengthBlockSize + kTagSize);
}

// Errors of the stream layer.
const base::Error& ErrPayloadTooLarge();  // a record announces more than kMaxPayloadSize
const base::Error& ErrReflectedSalt();    // the peer's salt is our own: our stream sent back

class StreamSealer {
 public:
  // Draws the session's salt from `salts` and keys the session.
  static base::Result<std::unique_ptr<StreamSealer>> New(std::shared_ptr<const EncryptionKey> key,
                                                        const SaltGenerator& salts);

  // Appends to `out`: the salt (on the first call only) and the records
  // carrying `plain`.  An empty `plain` appends only a pending salt.
  base::Error Seal(std::span<const uint8_t> plain, std::vector<uint8_t>& out) {
    return Seal({}, plain, out);
  }
  // The same for the concatenation head || plain (records may span both).
  base::Error Seal(std::span<const uint8_t> head, std::span<const uint8_t> plain,
                   std::vector<uint8_t>& out);

  // Bytes SealParts writes for `plainLen` payload bytes (a pending salt included).
  size_t SealedSize(size_t plainLen) const {
    return (saltSent_ ? 0 : saltLen_) + SealedStreamSize(plainLen);
  }
  // Seals the concatenation of `parts` (records may span parts) straight
  // into `out`, which has room for SealedSize of their total; returns the
  // count written.
  base::Result<size_t> SealParts(std::span<const std::span<const uint8_t>> parts, uint8_t* out);

  std::span<const uint8_t> Salt() const { return {salt_.data(), saltLen_}; }
  bool SaltSent() const { return saltSent_; }

 private:
  explicit StreamSealer(std::shared_ptr<const EncryptionKey> key);

  AeadCipher aead_;
  std::array<uint8_t, kMaxKeySize> salt_{};
  size_t saltLen_ = 0;
  bool saltSent_ = false;
};

class StreamOpener {
 public:
  explicit StreamOpener(std::shared_ptr<const EncryptionKey> key);

  // Refuses a stream that starts with `salt`.  Both directions share the
  // master key, so a peer that sends the client's own stream back would
  // otherwise have it accepted as a reply.
  void RefuseSalt(std::span<const uint8_t> salt);

  // Room for received bytes.  Call only when Next() has returned an empty
  // span; never empty then.
  std::span<uint8_t> Space();
  // Accounts for `n` bytes written into Space().
  void Received(size_t n);

  // The plaintext of the current record that has not been consumed yet,
  // opening the next complete buffered record when the current one is used
  // up.  An empty span means more input is needed.  Errors (authentication
  // failure, oversize record) are final: every later call returns them too.
  base::Result<std::span<const uint8_t>> Next();
  void Consume(size_t n);

  // True while input that does not yet make a whole record (or salt) is
  // buffered: an end of stream now would cut the stream.
  bool Partial() const;

 private:
  enum class State { kSalt, kLength, kPayload };

  base::Error step();

  AeadCipher aead_;
  std::unique_ptr<uint8_t[]> buf_;
  size_t cap_;
  size_t rpos_ = 0;  // start of bytes not yet parsed
  size_t wpos_ = 0;  // end of received bytes
  size_t plainBegin_ = 0;
  size_t plainEnd_ = 0;
  State state_ = State::kSalt;
  size_t payloadLen_ = 0;
  base::Error err_;
  std::array<uint8_t, kMaxKeySize> refused_{};
  size_t refusedLen_ = 0;
};

}  // namespace shadowsocks
