/*
 * Runs a loopback server that speaks HTTP/2 and HTTP/1.1 on one port and turns requests into
 * two-way byte sessions. The serving thread of a connection looks at the first bytes to choose the
 * protocol, then records, routes and handles the requests. Request bodies feed a session's uplink
 * queue, an application callback on its own thread reads that queue and writes the downlink queue,
 * and a response body drains it. Separate upload and download requests meet in one session through
 * its id. The server, an HTTP/2 connection and a session have a mutex each, and the order in which
 * they are taken matters throughout.
 */
#include "platform/engine/xhttp/xhttp_test_server.h"

#include <nghttp2/nghttp2.h>
#include <openssl/evp.h>

#include <cstring>
#include <deque>

#include "platform/base/text.h"
#include "platform/base/sync.h"
#include "platform/engine/nghttp2_library.h"

namespace engine::xhttp::testing {

// One session's two directions.
struct XHTTPTestServer::Session : public base::StreamConn {
  // Guards the fields below except started, which is atomic. It may be taken while an HTTP/2
  // connection's mutex is held, but not the other way round.
  std::mutex mu;
  base::CondVar cv;
  std::deque<uint8_t> up;
  // Packets that arrived ahead of their turn, keyed by sequence number until nextSeq reaches them.
  std::map<int64_t, std::vector<uint8_t>> packets;
  int64_t nextSeq = 0;
  bool upEnded = false;
  std::deque<uint8_t> down;
  bool downEnded = false;
  bool closed = false;
  std::function<void()> onDown;  // resumes an HTTP/2 download stream
  // Set by the first startApp call, so a session reached by both an upload and a download still
  // gets one application thread.
  std::atomic<bool> started{false};

  // Queued bytes are handed out first, even after Close or the end of the uplink. Only an empty
  // queue yields an error, and closed takes precedence over end of stream.
  base::IoResult Read(std::span<uint8_t> buf) override {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return closed || !up.empty() || upEnded; });
    if (!up.empty()) {
      size_t n = std::min(buf.size(), up.size());
      std::copy_n(up.begin(), n, buf.begin());
      up.erase(up.begin(), up.begin() + static_cast<long>(n));
      return {n, {}};
    }
    if (closed) return {0, base::ErrClosed()};
    return {0, base::ErrEOF()};
  }
  base::IoResult Write(std::span<const uint8_t> d) override {
    size_t done = 0;
    while (done < d.size()) {
      {
        std::unique_lock lk(mu);
        // The downlink queue is capped at 1 MiB, so a slow client holds the application back. A 3
        // MiB write into an empty queue stores 1 MiB, wakes the sender, then waits here until some
        // of it is taken.
        cv.wait(lk, [&] { return closed || down.size() < (1u << 20); });
        if (closed) return {done, base::ErrClosed()};
        size_t n = std::min(d.size() - done, (1u << 20) - down.size());
        down.insert(down.end(), d.begin() + static_cast<long>(done), d.begin() + static_cast<long>(done + n));
        done += n;
        cv.notify_all();
      }
      wake();
    }
    return {done, {}};
  }
  // Ends the downlink without dropping what is queued: takeDown reports the end only once the
  // queue is empty, unless the session is closed.
  base::Error CloseWrite() override {
    {
      std::lock_guard lk(mu);
      downEnded = true;
      cv.notify_all();
    }
    wake();
    return {};
  }
  base::Error Close() override {
    {
      std::lock_guard lk(mu);
      closed = true;
      cv.notify_all();
    }
    wake();
    return {};
  }
  // This call and the deadline setters have no effect, so a blocked Read or Write is released by
  // data, room, the end of the uplink or Close.
  base::Error CloseRead() override { return {}; }
  base::NetAddr LocalAddr() const override { return {}; }
  base::NetAddr RemoteAddr() const override { return {}; }
  base::Error SetReadDeadline(base::Deadline) override { return {}; }
  base::Error SetWriteDeadline(base::Deadline) override { return {}; }

  // Copies the callback under the lock and calls it after unlocking. The callback takes the HTTP/2
  // connection's mutex, while the nghttp2 callbacks hold that mutex and then take this one, so
  // calling it locked could deadlock.
  void wake() {
    std::function<void()> fn;
    {
      std::lock_guard lk(mu);
      fn = onDown;
    }
    if (fn) fn();
  }
  void addUp(const uint8_t* p, size_t n) {
    std::lock_guard lk(mu);
    up.insert(up.end(), p, p + n);
    cv.notify_all();
  }
  void endUp() {
    std::lock_guard lk(mu);
    upEnded = true;
    cv.notify_all();
  }
  // Puts packets back in order. If packet 1 comes first it waits in the map; when packet 0 arrives
  // the loop appends 0, then 1, and leaves nextSeq at 2. A second packet with a number still
  // waiting replaces the first.
  void addPacket(int64_t seq, std::vector<uint8_t> data) {
    std::lock_guard lk(mu);
    packets[seq] = std::move(data);
    for (auto it = packets.find(nextSeq); it != packets.end(); it = packets.find(nextSeq)) {
      up.insert(up.end(), it->second.begin(), it->second.end());
      packets.erase(it);
      ++nextSeq;
    }
    cv.notify_all();
  }
  // Without waiting: bytes of the downlink, `eof` once it ended and is empty.
  size_t takeDown(uint8_t* out, size_t max, bool& eof) {
    std::lock_guard lk(mu);
    size_t n = std::min(max, down.size());
    std::copy_n(down.begin(), n, out);
    down.erase(down.begin(), down.begin() + static_cast<long>(n));
    // The end can be reported together with the last bytes, so no extra empty call is needed. A
    // closed session reports it at once, whatever is still queued.
    eof = (down.empty() && downEnded) || closed;
    // Taking bytes makes room, which a Write blocked at the cap is waiting for.
    if (n) cv.notify_all();
    return n;
  }
  // Waiting: bytes of the downlink; 0 at its end.
  size_t readDown(uint8_t* out, size_t max) {
    std::unique_lock lk(mu);
    // With a nonzero max, a result of 0 therefore means that the downlink ended or the session was
    // closed, not that data is late.
    cv.wait(lk, [&] { return closed || downEnded || !down.empty(); });
    size_t n = std::min(max, down.size());
    std::copy_n(down.begin(), n, out);
    down.erase(down.begin(), down.begin() + static_cast<long>(n));
    cv.notify_all();
    return n;
  }
};

namespace routing {

enum class Shape { kDownload, kPacket, kStreamUp, kStreamOne, kBad };

struct Route {
  Shape shape = Shape::kBad;
  std::string session;
  // Stays -1 for shapes that carry no packet number.
  int64_t seq = -1;
};

// Classifies a request by method and by what follows the base path. With base "/x/", GET
// "/x/abc?q" is a download of session abc, POST "/x/abc" or "/x/abc/" a streamed upload, POST
// "/x/abc/7" packet 7, and POST "/x/" a single request carrying both directions. A path outside
// the base or a number that doesn't parse gives kBad.
Route route(const std::string& base, const std::string& method, std::string path) {
  if (auto q = path.find('?'); q != std::string::npos) path.resize(q);
  if (path.compare(0, base.size(), base) != 0) return {};
  std::string rest = path.substr(base.size());
  Route r;
  if (rest.empty()) {
    r.shape = method == "GET" ? Shape::kBad : Shape::kStreamOne;
    return r;
  }
  auto slash = rest.find('/');
  r.session = rest.substr(0, slash);
  if (method == "GET") {
    r.shape = slash == std::string::npos ? Shape::kDownload : Shape::kBad;
    return r;
  }
  if (slash == std::string::npos || slash + 1 == rest.size()) {
    r.shape = Shape::kStreamUp;
    return r;
  }
  auto seq = base::ParseDecimalU64(rest.substr(slash + 1));
  if (!seq) return {};
  r.shape = Shape::kPacket;
  r.seq = static_cast<int64_t>(*seq);
  return r;
}

}  // namespace routing
using routing::Route;
using routing::Shape;

// --- HTTP/2 ---

struct XHTTPTestServer::Impl {
  struct H2Req {
    std::string method, path;
    http::Header header;
    Route route;
    std::shared_ptr<Session> session;
    // Collected until the request ends, because addPacket needs the whole packet at once.
    std::vector<uint8_t> body;  // packets
    // Marks a request that is recorded but left unanswered. It has a route but no session, so the
    // end-of-stream handling in onFrame must skip it.
    bool held = false;
  };

  // One HTTP/2 connection, driven by two threads: run() reads and parses, writer() sends. An
  // nghttp2 session is not thread-safe, so mu covers its use, and the nghttp2 callbacks fired by
  // run() already hold mu and must not lock it again.
  struct H2Conn : std::enable_shared_from_this<H2Conn> {
    XHTTPTestServer* srv;
    base::StreamConnPtr c;
    std::mutex mu;
    base::CondVar cv;
    nghttp2_session* s = nullptr;
    bool want = true, dead = false;
    std::map<int32_t, std::shared_ptr<H2Req>> reqs;

    ~H2Conn() {
      if (s) nghttp2_session_del(s);
    }

    // Called through onDown from whichever thread changed the session, often the application's. It
    // lifts the deferral that readDown set and tells the write loop there is output; after kill()
    // it does nothing.
    void resume(int32_t id) {
      std::lock_guard lk(mu);
      if (dead) return;
      nghttp2_session_resume_data(s, id);
      want = true;
      cv.notify_all();
    }

    // nghttp2 calls this to fill a DATA frame. It must not wait, so it uses takeDown, and an empty
    // but unfinished downlink defers the stream until resume().
    static ssize_t readDown(nghttp2_session* ss, int32_t id, uint8_t* buf, size_t len, uint32_t* flags,
                            nghttp2_data_source*, void* user) {
      auto* self = static_cast<H2Conn*>(user);
      auto it = self->reqs.find(id);
      if (it == self->reqs.end() || !it->second->session) {
        *flags |= NGHTTP2_DATA_FLAG_EOF;
        return 0;
      }
      bool eof = false;
      size_t n = it->second->session->takeDown(buf, len, eof);
      (void)ss;
      // Keeps the largest payload handed over for one DATA frame.
      if (n > self->srv->largestFrame_.load()) self->srv->largestFrame_.store(n);
      if (eof) *flags |= NGHTTP2_DATA_FLAG_EOF;
      if (n == 0 && !eof) return NGHTTP2_ERR_DEFERRED;
      return static_cast<ssize_t>(n);
    }

    void respond(int32_t id, const std::shared_ptr<H2Req>& r, bool withBody) {
      static std::string st = ":status", ok = "200", ct = "content-type", ctv = "application/octet-stream",
                         cc = "cache-control", ccv = "no-store";
      nghttp2_nv nv[] = {
          {reinterpret_cast<uint8_t*>(st.data()), reinterpret_cast<uint8_t*>(ok.data()), st.size(), ok.size(), 0},
          {reinterpret_cast<uint8_t*>(ct.data()), reinterpret_cast<uint8_t*>(ctv.data()), ct.size(), ctv.size(), 0},
          {reinterpret_cast<uint8_t*>(cc.data()), reinterpret_cast<uint8_t*>(ccv.data()), cc.size(), ccv.size(), 0}};
      nghttp2_data_provider prd{};
      prd.read_callback = &H2Conn::readDown;
      if (withBody) {
        // A weak pointer avoids a cycle: the connection owns its requests, they own the session,
        // and the session would own the connection through this callback.
        std::weak_ptr<H2Conn> weak = weak_from_this();
        std::lock_guard lk(r->session->mu);
        r->session->onDown = [weak, id] {
          if (auto c = weak.lock()) c->resume(id);
        };
      }
      // Without a data provider nghttp2 ends the stream with the response headers, which is the
      // whole answer to an upload.
      nghttp2_submit_response(s, id, nv, 3, withBody ? &prd : nullptr);
    }

    static int onBegin(nghttp2_session*, const nghttp2_frame* f, void* user) {
      auto* self = static_cast<H2Conn*>(user);
      if (f->hd.type == NGHTTP2_HEADERS) self->reqs[f->hd.stream_id] = std::make_shared<H2Req>();
      return 0;
    }
    static int onHeader(nghttp2_session*, const nghttp2_frame* f, const uint8_t* n, size_t nl, const uint8_t* v,
                        size_t vl, uint8_t, void* user) {
      auto* self = static_cast<H2Conn*>(user);
      if (f->hd.type == NGHTTP2_SETTINGS && !(f->hd.flags & NGHTTP2_FLAG_ACK)) {
        for (size_t i = 0; i < f->settings.niv; ++i) {
          if (f->settings.iv[i].settings_id == NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE) {
            self->srv->clientWindow_.store(f->settings.iv[i].value);
          }
        }
      }
      auto it = self->reqs.find(f->hd.stream_id);
      if (it == self->reqs.end()) return 0;
      std::string name(reinterpret_cast<const char*>(n), nl), value(reinterpret_cast<const char*>(v), vl);
      // Of the pseudo-headers only the method and path are kept; names starting with a colon are
      // otherwise left out of the recorded header.
      if (name == ":method") it->second->method = value;
      else if (name == ":path") it->second->path = value;
      else if (name[0] != ':') it->second->header.Add(name, value);
      return 0;
    }
    static int onData(nghttp2_session*, uint8_t, int32_t id, const uint8_t* d, size_t len, void* user) {
      auto* self = static_cast<H2Conn*>(user);
      auto it = self->reqs.find(id);
      if (it == self->reqs.end()) return 0;
      auto& r = *it->second;
      // Streamed uploads pass straight to the application as they arrive, while a packet is
      // gathered first. Data for a held request of another shape finds no session and is dropped.
      if (r.route.shape == Shape::kPacket) {
        r.body.insert(r.body.end(), d, d + len);
      } else if (r.session) {
        r.session->addUp(d, len);
      }
      return 0;
    }
    static int onFrame(nghttp2_session*, const nghttp2_frame* f, void* user) {
      auto* self = static_cast<H2Conn*>(user);
      if (f->hd.type == NGHTTP2_SETTINGS && !(f->hd.flags & NGHTTP2_FLAG_ACK)) {
        for (size_t i = 0; i < f->settings.niv; ++i) {
          if (f->settings.iv[i].settings_id == NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE) {
            self->srv->clientWindow_.store(f->settings.iv[i].value);
          }
        }
      }
      auto it = self->reqs.find(f->hd.stream_id);
      if (it == self->reqs.end()) return 0;
      auto r = it->second;
      const int32_t id = f->hd.stream_id;
      if (f->hd.type == NGHTTP2_HEADERS && (f->hd.flags & NGHTTP2_FLAG_END_HEADERS)) {
        // Recorded before the hold check, so held requests also show up in Requests().
        self->srv->record({"h2", r->method, r->path, r->header});
        r->route = routing::route(self->srv->opts_.path, r->method, r->path);
        if (self->srv->holds(r->path)) {
          r->held = true;
          return 0;
        }
        switch (r->route.shape) {
          case Shape::kDownload:
            r->session = self->srv->session(r->route.session);
            self->respond(id, r, true);
            break;
          case Shape::kStreamUp:
            r->session = self->srv->session(r->route.session);
            break;
          case Shape::kStreamOne:
            // A request carrying both directions has no id, so it gets a fresh session outside
            // sessions_. Adding it to all_ lets the destructor close it.
            r->session = std::make_shared<Session>();
            {
              // The lock ends with this block because startApp takes mu_ itself.
              std::lock_guard lk(self->srv->mu_);
              self->srv->all_.push_back(r->session);
            }
            self->srv->startApp(r->session);
            self->respond(id, r, true);
            break;
          case Shape::kPacket:
            r->session = self->srv->session(r->route.session);
            break;
          case Shape::kBad:
            nghttp2_submit_rst_stream(self->s, NGHTTP2_FLAG_NONE, id, NGHTTP2_REFUSED_STREAM);
            break;
        }
      }
      // Headers that also end the stream pass through both blocks, so an empty upload is opened
      // and finished in one call. Packets and streamed uploads are answered only here, after their
      // body; the two-way request was already answered at its headers.
      if ((f->hd.type == NGHTTP2_HEADERS || f->hd.type == NGHTTP2_DATA) && (f->hd.flags & NGHTTP2_FLAG_END_STREAM) &&
          !r->held) {
        if (r->route.shape == Shape::kPacket) {
          r->session->addPacket(r->route.seq, std::move(r->body));
          self->respond(id, r, false);
        } else if (r->route.shape == Shape::kStreamUp) {
          r->session->endUp();
          self->respond(id, r, false);
        } else if (r->route.shape == Shape::kStreamOne) {
          r->session->endUp();
        }
      }
      return 0;
    }
    static int onClose(nghttp2_session*, int32_t id, uint32_t, void* user) {
      auto* self = static_cast<H2Conn*>(user);
      auto it = self->reqs.find(id);
      if (it == self->reqs.end()) return 0;
      auto r = it->second;
      self->reqs.erase(it);
      // The end of a download ends its session.
      if (r->session && (r->route.shape == Shape::kDownload || r->route.shape == Shape::kStreamOne)) {
        std::lock_guard lk(r->session->mu);
        r->session->onDown = nullptr;
        r->session->closed = true;
        r->session->cv.notify_all();
      }
      return 0;
    }

    void writer() {
      if (RunH2WriteLoop(*c, mu, cv, want, [this] { return dead; }, s, 256u << 10, "xhttp test server: ")) kill();
    }

    // Either thread may call this, and both may do so; dead stops the writer and closing the
    // connection ends the reader.
    void kill() {
      std::lock_guard lk(mu);
      dead = true;
      cv.notify_all();
      c->Close();
    }

    void run(std::vector<uint8_t> first) {
      nghttp2_session_callbacks* cb = nullptr;
      nghttp2_session_callbacks_new(&cb);
      nghttp2_session_callbacks_set_on_begin_headers_callback(cb, &H2Conn::onBegin);
      nghttp2_session_callbacks_set_on_header_callback(cb, &H2Conn::onHeader);
      nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cb, &H2Conn::onData);
      nghttp2_session_callbacks_set_on_frame_recv_callback(cb, &H2Conn::onFrame);
      nghttp2_session_callbacks_set_on_stream_close_callback(cb, &H2Conn::onClose);
      nghttp2_session_server_new(&s, cb, this);
      // nghttp2 copies the callbacks into the session, so the table can be freed right away.
      nghttp2_session_callbacks_del(cb);
      std::vector<nghttp2_settings_entry> iv = {{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 256},
                                                {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 8 << 20}};
      // Zero leaves the setting out, so the client keeps the protocol default.
      if (srv->opts_.announceMaxFrameSize) iv.push_back({NGHTTP2_SETTINGS_MAX_FRAME_SIZE, srv->opts_.announceMaxFrameSize});
      nghttp2_submit_settings(s, NGHTTP2_FLAG_NONE, iv.data(), iv.size());
      // Stream id 0 means the connection as a whole; its receive window becomes 64 MiB, next to 8
      // MiB for a single stream.
      nghttp2_session_set_local_window_size(s, NGHTTP2_FLAG_NONE, 0, 64 << 20);
      auto self = shared_from_this();
      std::thread w([self] { self->writer(); });
      std::vector<uint8_t> buf(64 * 1024);
      // The bytes serve() consumed to detect the protocol are the client preface, which nghttp2
      // must see first.
      std::vector<uint8_t> pending = std::move(first);
      for (;;) {
        if (pending.empty()) {
          auto r = c->Read(buf);
          if (r.err) break;
          pending.assign(buf.begin(), buf.begin() + static_cast<long>(r.n));
        }
        // Taken after the blocking read so the writer can work meanwhile, and held during parsing,
        // which runs the callbacks above.
        std::lock_guard lk(mu);
        if (nghttp2_session_mem_recv(s, pending.data(), pending.size()) < 0) break;
        pending.clear();
        // Parsing can queue replies such as acknowledgements and window updates even when no
        // response was submitted.
        want = true;
        cv.notify_all();
      }
      kill();
      w.join();
      // Sessions are gathered under mu but closed after it is released, since Close() can come
      // back through resume() and lock mu.
      std::vector<std::shared_ptr<Session>> ended;
      {
        std::lock_guard lk(mu);
        for (auto& [id, r] : reqs) {
          if (r->session && (r->route.shape == Shape::kDownload || r->route.shape == Shape::kStreamOne)) {
            ended.push_back(r->session);
          }
        }
        reqs.clear();
      }
      for (auto& s : ended) s->Close();
    }
  };

  // --- HTTP/1.1 ---

  struct Reader {
    // Reads the connection in blocks and keeps what is left over, so bytes after a header line
    // remain for the body and those after a body for the next request.
    base::StreamConnPtr c;
    std::vector<uint8_t> buf;
    size_t off = 0;
    bool fill() {
      if (off < buf.size()) return true;
      std::vector<uint8_t> b(64 * 1024);
      auto r = c->Read(b);
      if (r.err) return false;
      buf.assign(b.begin(), b.begin() + static_cast<long>(r.n));
      off = 0;
      return true;
    }
    // Returns a line without its ending, accepting both CRLF and a bare LF. It fails when the
    // connection ends first or the line grows beyond 65536 bytes.
    bool line(std::string& out) {
      out.clear();
      for (;;) {
        if (!fill()) return false;
        char ch = static_cast<char>(buf[off++]);
        if (ch == '\n') {
          if (!out.empty() && out.back() == '\r') out.pop_back();
          return true;
        }
        out.push_back(ch);
        if (out.size() > 65536) return false;
      }
    }
    // May return less than asked, at most what is buffered, so callers loop; 0 means the
    // connection ended or failed.
    size_t read(uint8_t* out, size_t max) {
      if (!fill()) return 0;
      size_t n = std::min(max, buf.size() - off);
      std::memcpy(out, buf.data() + off, n);
      off += n;
      return n;
    }
  };

  // Reads a request body to its end, handing each piece to `sink`.
  static bool readBody(Reader& r, const http::Header& h, const std::function<void(const uint8_t*, size_t)>& sink) {
    // On success the reader stands just after the body, which is what lets the connection serve
    // another request. False means the connection ended early, possibly after some pieces already
    // went to the sink.
    std::vector<uint8_t> b(64 * 1024);
    if (base::LowerASCII(h.Get("Transfer-Encoding")).find("chunked") != std::string::npos) {
      for (;;) {
        std::string l;
        if (!r.line(l)) return false;
        // Parsing stops at the first character that is not a hex digit, so a chunk extension is
        // ignored: "1a;x=1" gives 26.
        uint64_t size = std::strtoull(l.c_str(), nullptr, 16);
        if (size == 0) {
          // Trailer fields after the last chunk are read and discarded up to the blank line.
          while (r.line(l) && !l.empty()) {
          }
          return true;
        }
        while (size > 0) {
          size_t n = r.read(b.data(), std::min<uint64_t>(size, b.size()));
          if (n == 0) return false;
          sink(b.data(), n);
          size -= n;
        }
        if (!r.line(l)) return false;
      }
    }
    // A missing or unparsable length counts as an empty body.
    uint64_t left = base::ParseDecimalU64(h.Get("Content-Length")).value_or(0);
    while (left > 0) {
      size_t n = r.read(b.data(), std::min<uint64_t>(left, b.size()));
      if (n == 0) return false;
      sink(b.data(), n);
      left -= n;
    }
    return true;
  }

  static bool writeStr(base::StreamConn& c, const std::string& s) {
    return !c.Write({reinterpret_cast<const uint8_t*>(s.data()), s.size()}).err;
  }

  // Sends the response headers before any data exists, then turns each piece from readDown into
  // one chunk: 26 bytes become "1a", CRLF, the data, CRLF. If a write fails, closing the session
  // releases an application blocked in Write.
  static void streamDown(base::StreamConn& c, Session& s) {
    if (!writeStr(c, "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nTransfer-Encoding: chunked\r\n\r\n")) {
      s.Close();
      return;
    }
    std::vector<uint8_t> b(64 * 1024);
    for (;;) {
      size_t n = s.readDown(b.data(), b.size());
      if (n == 0) break;
      char hdr[16];
      int hl = std::snprintf(hdr, sizeof hdr, "%zx\r\n", n);
      std::string out(hdr, static_cast<size_t>(hl));
      out.append(reinterpret_cast<const char*>(b.data()), n);
      out += "\r\n";
      if (!writeStr(c, out)) {
        s.Close();
        return;
      }
    }
    writeStr(c, "0\r\n\r\n");
  }

  static void serveH1(XHTTPTestServer* srv, const base::StreamConnPtr& c, std::vector<uint8_t> first) {
    Reader r{c, std::move(first), 0};
    for (;;) {
      std::string l;
      if (!r.line(l)) return;
      // The path lies between the first and last space. In "GET /x/a HTTP/1.1" these are at 3 and
      // 8, giving the four characters from position 4. A line with fewer than two spaces ends the
      // connection.
      auto sp1 = l.find(' '), sp2 = l.rfind(' ');
      if (sp1 == std::string::npos || sp2 == sp1) return;
      SeenRequest seen{"http/1.1", l.substr(0, sp1), l.substr(sp1 + 1, sp2 - sp1 - 1), {}};
      for (;;) {
        if (!r.line(l)) return;
        if (l.empty()) break;
        auto colon = l.find(':');
        if (colon == std::string::npos) return;
        seen.header.Add(l.substr(0, colon), std::string(base::TrimASCIISpace(std::string_view(l).substr(colon + 1))));
      }
      srv->record(seen);
      Route rt = routing::route(srv->opts_.path, seen.method, seen.path);
      if (srv->holds(seen.path)) {
        std::vector<uint8_t> sink(1024);
        // Holds the request by discarding input until the client disconnects or the server closes
        // the connection, without sending a reply.
        while (!c->Read(sink).err) {
        }
        return;
      }
      const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
      switch (rt.shape) {
        case Shape::kDownload: {
          auto s = srv->session(rt.session);
          streamDown(*c, *s);
          s->Close();
          return;  // the download's connection is not reused
        }
        case Shape::kPacket: {
          std::vector<uint8_t> body;
          if (!readBody(r, seen.header, [&](const uint8_t* p, size_t n) { body.insert(body.end(), p, p + n); })) return;
          srv->session(rt.session)->addPacket(rt.seq, std::move(body));
          if (!writeStr(*c, ok)) return;
          break;
        }
        case Shape::kStreamUp: {
          auto s = srv->session(rt.session);
          bool good = readBody(r, seen.header, [&](const uint8_t* p, size_t n) { s->addUp(p, n); });
          // Done even when the body broke off, so an application waiting in Read sees the end of
          // its input.
          s->endUp();
          if (!good || !writeStr(*c, ok)) return;
          break;
        }
        case Shape::kStreamOne: {
          auto s = std::make_shared<Session>();
          {
            std::lock_guard lk(srv->mu_);
            srv->all_.push_back(s);
          }
          srv->startApp(s);
          // The body needs its own thread because streamDown occupies this one. It borrows r by
          // reference, so it must be joined before this function returns.
          std::thread up([&r, s, h = seen.header] {
            readBody(r, h, [&](const uint8_t* p, size_t n) { s->addUp(p, n); });
            s->endUp();
          });
          streamDown(*c, *s);
          s->Close();
          // Closing the connection ends a body read still in progress; joining first could wait on
          // the client indefinitely.
          c->Close();
          up.join();
          return;
        }
        case Shape::kBad:
          writeStr(*c, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
          return;
      }
    }
  }
};

XHTTPTestServer::XHTTPTestServer(App app, Options o) : app_(std::move(app)), opts_(std::move(o)) {
  // Port 0 lets the system pick a free port, read back below. If listening fails there is no
  // listener or acceptor thread, which the destructor allows for.
  auto ln = base::ListenTCP("127.0.0.1:0");
  if (!ln) return;
  ln_ = std::move(*ln);
  port_ = ln_->Addr().port;
  acceptor_ = std::thread([this] {
    for (;;) {
      auto c = ln_->Accept();
      if (!c || stop_) return;
      ++accepted_;
      std::lock_guard lk(mu_);
      conns_.push_back(*c);
      threads_.emplace_back([this, conn = *c] { serve(conn); });
    }
  });
}

// The order matters: stop accepting first, so no connection is added later, then close connections
// and sessions to release blocked threads, then join them.
XHTTPTestServer::~XHTTPTestServer() {
  stop_ = true;
  if (ln_) ln_->Close();
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::thread> ts;
  {
    std::lock_guard lk(mu_);
    for (auto& c : conns_) c->Close();
    for (auto& s : all_) s->Close();
    ts.swap(threads_);
  }
  // Joined without mu_, because the threads still take it in session(), startApp() and record().
  for (auto& t : ts) t.join();
  std::lock_guard lk(mu_);
  // A serving thread can add a session to all_ after the first pass, so they are closed once more.
  for (auto& s : all_) s->Close();
  ts.swap(threads_);
  for (auto& t : ts) t.join();
}

void XHTTPTestServer::serve(base::StreamConnPtr c) {
  ++open_;
  // Closes the connection and lowers the open count on each way out of this function.
  struct Done {
    std::atomic<int>& n;
    base::StreamConnPtr c;
    ~Done() {
      c->Close();
      --n;
    }
  } done{open_, c};
  static const char kPreface[] = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
  std::vector<uint8_t> first;
  std::vector<uint8_t> b(64);
  while (first.size() < 24) {
    // Asks only for what is missing from the 24 preface bytes. A mismatch stops the loop early:
    // "POST" agrees on its first letter and fails on the second. The bytes read so far are passed
    // on to the chosen protocol.
    auto r = c->Read(std::span<uint8_t>(b.data(), 24 - first.size()));
    if (r.err) return;
    first.insert(first.end(), b.begin(), b.begin() + static_cast<long>(r.n));
    if (std::memcmp(first.data(), kPreface, first.size()) != 0) break;
  }
  if (first.size() == 24 && std::memcmp(first.data(), kPreface, 24) == 0) {
    // Must be owned by a shared pointer, since run() calls shared_from_this.
    auto h2 = std::make_shared<Impl::H2Conn>();
    h2->srv = this;
    h2->c = c;
    h2->run(std::move(first));
    return;
  }
  Impl::serveH1(this, c, std::move(first));
}

// Finds or creates the session for an id, so an upload and a download may arrive in either order.
// The application starts with whichever comes first.
std::shared_ptr<XHTTPTestServer::Session> XHTTPTestServer::session(const std::string& id) {
  std::shared_ptr<Session> s;
  {
    std::lock_guard lk(mu_);
    auto& slot = sessions_[id];
    if (!slot) {
      slot = std::make_shared<Session>();
      all_.push_back(slot);
    }
    s = slot;
  }
  startApp(s);
  return s;
}

void XHTTPTestServer::startApp(const std::shared_ptr<Session>& s) {
  if (s->started.exchange(true)) return;
  std::lock_guard lk(mu_);
  // Checked under mu_, the lock the destructor holds while taking threads_, so no thread is added
  // after that.
  if (stop_) return;
  threads_.emplace_back([this, s] {
    app_(*s);
    // When the application returns, the downlink ends but queued bytes can still reach the client.
    s->CloseWrite();
  });
}

void XHTTPTestServer::record(SeenRequest r) {
  std::lock_guard lk(mu_);
  seen_.push_back(std::move(r));
}

bool XHTTPTestServer::holds(const std::string& path) const {
  if (holdAll_.load()) return true;
  // The empty check is needed because searching for an empty string succeeds in any path.
  return !opts_.holdPathsWith.empty() && path.find(opts_.holdPathsWith) != std::string::npos;
}

std::vector<SeenRequest> XHTTPTestServer::Requests() const {
  std::lock_guard lk(mu_);
  return seen_;
}

// A small test protocol: the first byte selects the action. 'E' echoes the rest; otherwise an
// 8-byte count follows, and 'D' sends that many pattern bytes while 'U' reads that many and
// answers with their 32-byte SHA-256 digest.
void PatternApp(base::StreamConn& s) {
  uint8_t op = 0;
  if (base::ReadFull(s, {&op, 1}).err) return;
  if (op == 'E') {
    std::vector<uint8_t> b(32 * 1024);
    base::Copy(s, s, b);
    return;
  }
  uint8_t nb[8];
  if (base::ReadFull(s, nb).err) return;
  uint64_t n = 0;
  // The count is big-endian: six zero bytes followed by 1 and 0 give 256.
  for (uint8_t x : nb) n = (n << 8) | x;
  std::vector<uint8_t> b(64 * 1024);
  if (op == 'D') {
    for (uint64_t at = 0; at < n;) {
      size_t k = static_cast<size_t>(std::min<uint64_t>(b.size(), n - at));
      // The value depends on the absolute position, not on the block. For 100000 bytes the blocks
      // are 65536 and 34464, and the second continues at position 65536.
      for (size_t i = 0; i < k; ++i) b[i] = PatternByte(at + i);
      if (s.Write({b.data(), k}).err) return;
      at += k;
    }
  } else if (op == 'U') {
    EVP_MD_CTX* h = EVP_MD_CTX_new();
    EVP_DigestInit_ex(h, EVP_sha256(), nullptr);
    for (uint64_t at = 0; at < n;) {
      // Limited to what remains, so bytes beyond the announced count are neither read nor hashed.
      auto r = s.Read({b.data(), static_cast<size_t>(std::min<uint64_t>(b.size(), n - at))});
      if (r.err) {
        EVP_MD_CTX_free(h);
        return;
      }
      EVP_DigestUpdate(h, b.data(), r.n);
      at += r.n;
    }
    uint8_t d[32];
    EVP_DigestFinal_ex(h, d, nullptr);
    EVP_MD_CTX_free(h);
    s.Write(d);
  }
}

}  // namespace engine::xhttp::testing
