#include "platform/http/tls.h"

#include <fmt/format.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/base/netaddr.h"
#include "platform/base/scratch.h"
#include "platform/base/span_cursor.h"
#include "platform/base/task.h"
#include "platform/http/openssl_errors.h"

namespace http {
namespace {

struct CtxFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
using CtxPtr = std::unique_ptr<SSL_CTX, CtxFree>;

// A client context trusting `rootsPEM`, or the system store when that is
// empty and `systemTrust` is set.  Without either it trusts nothing: only
// for connections whose pin is their check, which never consult a store.
base::Result<CtxPtr> newContext(const std::string& rootsPEM, bool systemTrust) {
  CtxPtr ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) return base::NewError("tls: " + OpenSSLErrors());
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  // A write buffer goes back once its records are out, so idle connections
  // cost little.  Reads turn the mode off: a read buffer goes back only when
  // the read waits (TLSConn::releaseBuffersIfIdle), not after every record.
  SSL_CTX_set_mode(ctx.get(), SSL_MODE_RELEASE_BUFFERS);
  if (rootsPEM.empty()) {
    if (systemTrust && SSL_CTX_set_default_verify_paths(ctx.get()) != 1) {
      return base::NewError("tls: cannot load the system trust store: " + OpenSSLErrors());
    }
    return ctx;
  }
  X509_STORE* store = SSL_CTX_get_cert_store(ctx.get());
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(rootsPEM.data(), static_cast<int>(rootsPEM.size())),
                                                BIO_free);
  int added = 0;
  while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
    X509_STORE_add_cert(store, cert);
    X509_free(cert);
    ++added;
  }
  ERR_clear_error();
  if (added == 0) return base::NewError("tls: no certificate in the given roots");
  return ctx;
}

// A context made once and shared (SSL_CTX is safe to share once
// configured).
struct SharedContext {
  std::once_flag once;
  CtxPtr ctx;
  base::Error err;
};

// The context for `cfg`: its own roots get a context of their own; the
// system store's context and the pinned-only one (no store: the system
// store costs about a megabyte of parsed certificates that a pinned
// connection never reads) are shared.
base::Result<SSL_CTX*> contextFor(const TLSClientConfig& cfg, CtxPtr& owned) {
  if (!cfg.rootsPEM.empty()) {
    auto c = newContext(cfg.rootsPEM, true);
    if (!c) return c.error();
    owned = std::move(*c);
    return owned.get();
  }
  // Never destroyed: a dial still under way at exit takes them.
  static auto& systemStore = *new SharedContext;
  static auto& pinnedOnly = *new SharedContext;
  const bool systemTrust = cfg.verifyChain || cfg.pinnedCertSHA256.empty();
  SharedContext& sc = systemTrust ? systemStore : pinnedOnly;
  std::call_once(sc.once, [&sc, systemTrust] {
    auto c = newContext("", systemTrust);
    if (c) {
      sc.ctx = std::move(*c);
    } else {
      sc.err = c.error();
    }
  });
  if (!sc.ctx) return sc.err;
  SSL_CTX_up_ref(sc.ctx.get());
  owned.reset(sc.ctx.get());
  return owned.get();
}

// What the TLS state writes (records, handshake messages, alerts), gathered
// for the connection to send outside its TLS lock.  The bytes sit in a
// staging area borrowed from the shared pool until they are sent, so a quiet
// connection holds none; appended, never cleared first.
struct TLSOutput {
  base::Scratch area;
  size_t len = 0;
  void Append(const void* p, size_t n) {
    uint8_t* d = area.Extend(len + n, len);
    std::memcpy(d + len, p, n);
    len += n;
  }
  const uint8_t* Data() { return area.Data(); }
  // The bytes are sent: the area goes back to the pool.
  void Sent() {
    len = 0;
    area.Release();
  }
};

// The write side of a TLS connection's state: a BIO whose writes append to
// its TLSOutput (one copy, where a memory BIO would take two and clear).
int tlsOutputWrite(BIO* b, const char* in, size_t n, size_t* written) {
  static_cast<TLSOutput*>(BIO_get_data(b))->Append(in, n);
  *written = n;
  return 1;
}

long tlsOutputCtrl(BIO* b, int cmd, long, void*) {
  switch (cmd) {
    case BIO_CTRL_FLUSH:
      return 1;
    case BIO_CTRL_PENDING:
    case BIO_CTRL_WPENDING:
      return static_cast<long>(static_cast<TLSOutput*>(BIO_get_data(b))->len);
    default:
      return 0;
  }
}

int tlsOutputCreate(BIO* b) {
  BIO_set_init(b, 1);
  return 1;
}

const BIO_METHOD* tlsOutputMethod() {
  static BIO_METHOD* const m = [] {
    BIO_METHOD* mm = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "tls output");
    if (mm) {
      BIO_meth_set_write_ex(mm, tlsOutputWrite);
      BIO_meth_set_ctrl(mm, tlsOutputCtrl);
      BIO_meth_set_create(mm, tlsOutputCreate);
    }
    return mm;
  }();
  return m;
}

// Plaintext bytes of a full record.
constexpr size_t kRecordPlain = SSL3_RT_MAX_PLAIN_LENGTH;
// Records a gathered write seals before it sends them: a send covers up to
// a megabyte, so a write that breaks off can tell which records left whole.
constexpr size_t kSealMarks = 64;

class TLSConn : public base::StreamConn, public base::RawStreamAccess, public base::GatherWriter,
                public base::ScatterReader, public base::ReadWaiter {
 public:
  TLSConn(base::StreamConnPtr raw, SSL* ssl, CtxPtr ctx)
      : raw_(std::move(raw)), rawControl_(dynamic_cast<base::RawControl*>(raw_.get())), ctx_(std::move(ctx)), ssl_(ssl) {
    rbio_ = BIO_new(BIO_s_mem());
    wbio_ = BIO_new(tlsOutputMethod());
    BIO_set_data(wbio_, &out_);
    BIO_set_mem_eof_return(rbio_, -1);
    SSL_set_bio(ssl_, rbio_, wbio_);
  }
  ~TLSConn() override {
    raw_->Close();
    SSL_free(ssl_);
  }

  // Runs the handshake on the calling thread.
  base::Error Handshake() {
    for (;;) {
      int rc;
      int sslErr;
      {
        std::lock_guard lk(sslMu_);
        ERR_clear_error();
        rc = SSL_connect(ssl_);
        mayHoldBuffers_ = true;
        sslErr = rc == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_, rc);
      }
      if (auto err = flushOutput()) return err;
      if (rc == 1) return {};
      if (sslErr == SSL_ERROR_WANT_READ) {
        if (auto err = feedInput()) return err;
        continue;
      }
      std::lock_guard lk(sslMu_);
      long verify = SSL_get_verify_result(ssl_);
      if (verify != X509_V_OK) {
        return base::NewError(fmt::format("tls: failed to verify certificate: {}",
                                          X509_verify_cert_error_string(verify)));
      }
      return base::NewError("tls: handshake failed: " + OpenSSLErrors());
    }
  }

  // True when a certificate of the peer's chain has one of the digests.
  bool ChainMatchesPin(const std::vector<std::string>& pins) {
    std::lock_guard lk(sslMu_);
    STACK_OF(X509)* chain = SSL_get_peer_cert_chain(ssl_);
    for (int i = 0; chain && i < sk_X509_num(chain); ++i) {
      unsigned char md[EVP_MAX_MD_SIZE];
      unsigned int n = 0;
      if (X509_digest(sk_X509_value(chain, i), EVP_sha256(), md, &n) != 1) continue;
      std::string d(reinterpret_cast<char*>(md), n);
      for (const auto& p : pins) {
        if (p == d) return true;
      }
    }
    return false;
  }

  // The verified chain and the peer's certificates, each in DER.
  std::pair<std::vector<std::string>, std::vector<std::string>> Chains() {
    std::lock_guard lk(sslMu_);
    auto der = [](STACK_OF(X509) * sk) {
      std::vector<std::string> out;
      for (int i = 0; sk && i < sk_X509_num(sk); ++i) {
        unsigned char* buf = nullptr;
        int n = i2d_X509(sk_X509_value(sk, i), &buf);
        if (n > 0) out.emplace_back(reinterpret_cast<char*>(buf), static_cast<size_t>(n));
        OPENSSL_free(buf);
      }
      return out;
    };
    return {der(SSL_get0_verified_chain(ssl_)), der(SSL_get_peer_cert_chain(ssl_))};
  }

  base::IoResult Read(std::span<uint8_t> buf) override {
    std::lock_guard rl(readMu_);
    if (buf.empty()) return {0, {}};
    for (;;) {
      size_t n = 0;
      const int sslErr = sslRead(buf, n);
      if (auto err = flushOutput()) return {0, err};
      if (sslErr == SSL_ERROR_NONE) return {n, {}};
      switch (sslErr) {
        case SSL_ERROR_WANT_READ:
          // Wait for the peer before taking the read chunk, and without
          // record buffers if the wait is a real one.
          releaseBuffersIfIdle();
          base::WaitReadable(*raw_);
          if (auto err = feedInput()) return {0, err};
          continue;
        case SSL_ERROR_ZERO_RETURN:
          return {0, base::ErrEOF()};
        default: {
          std::lock_guard lk(sslMu_);
          return {0, base::NewError("tls: " + OpenSSLErrors())};
        }
      }
    }
  }

  // Fills the buffers in order: waits while nothing at all was read, then
  // takes only what is here already (decrypted, buffered, or at the socket),
  // never waiting for more.  While the peer streams, one call takes several
  // records.  An error or the end after some bytes comes with the next call.
  base::IoResult ReadScatter(std::span<const std::span<uint8_t>> bufs) override {
    size_t got = 0;
    for (auto buf : bufs) {
      for (size_t off = 0; off < buf.size();) {
        base::IoResult r = got == 0 ? Read(buf) : readNow(buf.subspan(off));
        if (r.err) return got > 0 ? base::IoResult{got, {}} : r;
        if (r.n == 0) return {got, {}};
        off += r.n;
        got += r.n;
      }
    }
    return {got, {}};
  }

  // Readable when a record (or part of one) already waits here, else when
  // the raw connection is.
  void WaitReadable() override {
    {
      std::lock_guard lk(sslMu_);
      if (SSL_has_pending(ssl_) || BIO_ctrl_pending(rbio_) > 0 || (SSL_get_shutdown(ssl_) & SSL_RECEIVED_SHUTDOWN)) {
        return;
      }
    }
    releaseBuffersIfIdle();
    base::WaitReadable(*raw_);
  }

  uint64_t BufferReleases() const { return releases_.load(); }

  base::IoResult Write(std::span<const uint8_t> data) override {
    std::span<const uint8_t> one[1] = {data};
    return WriteGather(one);
  }

  // A record per part (larger parts split as TLS does), sent in one write
  // (one per kSealMarks records for a very large write).  A write that
  // breaks off counts the bytes of the records that left whole.
  base::IoResult WriteGather(std::span<const std::span<const uint8_t>> parts) override {
    std::lock_guard wl(writeMu_);
    if (writeErr_) return {0, writeErr_};
    // Where the records of each piece end in the output, and the caller's
    // bytes up to there.
    struct Mark {
      size_t wire, taken;
    };
    std::array<Mark, kSealMarks> marks;
    size_t written = 0;
    base::SpanCursor cur(parts);
    while (cur.Left() > 0) {
      size_t start = 0, sealed = 0;
      base::Error sealErr;
      {
        std::lock_guard lk(sslMu_);
        ERR_clear_error();
        start = out_.len;  // output of the TLS state that goes first
        size_t taken = written;
        for (std::span<const uint8_t> piece; sealed < kSealMarks && !(piece = cur.Next(kRecordPlain)).empty();) {
          size_t n = 0;
          mayHoldBuffers_ = true;
          if (SSL_write_ex(ssl_, piece.data(), piece.size(), &n) != 1) {
            sealErr = base::NewError("tls: " + OpenSSLErrors());
            break;
          }
          taken += n;
          marks[sealed++] = {out_.len - start, taken};
        }
      }
      base::IoResult r = drainLocked();
      if (r.err) {
        size_t taken = written;
        for (size_t i = 0; i < sealed && start + marks[i].wire <= r.n; ++i) taken = marks[i].taken;
        return {taken, r.err};
      }
      if (sealed > 0) written = marks[sealed - 1].taken;
      if (sealErr) return {written, sealErr};
    }
    return {written, {}};
  }

  base::Error Close() override { return raw_->Close(); }
  base::Error CloseRead() override { return raw_->CloseRead(); }
  base::Error CloseWrite() override {
    {
      std::lock_guard wl(writeMu_);
      {
        std::lock_guard lk(sslMu_);
        SSL_shutdown(ssl_);
        mayHoldBuffers_ = true;
      }
      (void)drainLocked();
    }
    return raw_->CloseWrite();
  }
  base::NetAddr LocalAddr() const override { return raw_->LocalAddr(); }
  base::NetAddr RemoteAddr() const override { return raw_->RemoteAddr(); }
  base::StreamConnPtr RawConn() const override { return raw_; }
  std::vector<uint8_t> TakeUnprocessedInput() override {
    std::lock_guard lk(sslMu_);
    std::vector<uint8_t> out(BIO_ctrl_pending(rbio_));
    if (!out.empty()) BIO_read(rbio_, out.data(), static_cast<int>(out.size()));
    return out;
  }
  base::Error SetReadDeadline(base::Deadline d) override { return raw_->SetReadDeadline(d); }
  base::Error SetWriteDeadline(base::Deadline d) override { return raw_->SetWriteDeadline(d); }

 private:
  // Sends whatever the TLS state produced, in order (raw writes happen only
  // under writeMu_).  Once the write side broke, its output is dropped and
  // reads go on.
  base::Error flushOutput() {
    {
      std::lock_guard lk(sslMu_);
      if (out_.len == 0) return {};
    }
    std::lock_guard wl(writeMu_);
    const bool broken = bool(writeErr_);
    base::Error err = drainLocked().err;
    return broken ? base::Error() : err;
  }

  // One SSL_read_ex into buf: SSL_ERROR_NONE with n set, or why not.
  int sslRead(std::span<uint8_t> buf, size_t& n) {
    std::lock_guard lk(sslMu_);
    ERR_clear_error();
    // Without the release-buffers mode: OpenSSL would give the read buffer
    // back after every record and take a new one for the next.
    SSL_clear_mode(ssl_, SSL_MODE_RELEASE_BUFFERS);
    const int rc = SSL_read_ex(ssl_, buf.data(), buf.size(), &n);
    SSL_set_mode(ssl_, SSL_MODE_RELEASE_BUFFERS);
    mayHoldBuffers_ = true;
    return rc == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_, rc);
  }

  // Like Read without waiting: 0 bytes and no error when no whole record is
  // here and the socket has nothing more at once (errors and the end are
  // left to the next Read, which meets them again).
  base::IoResult readNow(std::span<uint8_t> buf) {
    std::lock_guard rl(readMu_);
    for (;;) {
      size_t n = 0;
      const int sslErr = sslRead(buf, n);
      if (auto err = flushOutput()) return {0, err};
      if (sslErr == SSL_ERROR_NONE) return {n, {}};
      if (sslErr != SSL_ERROR_WANT_READ || !rawHasInput() || feedInput()) return {0, {}};
    }
  }

  // Gives back the record buffers (about 16 KiB each) when a read is about
  // to wait with nothing at hand: nothing decrypted or buffered in the TLS
  // state, nothing read ahead from the socket, nothing at the socket.  A
  // streaming read keeps its buffer from record to record; an idle
  // connection holds none, not even the write buffer a message after the
  // handshake (a session ticket) sets up.  Buffers still holding part of a
  // record are kept (OpenSSL refuses).
  void releaseBuffersIfIdle() {
    {
      std::lock_guard lk(sslMu_);
      if (!mayHoldBuffers_ || SSL_has_pending(ssl_) || BIO_ctrl_pending(rbio_) > 0) return;
    }
    if (rawHasInput()) return;
    std::lock_guard lk(sslMu_);
    if (SSL_free_buffers(ssl_) == 1) {
      mayHoldBuffers_ = false;
      releases_.fetch_add(1);
    }
  }

  // True when the raw connection is a system socket with input waiting (a
  // read takes it at once); false where that cannot be asked.
  bool rawHasInput() {
    if (!rawControl_) return false;
    bool ready = false;
    (void)rawControl_->Control([&ready](int fd) {
      pollfd p{fd, POLLIN, 0};
      ready = ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN) != 0;
    });
    return ready;
  }

  // Caller holds writeMu_.  Takes the output collected so far (the TLS
  // state goes on into the other buffer) and sends it; the count is of the
  // bytes sent.  Output that did not leave whole breaks the record stream
  // (the next record's sequence number would not match), so once a send
  // fails every later one fails with its error.
  base::IoResult drainLocked() {
    {
      std::lock_guard lk(sslMu_);
      if (out_.len == 0) return {0, writeErr_};
      std::swap(out_, sending_);
    }
    if (writeErr_) {
      sending_.Sent();
      return {0, writeErr_};
    }
    auto r = raw_->Write({sending_.Data(), sending_.len});
    sending_.Sent();
    if (r.err) writeErr_ = r.err;
    return r;
  }

  base::Error feedInput() {
    uint8_t tmp[16 * 1024];
    auto r = raw_->Read(tmp);
    if (r.n == 0) return r.err ? r.err : base::ErrEOF();
    std::lock_guard lk(sslMu_);
    BIO_write(rbio_, tmp, static_cast<int>(r.n));
    return {};
  }

  base::StreamConnPtr raw_;
  base::RawControl* const rawControl_;  // raw_'s, when it offers one
  CtxPtr ctx_;
  SSL* ssl_;
  BIO* rbio_ = nullptr;
  BIO* wbio_ = nullptr;
  std::mutex readMu_;
  std::mutex writeMu_;
  std::mutex sslMu_;
  TLSOutput out_;      // guarded by sslMu_: what the TLS state wrote (wbio_ appends here)
  bool mayHoldBuffers_ = false;  // guarded by sslMu_: a TLS call ran since the buffers went back
  std::atomic<uint64_t> releases_{0};  // times the buffers went back
  TLSOutput sending_;  // guarded by writeMu_: what is being sent
  base::Error writeErr_;  // guarded by writeMu_: the failed send that broke the record stream
};

}  // namespace

uint64_t TLSBufferReleases(const base::StreamConn& conn) {
  const auto* c = dynamic_cast<const TLSConn*>(&conn);
  return c ? c->BufferReleases() : 0;
}

base::Result<base::StreamConnPtr> TLSClient(const base::Context& ctx, base::StreamConnPtr raw,
                                            const TLSClientConfig& cfg) {
  CtxPtr sslCtx;
  auto c = contextFor(cfg, sslCtx);
  if (!c) {
    raw->Close();
    return c.error();
  }
  SSL* ssl = SSL_new(*c);
  if (!ssl) {
    raw->Close();
    return base::NewError("tls: " + OpenSSLErrors());
  }
  auto conn = std::make_shared<TLSConn>(raw, ssl, std::move(sslCtx));
  if (cfg.serverName.empty()) return base::NewError("tls: a server name is required");
  if (!cfg.verifyChain) {
    if (cfg.pinnedCertSHA256.empty()) {
      return base::NewError("tls: certificate verification cannot be turned off without a pinned certificate");
    }
    SSL_set_verify(ssl, SSL_VERIFY_NONE, nullptr);
  }
  if (!cfg.alpn.empty()) {
    std::string wire;
    for (const auto& p : cfg.alpn) {
      if (p.empty() || p.size() > 255) return base::NewError("tls: bad ALPN protocol name");
      wire += static_cast<char>(p.size());
      wire += p;
    }
    if (SSL_set_alpn_protos(ssl, reinterpret_cast<const uint8_t*>(wire.data()), static_cast<unsigned>(wire.size())) != 0) {
      return base::NewError("tls: cannot set ALPN: " + OpenSSLErrors());
    }
  }
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  if (base::IPAddr::Parse(cfg.serverName)) {
    if (X509_VERIFY_PARAM_set1_ip_asc(param, cfg.serverName.c_str()) != 1) {
      return base::NewError("tls: bad IP address " + cfg.serverName);
    }
  } else {
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    if (SSL_set1_host(ssl, cfg.serverName.c_str()) != 1 ||
        SSL_set_tlsext_host_name(ssl, cfg.serverName.c_str()) != 1) {
      return base::NewError("tls: bad server name " + cfg.serverName);
    }
  }

  auto [hsCtx, cancel] = base::WithTimeout(ctx, cfg.handshakeTimeout);
  auto stop = base::AfterFunc(hsCtx, [raw] { raw->Close(); });
  // The handshake runs on a task of its own that the caller waits for: what
  // it leaves with the thread that ran it (the allocator's cache of the
  // blocks the handshake freed, OpenSSL's per-thread random generators and
  // error queue: about 7 KiB) goes back when that task ends, instead of
  // staying with a caller that may then wait on the connection for hours.
  base::Error err = base::NewError("tls: the handshake was interrupted");
  base::TaskOptions hsTask;
  hsTask.stackSize = 128 * 1024;
  if (base::Task hs = base::spawn("tls-handshake", [&err, &conn] { err = conn->Handshake(); }, hsTask);
      hs.Joinable()) {
    hs.Join();
  } else {
    err = conn->Handshake();
  }
  stop();
  bool expired = hsCtx.IsDone();
  base::Error why = hsCtx.Err();
  cancel();
  if (err) {
    raw->Close();
    if (expired) {
      if (ctx.IsDone()) return ctx.Err();
      return base::Wrap("tls: handshake timeout", why);
    }
    return err;
  }
  if (expired) {
    raw->Close();
    return ctx.IsDone() ? ctx.Err() : base::Wrap("tls: handshake timeout", why);
  }
  if (!cfg.pinnedCertSHA256.empty() && !conn->ChainMatchesPin(cfg.pinnedCertSHA256)) {
    raw->Close();
    return base::NewError("tls: the server's certificate chain holds no pinned certificate");
  }
  if (cfg.checkChain) {
    auto [verified, peer] = conn->Chains();
    if (auto cerr = cfg.checkChain(verified, peer)) {
      raw->Close();
      return cerr;
    }
  }
  return base::StreamConnPtr(conn);
}

}  // namespace http
