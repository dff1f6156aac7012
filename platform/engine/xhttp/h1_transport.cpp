/*
 * Sends a request over a pooled or freshly dialed connection, parses the response head, and leaves
 * the rest of the connection to a body object. RoundTrip writes the head, starts a task for a
 * streamed body, and reads through a BufReader that the response body then shares. The body counts
 * off its framing and, at a proper end, may return the connection through putIdle, where takeIdle
 * finds it for a later request. Until then a context callback can close the connection, so it has
 * to be unregistered before the connection is pooled. Idle connections sit in a list under the
 * transport's lock.
 */
#include "platform/engine/xhttp/h1_transport.h"

#include <algorithm>
#include <charconv>

#include "platform/base/task.h"
#include "platform/base/text.h"
#include "platform/engine/flow.h"

namespace engine::xhttp {

namespace {

// Buffered reading of one connection.
class BufReader {
 public:
  explicit BufReader(base::StreamConnPtr c) : c_(std::move(c)), buf_(16 * 1024) {}

  // One line without its CR LF; longer than `max` fails.
  base::Result<std::string> Line(size_t max) {
    // The limit is checked as characters arrive, so an endless line fails after max + 1 of them
    // instead of filling memory. A bare LF ends a line too, and a read error before the LF drops
    // the partial line.
    std::string line;
    for (;;) {
      if (off_ == len_) {
        if (base::Error e = fill()) return e;
      }
      while (off_ < len_) {
        char ch = static_cast<char>(buf_[off_++]);
        if (ch == '\n') {
          if (!line.empty() && line.back() == '\r') line.pop_back();
          return line;
        }
        line.push_back(ch);
        if (line.size() > max) return base::NewError("xhttp: http/1.1: response header too long");
      }
    }
  }

  base::IoResult Read(std::span<uint8_t> out) {
    if (off_ == len_) {
      // With nothing buffered, a large read goes straight to the connection and saves a copy. It
      // may take as much as `out` holds, so a caller that must stop at a boundary passes a
      // shortened span.
      if (out.size() >= buf_.size()) return c_->Read(out);
      if (base::Error e = fill()) return {0, e};
    }
    size_t n = std::min(out.size(), len_ - off_);
    std::copy_n(buf_.begin() + static_cast<long>(off_), n, out.begin());
    off_ += n;
    return {n, {}};
  }
  bool Buffered() const { return off_ < len_; }
  // Waits for the first bytes of the response.
  base::Error Peek() { return off_ < len_ ? base::Error() : fill(); }
  const base::StreamConnPtr& Conn() const { return c_; }

 private:
  // Overwrites the buffer from its start, so it may run only once everything buffered was consumed
  // (off_ == len_). On an error the offsets stay as they were.
  base::Error fill() {
    auto r = c_->Read(buf_);
    if (r.err) return r.err;
    off_ = 0;
    len_ = r.n;
    return {};
  }

  base::StreamConnPtr c_;
  std::vector<uint8_t> buf_;
  size_t off_ = 0, len_ = 0;
};

// Shared by the upload task and the response body. The task stores `ok` before it fires `done`, so
// whoever sees `done` fired reads the final outcome; `ok` stays false when the upload broke off.
struct WriteState {
  base::SignalPtr done = base::Signal::Make();
  std::atomic<bool> ok{false};
};

class H1Body : public StreamBody {
 public:
  enum class Framing { kLength, kChunked, kClose };
  H1Body(std::weak_ptr<H1Transport> t, std::shared_ptr<BufReader> r, Framing f, int64_t left, bool keepAlive,
         std::shared_ptr<WriteState> ws, std::function<bool()> stopCancel)
      : t_(std::move(t)), r_(std::move(r)), framing_(f), left_(left), keepAlive_(keepAlive), ws_(std::move(ws)),
        stopCancel_(std::move(stopCancel)) {
    // An empty body has no read that could end it, so it ends here, and the connection may be
    // pooled again before the caller even sees the response.
    if (framing_ == Framing::kLength && left_ == 0) finish();
  }
  ~H1Body() override { Close(); }

  base::IoResult Read(std::span<uint8_t> buf) override {
    if (closed_) return {0, base::ErrClosed()};
    if (done_) return {0, base::ErrEOF()};
    if (buf.empty()) return {0, {}};
    switch (framing_) {
      case Framing::kClose: {
        auto r = r_->Read(buf);
        // The end of the connection is the end of the body here, so finish() is not called: there
        // is nothing left to pool.
        if (base::errors::Is(r.err, base::ErrEOF())) done_ = true;
        return r;
      }
      case Framing::kLength: {
        // Capped at what the body still owes: with 5 bytes left and a buffer of 8, only 5 are
        // asked for, so bytes behind the body are never handed out as part of it.
        auto r = r_->Read(buf.first(static_cast<size_t>(std::min<int64_t>(left_, static_cast<int64_t>(buf.size())))));
        // An end of the connection while bytes are still owed means a truncated body, which the
        // caller must be able to tell from a complete one.
        if (r.err) return {0, base::errors::Is(r.err, base::ErrEOF()) ? base::ErrUnexpectedEOF() : r.err};
        left_ -= static_cast<int64_t>(r.n);
        if (left_ == 0) finish();
        return r;
      }
      case Framing::kChunked:
        return readChunked(buf);
    }
    return {0, base::ErrEOF()};
  }

  base::Error Close() override {
    if (closed_) return {};
    closed_ = true;
    // The context callback is dropped first, then the connection is closed unless finish() pooled
    // it. A body closed before its end therefore costs the connection, since its unread bytes
    // would precede the next response.
    if (stopCancel_) stopCancel_();
    if (!reused_) r_->Conn()->Close();
    return {};
  }

  base::Error SetReadDeadline(base::Deadline d) override { return r_->Conn()->SetReadDeadline(d); }

 private:
  base::IoResult readChunked(std::span<uint8_t> buf) {
    // No chunk is open, so a size line comes next. For "1a;x=1" the extension is cut at the
    // semicolon and "1a" parses as 26.
    if (left_ == 0) {
      auto line = r_->Line(4096);
      if (!line) return {0, unexpected(line.error())};
      std::string_view s = *line;
      if (auto semi = s.find(';'); semi != std::string_view::npos) s = s.substr(0, semi);
      s = base::TrimASCIISpace(s);
      uint64_t size = 0;
      auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), size, 16);
      // The pointer check rejects trailing junk: "1g" parses as 1 but stops before the "g". The
      // cap of 2^40 also keeps the value within the signed left_.
      if (s.empty() || ec != std::errc() || p != s.data() + s.size() || size > (uint64_t{1} << 40)) {
        return {0, base::NewError("xhttp: http/1.1: bad chunk size")};
      }
      if (size == 0) {
        // Trailers are read and dropped up to the empty line, so that the connection stands right
        // behind this response before finish() may pool it.
        for (;;) {  // trailers
          auto t = r_->Line(4096);
          if (!t) return {0, unexpected(t.error())};
          if (t->empty()) break;
        }
        finish();
        return {0, base::ErrEOF()};
      }
      left_ = static_cast<int64_t>(size);
    }
    auto r = r_->Read(buf.first(static_cast<size_t>(std::min<int64_t>(left_, static_cast<int64_t>(buf.size())))));
    if (r.err) return {0, unexpected(r.err)};
    left_ -= static_cast<int64_t>(r.n);
    if (left_ == 0) {
      // The CR LF after the chunk data is taken together with the chunk's last bytes, so the next
      // call starts at a size line. Anything but an empty line means that the sizes and the data
      // disagree.
      auto crlf = r_->Line(2);
      if (!crlf || !crlf->empty()) return {0, base::NewError("xhttp: http/1.1: bad chunk end")};
    }
    return r;
  }

  static base::Error unexpected(const base::Error& e) {
    return base::errors::Is(e, base::ErrEOF()) ? base::ErrUnexpectedEOF() : e;
  }

  // The body ended: the connection goes back to the pool when the request
  // was written whole and nothing more is pending.
  void finish() {
    done_ = true;
    // Bytes already buffered would be lost with this reader, as each request makes a new one, and
    // the next response would then be read from its middle.
    if (!keepAlive_ || r_->Buffered()) return;
    // A response can end while a streamed body is still being sent. Pooling the connection then
    // would mix the remaining chunks with the next request's head. ws_ is null for requests
    // without a streamed body.
    if (ws_ && !(ws_->done->Fired() && ws_->ok.load())) return;
    auto t = t_.lock();
    if (!t) return;
    if (stopCancel_) {
      if (!stopCancel_()) return;  // the context already closed the connection
      stopCancel_ = nullptr;
    }
    // Set before the connection is given away: from here on another request may own it, and
    // Close() must not close it.
    reused_ = true;
    t->putIdle(r_->Conn());
  }

  std::weak_ptr<H1Transport> t_;
  std::shared_ptr<BufReader> r_;
  const Framing framing_;
  // Bytes still to come of the whole body (kLength) or of the current chunk (kChunked), where 0
  // means that a size line is next. Not used with kClose.
  int64_t left_;
  const bool keepAlive_;
  std::shared_ptr<WriteState> ws_;
  std::function<bool()> stopCancel_;
  bool done_ = false;
  bool closed_ = false;
  bool reused_ = false;
};

// Only the values are lowered, so `token` has to be given in lower case.
bool headerHasToken(const http::Header& h, std::string_view key, std::string_view token) {
  for (const auto& v : h.Values(key)) {
    if (base::LowerASCII(v).find(token) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

base::Result<std::string> H1RequestHead(const Request& req) {
  if (!http::ValidToken(req.method)) return base::NewError("xhttp: invalid method");
  if (req.path.empty() || req.path[0] != '/') return base::NewError("xhttp: invalid request path");
  // A space or line break in the path would end the request target early and let the rest pass as
  // protocol text. The cast keeps bytes from 0x80 up from counting as negative, so they are
  // accepted.
  for (char ch : req.path) {
    if (static_cast<unsigned char>(ch) <= ' ' || ch == 0x7f) return base::NewError("xhttp: invalid request path");
  }
  if (!http::ValidHeaderValue(req.authority) || req.authority.find_first_of(" \t") != std::string::npos) {
    return base::NewError("xhttp: invalid host");
  }
  std::string head = req.method + " " + req.path + " HTTP/1.1\r\nHost: " + req.authority + "\r\n";
  for (const auto& [k, vs] : req.header.Entries()) {
    if (!http::ValidToken(k)) return base::NewError("xhttp: invalid header name");
    std::string lower = base::LowerASCII(k);
    // These three are written from `authority` and `contentLength` instead; a second copy from the
    // caller could contradict them and leave the server unsure where the body ends.
    if (lower == "host" || lower == "content-length" || lower == "transfer-encoding") continue;
    for (const auto& v : vs) {
      if (!http::ValidHeaderValue(v)) return base::NewError("xhttp: invalid value of header " + k);
      head += k + ": " + v + "\r\n";
    }
  }
  if (req.body && req.contentLength >= 0) {
    head += "Content-Length: " + std::to_string(req.contentLength) + "\r\n";
  } else if (req.body) {
    head += "Transfer-Encoding: chunked\r\n";
  }
  head += "\r\n";
  return head;
}

base::Result<Response> H1Transport::RoundTrip(const base::Context& ctx, Request req, const Trace& trace) {
  if (ctx.IsDone()) return ctx.Err();
  auto head = H1RequestHead(req);
  if (!head) return head.error();
  // A body of known length is taken whole first, so that a request whose
  // pooled connection the server closed meanwhile can go again on a new one.
  const bool fixedBody = req.body && req.contentLength >= 0;
  std::vector<uint8_t> out(head->begin(), head->end());
  if (fixedBody) {
    std::vector<uint8_t> chunk(32 * 1024);
    for (;;) {
      auto r = req.body->Read(chunk);
      if (r.err) {
        if (!base::errors::Is(r.err, base::ErrEOF())) return r.err;
        break;
      }
      out.insert(out.end(), chunk.begin(), chunk.begin() + static_cast<long>(r.n));
    }
    // Checked before any connection is taken: a wrong Content-Length would make the server wait
    // for missing bytes or read surplus ones as the next request.
    if (static_cast<int64_t>(out.size() - head->size()) != req.contentLength) {
      return base::NewError("xhttp: request body length mismatch");
    }
  }
  base::StreamConnPtr conn;
  std::function<bool()> stopCancel;
  std::shared_ptr<BufReader> reader;
  std::shared_ptr<WriteState> ws;
  // Common exit once a connection is in use: it unregisters the callback, closes the connection
  // and wakes the body's producer. A finished context takes precedence over the error, which is
  // often just the result of the callback closing the connection.
  auto fail = [&](base::Error e) -> base::Error {
    stopCancel();
    conn->Close();
    if (req.body) req.body->Abort(e);
    return ctx.IsDone() ? ctx.Err() : e;
  };
  for (int attempt = 0;; ++attempt) {
    conn = nullptr;
    // Only the first attempt looks in the pool. The second always dials, so `reused` is false
    // there and retry() cannot loop.
    if (attempt == 0) conn = takeIdle();
    const bool reused = conn != nullptr;
    if (!conn) {
      auto d = opts_.dial(ctx);
      if (!d) return d.error();
      conn = *d;
    }
    if (trace.gotConn) trace.gotConn(conn->RemoteAddr(), conn->LocalAddr());
    // Closing the connection is what interrupts a blocked read or write. The callback holds its
    // own reference, so the connection outlives this call if need be.
    stopCancel = base::AfterFunc(ctx, [conn] { conn->Close(); });
    // A pooled connection that fails before the server said anything is
    // retried once on a new one, when nothing of a streamed body was taken.
    auto retry = [&](bool bodyTaken) {
      if (!reused || bodyTaken || ctx.IsDone()) return false;
      stopCancel();
      conn->Close();
      return true;
    };
    const std::span<const uint8_t> first =
        fixedBody ? std::span<const uint8_t>(out) : std::span<const uint8_t>(out.data(), head->size());
    if (auto w = conn->Write(first); w.err) {
      if (retry(false)) continue;
      return fail(w.err);
    }
    if (req.body && !fixedBody) {
      ws = std::make_shared<WriteState>();
      auto body = req.body;
      const bool started = SpawnTask(
          opts_.tasks, "xhttp-h1-up",
          [conn, body, ws] {
            // Room for the size line in front and CR LF behind: data starts at offset 10 and the
            // size line is set flush against it. For 32768 bytes that is "8000\r\n", 6 characters
            // from offset 4, and the whole chunk goes out in one write.
            std::vector<uint8_t> chunk(32 * 1024 + 16);
            for (;;) {
              auto r = body->Read(std::span<uint8_t>(chunk.data() + 10, 32 * 1024));
              if (r.err) {
                if (base::errors::Is(r.err, base::ErrEOF())) {
                  // The closing chunk is sent only when the producer ended normally, and `ok` is
                  // set only when that write succeeded.
                  static const uint8_t kEnd[] = {'0', '\r', '\n', '\r', '\n'};
                  if (!conn->Write(kEnd).err) ws->ok.store(true);
                } else {
                  // Without the closing chunk the server sees a broken request, not a shorter but
                  // complete one.
                  conn->Close();
                }
                break;
              }
              // "<hex size>\r\n" right before the data, "\r\n" after it.
              char size[10];
              int len = std::snprintf(size, sizeof size, "%zx\r\n", r.n);
              uint8_t* start = chunk.data() + 10 - len;
              std::memcpy(start, size, static_cast<size_t>(len));
              chunk[10 + r.n] = '\r';
              chunk[11 + r.n] = '\n';
              if (conn->Write({start, static_cast<size_t>(len) + r.n + 2}).err) {
                // Nobody will take more of the body, so its producer is failed instead of being
                // left waiting.
                body->Abort(base::ErrClosed());
                break;
              }
            }
            ws->done->Fire();
          },
          SmallStack(128 * 1024));
      if (!started) return fail(base::NewError("xhttp: http/1.1: no task for the request body"));
    }
    reader = std::make_shared<BufReader>(conn);
    // Waiting for the first bytes here keeps the retry decision in one place: after the loop the
    // server has answered and the request is not sent again. A streamed body rules out the retry,
    // as its task may already have consumed data.
    if (base::Error e = reader->Peek(); e) {
      if (retry(req.body && !fixedBody)) continue;
      return fail(base::errors::Is(e, base::ErrEOF()) ? base::ErrUnexpectedEOF() : e);
    }
    break;
  }

  Response resp;
  for (;;) {  // 1xx interim responses are skipped
    // Starts anew for each interim response; the status line and the header lines of one block
    // share the limit.
    size_t used = 0;
    auto status = reader->Line(opts_.maxHeaderBytes);
    if (!status) return fail(base::errors::Is(status.error(), base::ErrEOF()) ? base::ErrUnexpectedEOF() : status.error());
    std::string_view sl = *status;
    // "HTTP/1.1 200" is exactly 12 characters, the shortest line accepted: the space is at index 8
    // and the code at 9 to 11. The reason text is optional.
    if (sl.size() < 12 || sl.substr(0, 7) != "HTTP/1." || sl[8] != ' ') {
      return fail(base::NewError("xhttp: http/1.1: malformed status line"));
    }
    int code = 0;
    auto [p, ec] = std::from_chars(sl.data() + 9, sl.data() + 12, code);
    if (ec != std::errc() || p != sl.data() + 12) return fail(base::NewError("xhttp: http/1.1: malformed status line"));
    resp.status = code;
    resp.header = {};
    used += sl.size();
    for (;;) {
      auto line = reader->Line(opts_.maxHeaderBytes);
      if (!line) return fail(base::errors::Is(line.error(), base::ErrEOF()) ? base::ErrUnexpectedEOF() : line.error());
      if (line->empty()) break;
      used += line->size();
      if (used > opts_.maxHeaderBytes) return fail(base::NewError("xhttp: http/1.1: response header too long"));
      auto colon = line->find(':');
      if (colon == std::string::npos || colon == 0) return fail(base::NewError("xhttp: http/1.1: malformed header"));
      resp.header.Add(line->substr(0, colon), std::string(base::TrimASCIISpace(std::string_view(*line).substr(colon + 1))));
    }
    if (code >= 200) break;
  }
  bool keepAlive = !headerHasToken(resp.header, "Connection", "close");
  H1Body::Framing framing = H1Body::Framing::kClose;
  int64_t length = -1;
  // Chunked coding is looked at before Content-Length and wins when both are present.
  if (headerHasToken(resp.header, "Transfer-Encoding", "chunked")) {
    framing = H1Body::Framing::kChunked;
    length = 0;
  } else if (resp.header.Has("Content-Length")) {
    auto n = base::ParseDecimalU64(base::TrimASCIISpace(resp.header.Get("Content-Length")));
    // The cap of 2^50 lets the value fit the signed counter.
    if (!n || *n > (uint64_t{1} << 50)) return fail(base::NewError("xhttp: http/1.1: bad Content-Length"));
    framing = H1Body::Framing::kLength;
    length = static_cast<int64_t>(*n);
  } else if (resp.status == 204 || resp.status == 304) {
    framing = H1Body::Framing::kLength;
    length = 0;
  }
  if (framing == H1Body::Framing::kClose) keepAlive = false;
  // The body takes over the reader, with what it has buffered, and the cancel registration, so the
  // context can still interrupt reads of the body.
  resp.body = std::make_unique<H1Body>(weak_from_this(), reader, framing, length, keepAlive, ws, stopCancel);
  return resp;
}

void H1Transport::putIdle(base::StreamConnPtr c) {
  {
    std::lock_guard lk(mu_);
    if (idle_.size() < opts_.maxIdle) {
      // The timer refers to the entry by id, since positions in the list change. Its callback
      // needs the lock held here, so it cannot look for the entry before it is added. The weak
      // reference keeps a pending timer from prolonging the transport's life.
      IdleConn e{std::move(c), ++nextIdleID_, {}};
      if (opts_.idleTimeout > base::Duration::zero()) {
        e.expiry = base::Timer::After(opts_.idleTimeout, [weak = weak_from_this(), id = e.id] {
          if (auto t = weak.lock()) t->expire(id);
        });
      }
      idle_.push_back(std::move(e));
      return;
    }
  }
  c->Close();
}

base::StreamConnPtr H1Transport::takeIdle() {
  std::lock_guard lk(mu_);
  if (idle_.empty()) return nullptr;
  IdleConn e = std::move(idle_.back());
  idle_.pop_back();
  // A callback that is already under way may still run; it then finds no entry with this id and
  // does nothing.
  e.expiry.Stop();
  return e.conn;
}

void H1Transport::expire(uint64_t id) {
  base::StreamConnPtr c;
  {
    std::lock_guard lk(mu_);
    auto it = std::find_if(idle_.begin(), idle_.end(), [id](const IdleConn& e) { return e.id == id; });
    if (it == idle_.end()) return;  // taken by a request in the meantime
    // Moved out so that the connection is closed after the lock is released.
    c = std::move(it->conn);
    idle_.erase(it);
  }
  c->Close();
}

void H1Transport::CloseIdleConnections() {
  std::vector<IdleConn> all;
  {
    std::lock_guard lk(mu_);
    all.swap(idle_);
  }
  for (auto& e : all) {
    e.expiry.Stop();
    e.conn->Close();
  }
}

size_t H1Transport::IdleCount() const {
  std::lock_guard lk(mu_);
  return idle_.size();
}

}  // namespace engine::xhttp
