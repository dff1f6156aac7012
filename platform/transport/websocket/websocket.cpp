#include "platform/transport/websocket/websocket.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstring>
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

class WSConn : public Conn, public base::GatherWriter {
 public:
  WSConn(base::StreamConnPtr raw, std::string ahead) : raw_(std::move(raw)), in_(std::move(ahead)) {}
  ~WSConn() override { raw_->Close(); }

  base::IoResult Read(std::span<uint8_t> buf) override {
    std::lock_guard lk(readMu_);
    while (msgAt_ >= msg_.size()) {
      msg_.clear();
      msgAt_ = 0;
      if (base::Error e = readMessageLocked(&msg_)) return {0, e};
    }
    size_t n = std::min(buf.size(), msg_.size() - msgAt_);
    std::memcpy(buf.data(), msg_.data() + msgAt_, n);
    msgAt_ += n;
    return {n, {}};
  }

  base::Error ReadMessage(std::string* out) override {
    std::lock_guard lk(readMu_);
    if (msgAt_ < msg_.size()) {
      *out = msg_.substr(msgAt_);
      msg_.clear();
      msgAt_ = 0;
      return {};
    }
    out->clear();
    return readMessageLocked(out);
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

  // Makes sure `in_` holds at least n bytes past inAt_.
  base::Error need(size_t n) {
    while (in_.size() - inAt_ < n) {
      if (inAt_ > 0) {
        in_.erase(0, inAt_);
        inAt_ = 0;
      }
      uint8_t buf[16384];
      auto r = raw_->Read(buf);
      if (r.err) return r.err;
      in_.append(reinterpret_cast<char*>(buf), r.n);
    }
    return {};
  }

  base::Error readMessageLocked(std::string* out) {
    if (gotClose_) return base::ErrEOF();
    bool inMessage = false;
    for (;;) {
      FrameHeader h;
      size_t hl = 0;
      for (;;) {
        auto p = ParseFrameHeader({reinterpret_cast<const uint8_t*>(in_.data()) + inAt_, in_.size() - inAt_}, &h);
        if (!p) return p.error();
        if (*p > 0) {
          hl = *p;
          break;
        }
        if (base::Error e = need(in_.size() - inAt_ + 1)) return e;
      }
      if (base::Error e = need(hl + h.length)) return e;
      std::string_view payload(in_.data() + inAt_ + hl, h.length);
      inAt_ += hl + h.length;
      switch (h.opcode) {
        case kPing: {
          std::lock_guard lk(writeMu_);
          if (!writeClosed_) {
            writeFrameLocked(kPong, {reinterpret_cast<const uint8_t*>(payload.data()), payload.size()});
          }
          continue;
        }
        case kPong:
          continue;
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
        case kCont:
          if (!inMessage) return base::NewError("websocket: continuation without a message");
          break;
        default:  // text, binary
          if (inMessage) return base::NewError("websocket: new message inside a fragmented one");
          inMessage = true;
      }
      if (out->size() + payload.size() > kMaxMessage) return base::NewError("websocket: message too large");
      out->append(payload);
      if (h.fin) return {};
    }
  }

  base::StreamConnPtr raw_;
  std::mutex readMu_;
  std::string in_;     // guarded by readMu_: bytes read from raw_, from inAt_ on unparsed
  size_t inAt_ = 0;    // guarded by readMu_
  std::string msg_;    // guarded by readMu_: the message Read hands out
  size_t msgAt_ = 0;   // guarded by readMu_
  bool gotClose_ = false;  // guarded by readMu_
  std::mutex writeMu_;
  bool writeClosed_ = false;  // guarded by writeMu_
  base::Error cutErr_;        // guarded by writeMu_: the failure that cut a frame short
};

}  // namespace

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
  uint8_t buf[2048];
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
