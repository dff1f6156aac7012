#include "platform/transport/shadowsocks/stream_dialer.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <vector>

#include "platform/base/scratch.h"
#include "platform/base/span_cursor.h"
#include "platform/base/task.h"
#include "platform/base/timer.h"
#include "platform/transport/shadowsocks/address.h"
#include "platform/transport/shadowsocks/stream.h"

namespace shadowsocks {
namespace {

// Plaintext sealed per write to the server: a relay's batch of pooled
// buffers fits in one, so a large application write does not need a buffer
// of its own size.
constexpr size_t kWriteBatch = 80 * 1024;

class SsStreamConn final : public base::StreamConn,
                           public base::GatherWriter,
                           public base::ScatterReader,
                           public base::ReadWaiter,
                           public std::enable_shared_from_this<SsStreamConn> {
 public:
  SsStreamConn(base::StreamConnPtr server, std::shared_ptr<const EncryptionKey> key,
               std::unique_ptr<StreamSealer> sealer, const SocksAddress& header)
      : server_(std::move(server)), sealer_(std::move(sealer)), header_(header), opener_(std::move(key)) {
    opener_.RefuseSalt(sealer_->Salt());
  }

  // Arms the wait for the first application bytes (or sends the header now).
  base::Error Start(base::Duration wait) {
    if (wait <= base::Duration::zero()) {
      std::lock_guard lk(writeMu_);
      return flushHeaderLocked();
    }
    // The timer is left to fire even when data came first (it then finds
    // nothing to do); it holds only a weak reference to the connection.
    std::weak_ptr<SsStreamConn> weak = weak_from_this();
    base::Timer::After(wait, [weak] {
      auto self = weak.lock();
      if (!self || !self->headerPending_.load()) return;
      // Timer callbacks must not block: the write happens on a short task.
      base::spawn("ss-header", [self] {
        std::lock_guard lk(self->writeMu_);
        (void)self->flushHeaderLocked();
      });
    });
    return {};
  }

  base::IoResult Read(std::span<uint8_t> buf) override {
    std::lock_guard lk(readMu_);
    if (buf.empty()) return {};
    for (;;) {
      auto next = opener_.Next();
      if (!next) return {0, next.error()};
      // This record, then every further one already received whole, while
      // the buffer has room: never waits for more input.
      if (!next->empty()) return {takeOpenedLocked(buf), {}};
      if (readEnd_) return {0, readEnd_};
      base::IoResult r = server_->Read(opener_.Space());
      if (r.n > 0) {
        opener_.Received(r.n);
        continue;
      }
      if (!r.err) continue;
      if (base::errors::Is(r.err, base::ErrEOF())) {
        readEnd_ = opener_.Partial() ? base::ErrUnexpectedEOF() : base::ErrEOF();
        continue;  // hand out what is already opened first
      }
      return {0, r.err};
    }
  }

  // Fills the buffers in order: waits (as Read does) only while nothing was
  // read, then takes the records already received whole without reading
  // the server again, so a relay hands on what one read brought in a
  // single step.
  base::IoResult ReadScatter(std::span<const std::span<uint8_t>> bufs) override {
    size_t got = 0;
    for (auto buf : bufs) {
      if (buf.empty()) continue;
      base::IoResult r{};
      if (got == 0) {
        r = Read(buf);
      } else {
        std::lock_guard lk(readMu_);
        r.n = takeOpenedLocked(buf);
      }
      if (r.err) return got > 0 ? base::IoResult{got, {}} : r;
      got += r.n;
      if (r.n < buf.size()) break;
    }
    return {got, {}};
  }

  // Readable when a whole record (or an error, or the end) already waits
  // here, else when the server connection is.
  void WaitReadable() override {
    {
      std::lock_guard lk(readMu_);
      if (readEnd_) return;
      auto next = opener_.Next();
      if (!next || !next->empty()) return;
    }
    base::WaitReadable(*server_);
  }

  base::IoResult Write(std::span<const uint8_t> data) override {
    std::span<const uint8_t> one[1] = {data};
    return WriteGather(one);
  }

  // The parts go out in writes of up to kWriteBatch plaintext bytes each,
  // sealed straight from the caller's buffers; records span parts.  A write
  // that breaks off counts the caller's bytes of the records that left
  // whole (never the header's).
  base::IoResult WriteGather(std::span<const std::span<const uint8_t>> parts) override {
    std::lock_guard lk(writeMu_);
    if (writeErr_) return {0, writeErr_};
    size_t done = 0;
    base::SpanCursor cur(parts);
    while (cur.Left() > 0) {
      batch_.clear();
      size_t head = 0;
      // The first record carries the header and as much data as fits beside it.
      if (headerPending_.load()) {
        batch_.push_back(header_.Bytes());
        head = header_.Bytes().size();
      }
      size_t bytes = head;
      for (std::span<const uint8_t> piece; !(piece = cur.Next(kWriteBatch - bytes)).empty();) {
        batch_.push_back(piece);
        bytes += piece.size();
      }
      size_t taken = 0;
      base::Error err = sendLocked(bytes, taken);
      done += taken > head ? taken - head : 0;
      if (err) return fail(done, err);
    }
    return {done, {}};
  }

  base::Error Close() override { return server_->Close(); }

  base::Error CloseRead() override { return server_->CloseRead(); }

  base::Error CloseWrite() override {
    // The server must learn the target even if nothing was written.  Once
    // the header is out, no lock is taken, so a Write blocked on a stalled
    // peer does not hold up the shutdown.
    if (headerPending_.load()) {
      std::lock_guard lk(writeMu_);
      if (base::Error err = flushHeaderLocked()) return err;
    }
    return server_->CloseWrite();
  }

  base::NetAddr LocalAddr() const override { return server_->LocalAddr(); }
  base::NetAddr RemoteAddr() const override { return server_->RemoteAddr(); }
  base::Error SetDeadline(base::Deadline d) override { return server_->SetDeadline(d); }
  base::Error SetReadDeadline(base::Deadline d) override { return server_->SetReadDeadline(d); }
  base::Error SetWriteDeadline(base::Deadline d) override { return server_->SetWriteDeadline(d); }

 private:
  // Copies opened records into buf while it has room; an error of the next
  // record is left to the next read.
  size_t takeOpenedLocked(std::span<uint8_t> buf) {
    size_t n = 0;
    for (auto next = opener_.Next(); next && !next->empty() && n < buf.size(); next = opener_.Next()) {
      const size_t k = std::min(buf.size() - n, next->size());
      std::memcpy(buf.data() + n, next->data(), k);
      opener_.Consume(k);
      n += k;
    }
    return n;
  }

  base::IoResult fail(size_t done, const base::Error& err) {
    // A write that broke off leaves the record stream unusable.
    writeErr_ = err;
    return {done, err};
  }

  base::Error flushHeaderLocked() {
    if (!headerPending_.load()) return {};
    if (writeErr_) return writeErr_;
    batch_.clear();
    batch_.push_back(header_.Bytes());
    size_t taken = 0;
    if (base::Error err = sendLocked(header_.Bytes().size(), taken)) return fail(0, err).err;
    return {};
  }

  // Seals batch_ (`bytes` in all) and sends it; the header is out after.
  // `taken`: the plaintext bytes of batch_ whose records left whole.
  base::Error sendLocked(size_t bytes, size_t& taken) {
    taken = 0;
    base::Scratch wbuf;  // borrowed for this send only
    const size_t salt = sealer_->SaltSent() ? 0 : sealer_->Salt().size();
    uint8_t* out = wbuf.Reserve(sealer_->SealedSize(bytes));
    auto n = sealer_->SealParts(batch_, out);
    if (!n) return n.error();
    base::IoResult r = server_->Write({out, *n});
    if (r.err) {
      if (r.n > salt) {
        taken = base::WholeRecordsPayload(r.n - salt, bytes, kMaxPayloadSize, kLengthBlockSize + kTagSize);
      }
      return r.err;
    }
    taken = bytes;
    headerPending_.store(false);
    return {};
  }

  base::StreamConnPtr server_;

  std::mutex writeMu_;
  std::unique_ptr<StreamSealer> sealer_;
  SocksAddress header_;
  std::atomic<bool> headerPending_{true};
  std::vector<std::span<const uint8_t>> batch_;  // the plaintext of one send
  base::Error writeErr_;

  std::mutex readMu_;
  StreamOpener opener_;
  base::Error readEnd_;
};

}  // namespace

base::Result<base::StreamConnPtr> NewStreamConn(base::StreamConnPtr server,
                                                std::shared_ptr<const EncryptionKey> key,
                                                std::string_view address,
                                                const StreamDialerOptions& opts) {
  auto header = SocksAddress::FromHostPort(address);
  if (!header) {
    server->Close();
    return header.error();
  }
  const SaltGenerator& salts = opts.saltGenerator ? *opts.saltGenerator : *RandomSaltGenerator();
  auto sealer = StreamSealer::New(key, salts);
  if (!sealer) {
    server->Close();
    return sealer.error();
  }
  auto conn = std::make_shared<SsStreamConn>(server, std::move(key), std::move(*sealer), *header);
  if (base::Error err = conn->Start(opts.clientDataWait)) {
    server->Close();
    return err;
  }
  return base::StreamConnPtr(std::move(conn));
}

StreamDialer::StreamDialer(StreamConnectFunc endpoint, std::shared_ptr<const EncryptionKey> key,
                           StreamDialerOptions opts)
    : endpoint_(std::move(endpoint)), key_(std::move(key)), opts_(std::move(opts)) {}

base::Result<base::StreamConnPtr> StreamDialer::DialStream(const base::Context& ctx,
                                                           std::string_view address) const {
  // Refuse a bad target before a connection is made for it.
  if (auto header = SocksAddress::FromHostPort(address); !header) return header.error();
  auto server = endpoint_(ctx);
  if (!server) return server.error();
  if (!*server) return base::NewError("shadowsocks: endpoint returned no connection");
  return NewStreamConn(std::move(*server), key_, address, opts_);
}

}  // namespace shadowsocks
