/*
 * Multiplexes requests over shared HTTP/2 connections driven by nghttp2. RoundTrip picks or dials
 * a connection, submits a stream, waits for its headers and returns a body that reads from it.
 * Each connection has a read task that feeds received bytes to nghttp2, whose callbacks fill the
 * streams, and a write task woken through wantWrite_ and cv_. One mutex guards the session and its
 * streams; request pipes are aborted, and the transport is called, only after it is released. A
 * load count and an idle generation decide when an unused connection may be closed.
 */
#include "platform/engine/xhttp/h2_transport.h"


#include <algorithm>
#include <map>

#include "platform/base/task.h"
#include "platform/base/text.h"
#include "platform/base/timer.h"
#include "platform/engine/flow.h"
#include "platform/engine/nghttp2_library.h"
#include "platform/base/sync.h"

namespace engine::xhttp {

namespace {

// Just under 2^30 bytes for all streams together, so that one stream whose reader is slow uses up
// its own, smaller window long before it stalls the others.
constexpr int32_t kConnWindow = (1 << 30) - 1;
constexpr size_t kWriteBatch = 256 * 1024;
constexpr uint32_t kUnlimitedStreams = 100;  // before the server's SETTINGS arrive

}  // namespace

// One request's stream; guarded by its connection's lock.
struct H2Stream {
  // nghttp2 holds a plain pointer to this object as the stream's user data; the connection's
  // streams_ map keeps it alive until the close callback removes it.
  int32_t id = -1;
  std::shared_ptr<BodyPipe> body;
  // Grows only as far as the server's flow-control window allows, because the window is given back
  // when the caller reads and not on arrival.
  std::deque<uint8_t> down;  // received, not yet read
  bool headersDone = false;
  bool ended = false;     // the server ended its side, or the stream closed
  bool released = false;  // the caller gave the stream up
  bool inSession = true;  // nghttp2 still knows the stream
  int status = 0;
  http::Header header;
  base::Error err;
  base::Deadline readDeadline;
  std::function<bool()> stopCancel;
};

// Both tasks hold a shared reference, so the destructor frees the session only after they have let
// go. The link back to the transport is weak, which avoids a cycle with its connection list.
class H2ClientConn : public std::enable_shared_from_this<H2ClientConn> {
 public:
  H2ClientConn(base::StreamConnPtr raw, std::weak_ptr<H2Transport> owner, const H2Options& o)
      : raw_(std::move(raw)), owner_(std::move(owner)), opts_(o) {}
  ~H2ClientConn() {
    if (session_) nghttp2().session_del(session_);
  }

  base::Error Start() {
    nghttp2_session_callbacks* cb = nullptr;
    if (nghttp2().session_callbacks_new(&cb) != 0) return base::NewError("xhttp: h2: cannot make a session");
    nghttp2().session_callbacks_set_on_data_chunk_recv_callback(cb, &H2ClientConn::onData);
    nghttp2().session_callbacks_set_on_stream_close_callback(cb, &H2ClientConn::onStreamClose);
    nghttp2().session_callbacks_set_on_header_callback(cb, &H2ClientConn::onHeader);
    nghttp2().session_callbacks_set_on_frame_recv_callback(cb, &H2ClientConn::onFrame);
    nghttp2_option* opt = nullptr;
    nghttp2().option_new(&opt);
    // nghttp2 would otherwise reopen windows as soon as data arrives. With this off,
    // session_consume does it, which ties the server's pace to the caller's reads.
    nghttp2().option_set_no_auto_window_update(opt, 1);
    int rv = nghttp2().session_client_new2(&session_, cb, this, opt);
    nghttp2().option_del(opt);
    nghttp2().session_callbacks_del(cb);
    if (rv != 0) return base::NewError("xhttp: h2: cannot make a session");
    const int32_t window = opts_.streamWindow > 0 ? opts_.streamWindow : kDefaultH2StreamWindow;
    nghttp2_settings_entry iv[] = {{NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
                                   {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<uint32_t>(window)}};
    if (nghttp2().submit_settings(session_, NGHTTP2_FLAG_NONE, iv, 2) != 0 ||
        nghttp2().session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, kConnWindow) != 0) {
      return base::NewError("xhttp: h2: cannot set up the session");
    }
    // The settings are only queued so far; this makes the writer send them as soon as it starts.
    wantWrite_ = true;
    auto self = shared_from_this();
    if (!SpawnTask(opts_.tasks, "xhttp-h2-write", [self] { self->writeLoop(); }, SmallStack(128 * 1024))) {
      return base::NewError("xhttp: h2: no task for the connection");
    }
    if (!SpawnTask(opts_.tasks, "xhttp-h2-read", [self] { self->readLoop(); }, SmallStack(128 * 1024))) {
      // The writer already runs and holds a reference to this object. Marking the connection dead
      // lets it end.
      Close(base::ErrClosed());  // ends the writer
      return base::NewError("xhttp: h2: no task for the connection");
    }
    return {};
  }

  // Under the transport's lock: can this connection take one more request?
  bool Usable() const {
    // `load` also counts requests that were picked but not yet submitted. With a limit of 100 and
    // a load of 100 the next request gets another connection.
    return !dead_.load() && !goaway_.load() && load.load() < static_cast<int64_t>(maxStreams_.load());
  }
  bool Dead() const { return dead_.load(); }
  const base::StreamConnPtr& Raw() const { return raw_; }

  // Queues the request and links three parties to it: the writer, which sends it, the body pipe,
  // whose notification resumes sending, and the context, whose end cancels it. The caller must
  // already have counted itself in `load`.
  base::Result<std::shared_ptr<H2Stream>> Submit(const base::Context& ctx, const Request& req) {
    auto st = std::make_shared<H2Stream>();
    st->body = req.body;
    std::vector<std::pair<std::string, std::string>> fields = {
        {":method", req.method}, {":scheme", req.scheme}, {":authority", req.authority}, {":path", req.path}};
    for (const auto& [k, vs] : req.header.Entries()) {
      std::string name = base::LowerASCII(k);
      // Host travels as :authority, and HTTP/2 forbids the connection-specific fields.
      if (name == "host" || name == "connection" || name == "transfer-encoding") continue;
      for (const auto& v : vs) fields.emplace_back(name, v);
    }
    if (req.contentLength >= 0) fields.emplace_back("content-length", std::to_string(req.contentLength));
    // Built only after `fields` is complete, since the entries point into its strings and a
    // growing vector could move them. nghttp2 copies names and values under these flags, so both
    // may be locals.
    std::vector<nghttp2_nv> nv;
    for (auto& [n, v] : fields) {
      nv.push_back({reinterpret_cast<uint8_t*>(n.data()), reinterpret_cast<uint8_t*>(v.data()), n.size(), v.size(),
                    NGHTTP2_NV_FLAG_NONE});
    }
    nghttp2_data_provider prd{};
    prd.read_callback = &H2ClientConn::readBody;
    {
      // The lock is held from the submission until the stream is in the map, so no callback can
      // meet a stream without its id or its entry.
      std::lock_guard lk(mu_);
      if (dead_) return err_ ? err_ : base::ErrClosed();
      int32_t id = nghttp2().submit_request(session_, nullptr, nv.data(), nv.size(), req.body ? &prd : nullptr, st.get());
      if (id < 0) return base::NewError(std::string("xhttp: h2: ") + nghttp2().strerror(id));
      st->id = id;
      streams_[id] = st;
      wantWrite_ = true;
      cv_.notify_all();
    }
    if (req.body) {
      std::weak_ptr<H2ClientConn> weak = weak_from_this();
      const int32_t id = st->id;
      // The pipe gets a weak reference, so a request body kept by its producer does not keep the
      // connection alive.
      req.body->SetNotify([weak, id] {
        if (auto c = weak.lock()) c->resume(id);
      });
      // Data written before the notification was set would have gone unnoticed; this one call
      // makes up for it.
      resume(id);
    }
    std::weak_ptr<H2ClientConn> weak = weak_from_this();
    std::weak_ptr<H2Stream> wst = st;
    st->stopCancel = base::AfterFunc(ctx, [weak, wst, ctx] {
      auto c = weak.lock();
      auto s = wst.lock();
      if (c && s) c->cancel(s, ctx.Err() ? ctx.Err() : base::ErrCanceled());
    });
    return st;
  }

  base::Error WaitHeaders(const std::shared_ptr<H2Stream>& st) {
    std::unique_lock lk(mu_);
    // Several streams and the writer share cv_, so a wakeup may be meant for another of them and
    // the condition is tested again. Complete headers are returned even if the stream has since
    // failed; that error then shows when the body is read.
    cv_.wait(lk, [&] { return st->headersDone || st->err || st->ended || dead_; });
    if (st->headersDone) return {};
    if (st->err) return st->err;
    if (dead_) return err_;
    return base::ErrUnexpectedEOF();
  }

  // Data already received is delivered before an error or the end is reported, so a reset does not
  // swallow it. The deadline comes earlier still and applies even when data is waiting. With 10
  // bytes queued and a buffer of 4, one call returns 4, leaves 6 and gives 4 back to the window.
  base::IoResult ReadBody(const std::shared_ptr<H2Stream>& st, std::span<uint8_t> buf) {
    std::unique_lock lk(mu_);
    for (;;) {
      if (st->released) return {0, base::ErrClosed()};
      if (st->readDeadline && base::Now() >= *st->readDeadline) return {0, base::ErrTimeout()};
      if (!st->down.empty()) {
        size_t n = std::min(buf.size(), st->down.size());
        std::copy_n(st->down.begin(), n, buf.begin());
        st->down.erase(st->down.begin(), st->down.begin() + static_cast<long>(n));
        consumeLocked(st, n);
        return {n, {}};
      }
      if (st->err) return {0, st->err};
      if (st->ended) return {0, base::ErrEOF()};
      if (dead_) return {0, err_};
      if (st->readDeadline) {
        cv_.wait_until(lk, *st->readDeadline);
      } else {
        cv_.wait(lk);
      }
    }
  }

  void SetReadDeadline(const std::shared_ptr<H2Stream>& st, base::Deadline d) {
    std::lock_guard lk(mu_);
    st->readDeadline = d;
    // Wakes a reader that is already waiting, so that it takes up the new deadline.
    cv_.notify_all();
  }

  // The caller is done with the stream: a stream still open is reset.
  void Release(const std::shared_ptr<H2Stream>& st) {
    std::function<bool()> stop;
    {
      std::lock_guard lk(mu_);
      // Runs once per stream, so an explicit Close followed by the body's destructor lowers `load`
      // only once.
      if (st->released) return;
      st->released = true;
      stop = std::move(st->stopCancel);
      // Unread bytes still count against the connection's window; without returning them,
      // abandoned streams would slowly use it up for all the others.
      if (!st->down.empty()) {
        consumeLocked(st, st->down.size());
        st->down.clear();
      }
      if (st->inSession && !dead_) {
        nghttp2().submit_rst_stream(session_, NGHTTP2_FLAG_NONE, st->id, NGHTTP2_CANCEL);
        wantWrite_ = true;
      }
      cv_.notify_all();
    }
    // Done without the lock, because the cancel callback and the pipe's notification both take it.
    if (stop) stop();
    if (st->body) st->body->Abort(base::ErrClosed());
    // fetch_sub returns the old value, so 1 means that this was the last request and the
    // connection has just turned idle.
    if (load.fetch_sub(1) == 1) {
      if (auto o = owner_.lock()) o->connIdle(shared_from_this());
    }
  }

  // The single way a connection dies, whether through an error in a loop, idleness or the
  // transport. The first caller's reason stays; later calls return at once.
  void Close(base::Error why) {
    std::vector<std::shared_ptr<BodyPipe>> bodies;
    {
      std::lock_guard lk(mu_);
      if (dead_) return;
      dead_ = true;
      err_ = why ? why : base::ErrClosed();
      for (auto& [id, s] : streams_) {
        // A stream that the server had already ended keeps its normal end; the others get the
        // connection's error.
        if (!s->err && !s->ended) s->err = err_;
        s->ended = true;
        if (s->body) bodies.push_back(s->body);
      }
      cv_.notify_all();
    }
    for (auto& b : bodies) b->Abort(why);
    // Closing the socket ends reads and writes that the two loops may be blocked in.
    raw_->Close();
    if (auto o = owner_.lock()) o->forget(this);
  }

  std::atomic<int64_t> load{0};    // requests that hold a stream (or are about to)
  std::atomic<uint64_t> idleGen{0};  // bumped each time the connection turns idle

 private:
  // Needs mu_ held. A stream that nghttp2 has closed no longer has a window of its own, so only
  // the connection's share is returned.
  void consumeLocked(const std::shared_ptr<H2Stream>& st, size_t n) {
    if (dead_ || n == 0) return;
    if (st->inSession) {
      nghttp2().session_consume(session_, st->id, n);
    } else {
      nghttp2().session_consume_connection(session_, n);
    }
    wantWrite_ = true;
    cv_.notify_all();
  }

  void resume(int32_t id) {
    std::lock_guard lk(mu_);
    if (dead_) return;
    nghttp2().session_resume_data(session_, id);
    wantWrite_ = true;
    cv_.notify_all();
  }

  // Fails the stream but leaves it with the caller, who still has to release it; `load` is
  // therefore not touched here.
  void cancel(const std::shared_ptr<H2Stream>& st, base::Error why) {
    {
      std::lock_guard lk(mu_);
      if (!st->err && !st->ended) st->err = why;
      if (st->inSession && !dead_) {
        nghttp2().submit_rst_stream(session_, NGHTTP2_FLAG_NONE, st->id, NGHTTP2_CANCEL);
        wantWrite_ = true;
      }
      cv_.notify_all();
    }
    if (st->body) st->body->Abort(why);
  }

  // Fails the writers of bodies whose streams closed; called without mu_.
  void abortClosed() {
    std::vector<std::shared_ptr<BodyPipe>> bodies;
    {
      // Swapped out under the lock, so each body is taken by one caller only, even if both loops
      // come here together.
      std::lock_guard lk(mu_);
      bodies.swap(toAbort_);
    }
    for (auto& b : bodies) b->Abort(base::ErrClosed());
  }

  void writeLoop() {
    if (base::Error e = RunH2WriteLoop(
            *raw_, mu_, cv_, wantWrite_, [this] { return dead_.load(); }, session_, kWriteBatch, "xhttp: h2: ",
            [this] { abortClosed(); }))
      Close(e);
  }

  void readLoop() {
    auto ping = [this] {
      // A false result reports that the connection is already dead and no PING was queued.
      std::lock_guard lk(mu_);
      if (dead_) return false;
      nghttp2().submit_ping(session_, NGHTTP2_FLAG_NONE, nullptr);
      wantWrite_ = true;
      cv_.notify_all();
      return true;
    };
    auto feed = [this](std::span<const uint8_t> data) -> base::Error {
      std::unique_lock lk(mu_);
      if (dead_) return base::ErrClosed();
      ssize_t rv = nghttp2().session_mem_recv(session_, data.data(), data.size());
      if (rv < 0) return base::NewError(std::string("xhttp: h2: ") + nghttp2().strerror(static_cast<int>(rv)));
      // Processing input can produce output, such as acknowledgements of SETTINGS or PING, so the
      // writer is woken each time.
      wantWrite_ = true;
      cv_.notify_all();
      // After GOAWAY the streams in progress may finish. Once none is left, the error returned
      // below makes readLoop close the connection.
      const bool drained = goaway_ && streams_.empty();
      lk.unlock();
      abortClosed();
      if (drained) return base::NewError("xhttp: h2: the server sent GOAWAY");
      return {};
    };
    // A connection already closed ignores the error.
    if (base::Error e = RunH2ReadLoop(*raw_, opts_.pingPeriod, opts_.pingTimeout, ping, feed,
                                      base::NewError("xhttp: h2: no answer to a health-check PING")))
      Close(e);
  }

  static H2Stream* streamOf(nghttp2_session* s, int32_t id) {
    return static_cast<H2Stream*>(nghttp2().session_get_stream_user_data(s, id));
  }

  static ssize_t readBody(nghttp2_session* s, int32_t id, uint8_t* buf, size_t length, uint32_t* flags,
                          nghttp2_data_source*, void*) {
    H2Stream* st = streamOf(s, id);
    if (!st || !st->body) {
      *flags |= NGHTTP2_DATA_FLAG_EOF;
      return 0;
    }
    bool eof = false;
    base::Error err;
    size_t n = st->body->TryRead({buf, length}, eof, err);
    // This result makes nghttp2 reset only this stream; the connection and its other requests go
    // on.
    if (err) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    if (eof) *flags |= NGHTTP2_DATA_FLAG_EOF;
    // Nothing to send yet: nghttp2 sets the stream aside until resume() is called, which the
    // pipe's notification does when there is more.
    if (n == 0 && !eof) return NGHTTP2_ERR_DEFERRED;
    return static_cast<ssize_t>(n);
  }

  // Called from session_mem_recv, hence with mu_ held by the read loop. The bytes are queued
  // without being consumed; ReadBody does that when they are taken.
  static int onData(nghttp2_session* s, uint8_t, int32_t id, const uint8_t* data, size_t len, void* user) {
    auto* self = static_cast<H2ClientConn*>(user);
    H2Stream* st = streamOf(s, id);
    if (!st || st->released) {
      // Nobody reads it: give the window back at once.
      nghttp2().session_consume(s, id, len);
      return 0;
    }
    st->down.insert(st->down.end(), data, data + len);
    (void)self;
    return 0;
  }

  static int onHeader(nghttp2_session* s, const nghttp2_frame* frame, const uint8_t* name, size_t nlen,
                      const uint8_t* value, size_t vlen, uint8_t, void*) {
    if (frame->hd.type != NGHTTP2_HEADERS) return 0;
    H2Stream* st = streamOf(s, frame->hd.stream_id);
    if (!st || st->headersDone) return 0;  // trailers are not kept
    std::string_view n(reinterpret_cast<const char*>(name), nlen);
    std::string v(reinterpret_cast<const char*>(value), vlen);
    // Of the pseudo-headers only :status is kept. Fields collect here until onFrame sees the block
    // complete and decides whether they belong to the final response.
    if (n == ":status") {
      st->status = std::atoi(v.c_str());
    } else if (!n.empty() && n[0] != ':') {
      st->header.Add(n, std::move(v));
    }
    return 0;
  }

  static int onFrame(nghttp2_session* s, const nghttp2_frame* frame, void* user) {
    auto* self = static_cast<H2ClientConn*>(user);
    switch (frame->hd.type) {
      case NGHTTP2_SETTINGS:
        if (!(frame->hd.flags & NGHTTP2_FLAG_ACK)) {
          uint32_t m = nghttp2().session_get_remote_settings(s, NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS);
          // Lowered to at most 2^20, so a server that announces 4294967295 is recorded as allowing
          // 1048576.
          self->maxStreams_.store(std::min<uint32_t>(m, 1u << 20));
        }
        break;
      case NGHTTP2_GOAWAY:
        self->goaway_.store(true);
        break;
      case NGHTTP2_HEADERS:
      case NGHTTP2_DATA: {
        H2Stream* st = streamOf(s, frame->hd.stream_id);
        if (!st) break;
        if (frame->hd.type == NGHTTP2_HEADERS && (frame->hd.flags & NGHTTP2_FLAG_END_HEADERS) && !st->headersDone) {
          // After a 103 the collected fields are cleared and the wait goes on; a following 200
          // sets headersDone, which releases WaitHeaders.
          if (st->status >= 200) {
            st->headersDone = true;
          } else {
            st->header = {};  // an interim response
          }
        }
        if (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) st->ended = true;
        break;
      }
      default:
        break;
    }
    return 0;
  }

  static int onStreamClose(nghttp2_session* s, int32_t id, uint32_t code, void* user) {
    auto* self = static_cast<H2ClientConn*>(user);
    auto it = self->streams_.find(id);
    if (it == self->streams_.end()) return 0;
    // This reference keeps the stream alive through the rest of the callback, after its map entry
    // is gone.
    std::shared_ptr<H2Stream> st = it->second;
    self->streams_.erase(it);
    (void)s;
    st->inSession = false;
    // A stream closed before the server ended its side is an error even with code NO_ERROR, so
    // that a cut response does not look complete.
    if (!st->ended && !st->err) {
      st->err = code == NGHTTP2_NO_ERROR
                    ? base::ErrUnexpectedEOF()
                    : base::NewError(std::string("xhttp: h2: stream reset: ") + nghttp2().http2_strerror(code));
    }
    st->ended = true;
    // Its pipe's writers are failed once the connection's lock is released
    // (the pipe's notification takes that lock).
    if (st->body) self->toAbort_.push_back(st->body);
    return 0;
  }

  const base::StreamConnPtr raw_;
  const std::weak_ptr<H2Transport> owner_;
  const H2Options opts_;
  std::atomic<bool> dead_{false};
  std::atomic<bool> goaway_{false};
  std::atomic<uint32_t> maxStreams_{kUnlimitedStreams};

  std::mutex mu_;
  base::CondVar cv_;
  // Guarded by mu_:
  nghttp2_session* session_ = nullptr;
  std::map<int32_t, std::shared_ptr<H2Stream>> streams_;
  bool wantWrite_ = false;
  base::Error err_;
  std::vector<std::shared_ptr<BodyPipe>> toAbort_;  // bodies of streams that closed
};

namespace {

// Holds the connection and the stream, so both outlive the transport if the caller still reads.
// Destroying it releases the stream.
class H2Body : public StreamBody {
 public:
  H2Body(std::shared_ptr<H2ClientConn> c, std::shared_ptr<H2Stream> st) : c_(std::move(c)), st_(std::move(st)) {}
  ~H2Body() override { Close(); }
  base::IoResult Read(std::span<uint8_t> buf) override { return c_->ReadBody(st_, buf); }
  base::Error Close() override {
    c_->Release(st_);
    return {};
  }
  base::Error SetReadDeadline(base::Deadline d) override {
    c_->SetReadDeadline(st_, d);
    return {};
  }

 private:
  std::shared_ptr<H2ClientConn> c_;
  std::shared_ptr<H2Stream> st_;
};

}  // namespace

H2Transport::~H2Transport() { CloseAllConnections(); }

void H2Transport::CloseAllConnections() {
  std::list<std::shared_ptr<H2ClientConn>> all;
  {
    std::lock_guard lk(mu_);
    all.swap(conns_);
  }
  for (auto& c : all) c->Close(base::ErrClosed());
}

base::Result<std::shared_ptr<H2ClientConn>> H2Transport::pick(const base::Context& ctx) {
  {
    std::lock_guard lk(mu_);
    for (auto& c : conns_) {
      if (c->Usable()) {
        // Counted while the transport's lock is held, so two requests cannot both take the last
        // free place. Raising the generation makes an idle timer set earlier ineffective.
        c->load.fetch_add(1);
        c->idleGen.fetch_add(1);
        return c;
      }
    }
  }
  if (base::Error e = LoadNghttp2()) return e;
  auto raw = opts_.dial(ctx);
  if (!raw) return raw.error();
  // Dialing and starting happen without the lock, so other requests are not held up. The
  // connection is listed only once it has started, with its first request already counted.
  auto c = std::make_shared<H2ClientConn>(*raw, weak_from_this(), opts_);
  c->load.fetch_add(1);
  if (base::Error e = c->Start()) {
    (*raw)->Close();
    return e;
  }
  std::lock_guard lk(mu_);
  conns_.push_back(c);
  return c;
}

base::Result<Response> H2Transport::RoundTrip(const base::Context& ctx, Request req, const Trace& trace) {
  if (ctx.IsDone()) return ctx.Err();
  auto c = pick(ctx);
  if (!c) return c.error();
  std::shared_ptr<H2ClientConn> conn = *c;
  if (trace.gotConn) trace.gotConn(conn->Raw()->RemoteAddr(), conn->Raw()->LocalAddr());
  auto st = conn->Submit(ctx, req);
  if (!st) {
    // No body object exists yet that would release the place taken by pick(), so it is given back
    // by hand.
    if (conn->load.fetch_sub(1) == 1) connIdle(conn);
    return st.error();
  }
  // Made before the wait, so that every return from here on releases the stream. Once the headers
  // are complete the callbacks no longer change them, which is why they are read below without the
  // connection's lock.
  auto body = std::make_unique<H2Body>(conn, *st);
  if (base::Error e = conn->WaitHeaders(*st)) return e;  // the body's destructor releases the stream
  Response resp;
  resp.status = (*st)->status;
  resp.header = (*st)->header;
  resp.body = std::move(body);
  return resp;
}

void H2Transport::connIdle(const std::shared_ptr<H2ClientConn>& c) {
  if (c->Dead()) return;
  // The timer closes the connection only if the generation is unchanged. If it was set at 6, a new
  // request raises it to 7 and the next idle spell to 8, so the old timer does nothing and the
  // idle time starts over.
  const uint64_t gen = c->idleGen.fetch_add(1) + 1;
  std::weak_ptr<H2ClientConn> weak = c;
  base::Timer::After(opts_.idleTimeout, [weak, gen] {
    auto conn = weak.lock();
    if (conn && conn->load.load() == 0 && conn->idleGen.load() == gen) {
      conn->Close(base::NewError("xhttp: h2: idle connection closed"));
    }
  });
}

void H2Transport::forget(const H2ClientConn* c) {
  // Locals are destroyed in reverse order, so declaring it ahead of the guard lets go of the
  // reference after the unlock.
  std::shared_ptr<H2ClientConn> keep;  // destroyed outside the lock
  std::lock_guard lk(mu_);
  for (auto it = conns_.begin(); it != conns_.end(); ++it) {
    if (it->get() == c) {
      keep = *it;
      conns_.erase(it);
      break;
    }
  }
}

void H2Transport::CloseIdleConnections() {
  std::vector<std::shared_ptr<H2ClientConn>> idle;
  {
    // The connections are only collected here, because Close() calls forget(), which takes this
    // same lock and changes the list.
    std::lock_guard lk(mu_);
    for (auto& c : conns_) {
      if (c->load.load() == 0) idle.push_back(c);
    }
  }
  for (auto& c : idle) c->Close(base::NewError("xhttp: h2: idle connection closed"));
}

size_t H2Transport::ConnCount() const {
  std::lock_guard lk(mu_);
  return conns_.size();
}

}  // namespace engine::xhttp
