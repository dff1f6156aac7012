/*
 * Wraps the first messages of a connection in padded frames and watches them for a TLS 1.3
 * handshake to decide when padding can stop. Writes go through FilterTLS, NextCommand and Padder
 * until a closing command goes out; reads go through Unpadder until one comes in. TrafficState
 * links the two directions: what the downlink shows of the server's hello decides what the uplink
 * may send. After that each direction passes bytes on unchanged, over the framed or the raw
 * connection.
 */
#include "platform/engine/vision.h"

#include <algorithm>
#include <cstring>

#include "platform/engine/random.h"

namespace engine::vision {

namespace {

constexpr size_t kMaxContent = 8192;

bool startsWith(std::span<const uint8_t> d, std::initializer_list<uint8_t> p) {
  if (d.size() < p.size()) return false;
  return std::equal(p.begin(), p.end(), d.begin());
}

}  // namespace

void FilterTLS(TrafficState& st, std::span<const uint8_t> d) {
  // A handshake record (22, 3, x) holding a ClientHello (1) or ServerHello (2).
  if (d.size() < 6 || d[0] != 0x16 || d[1] != 0x03) return;
  if (d[5] == 0x01) {
    st.clientHello.store(true);
    return;
  }
  // A ServerHello counts only after a ClientHello was seen, in whichever direction.
  if (d[5] != 0x02 || !st.clientHello.load()) return;
  // record 5 + handshake 4 + version 2 + random 32, then the session id.
  if (d.size() < 44) return;
  size_t at = 43;
  size_t sid = d[at];
  // With a 32-byte session id, at becomes 43 + 33 = 76 and the cipher is read from bytes 76 and
  // 77.
  at += 1 + sid;
  if (d.size() < at + 2) return;
  const uint16_t cipher = static_cast<uint16_t>((d[at] << 8) | d[at + 1]);
  static const uint8_t kTLS13[] = {0x00, 0x2b, 0x00, 0x02, 0x03, 0x04};
  // The supported_versions extension (type 43, length 2, value 0x0304) is found by a byte search,
  // not by parsing the extensions.
  if (std::search(d.begin(), d.end(), std::begin(kTLS13), std::end(kTLS13)) != d.end()) {
    st.tls13.store(true);
    st.directCipher.store(cipher != 0x1305);  // TLS_AES_128_CCM_8_SHA256
  }
}

// Counts calls, not frames: framesLeft starts at 8, so the eighth call gets left = 0 and kEnd. The
// record check comes first, so application data after a TLS 1.3 hello ends padding whatever the
// count.
uint8_t NextCommand(TrafficState& st, TrafficState::Side& side, std::span<const uint8_t> d) {
  const int left = side.framesLeft.fetch_sub(1) - 1;
  if (st.tls13.load() && startsWith(d, {0x17, 0x03, 0x03})) return st.directCipher.load() ? kDirect : kEnd;
  if (left <= 0) return kEnd;
  return kContinue;
}

void Padder::Frame(std::span<const uint8_t> data, uint8_t command, std::vector<uint8_t>& out) {
  size_t at = 0;
  // The test comes last so that empty data still makes one frame, which carries the command.
  do {
    const size_t n = std::min(kMaxContent, data.size() - at);
    const bool last = at + n == data.size();
    size_t pad = RandomUint64() % 256;
    // For n = 100 the padding is 800 to 1299 bytes, so content and padding total 900 to 1399.
    if (n < 900 && first_) pad = RandomUint64() % 500 + 900 - n;
    if (first_) out.insert(out.end(), id_.begin(), id_.end());
    first_ = false;
    const uint8_t cmd = last ? command : kContinue;
    out.push_back(cmd);
    out.push_back(static_cast<uint8_t>(n >> 8));
    out.push_back(static_cast<uint8_t>(n));
    out.push_back(static_cast<uint8_t>(pad >> 8));
    out.push_back(static_cast<uint8_t>(pad));
    out.insert(out.end(), data.begin() + static_cast<long>(at), data.begin() + static_cast<long>(at + n));
    out.resize(out.size() + pad, 0);
    at += n;
  } while (at < data.size());
}

// Keeps its place in phase_, need_ and have_, so a frame may be split between calls at any byte.
// After a step with ended set the caller must stop feeding: further bytes would be read as a
// header.
Unpadder::Step Unpadder::Feed(std::span<const uint8_t> in, std::vector<uint8_t>& out) {
  Step s;
  while (s.used < in.size()) {
    const size_t avail = in.size() - s.used;
    const uint8_t* p = in.data() + s.used;
    switch (phase_) {
      case Phase::kId: {
        size_t n = std::min(avail, need_);
        // need_ counts down from 16; with 4 bytes matched it is 12, and the compare goes on at
        // id_[4].
        if (std::memcmp(p, id_.data() + (16 - need_), n) != 0) {
          s.err = base::NewError("vless: Vision: the server's first frame does not carry our id");
          return s;
        }
        need_ -= n;
        s.used += n;
        if (need_ == 0) {
          phase_ = Phase::kHeader;
          have_ = 0;
        }
        break;
      }
      case Phase::kHeader: {
        size_t n = std::min(avail, size_t{5} - have_);
        std::memcpy(head_ + have_, p, n);
        have_ += n;
        s.used += n;
        if (have_ == 5) {
          command_ = head_[0];
          need_ = size_t(head_[1]) << 8 | head_[2];
          padding_ = size_t(head_[3]) << 8 | head_[4];
          phase_ = Phase::kContent;
        }
        break;
      }
      case Phase::kContent: {
        size_t n = std::min(avail, need_);
        out.insert(out.end(), p, p + n);
        need_ -= n;
        s.used += n;
        break;
      }
      case Phase::kPadding: {
        size_t n = std::min(avail, need_);
        need_ -= n;
        s.used += n;
        break;
      }
    }
    // These checks sit outside the switch so that zero-length content or padding is passed over
    // without waiting for another byte; otherwise a closing frame at the end of the input would
    // not be reported.
    if (phase_ == Phase::kContent && need_ == 0) {
      phase_ = Phase::kPadding;
      need_ = padding_;
    }
    if (phase_ == Phase::kPadding && need_ == 0) {
      phase_ = Phase::kHeader;
      have_ = 0;
      if (command_ == kEnd || command_ == kDirect) {
        s.ended = command_;
        return s;
      }
    }
  }
  return s;
}

}  // namespace engine::vision

namespace engine::vision {

Conn::Conn(base::StreamConnPtr framed, base::StreamConnPtr outer, RawAccess* raw, std::array<uint8_t, 16> id,
           std::shared_ptr<TrafficState> st, std::function<void()> onUplinkDirect)
    : framed_(std::move(framed)), outer_(std::move(outer)), rawAccess_(raw), raw_(raw->RawConn()),
      st_(std::move(st)), onUplinkDirect_(std::move(onUplinkDirect)), unpadder_(id), padder_(id) {}

base::IoResult Conn::Write(std::span<const uint8_t> data) {
  if (data.empty()) return {0, {}};
  if (st_->uplink.direct.load()) return raw_->Write(data);
  if (!st_->uplink.padding.load()) return framed_->Write(data);
  FilterTLS(*st_, data);
  const uint8_t cmd = NextCommand(*st_, st_->uplink, data);
  frame_.clear();
  padder_.Frame(data, cmd, frame_);
  if (auto w = framed_->Write(frame_); w.err) return {0, w.err};
  // State changes only after the closing frame is written, so bytes sent plain cannot come before
  // it.
  if (cmd != kContinue) st_->uplink.padding.store(false);
  if (cmd == kDirect) {
    st_->uplink.direct.store(true);
    if (onUplinkDirect_) onUplinkDirect_();
  }
  return {data.size(), {}};
}

base::IoResult Conn::Read(std::span<uint8_t> buf) {
  for (;;) {
    if (readyAt_ < ready_.size()) {
      size_t n = std::min(buf.size(), ready_.size() - readyAt_);
      std::memcpy(buf.data(), ready_.data() + readyAt_, n);
      readyAt_ += n;
      if (readyAt_ == ready_.size()) {
        ready_.clear();
        readyAt_ = 0;
      }
      return {n, {}};
    }
    if (readDirect_) return raw_->Read(buf);
    if (!readPadding_) return framed_->Read(buf);
    if (in_.empty()) {
      in_.resize(32 * 1024);
      auto r = framed_->Read(in_);
      if (r.err) {
        in_.clear();
        return {0, r.err};
      }
      in_.resize(r.n);
    }
    size_t before = ready_.size();
    auto step = unpadder_.Feed(in_, ready_);
    if (step.err) return {0, step.err};
    // Only a step that yields content uses up the count; the first eight such steps are examined.
    if (ready_.size() > before && st_->downlink.framesLeft.fetch_sub(1) > 0) {
      FilterTLS(*st_, std::span(ready_).subspan(before));
    }
    std::vector<uint8_t> rest(in_.begin() + static_cast<long>(step.used), in_.end());
    in_.clear();
    if (step.ended) {
      readPadding_ = false;
      st_->downlink.padding.store(false);
      // What followed the last frame is plain data either way.
      ready_.insert(ready_.end(), rest.begin(), rest.end());
      if (*step.ended == kDirect) {
        // Order matters: rest, then the bytes taken here, then what later raw_ reads give.
        std::vector<uint8_t> pending = rawAccess_->TakeUnprocessedInput();
        ready_.insert(ready_.end(), pending.begin(), pending.end());
        readDirect_ = true;
        st_->downlink.direct.store(true);
      }
    } else {
      in_ = std::move(rest);
    }
  }
}

base::Error Conn::Close() {
  framed_->Close();
  return raw_->Close();
}
base::Error Conn::CloseRead() { return framed_->CloseRead(); }
base::Error Conn::CloseWrite() {
  // After the switch the peer reads the raw connection, so the end of the stream must be signalled
  // there.
  if (st_->uplink.direct.load()) return raw_->CloseWrite();
  return framed_->CloseWrite();
}
base::Error Conn::SetReadDeadline(base::Deadline d) { return framed_->SetReadDeadline(d); }
base::Error Conn::SetWriteDeadline(base::Deadline d) { return framed_->SetWriteDeadline(d); }

}  // namespace engine::vision
