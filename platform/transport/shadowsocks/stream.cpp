/*
 * Seals plaintext into length-prefixed records and opens them again, one object per direction,
 * with no locking of its own. The opener is driven in a loop: Next until it yields an empty span,
 * then Space, a read into it, Received, and Next again, with Consume releasing what was used. Its
 * single buffer keeps plainBegin_ <= plainEnd_ <= rpos_ <= wpos_ <= cap_. Both directions must
 * process parts strictly in stream order, because each sealed part takes the next nonce.
 */
#include "platform/transport/shadowsocks/stream.h"

#include <algorithm>
#include <cstring>

#include "platform/base/span_cursor.h"

namespace shadowsocks {
namespace {

// Room for a salt and two of the largest records, rounded up to whole KiB:
// one receive takes in the next record with the current one, so a reader
// with a large buffer gets both at once.
constexpr size_t kOpenerBufferSize = (kMaxKeySize + 2 * kMaxRecordSize + 1023) / 1024 * 1024;

}  // namespace

const base::Error& ErrPayloadTooLarge() {
  // Allocated once and never freed, so the reference stays valid even while other statics are
  // destroyed at exit.
  static const base::Error* e = new base::Error(base::errors::Sentinel("shadowsocks: record payload too large"));
  return *e;
}

const base::Error& ErrReflectedSalt() {
  static const base::Error* e = new base::Error(base::errors::Sentinel("shadowsocks: peer sent back our own salt"));
  return *e;
}

StreamSealer::StreamSealer(std::shared_ptr<const EncryptionKey> key)
    : aead_(std::move(key), AeadCipher::Direction::kSeal) {}

base::Result<std::unique_ptr<StreamSealer>> StreamSealer::New(
    std::shared_ptr<const EncryptionKey> key, const SaltGenerator& salts) {
  // The constructor is private, which rules out std::make_unique.
  std::unique_ptr<StreamSealer> s(new StreamSealer(std::move(key)));
  s->saltLen_ = s->aead_.Key().SaltSize();
  std::span<uint8_t> salt(s->salt_.data(), s->saltLen_);
  if (base::Error err = salts.GetSalt(salt)) return err;
  if (base::Error err = s->aead_.Start(salt)) return err;
  return s;
}

// 20000 bytes become records of 16383 and 3617. On an error `out` keeps whatever was already
// appended, possibly an unfinished record. The inputs must not point into `out`, since growing it
// can move its storage.
base::Error StreamSealer::Seal(std::span<const uint8_t> head, std::span<const uint8_t> plain,
                               std::vector<uint8_t>& out) {
  if (!saltSent_) {
    out.insert(out.end(), salt_.begin(), salt_.begin() + static_cast<ptrdiff_t>(saltLen_));
    saltSent_ = true;
  }
  size_t total = head.size() + plain.size();
  size_t done = 0;
  while (done < total) {
    size_t n = std::min(total - done, kMaxPayloadSize);
    size_t off = out.size();
    out.resize(off + kLengthBlockSize + n + kTagSize);
    uint8_t* p = out.data() + off;
    p[0] = static_cast<uint8_t>(n >> 8);
    p[1] = static_cast<uint8_t>(n);
    if (base::Error err = aead_.Seal(p, 2, p)) return err;
    uint8_t* body = p + kLengthBlockSize;
    // Copy bytes [done, done + n) of head || plain.
    size_t filled = 0;
    if (done < head.size()) {
      filled = std::min(n, head.size() - done);
      std::memcpy(body, head.data() + done, filled);
    }
    if (filled < n) {
      // With a 10-byte head and 20000 bytes of plain, the first record takes plain from 0 (16373
      // bytes) and the second from 16373.
      size_t from = done + filled - head.size();
      std::memcpy(body + filled, plain.data() + from, n - filled);
    }
    if (base::Error err = aead_.Seal(body, n, body)) return err;
    done += n;
  }
  return {};
}

// Sizing `out` with SealedSize has to come first: once this call marks the salt as sent,
// SealedSize no longer counts it.
base::Result<size_t> StreamSealer::SealParts(std::span<const std::span<const uint8_t>> parts, uint8_t* out) {
  size_t at = 0;
  if (!saltSent_) {
    std::memcpy(out, salt_.data(), saltLen_);
    at = saltLen_;
    saltSent_ = true;
  }
  base::SpanCursor cur(parts);
  while (cur.Left() > 0) {
    size_t n = std::min(cur.Left(), kMaxPayloadSize);
    uint8_t* p = out + at;
    p[0] = static_cast<uint8_t>(n >> 8);
    p[1] = static_cast<uint8_t>(n);
    if (base::Error err = aead_.Seal(p, 2, p)) return err;
    uint8_t* body = p + kLengthBlockSize;
    if (base::Error err = aead_.SealBegin()) return err;
    // A 15-byte record handed out as pieces of 10 and 5 is sealed at body and body + 10 under one
    // nonce, with the tag at body + 15.
    for (size_t filled = 0; filled < n;) {
      std::span<const uint8_t> piece = cur.Next(n - filled);
      if (base::Error err = aead_.SealPiece(piece.data(), piece.size(), body + filled)) return err;
      filled += piece.size();
    }
    if (base::Error err = aead_.SealEnd(body + n)) return err;
    at += kLengthBlockSize + n + kTagSize;
  }
  return at;
}

StreamOpener::StreamOpener(std::shared_ptr<const EncryptionKey> key)
    : aead_(std::move(key), AeadCipher::Direction::kOpen), cap_(kOpenerBufferSize) {}

void StreamOpener::RefuseSalt(std::span<const uint8_t> salt) {
  // While this length is 0, step() skips the comparison.
  refusedLen_ = std::min(salt.size(), refused_.size());
  std::memcpy(refused_.data(), salt.data(), refusedLen_);
}

std::span<uint8_t> StreamOpener::Space() {
  if (!buf_) buf_.reset(new uint8_t[cap_]);  // pages are touched as bytes arrive
  // Also drops plainEnd_ to 0, which the move below takes as proof that no unread plaintext would
  // be overwritten.
  if (plainBegin_ == plainEnd_) plainBegin_ = plainEnd_ = 0;
  size_t need = 0;
  switch (state_) {
    case State::kSalt:
      need = aead_.Key().SaltSize();
      break;
    case State::kLength:
      need = kLengthBlockSize;
      break;
    case State::kPayload:
      need = payloadLen_ + kTagSize;
      break;
  }
  if (rpos_ == wpos_) {
    rpos_ = wpos_ = 0;
  } else if (rpos_ + need > cap_ && plainEnd_ == 0) {
    std::memmove(buf_.get(), buf_.get() + rpos_, wpos_ - rpos_);
    wpos_ -= rpos_;
    rpos_ = 0;
  }
  return {buf_.get() + wpos_, cap_ - wpos_};
}

void StreamOpener::Received(size_t n) { wpos_ = std::min(cap_, wpos_ + n); }

// Handles at most one part. With too few bytes it leaves rpos_ alone, which Next() reads as "no
// progress".
base::Error StreamOpener::step() {
  size_t avail = wpos_ - rpos_;
  uint8_t* p = buf_ ? buf_.get() + rpos_ : nullptr;
  switch (state_) {
    case State::kSalt: {
      size_t n = aead_.Key().SaltSize();
      if (avail < n) return {};
      if (refusedLen_ == n && std::memcmp(p, refused_.data(), n) == 0) return ErrReflectedSalt();
      if (base::Error err = aead_.Start(std::span<const uint8_t>(p, n))) return err;
      rpos_ += n;
      state_ = State::kLength;
      return {};
    }
    case State::kLength: {
      if (avail < kLengthBlockSize) return {};
      if (base::Error err = aead_.Open(p, kLengthBlockSize, p)) return err;
      size_t len = (size_t{p[0]} << 8) | p[1];
      // 0x3FFF passes, 0x4000 does not; the bound also ensures the sealed payload fits the buffer.
      if (len > kMaxPayloadSize) return ErrPayloadTooLarge();
      rpos_ += kLengthBlockSize;
      payloadLen_ = len;
      state_ = State::kPayload;
      return {};
    }
    case State::kPayload: {
      size_t sealed = payloadLen_ + kTagSize;
      if (avail < sealed) return {};
      if (base::Error err = aead_.Open(p, sealed, p)) return err;
      // A 5-byte payload occupies 21 bytes: 5 become readable and rpos_ skips the tag too. A
      // zero-length record leaves the range empty, so Next() moves on.
      plainBegin_ = rpos_;
      plainEnd_ = rpos_ + payloadLen_;
      rpos_ += sealed;
      state_ = State::kLength;
      return {};
    }
  }
  return {};
}

base::Result<std::span<const uint8_t>> StreamOpener::Next() {
  if (err_) return err_;
  while (plainBegin_ == plainEnd_) {
    size_t before = rpos_;
    if (base::Error err = step()) {
      err_ = err;
      return err_;
    }
    if (rpos_ == before) return std::span<const uint8_t>();
  }
  return std::span<const uint8_t>(buf_.get() + plainBegin_, plainEnd_ - plainBegin_);
}

void StreamOpener::Consume(size_t n) { plainBegin_ = std::min(plainEnd_, plainBegin_ + n); }

// In kPayload a length has been opened without its payload, so the record is cut even with nothing
// buffered. Meaningful once Next() has returned an empty span, as whole unopened records count
// too.
bool StreamOpener::Partial() const { return state_ == State::kPayload || wpos_ > rpos_; }

}  // namespace shadowsocks
