// "vmess" with the AEAD header (alterId 0): the request header sealed
// under the user's command key with a time-stamped auth id, the body in
// chunks of AES-128-GCM or ChaCha20-Poly1305 with a plain 2-byte size, an
// empty chunk ending the uplink.  The response header opens under keys
// derived from the request's body key and IV.  UDP travels as one
// datagram per chunk.  Legacy (alterId > 0) headers are refused at build.
#include "platform/engine/outbound_vmess.h"

#include <openssl/evp.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>

#include "platform/base/scratch.h"
#include "platform/base/span_cursor.h"
#include "platform/engine/json_read.h"
#include "platform/engine/proto_util.h"
#include "platform/engine/random.h"
#include "platform/engine/registry.h"
#include "platform/engine/relay.h"
#include "platform/engine/relay_packet.h"
#include "platform/engine/uuid.h"
#include "platform/engine/vmess_crypto.h"

namespace engine {
namespace {

namespace jr = jsonread;
using vmess::Key16;

constexpr size_t kChunkPlain = 8192 - 16;
// A chunk's framing: its 2-byte size and the tag.
constexpr size_t kChunkOverhead = 2 + 16;
// Plaintext sealed per write to the server: whole chunks, enough that the
// relay's batch of pooled buffers leaves in one write.
constexpr size_t kWriteBatch = 9 * kChunkPlain;
constexpr uint8_t kSecAES128GCM = 3, kSecChaCha = 4;

// Bytes from the server not yet handed out: whole chunks are opened in
// place.  Room for the largest chunk (a 2-byte size field and 65,535 sealed
// bytes) and the largest response header, with more to spare for the
// chunks one read brings; borrowed from the shared scratch pool only while
// something is in it.
constexpr size_t kReadBuffer = 80 * 1024;

class VmessConn : public base::StreamConn,
                  public base::GatherWriter,
                  public base::ScatterReader,
                  public base::ReadWaiter {
 public:
  VmessConn(base::StreamConnPtr raw, vmess::Cipher c, const Key16& key, const Key16& iv, uint8_t v, std::string header)
      : raw_(std::move(raw)),
        rawScatter_(dynamic_cast<base::ScatterReader*>(raw_.get())),
        rawWaiter_(dynamic_cast<base::ReadWaiter*>(raw_.get())),
        header_(std::move(header)),
        up_(c, key, iv),
        down_(c, key, iv, v) {}

  base::IoResult Write(std::span<const uint8_t> d) override {
    std::span<const uint8_t> one[1] = {d};
    return WriteGather(one);
  }

  // Chunks of kChunkPlain bytes that may span parts, sealed straight from
  // the parts into the write buffer; a write of up to kWriteBatch bytes of
  // them at a time (the request header goes with the first).  A write that
  // breaks off counts the bytes of the chunks that left whole; the chunk
  // stream is broken then (its nonces run on), so every later write fails.
  base::IoResult WriteGather(std::span<const std::span<const uint8_t>> parts) override {
    std::lock_guard lk(writeMu_);
    if (writeErr_) return {0, writeErr_};
    base::SpanCursor cur(parts);
    base::Scratch wbuf;  // borrowed for this write only
    size_t done = 0;
    auto fail = [&](const base::Error& e, size_t taken) -> base::IoResult {
      writeErr_ = e;
      return {done + taken, e};
    };
    while (cur.Left() > 0 || !header_.empty()) {
      size_t batch = std::min(kWriteBatch, cur.Left());
      size_t chunks = (batch + kChunkPlain - 1) / kChunkPlain;
      const size_t head = header_.size();
      uint8_t* out = wbuf.Reserve(head + batch + chunks * kChunkOverhead);
      size_t at = head;
      std::memcpy(out, header_.data(), at);
      header_.clear();
      for (size_t left = batch; left > 0;) {
        size_t n = std::min(kChunkPlain, left);
        out[at] = static_cast<uint8_t>((n + 16) >> 8);
        out[at + 1] = static_cast<uint8_t>(n + 16);
        uint8_t* body = out + at + 2;
        if (base::Error e = up_.SealBegin()) return fail(e, 0);
        for (size_t filled = 0; filled < n;) {
          std::span<const uint8_t> piece = cur.Next(n - filled);
          if (base::Error e = up_.SealPiece(piece, body + filled)) return fail(e, 0);
          filled += piece.size();
        }
        if (base::Error e = up_.SealEnd(body + n)) return fail(e, 0);
        at += 2 + n + 16;
        left -= n;
      }
      auto w = raw_->Write({out, at});
      if (w.err) {
        return fail(w.err, w.n > head ? base::WholeRecordsPayload(w.n - head, batch, kChunkPlain, kChunkOverhead) : 0);
      }
      done += batch;
    }
    return {done, {}};
  }

  // The uplink's end: the empty chunk.
  base::Error CloseWrite() override {
    std::lock_guard lk(writeMu_);
    if (writeErr_) return writeErr_;
    if (ended_) return {};
    ended_ = true;
    std::string out = std::move(header_);
    header_.clear();
    if (base::Error e = appendChunk({}, out)) return e;
    return raw_->Write({reinterpret_cast<const uint8_t*>(out.data()), out.size()}).err;
  }

  base::IoResult Read(std::span<uint8_t> buf) override {
    std::span<uint8_t> one[1] = {buf};
    return ReadScatter(one);
  }

  // Fills the buffers in order with the plaintext of every chunk already
  // received whole: reads the server (once, taking what it has at hand)
  // only while nothing was handed out, so it never waits once it has bytes.
  // An error or the end after some bytes comes with the next call.
  base::IoResult ReadScatter(std::span<const std::span<uint8_t>> bufs) override {
    std::lock_guard lk(readMu_);
    size_t got = 0;
    for (auto buf : bufs) {
      for (size_t off = 0; off < buf.size();) {
        if (plainBeg_ == plainEnd_) {
          auto opened = openNextLocked(got == 0);
          if (!opened) return got > 0 ? base::IoResult{got, {}} : base::IoResult{0, opened.error()};
          if (!*opened) return {got, {}};
        }
        const size_t k = std::min(buf.size() - off, plainEnd_ - plainBeg_);
        std::memcpy(buf.data() + off, in_.Data() + plainBeg_, k);
        plainBeg_ += k;
        off += k;
        got += k;
      }
    }
    return {got, {}};
  }

  // Readable when plaintext, a whole chunk (or one that fails), the end or
  // an error is at hand; otherwise waits on the server connection, holding
  // no read buffer when nothing is buffered.
  void WaitReadable() override {
    {
      std::lock_guard lk(readMu_);
      if (answersNowLocked()) return;
      if (inBeg_ == inEnd_ && gotHeader_) {
        in_.Release();
        inBeg_ = inEnd_ = 0;
      }
    }
    if (rawWaiter_) rawWaiter_->WaitReadable();
  }

  size_t BufferBytes() const {
    std::lock_guard lk(readMu_);
    return in_.Holds() ? in_.Capacity() : 0;
  }

  // One whole chunk (a datagram on UDP requests).
  base::Error ReadChunk(std::vector<uint8_t>& out) {
    std::lock_guard lk(readMu_);
    if (plainBeg_ == plainEnd_) {
      auto opened = openNextLocked(true);
      if (!opened) return opened.error();
    }
    out.assign(in_.Data() + plainBeg_, in_.Data() + plainEnd_);
    plainBeg_ = plainEnd_;
    return {};
  }

  base::Error Close() override { return raw_->Close(); }
  base::Error CloseRead() override { return raw_->CloseRead(); }
  base::NetAddr LocalAddr() const override { return raw_->LocalAddr(); }
  base::NetAddr RemoteAddr() const override { return raw_->RemoteAddr(); }
  base::Error SetReadDeadline(base::Deadline d) override { return raw_->SetReadDeadline(d); }
  base::Error SetWriteDeadline(base::Deadline d) override { return raw_->SetWriteDeadline(d); }

 private:
  base::Error appendChunk(std::span<const uint8_t> plain, std::string& out) {
    PutU16(out, static_cast<uint16_t>(plain.size() + 16));
    return up_.Seal(plain, out);
  }

  bool answersNowLocked() {
    if (plainBeg_ < plainEnd_ || readErr_ || eof_) return true;
    const size_t have = inEnd_ - inBeg_;
    if (!gotHeader_) return have >= 18;  // its length, at least: a read may still wait for the rest
    if (have < 2) return false;
    auto size = vmess::ResponseReader::ChunkSize(in_.Data() + inBeg_);
    return !size || have >= 2 + *size;
  }

  // Makes the next chunk's plaintext current (plainBeg_..plainEnd_): opens
  // one already received whole or, when `mayRead`, reads the server until
  // one is.  False when none is whole and it may not read; ErrEOF after the
  // empty last chunk.  A broken stream (a bad header or chunk, or an end
  // inside one) fails every later read alike.
  base::Result<bool> openNextLocked(bool mayRead) {
    for (;;) {
      if (readErr_) return readErr_;
      if (eof_) return base::ErrEOF();
      std::span<uint8_t> have(in_.Data() + inBeg_, inEnd_ - inBeg_);
      if (!gotHeader_) {
        auto took = down_.TakeHeader(have);
        if (!took) {
          readErr_ = took.error();
          continue;
        }
        if (*took > 0) {
          inBeg_ += *took;
          gotHeader_ = true;
          continue;
        }
      } else if (have.size() >= 2) {
        auto size = vmess::ResponseReader::ChunkSize(have.data());
        if (!size) {
          readErr_ = size.error();
          continue;
        }
        if (have.size() >= 2 + *size) {
          if (base::Error e = down_.OpenChunk(have.subspan(2, *size))) {
            readErr_ = e;
            continue;
          }
          plainBeg_ = inBeg_ + 2;
          plainEnd_ = plainBeg_ + *size - 16;
          inBeg_ += 2 + *size;
          if (plainBeg_ == plainEnd_) {
            eof_ = true;
            continue;
          }
          return true;
        }
      }
      if (!mayRead) return false;
      if (base::Error e = fillLocked()) return e;
    }
  }

  // One read of the server into the free end of the read buffer (what is
  // left moves to the front first).  Called only with no plaintext pending.
  base::Error fillLocked() {
    if (!in_.Holds()) {
      in_.Reserve(kReadBuffer);
    } else if (inBeg_ > 0) {
      std::memmove(in_.Data(), in_.Data() + inBeg_, inEnd_ - inBeg_);
      inEnd_ -= inBeg_;
      inBeg_ = 0;
    }
    plainBeg_ = plainEnd_ = 0;
    base::IoResult r = base::ReadAtHand(*raw_, rawScatter_, {in_.Data() + inEnd_, kReadBuffer - inEnd_});
    if (r.n > 0) {
      inEnd_ += r.n;
      return {};
    }
    if (!r.err) return {};
    if (!base::errors::Is(r.err, base::ErrEOF())) return r.err;
    // The server's end: clean between chunks, a broken stream inside one.
    if (inBeg_ == inEnd_) {
      eof_ = true;
    } else {
      readErr_ = base::ErrUnexpectedEOF();
    }
    return {};
  }

  base::StreamConnPtr raw_;
  base::ScatterReader* const rawScatter_;  // raw_'s, when it offers one
  base::ReadWaiter* const rawWaiter_;      // raw_'s, when it offers one
  std::mutex writeMu_;
  std::string header_;  // guarded by writeMu_: the sealed request header, sent with the first write
  bool ended_ = false;  // guarded by writeMu_
  base::Error writeErr_;  // guarded by writeMu_: the failure that broke the chunk stream
  vmess::ChunkAEAD up_;  // guarded by writeMu_
  mutable std::mutex readMu_;
  vmess::ResponseReader down_;  // guarded by readMu_
  base::Scratch in_;  // guarded by readMu_: kReadBuffer bytes from the server, borrowed while any are in it
  size_t inBeg_ = 0, inEnd_ = 0;   // guarded by readMu_: the bytes of in_ not yet parsed
  size_t plainBeg_ = 0, plainEnd_ = 0;  // guarded by readMu_: the opened chunk's plaintext left in in_
  bool gotHeader_ = false;  // guarded by readMu_
  bool eof_ = false;        // guarded by readMu_: the empty last chunk, or the server's end between chunks
  base::Error readErr_;     // guarded by readMu_: what broke the response stream
};

// Datagrams over a VMess UDP request: each one is one chunk.
class VmessPacketConn : public base::PacketConn {
 public:
  explicit VmessPacketConn(std::shared_ptr<VmessConn> c) : c_(std::move(c)) {}
  base::IoResult Read(std::span<uint8_t> buf) override {
    std::vector<uint8_t> d;
    if (base::Error e = c_->ReadChunk(d)) return {0, e};
    size_t n = std::min(buf.size(), d.size());
    std::memcpy(buf.data(), d.data(), n);
    return {n, {}};
  }
  base::IoResult Write(std::span<const uint8_t> d) override {
    if (d.size() > kChunkPlain) return {0, base::NewError("vmess: datagram too large")};
    return c_->Write(d);
  }
  base::Error Close() override { return c_->Close(); }
  base::NetAddr LocalAddr() const override { return c_->LocalAddr(); }
  base::NetAddr RemoteAddr() const override { return c_->RemoteAddr(); }
  base::Error SetReadDeadline(base::Deadline d) override { return c_->SetReadDeadline(d); }
  base::Error SetWriteDeadline(base::Deadline d) override { return c_->SetWriteDeadline(d); }

 private:
  std::shared_ptr<VmessConn> c_;
};

class Vmess : public Proxy {
 public:
  Vmess(Destination server, std::array<uint8_t, 16> id, vmess::Cipher c)
      : server_(std::move(server)), cmdKey_(vmess::CmdKey(id)), cipher_(c) {}

  base::Error Process(const base::Context& ctx, const Link& link, OutboundDialer& dialer) override {
    auto target = FlowTarget(ctx);
    if (!target) return target.error();
    auto c = DialWithRetry(ctx, dialer, server_, false);
    if (!c) return c.error();
    ConnCloser closeAtEnd(*c);
    Key16 key, iv;
    RandomBytes(key);
    RandomBytes(iv);
    uint8_t rnd[2];
    RandomBytes(rnd);
    uint8_t v = rnd[0];
    uint8_t padLen = rnd[1] & 0x0f;
    std::string h;
    h.push_back(1);
    h.append(reinterpret_cast<const char*>(iv.data()), 16);
    h.append(reinterpret_cast<const char*>(key.data()), 16);
    h.push_back(static_cast<char>(v));
    h.push_back(0x01);  // chunk stream
    h.push_back(static_cast<char>(padLen << 4 | (cipher_ == vmess::Cipher::kAES128GCM ? kSecAES128GCM : kSecChaCha)));
    h.push_back(0);
    bool udp = target->network == Network::kUDP;
    h.push_back(udp ? 2 : 1);
    if (base::Error e = AppendPortThenAddr(h, *target)) return e;
    std::string pad(padLen, '\0');
    RandomBytes({reinterpret_cast<uint8_t*>(pad.data()), pad.size()});
    h += pad;
    uint32_t f = vmess::FNV1a32({reinterpret_cast<const uint8_t*>(h.data()), h.size()});
    for (int i = 0; i < 4; ++i) h.push_back(static_cast<char>(f >> (24 - 8 * i)));
    int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
    auto sealed = vmess::SealHeader(cmdKey_, h, now);
    if (!sealed) return sealed.error();
    auto conn = std::make_shared<VmessConn>(*c, cipher_, key, iv, v, std::move(*sealed));
    if (udp) return RelayPacketConn(ctx, link, std::make_shared<VmessPacketConn>(conn), *target);
    return RelayStream(ctx, link, conn);
  }

 private:
  Destination server_;
  const Key16 cmdKey_;
  const vmess::Cipher cipher_;
};

base::Result<std::shared_ptr<Proxy>> buildVmess(const ProxyBuild& b) {
  auto su = jr::FirstServerUser(b.scope, b.settings);
  if (!su) return su.error();
  const jr::json& u = *su->user;
  const std::string& upath = su->path;
  auto alter = jr::Int(b.scope, u, "alterId", upath, 0, 0, 65535);
  if (!alter) return alter.error();
  if (*alter != 0) return b.scope.Fail(upath + ".alterId", "legacy VMess headers (alterId above 0) are not supported");
  auto sec = jr::String(b.scope, u, "security", upath, "auto");
  if (!sec) return sec.error();
  vmess::Cipher c;
  if (*sec == "auto" || *sec == "aes-128-gcm" || sec->empty()) c = vmess::Cipher::kAES128GCM;
  else if (*sec == "chacha20-poly1305") c = vmess::Cipher::kChaCha20Poly1305;
  else return b.scope.Fail(upath + ".security", "security \"" + *sec + "\" is not supported");
  return std::shared_ptr<Proxy>(std::make_shared<Vmess>(su->server, su->id, c));
}

ENGINE_REGISTER(RegisterProxy("vmess", buildVmess));

}  // namespace

base::StreamConnPtr NewVmessConn(base::StreamConnPtr raw, vmess::Cipher c, const vmess::Key16& key,
                                 const vmess::Key16& iv, uint8_t v, std::string sealedHeader) {
  return std::make_shared<VmessConn>(std::move(raw), c, key, iv, v, std::move(sealedHeader));
}

size_t VmessReadBufferBytes(const base::StreamConn& c) {
  auto* v = dynamic_cast<const VmessConn*>(&c);
  return v ? v->BufferBytes() : 0;
}

}  // namespace engine
