// The "h2" (also "http") stream transport: each connection is one HTTP/2
// stream over TLS (ALPN "h2"): a PUT whose request body carries the uplink
// and whose response body carries the downlink.  "httpSettings": host (a
// list; the first is the :authority, default "www.example.com", as servers
// expect when they name none) and path (default "/").  Without TLS the outbound is refused at build.
//
// One nghttp2 session per connection, driven under one mutex: writers feed
// the upload buffer and push frames out; a reader task feeds what the
// server sends and pushes out what that unblocked (window updates, more
// upload).  The upload buffer is bounded; a writer waits while it is full.

#include <deque>
#include <nlohmann/json.hpp>

#include "platform/base/task.h"
#include "platform/engine/flow.h"
#include "platform/engine/json_read.h"
#include "platform/engine/nghttp2_library.h"
#include "platform/engine/registry.h"
#include "platform/base/sync.h"

namespace engine {
namespace {

using nlohmann::json;
namespace jr = jsonread;

// A hard bound: Write takes no more than the room left, so up_ never grows past it.
constexpr size_t kMaxUpload = 256 * 1024;
// A soft bound, checked after a socket read has been parsed: with one byte of room left the reader
// still takes up to 16384 more bytes.
constexpr size_t kMaxDownload = 1 << 20;

// One condition variable serves three kinds of waiter: Read waiting for bytes, Write waiting for
// room, and the reader task waiting for down_ to drain. That is why changes are announced with
// notify_all and each waiter tests its own condition again. The object must be owned by a
// shared_ptr, since Start calls shared_from_this.
class H2Conn : public base::StreamConn, public std::enable_shared_from_this<H2Conn> {
 public:
  H2Conn(base::StreamConnPtr raw, TaskSetPtr tasks) : raw_(std::move(raw)), tasks_(std::move(tasks)) {}
  // The reader task holds a reference, so it has ended by now and nothing can be using the session
  // when it is freed. The session is null if Start never made one.
  ~H2Conn() override {
    Close();
    if (session_) nghttp2().session_del(session_);
  }

  // Must succeed before Read or Write is used, as they rely on the session and stream made here.
  // The request goes out before the reader starts; the server's answer is not awaited, so a
  // refusal shows up later as an error from Read or Write.
  base::Error Start(const std::string& authority, const std::string& path) {
    nghttp2_session_callbacks* cb = nullptr;
    nghttp2().session_callbacks_new(&cb);
    nghttp2().session_callbacks_set_on_data_chunk_recv_callback(cb, &H2Conn::onData);
    nghttp2().session_callbacks_set_on_stream_close_callback(cb, &H2Conn::onClose);
    nghttp2().session_callbacks_set_on_header_callback(cb, &H2Conn::onHeader);
    int rv = nghttp2().session_client_new(&session_, cb, this);
    // The session keeps its own copy of the callbacks, so they are freed at once, whether or not
    // it could be made.
    nghttp2().session_callbacks_del(cb);
    if (rv != 0) return base::NewError("h2: cannot make a session");
    nghttp2_settings_entry iv[] = {{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 1},
                                   {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 1 << 20}};
    nghttp2().submit_settings(session_, NGHTTP2_FLAG_NONE, iv, 2);
    // The entries only point into the strings. With no flags set nghttp2 copies names and values
    // on submit, so the strings need to live only until then; the casts merely satisfy its
    // non-const field type.
    auto nv = [](const std::string& n, const std::string& v) {
      return nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(n.data())),
                        reinterpret_cast<uint8_t*>(const_cast<char*>(v.data())), n.size(), v.size(),
                        NGHTTP2_NV_FLAG_NONE};
    };
    static const std::string kMethod = ":method", kPut = "PUT", kScheme = ":scheme", kHttps = "https",
                             kAuth = ":authority", kPath = ":path";
    nghttp2_nv hdrs[] = {nv(kMethod, kPut), nv(kScheme, kHttps), nv(kAuth, authority), nv(kPath, path)};
    nghttp2_data_provider prd;
    prd.source.ptr = this;
    prd.read_callback = &H2Conn::readUpload;
    std::unique_lock lk(mu_);
    // The upload buffer is still empty, so readUpload defers the body and the flush below sends
    // the headers while leaving the stream open. The callbacks compare against stream_, so it is
    // set before anything can be received.
    stream_ = nghttp2().submit_request(session_, nullptr, hdrs, 4, &prd, nullptr);
    if (stream_ < 0) return base::NewError("h2: cannot submit the request");
    if (base::Error e = flushLocked(lk)) return e;
    lk.unlock();
    // The reader holds the connection until it has ended.
    auto self = shared_from_this();
    if (!SpawnTask(tasks_, "eng-h2-read", [self] { self->readLoop(); }, SmallStack(128 * 1024))) {
      return base::NewError("h2: no task for the connection");
    }
    return {};
  }

  // Buffered bytes come first, then the error, then the end, so data that arrived before a failure
  // or a close is still delivered.
  base::IoResult Read(std::span<uint8_t> buf) override {
    std::unique_lock lk(mu_);
    for (;;) {
      if (!down_.empty()) {
        size_t n = std::min(buf.size(), down_.size());
        std::copy_n(down_.begin(), n, buf.begin());
        down_.erase(down_.begin(), down_.begin() + static_cast<long>(n));
        // The reader task may be waiting for down_ to fall below its bound.
        cv_.notify_all();
        return {n, {}};
      }
      if (err_) return {0, err_};
      if (downEnded_) return {0, base::ErrEOF()};
      // Looked up again on each turn, so a deadline changed during the wait takes effect. A
      // timeout is not stored in err_, so a later Read can still succeed.
      if (readDeadline_) {
        if (base::Now() >= *readDeadline_) return {0, base::ErrTimeout()};
        cv_.wait_until(lk, *readDeadline_);
      } else {
        cv_.wait(lk);
      }
    }
  }

  // Counts bytes accepted into the buffer, not bytes sent. With an empty buffer, 300000 bytes go
  // in as 262144 first; the other 37856 follow as framing makes room.
  base::IoResult Write(std::span<const uint8_t> d) override {
    std::unique_lock lk(mu_);
    size_t done = 0;
    while (done < d.size()) {
      cv_.wait(lk, [&] { return err_ || upClosed_ || up_.size() < kMaxUpload; });
      if (err_) return {done, err_};
      if (upClosed_) return {done, base::ErrClosed()};
      size_t n = std::min(d.size() - done, kMaxUpload - up_.size());
      up_.insert(up_.end(), d.begin() + static_cast<long>(done), d.begin() + static_cast<long>(done + n));
      done += n;
      // readUpload defers the stream when it finds no bytes, and nghttp2 does not ask again until
      // the stream is resumed.
      nghttp2().session_resume_data(session_, stream_);
      if (base::Error e = flushLocked(lk)) return {done, e};
    }
    return {done, {}};
  }

  base::Error CloseWrite() override {
    std::unique_lock lk(mu_);
    if (upClosed_) return {};
    // Set before the resume, so that readUpload sees it and ends the body. Bytes still buffered
    // are sent ahead of the end, and a second call does nothing.
    upClosed_ = true;
    nghttp2().session_resume_data(session_, stream_);
    return flushLocked(lk);
  }

  base::Error Close() override {
    {
      std::lock_guard lk(mu_);
      // An earlier error is kept, so callers still see why the connection failed rather than that
      // it was closed.
      if (!err_) err_ = base::ErrClosed();
      cv_.notify_all();
    }
    return raw_->Close();
  }
  base::Error CloseRead() override { return {}; }
  base::NetAddr LocalAddr() const override { return raw_->LocalAddr(); }
  base::NetAddr RemoteAddr() const override { return raw_->RemoteAddr(); }
  base::Error SetReadDeadline(base::Deadline d) override {
    std::lock_guard lk(mu_);
    readDeadline_ = d;
    cv_.notify_all();
    return {};
  }
  base::Error SetWriteDeadline(base::Deadline d) override { return raw_->SetWriteDeadline(d); }

 private:
  // Sends what the session has queued.  Socket writes happen under mu_ so
  // frames keep their order.
  base::Error flushLocked(std::unique_lock<std::mutex>&) {
    // The pointer given is valid only until the next call, so each piece is written before asking
    // for more. Zero means nothing can go now: the upload may be deferred or out of window, and
    // then a later resume or window update continues it.
    for (;;) {
      const uint8_t* data = nullptr;
      ssize_t n = nghttp2().session_mem_send(session_, &data);
      if (n < 0) return failLocked(base::NewError(std::string("h2: ") + nghttp2().strerror(static_cast<int>(n))));
      if (n == 0) return {};
      if (auto w = raw_->Write({data, static_cast<size_t>(n)}); w.err) return failLocked(w.err);
    }
  }

  base::Error failLocked(base::Error e) {
    // The first error wins and is what callers get, since later ones usually only follow from it.
    if (!err_) err_ = e;
    cv_.notify_all();
    return err_;
  }

  void readLoop() {
    std::vector<uint8_t> buf(16384);
    for (;;) {
      auto r = raw_->Read(buf);
      std::unique_lock lk(mu_);
      if (r.err) {
        // A socket that ends before the stream did is a cut, not a normal end; passing on a plain
        // EOF would make a truncated downlink look complete.
        if (!downEnded_) failLocked(base::errors::Is(r.err, base::ErrEOF()) ? base::ErrUnexpectedEOF() : r.err);
        cv_.notify_all();
        return;
      }
      // Runs onData, onHeader and onClose inside this call, so they work with mu_ already held and
      // must not lock it.
      ssize_t rv = nghttp2().session_mem_recv(session_, buf.data(), r.n);
      if (rv < 0) {
        failLocked(base::NewError(std::string("h2: ") + nghttp2().strerror(static_cast<int>(rv))));
        return;
      }
      if (flushLocked(lk)) return;
      cv_.notify_all();
      // Back-pressure: stop reading the socket while the reader lags.
      cv_.wait(lk, [&] { return err_ || down_.size() < kMaxDownload; });
      if (err_) return;
      // The end of the stream alone does not stop the task; it goes on while the session still
      // expects frames.
      if (downEnded_ && !nghttp2().session_want_read(session_)) return;
    }
  }

  static ssize_t readUpload(nghttp2_session*, int32_t, uint8_t* buf, size_t length, uint32_t* flags,
                            nghttp2_data_source*, void* user) {
    auto* self = static_cast<H2Conn*>(user);  // called with mu_ held
    if (self->up_.empty()) {
      if (self->upClosed_) {
        *flags |= NGHTTP2_DATA_FLAG_EOF;
        return 0;
      }
      // Parks the body instead of ending it, until Write or CloseWrite resumes the stream.
      return NGHTTP2_ERR_DEFERRED;
    }
    size_t n = std::min(length, self->up_.size());
    std::copy_n(self->up_.begin(), n, buf);
    self->up_.erase(self->up_.begin(), self->up_.begin() + static_cast<long>(n));
    // Lets the last bytes carry the end themselves. If the buffer was drained before CloseWrite,
    // the branch above sends the end with no data.
    if (self->up_.empty() && self->upClosed_) *flags |= NGHTTP2_DATA_FLAG_EOF;
    self->cv_.notify_all();
    return static_cast<ssize_t>(n);
  }

  static int onData(nghttp2_session*, uint8_t, int32_t stream, const uint8_t* data, size_t len, void* user) {
    auto* self = static_cast<H2Conn*>(user);
    if (stream == self->stream_) self->down_.insert(self->down_.end(), data, data + len);
    return 0;
  }

  static int onHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t nlen,
                      const uint8_t* value, size_t vlen, uint8_t, void* user) {
    auto* self = static_cast<H2Conn*>(user);
    if (frame->hd.stream_id == self->stream_ && std::string_view(reinterpret_cast<const char*>(name), nlen) == ":status") {
      std::string_view v(reinterpret_cast<const char*>(value), vlen);
      // The failure is recorded but zero is still returned, so parsing finishes normally and
      // readLoop stops when it sees err_.
      if (v != "200") self->failLocked(base::NewError("h2: the server answered " + std::string(v)));
    }
    return 0;
  }

  static int onClose(nghttp2_session*, int32_t stream, uint32_t code, void* user) {
    auto* self = static_cast<H2Conn*>(user);
    if (stream != self->stream_) return 0;
    if (code != NGHTTP2_NO_ERROR && !self->err_) {
      self->failLocked(base::NewError(std::string("h2: stream reset: ") + nghttp2().http2_strerror(code)));
    }
    self->downEnded_ = true;
    // The server has finished with the stream, so writers waiting for room are released with a
    // closed error.
    self->upClosed_ = true;
    self->cv_.notify_all();
    return 0;
  }

  base::StreamConnPtr raw_;
  const TaskSetPtr tasks_;  // the instance's (none outside an instance)
  std::mutex mu_;
  base::CondVar cv_;
  // Guarded by mu_:
  nghttp2_session* session_ = nullptr;
  int32_t stream_ = -1;
  std::deque<uint8_t> up_;    // uplink bytes not yet framed
  bool upClosed_ = false;
  std::deque<uint8_t> down_;  // downlink bytes not yet read
  bool downEnded_ = false;
  base::Error err_;
  base::Deadline readDeadline_;
};

class H2Transport : public Transport {
 public:
  H2Transport(decltype(TransportBuild::lower) lower, std::string host, std::string path, TaskSetPtr tasks)
      : lower_(std::move(lower)), host_(std::move(host)), path_(std::move(path)), tasks_(std::move(tasks)) {}
  base::Result<base::StreamConnPtr> Dial(const base::Context& ctx, const Destination& server) override {
    // Comes before dialling, because H2Conn calls into the library at once and a failed load then
    // costs no connection.
    if (base::Error e = LoadNghttp2()) return e;
    auto raw = lower_(ctx, server, {"h2"});
    if (!raw) return raw.error();
    auto c = std::make_shared<H2Conn>(*raw, tasks_);
    if (base::Error e = c->Start(host_, path_)) {
      c->Close();
      return e;
    }
    return base::StreamConnPtr(c);
  }

 private:
  decltype(TransportBuild::lower) lower_;
  std::string host_, path_;
  TaskSetPtr tasks_;
};

base::Result<std::shared_ptr<Transport>> buildH2(const TransportBuild& b) {
  if (!b.secure) return b.scope.Fail("streamSettings.security", "the h2 transport needs \"tls\"");
  static const json kEmpty = json::object();
  const json* s = jr::Member(b.stream, "httpSettings");
  // The empty object is static so that the reference stays valid; absent settings then take the
  // same defaults as empty ones.
  const json& h = s ? *s : kEmpty;
  auto hosts = jr::Strings(b.scope, h, "host", "streamSettings.httpSettings");
  if (!hosts) return hosts.error();
  auto path = jr::String(b.scope, h, "path", "streamSettings.httpSettings", "/");
  if (!path) return path.error();
  // An empty path becomes "/", which also makes reading p[0] below meaningful; "ray" becomes
  // "/ray".
  std::string p = path->empty() ? "/" : *path;
  if (p[0] != '/') p = "/" + p;
  return std::shared_ptr<Transport>(
      std::make_shared<H2Transport>(b.lower, hosts->empty() ? "www.example.com" : hosts->front(), p, b.scope.tasks));
}

ENGINE_REGISTER(RegisterTransport("h2", buildH2));
ENGINE_REGISTER(RegisterTransport("http", buildH2));

}  // namespace
}  // namespace engine
