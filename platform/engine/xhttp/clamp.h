// The SETTINGS clamp of XHTTP carriers over HTTP/2.
//
// A server may announce a large SETTINGS_MAX_FRAME_SIZE in its first
// SETTINGS frame; our HTTP/2 stack would then accept frames that large.
// `H2SettingsClampConn` reads the server's first frame ahead of the stack
// and lowers every SETTINGS_MAX_FRAME_SIZE above `limit` to `limit`.  The
// frame header (its length included), every other entry, every later frame
// and every write pass unchanged.
//
// The read-ahead happens in the first Read, never at construction.  A read
// error met while reading ahead is delivered once, after the bytes that did
// arrive; later Reads go to the connection itself.
//
// Thread-safety: one Read at a time (the HTTP/2 stack's reading task); the
// other calls forward to the wrapped connection and follow its rules.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>

#include "platform/base/conn.h"

namespace engine::xhttp {

// The clamp limit that carrier dials read; 0 or less: no clamp.
extern std::atomic<int32_t> xhttpSettingsClampLimit;

class H2SettingsClampConn : public base::WrappedConn {
 public:
  // The longest SETTINGS payload that is examined (64 entries).
  static constexpr size_t kMaxPayload = 384;

  H2SettingsClampConn(base::StreamConnPtr conn, uint32_t limit) : WrappedConn(std::move(conn)), limit_(limit) {}

  base::IoResult Read(std::span<uint8_t> buf) override;

 private:
  void prime();
  // Reads into buf_ until it holds `want` bytes or a read fails (kept in err_).
  bool fill(size_t want);

  const uint32_t limit_;
  bool primed_ = false;
  std::array<uint8_t, 9 + kMaxPayload> buf_{};
  size_t len_ = 0;  // bytes held in buf_
  size_t off_ = 0;  // bytes of buf_ already delivered
  base::Error err_;
};

}  // namespace engine::xhttp
