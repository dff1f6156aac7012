#include "platform/transport/websocket/websocket.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>

#include "platform/base/scratch.h"
#include "platform/base/sync.h"

namespace websocket {
namespace {

constexpr uint8_t kCont = 0, kText = 1, kBinary = 2, kClose = 8, kPing = 9, kPong = 10;

std::string b64(const uint8_t* p, size_t n) {
  std::string out(4 * ((n + 2) / 3) + 1, '\0');
  int m = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), p, static_cast<int>(n));
  out.resize(m);
  return out;
}

}  // namespace

std::string AcceptKey(const std::string& key) {
  std::string in = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned n = 0;
  EVP_Digest(in.data(), in.size(), md, &n, EVP_sha1(), nullptr);
  return b64(md, n);
}

namespace {

bool unsafeHeaderText(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](unsigned char c) { return c == '\r' || c == '\n' || c == 0; });
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// Bytes read from the raw connection and not yet parsed.  Borrowed from the
// shared scratch pool while something is in it (or a read is filling it):
// an idle connection's wait gives it back, and a streaming one takes one
// again without an allocation.
constexpr size_t kReadBuffer = 64 * 1024;
// The handshake reads its response this much at a time; what it read past
// the response starts the read buffer, so it must fit there.
constexpr size_t kHandshakeReadChunk = 2048;
static_assert(kMaxHandshakeResponse + kHandshakeReadChunk <= kReadBuffer);

// Buffers a read fills in order, as one span would be.
class OutCursor {
 public:
  explicit OutCursor(std::span<const std::span<uint8_t>> bufs) : bufs_(bufs) { skipFull(); }
  size_t Room() const { return i_ < bufs_.size() ? bufs_[i_].size() - at_ : 0; }
  size_t Put(const uint8_t* p, size_t n) {
    size_t done = 0;
    while (done < n && i_ < bufs_.size()) {
      size_t k = std::min(n - done, bufs_[i_].size() - at_);
      std::memcpy(bufs_[i_].data() + at_, p + done, k);
      done += k;
      at_ += k;
      skipFull();
    }
    got_ += done;
    return done;
  }
  // Room left in every buffer together.
  size_t RoomAll() const {
    size_t n = Room();
    for (size_t j = i_ + 1; j < bufs_.size(); ++j) n += bufs_[j].size();
    return n;
  }
  size_t Got() const { return got_; }

 private:
  void skipFull() {
    while (i_ < bufs_.size() && at_ >= bufs_[i_].size()) {
      ++i_;
      at_ = 0;
    }
  }
  std::span<const std::span<uint8_t>> bufs_;
  size_t i_ = 0, at_ = 0, got_ = 0;
};

class WSConn : public Conn, public base::GatherWriter, public base::ScatterReader, public base::ReadWaiter {
 public:
  // `ahead`: bytes read past the handshake response (less than the buffer,
  // as the response is bounded).
  WSConn(base::StreamConnPtr raw, std::string ahead)
      : raw_(std::move(raw)),
        rawScatter_(dynamic_cast<base::ScatterReader*>(raw_.get())),
        rawWaiter_(dynamic_cast<base::ReadWaiter*>(raw_.get())) {
    if (!ahead.empty()) {
      ensureBufferLocked();
      std::memcpy(in_.Data(), ahead.data(), ahead.size());
      inEnd_ = ahead.size();
    }
  }
  ~WSConn() override { raw_->Close(); }

  // The payloads of data messages as one byte stream.  A message sent as
  // one frame is handed on as its bytes come in; a fragmented one once it
  // is whole.  Takes what is at hand across frames; waits only while it
  // has nothing.
  base::IoResult Read(std::span<uint8_t> buf) override {
    std::span<uint8_t> one[1] = {buf};
    return ReadScatter(one);
  }

  // Fills the buffers in order with every data byte already at hand
  // (buffered, or brought by one read of the raw connection while nothing
  // was): waits only while nothing at all was read, never once it has bytes.
  // Control frames on the way are handled as they come.  An error or the
  // end after some bytes comes with the next call.
  base::IoResult ReadScatter(std::span<const std::span<uint8_t>> bufs) override {
    std::lock_guard lk(readMu_);
    OutCursor out(bufs);
    if (out.RoomAll() == 0) return {0, {}};
    base::Error e = pumpLocked(&out, nullptr);
    if (out.Got() > 0) return {out.Got(), {}};
    return {0, e};
  }

  base::Error ReadMessage(std::string* out) override {
    std::lock_guard lk(readMu_);
    out->clear();
    if (msgReady_) {
      if (msgAt_ < msg_.size()) *out = msg_.substr(msgAt_);
      resetMessageLocked();
      if (!out->empty()) return {};
    }
    // The rest of a message Read took part of comes first.
    if (frameLeft_ > 0) toMessage_ = true;
    return pumpLocked(nullptr, out);
  }

  // Readable when bytes of a data frame, a whole message, a frame header
  // (a control frame or one that fails), or the end are at hand; otherwise
  // waits on the raw connection, holding no input buffer when nothing is
  // buffered.
  void WaitReadable() override {
    {
      std::lock_guard lk(readMu_);
      if (answersNowLocked()) return;
      if (inBeg_ == inEnd_) releaseBufferLocked();
    }
    if (rawWaiter_) rawWaiter_->WaitReadable();
  }

  base::IoResult Write(std::span<const uint8_t> d) override {
    std::span<const uint8_t> one[1] = {d};
    return WriteGather(one);
  }

  // The parts as one binary frame.  A write that breaks off counts the
  // payload bytes that left (a reader takes a frame's payload as it comes).
  base::IoResult WriteGather(std::span<const std::span<const uint8_t>> parts) override {
    size_t n = 0;
    for (auto p : parts) n += p.size();
    if (n == 0) return {0, {}};
    std::lock_guard lk(writeMu_);
    if (writeClosed_) return {0, base::ErrClosed()};
    return writeFrameLocked(kBinary, parts);
  }

  base::Error CloseWrite() override {
    std::lock_guard lk(writeMu_);
    if (writeClosed_) return {};
    writeClosed_ = true;
    raw_->SetWriteDeadline(base::Now() + base::seconds(1));
    uint8_t status[2] = {0x03, 0xe8};  // 1000
    base::Error e = writeFrameLocked(kClose, status).err;
    raw_->SetWriteDeadline(std::nullopt);
    return e;
  }

  size_t BufferBytes() const {
    std::lock_guard lk(readMu_);
    return in_.Holds() ? in_.Capacity() : 0;
  }

  base::Error CloseRead() override { return raw_->CloseRead(); }
  base::Error Close() override { return raw_->Close(); }
  base::NetAddr LocalAddr() const override { return raw_->LocalAddr(); }
  base::NetAddr RemoteAddr() const override { return raw_->RemoteAddr(); }
  base::Error SetReadDeadline(base::Deadline d) override { return raw_->SetReadDeadline(d); }
  base::Error SetWriteDeadline(base::Deadline d) override { return raw_->SetWriteDeadline(d); }

 private:
  base::IoResult writeFrameLocked(uint8_t op, std::span<const uint8_t> payload) {
    std::span<const uint8_t> one[1] = {payload};
    return writeFrameLocked(op, one);
  }

  // One frame whose payload is the concatenation of `parts`; the count is
  // the payload bytes that left.  A frame cut short leaves the peer inside
  // it, so every later frame fails with the error that cut it.
  base::IoResult writeFrameLocked(uint8_t op, std::span<const std::span<const uint8_t>> parts) {
    if (cutErr_) return {0, cutErr_};
    size_t n = 0;
    for (auto p : parts) n += p.size();
    base::Scratch wbuf;  // borrowed for this frame only; no allocation once the pool is warm
    uint8_t* f = wbuf.Reserve(14 + n);
    size_t at = 0;
    f[at++] = static_cast<uint8_t>(0x80 | op);
    if (n < 126) {
      f[at++] = static_cast<uint8_t>(0x80 | n);
    } else if (n <= 0xffff) {
      f[at++] = 0x80 | 126;
      f[at++] = static_cast<uint8_t>(n >> 8);
      f[at++] = static_cast<uint8_t>(n);
    } else {
      f[at++] = 0x80 | 127;
      for (int s = 56; s >= 0; s -= 8) f[at++] = static_cast<uint8_t>(uint64_t(n) >> s);
    }
    uint8_t mask[4];
    if (RAND_bytes(mask, 4) != 1) return {0, base::NewError("websocket: no randomness for the mask")};
    std::memcpy(f + at, mask, 4);
    at += 4;
    const size_t head = at;
    size_t maskAt = 0;  // payload offset: where the mask stands for the next part
    for (auto p : parts) {
      uint8_t rotated[4] = {mask[maskAt & 3], mask[(maskAt + 1) & 3], mask[(maskAt + 2) & 3], mask[(maskAt + 3) & 3]};
      maskCopy(f + at, p.data(), p.size(), rotated);
      at += p.size();
      maskAt += p.size();
    }
    base::IoResult w = raw_->Write({f, at});
    if (!w.err) return {n, {}};
    if (w.n > 0 && w.n < at) cutErr_ = w.err;
    return {w.n > head ? std::min(w.n, at) - head : 0, w.err};
  }

  // dst = src XOR the repeated mask, eight bytes at a time.
  static void maskCopy(uint8_t* dst, const uint8_t* src, size_t n, const uint8_t mask[4]) {
    uint64_t m8;
    uint8_t mm[8] = {mask[0], mask[1], mask[2], mask[3], mask[0], mask[1], mask[2], mask[3]};
    std::memcpy(&m8, mm, 8);
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
      uint64_t v;
      std::memcpy(&v, src + i, 8);
      v ^= m8;
      std::memcpy(dst + i, &v, 8);
    }
    for (; i < n; ++i) dst[i] = src[i] ^ mask[i & 3];
  }

  void resetMessageLocked() {
    msg_.clear();
    msgAt_ = 0;
    msgReady_ = false;
  }

  void ensureBufferLocked() {
    if (!in_.Holds()) in_.Reserve(kReadBuffer);
  }

  void releaseBufferLocked() {
    in_.Release();
    inBeg_ = inEnd_ = 0;
  }

  std::span<const uint8_t> bufferedLocked() { return {in_.Data() + inBeg_, inEnd_ - inBeg_}; }

  bool answersNowLocked() {
    if (gotClose_ || (msgReady_ && msgAt_ < msg_.size())) return true;
    if (inBeg_ == inEnd_) return false;
    if (frameLeft_ > 0) return true;
    FrameHeader h;
    auto p = ParseFrameHeader(bufferedLocked(), &h);
    return !p || *p > 0;
  }

  // One read of the raw connection into the free end of the input buffer
  // (moving what is left to the front first).
  base::Error fillLocked() {
    ensureBufferLocked();
    if (inBeg_ > 0) {
      std::memmove(in_.Data(), in_.Data() + inBeg_, inEnd_ - inBeg_);
      inEnd_ -= inBeg_;
      inBeg_ = 0;
    }
    base::IoResult r = base::ReadAtHand(*raw_, rawScatter_, {in_.Data() + inEnd_, kReadBuffer - inEnd_});
    if (r.n == 0) return r.err ? r.err : base::ErrEOF();
    inEnd_ += r.n;
    return {};
  }

  // Runs the frame stream: hands data bytes to `out` (Read) or collects a
  // whole message into `whole` (ReadMessage).  Reads the raw connection only
  // while nothing was handed to `out`.  Returns the error that stopped it
  // (none when `out` is full, a read would wait with bytes in `out`, or the
  // message is whole).
  base::Error pumpLocked(OutCursor* out, std::string* whole) {
    for (;;) {
      if (out && out->Room() == 0) return {};
      // A fragmented message, once whole, goes out from msg_.
      if (msgReady_) {
        if (whole) {
          whole->swap(msg_);
          resetMessageLocked();
          return {};
        }
        if (msgAt_ < msg_.size()) {
          msgAt_ += out->Put(reinterpret_cast<const uint8_t*>(msg_.data()) + msgAt_, msg_.size() - msgAt_);
          if (msgAt_ < msg_.size()) return {};
        }
        resetMessageLocked();
        continue;
      }
      if (gotClose_) return base::ErrEOF();
      if (frameLeft_ > 0 && inBeg_ < inEnd_) {
        size_t k = std::min(frameLeft_, inEnd_ - inBeg_);
        if (toMessage_) {
          msg_.append(reinterpret_cast<const char*>(in_.Data() + inBeg_), k);
        } else {
          k = out->Put(in_.Data() + inBeg_, k);
        }
        inBeg_ += k;
        frameLeft_ -= k;
        if (frameLeft_ == 0) frameDoneLocked();
        continue;
      }
      if (frameLeft_ == 0) {
        FrameHeader h;
        auto p = ParseFrameHeader(bufferedLocked(), &h);
        if (!p) return p.error();
        if (*p > 0) {
          const size_t hl = *p;
          if (h.opcode >= kClose) {
            // Control frames are short: taken whole.
            if (inEnd_ - inBeg_ >= hl + h.length) {
              std::span<const uint8_t> payload(in_.Data() + inBeg_ + hl, h.length);
              inBeg_ += hl + h.length;
              if (base::Error e = controlLocked(h.opcode, payload)) return e;
              continue;
            }
          } else {
            if (base::Error e = startDataLocked(h, whole != nullptr)) return e;
            inBeg_ += hl;
            frameLeft_ = h.length;
            if (frameLeft_ == 0) frameDoneLocked();
            continue;
          }
        }
      }
      // Nothing more at hand.
      if (out && out->Got() > 0) return {};
      if (base::Error e = fillLocked()) return e;
    }
  }

  // A data frame's header: where its payload goes and whether it ends a
  // message.  A message in several frames is collected whole, within
  // kMaxMessage; one in a single frame goes to the reader as it comes (or
  // into the message ReadMessage collects).
  base::Error startDataLocked(const FrameHeader& h, bool wantWhole) {
    if (h.opcode == kCont && !inMessage_) return base::NewError("websocket: continuation without a message");
    if (h.opcode != kCont && inMessage_) return base::NewError("websocket: new message inside a fragmented one");
    const bool toMessage = wantWhole || !h.fin || h.opcode == kCont;
    if (toMessage && msg_.size() + h.length > kMaxMessage) return base::NewError("websocket: message too large");
    inMessage_ = true;
    toMessage_ = toMessage;
    frameFin_ = h.fin;
    return {};
  }

  void frameDoneLocked() {
    if (!frameFin_) return;
    inMessage_ = false;
    if (toMessage_) msgReady_ = true;
    toMessage_ = false;
  }

  base::Error controlLocked(uint8_t opcode, std::span<const uint8_t> payload) {
    switch (opcode) {
      case kPing: {
        std::lock_guard lk(writeMu_);
        if (!writeClosed_) writeFrameLocked(kPong, payload);
        return {};
      }
      case kClose: {
        gotClose_ = true;
        std::lock_guard lk(writeMu_);
        if (!writeClosed_) {
          writeClosed_ = true;
          uint8_t status[2] = {0x03, 0xe8};
          writeFrameLocked(kClose, status);
        }
        return base::ErrEOF();
      }
      default:  // pong
        return {};
    }
  }

  base::StreamConnPtr raw_;
  base::ScatterReader* const rawScatter_;  // raw_'s, when it offers one
  base::ReadWaiter* const rawWaiter_;      // raw_'s, when it offers one
  mutable std::mutex readMu_;
  base::Scratch in_;  // guarded by readMu_: kReadBuffer bytes read from raw_, borrowed while any are in it
  size_t inBeg_ = 0, inEnd_ = 0;   // guarded by readMu_: the unparsed bytes of in_
  size_t frameLeft_ = 0;     // guarded by readMu_: payload bytes of the current data frame still to come
  bool frameFin_ = false;    // guarded by readMu_: the current data frame ends its message
  bool toMessage_ = false;   // guarded by readMu_: its payload goes into msg_, not to the reader
  bool inMessage_ = false;   // guarded by readMu_: a message has begun and its last frame has not
  std::string msg_;          // guarded by readMu_: the message being collected, or the whole one handed out
  size_t msgAt_ = 0;         // guarded by readMu_: how much of the whole message was handed out
  bool msgReady_ = false;    // guarded by readMu_: msg_ is whole
  bool gotClose_ = false;    // guarded by readMu_
  std::mutex writeMu_;
  bool writeClosed_ = false;  // guarded by writeMu_
  base::Error cutErr_;        // guarded by writeMu_: the failure that cut a frame short
};

}  // namespace

size_t ReadBufferBytes(const base::StreamConn& c) {
  auto* ws = dynamic_cast<const WSConn*>(&c);
  return ws ? ws->BufferBytes() : 0;
}

base::Result<size_t> ParseFrameHeader(std::span<const uint8_t> in, FrameHeader* h) {
  if (in.size() < 2) return size_t{0};
  h->fin = in[0] & 0x80;
  if (in[0] & 0x70) return base::NewError("websocket: reserved bits set");
  h->opcode = in[0] & 0x0f;
  if (h->opcode != kCont && h->opcode != kText && h->opcode != kBinary && h->opcode != kClose && h->opcode != kPing &&
      h->opcode != kPong) {
    return base::NewError("websocket: unknown opcode");
  }
  h->masked = in[1] & 0x80;
  if (h->masked) return base::NewError("websocket: masked frame from the server");
  uint64_t len = in[1] & 0x7f;
  size_t at = 2;
  if (len == 126) {
    if (in.size() < 4) return size_t{0};
    len = uint64_t(in[2]) << 8 | in[3];
    if (len < 126) return base::NewError("websocket: non-minimal length");
    at = 4;
  } else if (len == 127) {
    if (in.size() < 10) return size_t{0};
    len = 0;
    for (int i = 0; i < 8; ++i) len = len << 8 | in[2 + i];
    if (len >> 63) return base::NewError("websocket: bad length");
    if (len <= 0xffff) return base::NewError("websocket: non-minimal length");
    at = 10;
  }
  if (h->opcode >= kClose && (len > 125 || !h->fin)) return base::NewError("websocket: bad control frame");
  if (len > kMaxFramePayload) return base::NewError("websocket: frame too large");
  h->length = len;
  return at;
}

base::Result<ConnPtr> Client(const base::Context& ctx, base::StreamConnPtr raw, const ClientOptions& opts) {
  auto fail = [&](base::Error e) -> base::Result<ConnPtr> {
    raw->Close();
    return e;
  };
  std::string host = opts.host;
  std::vector<std::pair<std::string, std::string>> headers = opts.headers;
  if (headers.empty()) headers.push_back({"User-Agent", "Mozilla/5.0"});
  for (auto it = headers.begin(); it != headers.end();) {
    if (lower(it->first) == "host") {
      host = it->second;
      it = headers.erase(it);
    } else {
      ++it;
    }
  }
  std::string path = opts.path.empty() ? "/" : opts.path;
  if (path[0] != '/') path = "/" + path;
  if (unsafeHeaderText(host) || unsafeHeaderText(path) || path.find(' ') != std::string::npos) {
    return fail(base::NewError("websocket: host or path holds characters a request cannot carry"));
  }
  uint8_t keyRaw[16];
  if (RAND_bytes(keyRaw, 16) != 1) return fail(base::NewError("websocket: no randomness for the key"));
  std::string key = b64(keyRaw, 16);
  std::string req = "GET " + path + " HTTP/1.1\r\nHost: " + host +
                    "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " + key +
                    "\r\nSec-WebSocket-Version: 13\r\n";
  for (const auto& [k, v] : headers) {
    if (unsafeHeaderText(k) || unsafeHeaderText(v) || k.find(':') != std::string::npos) {
      return fail(base::NewError("websocket: a header cannot be sent safely"));
    }
    req += k + ": " + v + "\r\n";
  }
  req += "\r\n";

  auto timed = base::WithTimeout(ctx, opts.handshakeTimeout);
  base::Context hctx = timed.first;
  base::CancelFunc cancel = timed.second;
  auto stop = base::AfterFunc(hctx, [raw] { raw->Close(); });
  auto done = [&] {
    stop();
    cancel();
  };
  if (auto w = raw->Write({reinterpret_cast<const uint8_t*>(req.data()), req.size()}); w.err) {
    done();
    return fail(base::Wrap("websocket: handshake", w.err));
  }
  std::string resp;
  size_t end = std::string::npos;
  uint8_t buf[kHandshakeReadChunk];
  while ((end = resp.find("\r\n\r\n")) == std::string::npos) {
    if (resp.size() > kMaxHandshakeResponse) {
      done();
      return fail(base::NewError("websocket: handshake response too long"));
    }
    auto r = raw->Read(buf);
    if (r.err) {
      done();
      return fail(base::Wrap("websocket: handshake", hctx.IsDone() && !ctx.IsDone()
                                                         ? base::Wrap("timeout", hctx.Err())
                                                         : r.err));
    }
    resp.append(reinterpret_cast<char*>(buf), r.n);
  }
  done();
  std::string head = resp.substr(0, end);
  std::string ahead = resp.substr(end + 4);
  std::string firstLine = head.substr(0, head.find("\r\n"));
  if (firstLine.size() < 12 || firstLine.compare(9, 3, "101") != 0) {
    return fail(base::NewError("websocket: bad handshake: " + firstLine.substr(0, 100)));
  }
  std::string want = AcceptKey(key);
  bool accepted = false;
  size_t pos = 0;
  while ((pos = head.find("\r\n", pos)) != std::string::npos) {
    pos += 2;
    size_t eol = head.find("\r\n", pos);
    std::string line = head.substr(pos, eol == std::string::npos ? std::string::npos : eol - pos);
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = lower(line.substr(0, colon));
    std::string value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(" \t"));
    value.erase(value.find_last_not_of(" \t") + 1);
    if (name == "sec-websocket-accept" && value == want) accepted = true;
  }
  if (!accepted) return fail(base::NewError("websocket: bad handshake: the server's accept key does not match"));
  return ConnPtr(std::make_shared<WSConn>(std::move(raw), std::move(ahead)));
}

base::Result<WSURL> ParseWSURL(std::string_view url) {
  WSURL u;
  std::string_view rest;
  if (url.starts_with("ws://")) {
    rest = url.substr(5);
  } else if (url.starts_with("wss://")) {
    u.secure = true;
    rest = url.substr(6);
  } else {
    return base::NewError("malformed ws or wss URL");
  }
  size_t slash = rest.find_first_of("/?");
  std::string_view hostport = rest.substr(0, slash);
  u.path = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  if (!u.path.empty() && u.path[0] == '?') u.path = "/" + u.path;
  auto hp = base::SplitHostPort(hostport);
  if (hp) {
    u.host = hp->first;
    int p = 0;
    for (char c : hp->second) {
      if (c < '0' || c > '9' || (p = p * 10 + (c - '0')) > 65535) return base::NewError("malformed ws or wss URL");
    }
    u.port = static_cast<uint16_t>(p);
  } else {
    u.host = std::string(hostport);
    if (u.host.size() > 2 && u.host.front() == '[') u.host = u.host.substr(1, u.host.size() - 2);
    u.port = u.secure ? 443 : 80;
  }
  if (u.host.empty() || u.port == 0) return base::NewError("malformed ws or wss URL");
  return u;
}

}  // namespace websocket
