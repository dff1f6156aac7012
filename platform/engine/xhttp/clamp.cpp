/*
 * Reads the peer's opening HTTP/2 frame into a buffer on the first Read and, if it is an
 * examinable SETTINGS frame, rewrites oversized frame-size values in place. Read then serves that
 * buffer, next any error kept from the read-ahead, and from then on the wrapped connection
 * directly. The frame keeps its length, so the stream stays aligned.
 */
#include "platform/engine/xhttp/clamp.h"

#include <algorithm>
#include <cstring>

namespace engine::xhttp {

std::atomic<int32_t> xhttpSettingsClampLimit{16384};

namespace {

constexpr uint8_t kFrameSettings = 4;
constexpr uint8_t kFlagAck = 1;
constexpr uint16_t kSettingsMaxFrameSize = 5;

}  // namespace

bool H2SettingsClampConn::fill(size_t want) {
  while (len_ < want) {
    // Asks only for the missing bytes, so nothing past the first frame is ever taken from the
    // connection.
    auto r = Inner()->Read(std::span<uint8_t>(buf_.data() + len_, want - len_));
    if (r.err) {
      err_ = r.err;
      return false;
    }
    len_ += r.n;
  }
  return true;
}

void H2SettingsClampConn::prime() {
  if (!fill(9)) return;
  const size_t length = (size_t{buf_[0]} << 16) | (size_t{buf_[1]} << 8) | buf_[2];
  const uint8_t type = buf_[3];
  const uint8_t flags = buf_[4];
  // Besides picking the frame, the length bound keeps the next fill inside buf_, at most 9 + 384 =
  // 393 bytes.
  if (type != kFrameSettings || (flags & kFlagAck) || length % 6 != 0 || length > kMaxPayload) return;
  fill(9 + length);
  // Only whole entries that arrived are examined.
  for (size_t at = 9; at + 6 <= len_; at += 6) {
    const uint16_t id = static_cast<uint16_t>((buf_[at] << 8) | buf_[at + 1]);
    const uint32_t value = (uint32_t{buf_[at + 2]} << 24) | (uint32_t{buf_[at + 3]} << 16) |
                           (uint32_t{buf_[at + 4]} << 8) | buf_[at + 5];
    // With a limit of 16384 the value bytes become 00 00 40 00; smaller or equal values stay as
    // sent.
    if (id == kSettingsMaxFrameSize && value > limit_) {
      buf_[at + 2] = static_cast<uint8_t>(limit_ >> 24);
      buf_[at + 3] = static_cast<uint8_t>(limit_ >> 16);
      buf_[at + 4] = static_cast<uint8_t>(limit_ >> 8);
      buf_[at + 5] = static_cast<uint8_t>(limit_);
    }
  }
}

base::IoResult H2SettingsClampConn::Read(std::span<uint8_t> buf) {
  if (!primed_) {
    primed_ = true;
    prime();
  }
  if (off_ < len_) {
    size_t n = std::min(buf.size(), len_ - off_);
    std::memcpy(buf.data(), buf_.data() + off_, n);
    off_ += n;
    return {n, {}};
  }
  if (err_) {
    base::Error e = std::move(err_);
    err_ = {};
    return {0, e};
  }
  return Inner()->Read(buf);
}

}  // namespace engine::xhttp
