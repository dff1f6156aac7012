// Walks a list of byte spans as one stream of bytes, for code that cuts a
// gathered write into records or chunks of its own sizes.
//
//   base::SpanCursor cur(parts);
//   while (cur.Left() > 0) {
//     std::span<const uint8_t> piece = cur.Next(room);  // at most `room` bytes, within one part
//     ...
//   }
//
// Thread-safety: none; the spans must outlive the cursor.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace base {

class SpanCursor {
 public:
  explicit SpanCursor(std::span<const std::span<const uint8_t>> parts) : parts_(parts) {
    for (auto p : parts) left_ += p.size();
  }
  // The next at most `max` bytes, all from one part; empty once every byte
  // was handed out (or when `max` is 0).
  std::span<const uint8_t> Next(size_t max) {
    while (at_ < parts_.size() && off_ == parts_[at_].size()) {
      ++at_;
      off_ = 0;
    }
    if (at_ == parts_.size() || max == 0) return {};
    std::span<const uint8_t> p = parts_[at_].subspan(off_);
    if (p.size() > max) p = p.first(max);
    off_ += p.size();
    left_ -= p.size();
    return p;
  }
  // Bytes not handed out yet.
  size_t Left() const { return left_; }

 private:
  std::span<const std::span<const uint8_t>> parts_;
  size_t at_ = 0, off_ = 0, left_ = 0;
};

// For a write that broke off: of `plainLen` caller bytes cut into records of
// `recordPayload` bytes (the last one shorter) with `overhead` framing bytes
// each, the bytes in the records that left whole within the first `wire`
// bytes of them.  A cut sealed record counts nothing: its reader cannot
// open it.
constexpr size_t WholeRecordsPayload(size_t wire, size_t plainLen, size_t recordPayload, size_t overhead) {
  const size_t records = (plainLen + recordPayload - 1) / recordPayload;
  if (wire >= plainLen + records * overhead) return plainLen;
  return wire / (recordPayload + overhead) * recordPayload;
}

}  // namespace base
