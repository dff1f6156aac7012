// The HTTP/2 multiplexer's client session and its streams' graceful close.
#include "platform/singbox/h2mux.h"

#include <algorithm>
#include <deque>
#include <map>
#include <mutex>
#include <vector>

#include "platform/base/sync.h"
#include "platform/base/task.h"
#include "platform/engine/nghttp2_library.h"
#include "platform/engine/xhttp/roundtrip.h"

namespace singbox {

using engine::nghttp2;

namespace {

constexpr size_t kH2mUploadPipe = 64 * 1024;
// Announced to the server as SETTINGS_MAX_FRAME_SIZE, for which HTTP/2 allows 16384 to 16777215.
constexpr uint32_t kH2mMaxFrame = 32768;
constexpr size_t kH2mDiscardBuffer = 16384;
constexpr size_t kH2mWriteBatch = 256 * 1024;
constexpr base::Duration kH2mReadIdle = std::chrono::seconds(30);
constexpr base::Duration kH2mPingAnswer = std::chrono::seconds(15);
constexpr base::Duration kH2mSetupWait = std::chrono::seconds(5);

// Monotonic nanoseconds since the multiplexer was first used.
const base::TimePoint kH2mEpoch = base::Now();
// Times are kept as plain integers so that they fit an atomic: lastTake and creditAt_ are written
// by one task and read by another without a lock. h2mTime turns a stamp back into a time point.
int64_t h2mStamp() { return std::chrono::duration_cast<std::chrono::nanoseconds>(base::Now() - kH2mEpoch).count(); }
base::TimePoint h2mTime(int64_t stamp) { return kH2mEpoch + std::chrono::nanoseconds(stamp); }

std::mutex h2mTuningMu;
std::shared_ptr<const H2MuxCloseTuning> h2mTuning;  // guarded by h2mTuningMu

// One CONNECT stream as the session sees it; guarded by the session's lock
// unless atomic.
struct H2mStream {
  // Stays -1 until submit() has the id from nghttp2.
  int32_t id = -1;
  // User writes fill it and readUpload empties it into DATA frames.
  std::shared_ptr<engine::xhttp::BodyPipe> upload;
  // Response bytes received but not yet read. They are reported as consumed only when read or
  // dropped, so HTTP/2 flow control bounds what can pile up here.
  std::deque<uint8_t> down;
  bool headersDone = false;
  bool ended = false;      // the server ended its response, or the stream closed
  bool released = false;   // reset locally: reads fail
  bool inSession = true;   // nghttp2 still knows the stream
  bool localClosed = false;  // the user closed: user reads fail
  bool reading = false;    // one read of the response body at a time
  int status = 0;
  // What body reads fail with once down is empty; setupErr instead covers a stream that never got
  // a 200 answer.
  base::Error err;
  base::Error setupErr;
  const base::SignalPtr setup = base::Signal::Make();
  // When nghttp2 last took upload bytes. Atomic because graceful() reads it without the session's
  // lock.
  std::atomic<int64_t> lastTake{h2mStamp()};
};

}  // namespace

// A close already under way keeps the tuning it fetched, since it holds its own pointer. Setting
// null brings the defaults back: the next H2MuxCloseTuningNow makes a fresh one.
void SetH2MuxCloseTuning(std::shared_ptr<const H2MuxCloseTuning> t) {
  std::lock_guard l(h2mTuningMu);
  h2mTuning = std::move(t);
}

std::shared_ptr<const H2MuxCloseTuning> H2MuxCloseTuningNow() {
  std::lock_guard l(h2mTuningMu);
  if (!h2mTuning) h2mTuning = std::make_shared<H2MuxCloseTuning>();
  return h2mTuning;
}

// ---- Credit observation ----

H2MuxCreditConn::H2MuxCreditConn(base::StreamConnPtr conn) : conn_(std::move(conn)), creditAt_(h2mStamp()) {}

base::IoResult H2MuxCreditConn::Read(std::span<uint8_t> buf) {
  auto r = conn_->Read(buf);
  // The parser must see each byte once and in order, so all reads of the connection have to pass
  // through here; a skipped byte would put it out of step with the frame boundaries.
  if (r.n > 0) Observe(buf.first(r.n));
  return r;
}

base::TimePoint H2MuxCreditConn::CreditAt() const { return h2mTime(creditAt_.load()); }

// Follows the frames across reads of whatever size: it collects the 9 header bytes, then skips
// left_ bytes of payload. For a header 00 00 04 08 00 00 00 00 00, left_ is 4 and wu_ is true, a
// WINDOW_UPDATE for the whole connection. If its payload arrives as 1 byte and then 3, incN_ goes
// 1, 4, and creditAt_ is stamped on the second read.
void H2MuxCreditConn::Observe(std::span<const uint8_t> data) {
  size_t i = 0;
  while (i < data.size()) {
    if (left_ > 0) {
      const uint32_t take = static_cast<uint32_t>(std::min<size_t>(left_, data.size() - i));
      if (wu_ && incN_ < 4) {
        incN_ += static_cast<int>(std::min<uint32_t>(take, static_cast<uint32_t>(4 - incN_)));
        if (incN_ == 4) creditAt_.store(h2mStamp());
      }
      left_ -= take;
      i += take;
      // hdrN_ stays at 9 through the payload, and only now may the next header be collected.
      if (left_ == 0) hdrN_ = 0;
      continue;
    }
    hdr_[hdrN_++] = data[i++];
    if (hdrN_ < 9) continue;
    left_ = (uint32_t(hdr_[0]) << 16) | (uint32_t(hdr_[1]) << 8) | hdr_[2];
    const uint32_t stream =
      ((uint32_t(hdr_[5]) << 24) | (uint32_t(hdr_[6]) << 16) | (uint32_t(hdr_[7]) << 8) | hdr_[8]) & 0x7fffffffu;
    wu_ = hdr_[3] == 8 && stream == 0 && left_ == 4;
    incN_ = 0;
    // A frame without payload, such as a SETTINGS acknowledgement, never enters the branch above,
    // so the header count is reset here; otherwise the next byte would land past the 9 header
    // bytes.
    if (left_ == 0) hdrN_ = 0;
  }
}

// ---- The session ----

namespace {

// The nghttp2 session and the streams are touched under mu_. The nghttp2 callbacks run inside
// calls made with mu_ held, so they must not lock it again. Work gets onto the wire by queueing
// it, setting wantWrite_ and notifying cv_, which wakes writeLoop; the same cv_ also wakes body
// readers. The two loop tasks own the session, so it lives at least until both have ended.
class H2mSession : public H2MuxSession, public std::enable_shared_from_this<H2mSession> {
 public:
  explicit H2mSession(std::shared_ptr<H2MuxCreditConn> conn) : conn_(std::move(conn)) {}
  ~H2mSession() override {
    // Start can fail before session_ is made.
    if (session_) nghttp2().session_del(session_);
  }

  base::Error Start() {
    if (base::Error e = engine::LoadNghttp2()) return e;
    nghttp2_session_callbacks* cb = nullptr;
    if (nghttp2().session_callbacks_new(&cb) != 0) return base::NewError("h2mux: cannot make a session");
    nghttp2().session_callbacks_set_on_data_chunk_recv_callback(cb, &H2mSession::onData);
    nghttp2().session_callbacks_set_on_stream_close_callback(cb, &H2mSession::onStreamClose);
    nghttp2().session_callbacks_set_on_header_callback(cb, &H2mSession::onHeader);
    nghttp2().session_callbacks_set_on_frame_recv_callback(cb, &H2mSession::onFrame);
    nghttp2_option* opt = nullptr;
    nghttp2().option_new(&opt);
    // Without this nghttp2 would hand credit back to the server as data arrives, however slowly
    // the user reads. Now credit returns only through the consume calls.
    nghttp2().option_set_no_auto_window_update(opt, 1);
    int rv = nghttp2().session_client_new2(&session_, cb, this, opt);
    // nghttp2 copies the options and callbacks when it makes the session, so both are freed before
    // the result is looked at, on success and failure alike.
    nghttp2().option_del(opt);
    nghttp2().session_callbacks_del(cb);
    if (rv != 0) return base::NewError("h2mux: cannot make a session");
    nghttp2_settings_entry iv[] = {{NGHTTP2_SETTINGS_ENABLE_PUSH, 0}, {NGHTTP2_SETTINGS_MAX_FRAME_SIZE, kH2mMaxFrame}};
    if (nghttp2().submit_settings(session_, NGHTTP2_FLAG_NONE, iv, 2) != 0)
      return base::NewError("h2mux: cannot set up the session");
    // Needs no lock, as the tasks that share it start below. It makes writeLoop send the queued
    // SETTINGS at once.
    wantWrite_ = true;
    auto self = shared_from_this();
    base::spawn("h2mux-write", [self] { self->writeLoop(); }).Detach();
    base::spawn("h2mux-read", [self] { self->readLoop(); }).Detach();
    return {};
  }

  base::Result<base::StreamConnPtr> Open(bool tcp) override;

  // Answers are matched to pings by order alone, since the pings carry no payload of their own. A
  // ping given up by its context therefore leaves its signal in pings_: the late answer takes that
  // entry, not the one of the next ping.
  base::Error Ping(const base::Context& ctx) override {
    auto answered = base::Signal::Make();
    {
      std::lock_guard lk(mu_);
      if (dead_) return err_;
      if (nghttp2().submit_ping(session_, NGHTTP2_FLAG_NONE, nullptr) != 0) return base::NewError("h2mux: ping refused");
      pings_.push_back(answered);
      wantWrite_ = true;
      cv_.notify_all();
    }
    // The order matters: the index waitAny returns is read below as 0 answered, 1 session dead, 2
    // context done.
    std::vector<base::SignalPtr> waits = {answered, dead()};
    if (auto d = ctx.Done()) waits.push_back(d);
    const int w = base::waitAny(waits, std::nullopt);
    if (w == 0) return {};
    if (w == 1) return deathErr();
    return ctx.Err() ? ctx.Err() : base::ErrCanceled();
  }

  void Close() override { fail(base::ErrClosed()); }
  bool Closed() const override { return deadSig_->Fired(); }

  // Submits the CONNECT request of a new stream.
  base::Error submit(const std::shared_ptr<H2mStream>& st) {
    // The names and values may be locals because nghttp2 copies them under NGHTTP2_NV_FLAG_NONE.
    std::string method = ":method", connect = "CONNECT", authority = ":authority", host = "localhost";
    nghttp2_nv nv[] = {
      {reinterpret_cast<uint8_t*>(method.data()), reinterpret_cast<uint8_t*>(connect.data()), method.size(),
       connect.size(), NGHTTP2_NV_FLAG_NONE},
      {reinterpret_cast<uint8_t*>(authority.data()), reinterpret_cast<uint8_t*>(host.data()), authority.size(),
       host.size(), NGHTTP2_NV_FLAG_NONE}};
    nghttp2_data_provider prd{};
    prd.read_callback = &H2mSession::readUpload;
    std::lock_guard lk(mu_);
    if (dead_) return err_;
    // The stream is handed over as a raw pointer that the callbacks get back through streamOf. The
    // entry in streams_ keeps it alive, and mu_ is held across both steps so that no callback can
    // run between them.
    const int32_t id = nghttp2().submit_request(session_, nullptr, nv, 2, &prd, st.get());
    if (id < 0) return base::NewError(std::string("h2mux: ") + nghttp2().strerror(id));
    st->id = id;
    streams_[id] = st;
    wantWrite_ = true;
    cv_.notify_all();
    return {};
  }

  // One read of the response body; `user`: fails once the stream was
  // closed locally.  `deadline` (read at each wait) ends a wait with
  // ErrTimeout.
  base::IoResult readBody(const std::shared_ptr<H2mStream>& st, std::span<uint8_t> buf, bool user,
                          const std::function<base::Deadline()>& deadline = nullptr) {
    auto timedOut = [&] {
      const base::Deadline d = deadline ? deadline() : std::nullopt;
      return d && base::Now() >= *d;
    };
    // The deadline is fetched anew for each wait. SetReadDeadline calls poke(), which wakes the
    // waiter to pick up the new value.
    auto waitOnce = [&](std::unique_lock<std::mutex>& l) {
      const base::Deadline d = deadline ? deadline() : std::nullopt;
      if (d) {
        cv_.wait_until(l, *d);
      } else {
        cv_.wait(l);
      }
    };
    std::unique_lock lk(mu_);
    // After a close the user's read and the discard task can meet here. The user's read leaves
    // with ErrClosed, clears the flag and wakes the other.
    while (st->reading) {
      if (timedOut()) return {0, base::ErrTimeout()};
      waitOnce(lk);
    }
    st->reading = true;
    base::IoResult r;
    for (;;) {
      // The order of the checks is the contract. A released or closed stream fails at once, but
      // otherwise buffered bytes go out before any error or end. If the server sends 5 bytes and
      // ends the stream, the first read returns 5 and the next one EOF.
      if (st->released || (user && st->localClosed)) {
        r = {0, base::ErrClosed()};
        break;
      }
      if (!st->down.empty()) {
        const size_t n = std::min(buf.size(), st->down.size());
        std::copy_n(st->down.begin(), n, buf.begin());
        st->down.erase(st->down.begin(), st->down.begin() + static_cast<long>(n));
        // Gives the server credit for just the bytes taken, which lets it send more.
        consumeLocked(st, n);
        r = {n, {}};
        break;
      }
      if (st->err) {
        r = {0, st->err};
        break;
      }
      if (st->ended) {
        r = {0, base::ErrEOF()};
        break;
      }
      if (dead_) {
        r = {0, err_};
        break;
      }
      if (timedOut()) {
        r = {0, base::ErrTimeout()};
        break;
      }
      waitOnce(lk);
    }
    st->reading = false;
    cv_.notify_all();
    return r;
  }

  // The user closed the stream: user reads fail from now on.
  void markClosed(const std::shared_ptr<H2mStream>& st) {
    std::lock_guard lk(mu_);
    st->localClosed = true;
    cv_.notify_all();
  }

  // Resets the stream: the request cancelled, its body and upload closed.
  void reset(const std::shared_ptr<H2mStream>& st, base::Error why) {
    {
      std::lock_guard lk(mu_);
      if (!st->released) {
        st->released = true;
        // Bytes nobody will read still count against the connection's window, which all streams
        // share, so they are given back before being dropped.
        if (!st->down.empty()) {
          consumeLocked(st, st->down.size());
          st->down.clear();
        }
        // Once nghttp2 has closed the stream there is nothing left to cancel.
        if (st->inSession && !dead_) {
          nghttp2().submit_rst_stream(session_, NGHTTP2_FLAG_NONE, st->id, NGHTTP2_CANCEL);
          wantWrite_ = true;
        }
        if (!st->headersDone && !st->setupErr) st->setupErr = why;
      }
      cv_.notify_all();
    }
    // Wakes a Read still waiting for the answer. The pipe is aborted outside mu_ because its
    // notify callback, set in Open, takes that lock.
    st->setup->Fire();
    st->upload->Abort(base::ErrClosed());
  }

  // Wakes the readers (a deadline changed).
  void poke() {
    std::lock_guard lk(mu_);
    cv_.notify_all();
  }

  // After readUpload has returned NGHTTP2_ERR_DEFERRED, nghttp2 does not ask for the stream's data
  // again until told to. The result is ignored: nghttp2 refuses when nothing is deferred, and then
  // there is nothing to resume.
  void resume(int32_t id) {
    std::lock_guard lk(mu_);
    if (dead_) return;
    nghttp2().session_resume_data(session_, id);
    wantWrite_ = true;
    cv_.notify_all();
  }

  const std::shared_ptr<H2MuxCreditConn>& credit() const { return conn_; }

 private:
  base::SignalPtr dead() const { return deadSig_; }
  base::Error deathErr() {
    std::lock_guard lk(mu_);
    return err_ ? err_ : base::ErrClosed();
  }

  void fail(base::Error why) {
    std::vector<std::shared_ptr<H2mStream>> streams;
    {
      std::lock_guard lk(mu_);
      // The first reason wins; later calls, such as both loops failing after a Close, change
      // nothing.
      if (dead_) return;
      dead_ = true;
      err_ = why ? why : base::ErrClosed();
      for (auto& [id, s] : streams_) {
        // A stream whose response had already ended keeps its clean EOF. The others get the
        // reason, which readBody tests before ended.
        if (!s->err && !s->ended) s->err = err_;
        s->ended = true;
        if (!s->headersDone && !s->setupErr) s->setupErr = err_;
        streams.push_back(s);
      }
      cv_.notify_all();
    }
    deadSig_->Fire();
    // Done on a copy of the list after mu_ is released, for the pipe's callback locks it.
    for (auto& s : streams) {
      s->setup->Fire();
      s->upload->Abort(why);
    }
    conn_->Close();
  }

  void consumeLocked(const std::shared_ptr<H2mStream>& st, size_t n) {
    if (dead_ || n == 0) return;
    if (st->inSession) {
      nghttp2().session_consume(session_, st->id, n);
    } else {
      // The stream's own window is gone, but the connection's still has to be refilled.
      nghttp2().session_consume_connection(session_, n);
    }
    wantWrite_ = true;
    cv_.notify_all();
  }

  void writeLoop() {
    if (base::Error e = engine::RunH2WriteLoop(*conn_, mu_, cv_, wantWrite_, [this] { return dead_; }, session_,
                                               kH2mWriteBatch, "h2mux: "))
      fail(e);
  }

  // Reads what the server sends; 30 s without a frame asks a PING.
  void readLoop() {
    auto ping = [this] {
      std::lock_guard lk(mu_);
      if (dead_) return false;
      nghttp2().submit_ping(session_, NGHTTP2_FLAG_NONE, nullptr);
      // Nobody waits on this signal. It holds the place of the keep-alive's answer in pings_, so
      // that this answer does not complete a later Ping().
      pings_.push_back(base::Signal::Make());
      wantWrite_ = true;
      cv_.notify_all();
      return true;
    };
    auto feed = [this](std::span<const uint8_t> data) -> base::Error {
      std::lock_guard lk(mu_);
      if (dead_) return base::ErrClosed();
      ssize_t rv = nghttp2().session_mem_recv(session_, data.data(), data.size());
      if (rv < 0) return base::NewError(std::string("h2mux: ") + nghttp2().strerror(static_cast<int>(rv)));
      // nghttp2 may have queued replies of its own, such as acknowledgements of SETTINGS and PING.
      // The notify also wakes the body readers, since the callbacks that append data or end
      // streams do not do so themselves.
      wantWrite_ = true;
      cv_.notify_all();
      return {};
    };
    // fail() ignores the error of a session that already ended.
    if (base::Error e = engine::RunH2ReadLoop(*conn_, kH2mReadIdle, kH2mPingAnswer, ping, feed, base::ErrTimeout()))
      fail(e);
  }

  // Null for stream 0 and for streams nghttp2 no longer knows, so each caller tests it.
  static H2mStream* streamOf(nghttp2_session* s, int32_t id) {
    return static_cast<H2mStream*>(nghttp2().session_get_stream_user_data(s, id));
  }

  static ssize_t readUpload(nghttp2_session* s, int32_t id, uint8_t* buf, size_t length, uint32_t* flags,
                            nghttp2_data_source*, void*) {
    H2mStream* st = streamOf(s, id);
    if (!st) {
      *flags |= NGHTTP2_DATA_FLAG_EOF;
      return 0;
    }
    bool eof = false;
    base::Error err;
    const size_t n = st->upload->TryRead({buf, length}, eof, err);
    // Makes nghttp2 reset this one stream; a fatal callback error would end the whole session.
    if (err) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    if (n > 0) st->lastTake.store(h2mStamp());
    if (eof) *flags |= NGHTTP2_DATA_FLAG_EOF;
    // Empty but still open: the stream sleeps until resume(), which the pipe's notify callback
    // calls.
    if (n == 0 && !eof) return NGHTTP2_ERR_DEFERRED;
    return static_cast<ssize_t>(n);
  }

  static int onData(nghttp2_session* s, uint8_t, int32_t id, const uint8_t* data, size_t len, void*) {
    H2mStream* st = streamOf(s, id);
    if (!st || st->released) {
      // Data for a stream no longer wanted is credited at once, or it would eat into the window
      // the other streams share.
      nghttp2().session_consume(s, id, len);
      return 0;
    }
    st->down.insert(st->down.end(), data, data + len);
    return 0;
  }

  static int onHeader(nghttp2_session* s, const nghttp2_frame* frame, const uint8_t* name, size_t nlen,
                      const uint8_t* value, size_t vlen, uint8_t, void*) {
    if (frame->hd.type != NGHTTP2_HEADERS) return 0;
    H2mStream* st = streamOf(s, frame->hd.stream_id);
    // Header blocks after the first are trailers and cannot change the status.
    if (!st || st->headersDone) return 0;
    if (std::string_view(reinterpret_cast<const char*>(name), nlen) == ":status")
      st->status = std::atoi(std::string(reinterpret_cast<const char*>(value), vlen).c_str());
    return 0;
  }

  static int onFrame(nghttp2_session* s, const nghttp2_frame* frame, void* user) {
    auto* self = static_cast<H2mSession*>(user);
    if (frame->hd.type == NGHTTP2_PING && (frame->hd.flags & NGHTTP2_FLAG_ACK)) {
      if (!self->pings_.empty()) {
        self->pings_.front()->Fire();
        self->pings_.pop_front();
      }
      return 0;
    }
    H2mStream* st = streamOf(s, frame->hd.stream_id);
    if (!st) return 0;
    // nghttp2 calls this after the onHeader calls of the block, so status is final here. A missing
    // or unreadable status is 0 and fails like any other than 200.
    if (frame->hd.type == NGHTTP2_HEADERS && !st->headersDone) {
      st->headersDone = true;
      if (st->status != 200) st->setupErr = base::Errorf("h2mux: the server answered the stream with {}", st->status);
      st->setup->Fire();
    }
    if ((frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
        (frame->hd.flags & NGHTTP2_FLAG_END_STREAM))
      st->ended = true;
    return 0;
  }

  static int onStreamClose(nghttp2_session* s, int32_t id, uint32_t code, void* user) {
    auto* self = static_cast<H2mSession*>(user);
    H2mStream* st = streamOf(s, id);
    if (!st) return 0;
    st->inSession = false;
    // Closed before the server ended its response: with NO_ERROR readers see a plain EOF, with
    // another code the reset error.
    if (!st->ended) {
      st->ended = true;
      if (code != NGHTTP2_NO_ERROR && !st->err) st->err = base::Errorf("h2mux: the stream was reset ({})", code);
    }
    if (!st->headersDone && !st->setupErr) st->setupErr = st->err ? st->err : base::ErrUnexpectedEOF();
    st->setup->Fire();
    // Comes last, because the map may hold the last reference to st.
    self->streams_.erase(id);
    return 0;
  }

  std::shared_ptr<H2MuxCreditConn> conn_;
  nghttp2_session* session_ = nullptr;
  std::mutex mu_;
  base::CondVar cv_;
  // Guarded by mu_:
  bool dead_ = false;
  base::Error err_;
  bool wantWrite_ = false;
  std::map<int32_t, std::shared_ptr<H2mStream>> streams_;
  std::deque<base::SignalPtr> pings_;  // unanswered PINGs, oldest first
  const base::SignalPtr deadSig_ = base::Signal::Make();
};

// One stream as its user sees it, with its close state.
class H2mConn : public base::StreamConn, public std::enable_shared_from_this<H2mConn> {
 public:
  // With flush set, Close first lets the upload finish and the server end; without it the stream
  // is reset straight away.
  H2mConn(std::shared_ptr<H2mSession> s, std::shared_ptr<H2mStream> st, bool flush)
      : s_(std::move(s)), st_(std::move(st)), flush_(flush) {}

  base::IoResult Read(std::span<uint8_t> buf) override {
    // The setup, in slices so that a new deadline is seen.
    for (;;) {
      const base::Deadline d = readDeadline();
      if (d && base::Now() >= *d) return {0, base::ErrTimeout()};
      const base::TimePoint slice = base::Now() + std::chrono::milliseconds(100);
      const int w = base::waitAny({closed_, st_->setup}, d ? std::min(*d, slice) : slice);
      if (w == 0) return {0, base::ErrClosed()};
      if (w == 1) break;
    }
    if (base::Error e = setupErr()) return {0, e};
    // Close may come while the setup is waited for or the body is read, so it is tested again
    // before and after readBody: a closed connection hands out no more data.
    if (closed_->Fired()) return {0, base::ErrClosed()};
    auto r = s_->readBody(st_, buf, true, [this] { return readDeadline(); });
    if (r.err) ended_.store(true);
    if (closed_->Fired()) return {0, base::ErrClosed()};
    return r;
  }
  // Does not wait for the server's answer; a refused stream shows its error in Read.
  base::IoResult Write(std::span<const uint8_t> data) override {
    if (closed_->Fired()) return {0, base::ErrClosed()};
    return st_->upload->Write(data);
  }
  base::Error CloseWrite() override {
    // Ends only the upload: readUpload then flags EOF, which ends the request, while the response
    // can still be read.
    st_->upload->CloseWrite();
    return {};
  }
  base::Error CloseRead() override { return {}; }
  base::NetAddr LocalAddr() const override { return {"tcp", "h2mux"}; }
  base::NetAddr RemoteAddr() const override { return {"tcp", "h2mux"}; }
  base::Error SetReadDeadline(base::Deadline d) override {
    {
      std::lock_guard l(deadlineMu_);
      readDeadline_ = d;
    }
    s_->poke();
    return {};
  }
  base::Error SetWriteDeadline(base::Deadline) override { return {}; }

  // Never fails, never waits: the close runs on a task of its own.
  base::Error Close() override {
    // Only the first call goes on; repeated closes do nothing. markClosed then fails a user read
    // that is still blocked, and the task holds the connection until the reset is done.
    if (!closed_->Fire()) return {};
    s_->markClosed(st_);
    auto self = shared_from_this();
    base::spawn("h2mux-close", [self] {
      if (self->flush_) self->drain();
      self->s_->reset(self->st_, base::ErrClosed());
    }).Detach();
    return {};
  }

 private:
  base::Deadline readDeadline() const {
    std::lock_guard l(deadlineMu_);
    return readDeadline_;
  }
  base::Error setupErr() const {
    // setupErr is written before the setup fires and never after.
    return st_->setupErr;
  }

  void drain() {
    const auto t = H2MuxCloseTuningNow();
    const auto start = base::Now();
    std::string outcome = "server-ended";
    st_->upload->CloseWrite();
    // Makes nghttp2 ask the pipe again, so that a stream deferred on an empty pipe finds the end
    // of the upload and sends it.
    s_->resume(st_->id);
    if (!ended_.load()) outcome = graceful(*t);
    if (t->report) t->report(outcome, base::Now() - start);
  }

  // Decides when the stream may be reset without cutting off its upload: the pipe must drain, a
  // ping must confirm that the server has read that far, and then signs of progress must stop for
  // idleWindow. The server ending the stream cuts any stage short. The returned text only tells
  // the report which way it went.
  std::string graceful(const H2MuxCloseTuning& t) {
    auto stop = base::Signal::Make(), serverEnded = base::Signal::Make();
    struct StopOnReturn {
      base::SignalPtr s;
      ~StopOnReturn() { s->Fire(); }
    } stopper{stop};
    auto self = shared_from_this();
    // Keeps reading with user reads already shut (user is false), so the server gets its credit
    // back and its end is noticed. The stop signal covers only the wait for the setup; once
    // reading, the task ends when drain's caller resets the stream.
    base::spawn("h2mux-discard", [self, stop, serverEnded] {
      if (base::waitAny({stop, self->st_->setup}, std::nullopt) == 1 && !self->setupErr()) {
        std::vector<uint8_t> buf(kH2mDiscardBuffer);
        while (!self->s_->readBody(self->st_, buf, false).err) {
        }
      }
      serverEnded->Fire();
    }).Detach();

    int w = base::waitAny({serverEnded, st_->upload->Drained()}, base::Now() + t.uploadWait);
    if (w < 0) return "upload-reset";
    if (w == 0) return "server-ended";

    struct PingResult {
      base::Error err;
      const base::SignalPtr done = base::Signal::Make();
    };
    // Shared with the task, which may outlive this call when the server ends first.
    auto ping = std::make_shared<PingResult>();
    const auto pingStart = base::Now();
    base::spawn("h2mux-confirm", [s = s_, ping, limit = t.confirmTimeout] {
      auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), limit);
      ping->err = s->Ping(ctx);
      cancel();
      ping->done->Fire();
    }).Detach();
    // No time limit is needed here, as the ping's own context ends it after confirmTimeout. err is
    // written before done fires, so it can be read after the wait.
    w = base::waitAny({serverEnded, ping->done}, std::nullopt);
    if (w == 0) return "server-ended";
    if (ping->err) return "confirm-failed";
    const auto confirmed = base::Now();
    const auto rtt = confirmed - pingStart;

    for (;;) {
      // The later of two signs of life: the last upload bytes reaching the server, and its last
      // credit for the connection. With a take at 10.0 s, a round trip of 0.2 s and credit at 10.5
      // s, sign is 10.5 s; an idleWindow of 1 s then runs out at 11.5 s, seen at the next tick.
      const auto sign = std::max(h2mTime(st_->lastTake.load()) + rtt, s_->credit()->CreditAt());
      if (base::Now() - sign >= t.idleWindow) return "linger-reset";
      if (serverEnded->WaitFor(t.tick)) return "linger-ended";
      // Credit is counted for the whole connection, so traffic of other streams can keep renewing
      // the sign; the cap bounds the wait regardless.
      if (base::Now() - confirmed >= t.lingerCap) return "linger-cap";
    }
  }

  std::shared_ptr<H2mSession> s_;
  std::shared_ptr<H2mStream> st_;
  const bool flush_;
  std::atomic<bool> ended_{false};
  const base::SignalPtr closed_ = base::Signal::Make();
  mutable std::mutex deadlineMu_;
  base::Deadline readDeadline_;  // guarded by deadlineMu_
};

// Returns without waiting for the server, so success means only that the request was queued. The
// tcp flag becomes the connection's flush.
base::Result<base::StreamConnPtr> H2mSession::Open(bool tcp) {
  auto st = std::make_shared<H2mStream>();
  st->upload = std::make_shared<engine::xhttp::BodyPipe>(kH2mUploadPipe);
  if (base::Error e = submit(st)) return e;
  std::weak_ptr<H2mSession> weak = weak_from_this();
  const int32_t id = st->id;
  // Set after submit because the id is known only then, and before the user can write. The pointer
  // is weak since the session owns the stream and so the pipe; a strong one would form a cycle
  // that keeps all three alive.
  st->upload->SetNotify([weak, id] {
    if (auto s = weak.lock()) s->resume(id);
  });
  // An unanswered request is given up after 5 s.
  base::spawn("h2mux-setup", [weak, st] {
    if (st->setup->WaitFor(kH2mSetupWait)) return;
    if (auto s = weak.lock()) s->reset(st, base::NewError("h2mux: the server did not answer the stream"));
  }).Detach();
  return base::StreamConnPtr(std::make_shared<H2mConn>(shared_from_this(), st, tcp));
}

}  // namespace

base::Result<std::shared_ptr<H2MuxSession>> H2MuxSession::New(base::StreamConnPtr conn) {
  // Start needs the session to be owned by a shared_ptr already, because it calls shared_from_this
  // for its tasks.
  auto s = std::make_shared<H2mSession>(std::make_shared<H2MuxCreditConn>(std::move(conn)));
  if (base::Error e = s->Start()) return e;
  return std::shared_ptr<H2MuxSession>(s);
}

}  // namespace singbox
