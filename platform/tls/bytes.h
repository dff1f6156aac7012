// Big-endian byte building and bounded reading for TLS structures.
//
// Writer appends to a vector; a length-prefixed block is opened with
// Begin(n) (n = 1, 2 or 3 length bytes) and closed with End(), which writes
// the length.  Reader never reads past its span: every getter reports
// failure instead, and a failed reader stays failed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace tls {

class Writer {
 public:
  explicit Writer(std::vector<uint8_t>& out) : out_(out) {}
  void U8(uint8_t v) { out_.push_back(v); }
  void U16(uint16_t v) {
    out_.push_back(static_cast<uint8_t>(v >> 8));
    out_.push_back(static_cast<uint8_t>(v));
  }
  void U24(uint32_t v) {
    out_.push_back(static_cast<uint8_t>(v >> 16));
    out_.push_back(static_cast<uint8_t>(v >> 8));
    out_.push_back(static_cast<uint8_t>(v));
  }
  void Bytes(std::span<const uint8_t> b) { out_.insert(out_.end(), b.begin(), b.end()); }
  void Text(std::string_view s) { out_.insert(out_.end(), s.begin(), s.end()); }
  // Opens a block with an n-byte length prefix; End closes the latest.
  void Begin(int lengthBytes) {
    stack_.push_back({out_.size(), lengthBytes});
    out_.insert(out_.end(), static_cast<size_t>(lengthBytes), 0);
  }
  void End() {
    Open o = stack_.back();
    stack_.pop_back();
    size_t len = out_.size() - o.at - static_cast<size_t>(o.bytes);
    for (int i = 0; i < o.bytes; ++i) {
      out_[o.at + static_cast<size_t>(i)] = static_cast<uint8_t>(len >> (8 * (o.bytes - 1 - i)));
    }
  }
  size_t Size() const { return out_.size(); }

 private:
  struct Open {
    size_t at;
    int bytes;
  };
  std::vector<uint8_t>& out_;
  std::vector<Open> stack_;
};

class Reader {
 public:
  Reader() = default;
  explicit Reader(std::span<const uint8_t> in) : in_(in) {}
  bool ok() const { return ok_; }
  bool Empty() const { return in_.empty(); }
  size_t Left() const { return in_.size(); }
  std::span<const uint8_t> Rest() const { return in_; }

  bool U8(uint8_t& v) {
    if (!Need(1)) return false;
    v = in_[0];
    in_ = in_.subspan(1);
    return true;
  }
  bool U16(uint16_t& v) {
    if (!Need(2)) return false;
    v = static_cast<uint16_t>(in_[0] << 8 | in_[1]);
    in_ = in_.subspan(2);
    return true;
  }
  bool U24(uint32_t& v) {
    if (!Need(3)) return false;
    v = static_cast<uint32_t>(in_[0]) << 16 | static_cast<uint32_t>(in_[1]) << 8 | in_[2];
    in_ = in_.subspan(3);
    return true;
  }
  bool Bytes(size_t n, std::span<const uint8_t>& out) {
    if (!Need(n)) return false;
    out = in_.subspan(0, n);
    in_ = in_.subspan(n);
    return true;
  }
  // A block with an n-byte length prefix, as its own reader.
  bool Block(int lengthBytes, Reader& out) {
    uint32_t len = 0;
    if (lengthBytes == 1) {
      uint8_t v;
      if (!U8(v)) return false;
      len = v;
    } else if (lengthBytes == 2) {
      uint16_t v;
      if (!U16(v)) return false;
      len = v;
    } else {
      if (!U24(len)) return false;
    }
    std::span<const uint8_t> b;
    if (!Bytes(len, b)) return false;
    out = Reader(b);
    return true;
  }

 private:
  bool Need(size_t n) {
    if (!ok_ || in_.size() < n) {
      ok_ = false;
      return false;
    }
    return true;
  }
  std::span<const uint8_t> in_;
  bool ok_ = true;
};

}  // namespace tls
