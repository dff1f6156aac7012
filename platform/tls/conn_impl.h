// The established connection: application data over the record layer, with
// the post-handshake messages (tickets ignored, key updates honoured).
//
// Read state is guarded by readMu_, write state by writeMu_; a key update
// the server asks for is handed from the reader to the next Write through
// an atomic flag, so neither side ever waits for the other's lock.
#pragma once

#include <atomic>
#include <mutex>

#include "platform/tls/client.h"
#include "platform/tls/record.h"

namespace tls {

// Also offers the raw connection and the bytes read but not yet taken by
// the record layer (base::RawStreamAccess), for a flow that goes on without TLS
// on the same connection (VLESS Vision's direct copy).
class ConnImpl : public Conn, public base::RawStreamAccess {
 public:
  explicit ConnImpl(base::StreamConnPtr raw) : raw_(std::move(raw)) {}

  base::IoResult Read(std::span<uint8_t> buf) override;
  base::IoResult Write(std::span<const uint8_t> data) override;
  base::Error Close() override { return raw_->Close(); }
  base::Error CloseRead() override;
  base::Error CloseWrite() override;
  base::NetAddr LocalAddr() const override { return raw_->LocalAddr(); }
  base::NetAddr RemoteAddr() const override { return raw_->RemoteAddr(); }
  base::Error SetDeadline(base::Deadline d) override { return raw_->SetDeadline(d); }
  base::Error SetReadDeadline(base::Deadline d) override { return raw_->SetReadDeadline(d); }
  base::Error SetWriteDeadline(base::Deadline d) override { return raw_->SetWriteDeadline(d); }
  const ConnectionInfo& Info() const override { return info_; }
  base::StreamConnPtr RawConn() const override { return raw_; }
  std::vector<uint8_t> TakeUnprocessedInput() override {
    std::lock_guard lock(readMu_);
    return reader_.TakeBuffered();
  }

  // Used by the handshake before the connection is handed out (one thread).
  base::StreamConnPtr raw_;
  RecordReader reader_;      // guarded by readMu_
  RecordCipher readCipher_;  // guarded by readMu_
  RecordCipher writeCipher_; // guarded by writeMu_
  std::vector<uint8_t> hsBuf_;  // partial handshake messages; guarded by readMu_
  size_t maxFragment_ = kMaxPlaintext;  // guarded by writeMu_
  ConnectionInfo info_;

 private:
  base::Error handlePostHandshake();
  base::Error flushLocked(std::vector<uint8_t>& out);

  std::mutex readMu_;
  std::vector<uint8_t> pending_;  // decrypted data not yet read; guarded by readMu_
  size_t pendingOff_ = 0;
  base::Error readErr_;  // sticky; guarded by readMu_
  std::atomic<bool> readClosed_{false};

  std::mutex writeMu_;
  base::Error writeErr_;  // sticky; guarded by writeMu_
  std::atomic<bool> keyUpdateOwed_{false};
};

}  // namespace tls
