/*
 * Carries application data over TLS records once the handshake has set the ciphers. Read opens one
 * record at a time and either hands its data to the caller, passes handshake bytes to
 * handlePostHandshake or ends the stream on an alert; Write seals data into records and sends them
 * in batches. The two directions meet in keyUpdateOwed_, which the reader sets and the next Write
 * clears. Errors other than raw timeouts stick to their direction.
 */
#include "platform/tls/conn_impl.h"

#include <algorithm>
#include <cstring>

#include "platform/tls/alert.h"

namespace tls {
namespace {

constexpr uint8_t kNewSessionTicket = 4;
constexpr uint8_t kKeyUpdate = 24;
constexpr size_t kMaxPostHandshakeMessage = 64 * 1024;
constexpr size_t kFlushAt = 64 * 1024;

}  // namespace

base::Error ConnImpl::handlePostHandshake() {
  while (hsBuf_.size() >= 4) {
    size_t len = static_cast<size_t>(hsBuf_[1]) << 16 | static_cast<size_t>(hsBuf_[2]) << 8 | hsBuf_[3];
    // The length is checked before the body has arrived, so a peer cannot make hsBuf_ grow by
    // announcing a huge message.
    if (len > kMaxPostHandshakeMessage) return base::NewError("tls: post-handshake message too long");
    if (hsBuf_.size() < 4 + len) break;
    uint8_t type = hsBuf_[0];
    if (type == kKeyUpdate) {
      if (len != 1 || hsBuf_[4] > 1) return base::NewError("tls: malformed KeyUpdate");
      // Whatever follows a KeyUpdate is sealed with the next keys, so the message must be the last
      // in its record: four header bytes and one body byte.
      if (hsBuf_.size() != 5) return base::NewError("tls: KeyUpdate not at a record boundary");
      if (base::Error e = readCipher_.Update()) return e;
      if (hsBuf_[4] == 1) keyUpdateOwed_.store(true);
    } else if (type != kNewSessionTicket) {
      return base::Errorf("tls: unexpected handshake message {} after the handshake", type);
    }
    hsBuf_.erase(hsBuf_.begin(), hsBuf_.begin() + static_cast<std::ptrdiff_t>(4 + len));
  }
  if (hsBuf_.size() > kMaxPostHandshakeMessage + 4) return base::NewError("tls: post-handshake message too long");
  return {};
}

base::IoResult ConnImpl::Read(std::span<uint8_t> buf) {
  std::lock_guard lock(readMu_);
  if (buf.empty()) return {0, {}};
  for (;;) {
    // Leftover data comes first, so bytes already decrypted are still delivered after CloseRead.
    if (pendingOff_ < pending_.size()) {
      size_t n = std::min(buf.size(), pending_.size() - pendingOff_);
      std::memcpy(buf.data(), pending_.data() + pendingOff_, n);
      pendingOff_ += n;
      return {n, {}};
    }
    if (readClosed_.load()) return {0, base::ErrEOF()};
    if (readErr_) return {0, readErr_};
    auto rec = reader_.Next(*raw_);
    if (!rec) {
      // A timeout may be retried; anything else ends the stream.
      if (!base::IsTimeout(rec.error())) readErr_ = rec.error();
      return {0, rec.error()};
    }
    uint8_t type = 0;
    std::span<uint8_t> plain;
    if (base::Error e = readCipher_.Open(*rec, type, plain)) {
      readErr_ = e;
      return {0, e};
    }
    switch (type) {
      case kContentApplicationData:
        if (!hsBuf_.empty()) {
          readErr_ = base::NewError("tls: application data inside a handshake message");
          return {0, readErr_};
        }
        if (plain.size() <= buf.size()) {
          std::memcpy(buf.data(), plain.data(), plain.size());
          // An empty record is legal, but returning zero bytes without an error would tell the
          // caller nothing, so the loop goes on.
          if (plain.empty()) continue;
          return {plain.size(), {}};
        }
        pending_.assign(plain.begin(), plain.end());
        pendingOff_ = 0;
        continue;
      case kContentHandshake:
        hsBuf_.insert(hsBuf_.end(), plain.begin(), plain.end());
        if (base::Error e = handlePostHandshake()) {
          readErr_ = e;
          return {0, e};
        }
        continue;
      case kContentAlert:
        readErr_ = AlertError(plain);
        return {0, readErr_};
      default:
        readErr_ = base::Errorf("tls: unexpected record type {}", type);
        return {0, readErr_};
    }
  }
}

base::Error ConnImpl::flushLocked(std::vector<uint8_t>& out) {
  if (out.empty()) return {};
  auto r = raw_->Write(out);
  out.clear();
  if (r.err && !base::IsTimeout(r.err)) writeErr_ = r.err;
  return r.err;
}

base::IoResult ConnImpl::Write(std::span<const uint8_t> data) {
  std::lock_guard lock(writeMu_);
  if (writeErr_) return {0, writeErr_};
  std::vector<uint8_t> out;
  out.reserve(std::min(data.size(), kFlushAt) + 512);
  // The answer is sealed with the old keys and only then do the keys move on; the data below uses
  // the new ones. Several requests seen before one Write get a single answer.
  if (keyUpdateOwed_.exchange(false)) {
    const uint8_t update[5] = {kKeyUpdate, 0, 0, 1, 0};
    if (base::Error e = writeCipher_.Seal(kContentHandshake, update, out)) return {0, writeErr_ = e};
    if (base::Error e = writeCipher_.Update()) return {0, writeErr_ = e};
  }
  size_t done = 0, flushed = 0;
  while (done < data.size()) {
    size_t n = std::min(maxFragment_, data.size() - done);
    if (base::Error e = writeCipher_.Seal(kContentApplicationData, data.subspan(done, n), out)) {
      writeErr_ = e;
      return {flushed, e};
    }
    done += n;
    if (out.size() >= kFlushAt) {
      if (base::Error e = flushLocked(out)) return {flushed, e};
      // The count moves only after a successful flush, so an error never reports records that were
      // merely sealed.
      flushed = done;
    }
  }
  if (base::Error e = flushLocked(out)) return {flushed, e};
  return {data.size(), {}};
}

base::Error ConnImpl::CloseRead() {
  readClosed_.store(true);
  return raw_->CloseRead();
}

base::Error ConnImpl::CloseWrite() {
  std::lock_guard lock(writeMu_);
  if (!writeErr_) {
    std::vector<uint8_t> out;
    const uint8_t closeNotify[2] = {1, 0};
    if (!writeCipher_.Seal(kContentAlert, closeNotify, out)) flushLocked(out);
    // The sticky error makes later writes fail and keeps a second CloseWrite from sending another
    // close_notify.
    writeErr_ = base::NewError("tls: write after CloseWrite");
  }
  return raw_->CloseWrite();
}

}  // namespace tls
