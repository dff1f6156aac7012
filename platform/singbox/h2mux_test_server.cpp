/*
 * Accepts loopback TCP connections, checks a two-byte hello and runs an nghttp2 server session
 * over what follows. Bytes from the client enter through nghttp2 callbacks, which gather a
 * stream's request, dial its destination and queue the rest for a relay thread. Bytes going back
 * wait in a per-stream queue that nghttp2 drains through a data provider. The session's reader,
 * writer and relay threads share one mutex and condition variable, while the server's own lists
 * have a separate mutex. Shutdown closes sockets first to wake blocked threads, then joins them.
 */
#include "platform/singbox/h2mux_test_server.h"

#include <nghttp2/nghttp2.h>

#include <deque>
#include <map>

#include "platform/base/netaddr.h"
#include "platform/base/sync.h"
#include "platform/engine/nghttp2_library.h"

namespace singbox::testing {

namespace {

// The destination of a stream's request once `b` holds all of it: "" while
// more bytes are needed, `used` set to the request's length.  A request
// that cannot be read gives "?".
std::string hmtsParseRequest(const std::vector<uint8_t>& b, size_t& used) {
  if (b.size() < 3) return "";
  size_t at = 3;
  std::string host;
  switch (b[2]) {
    case 1:
      if (b.size() < at + 4) return "";
      host = base::IPAddr::V4(b[3], b[4], b[5], b[6]).String();
      at += 4;
      break;
    case 4:
      if (b.size() < at + 16) return "";
      host = "[" + base::IPAddr::V6(&b[3]).String() + "]";
      at += 16;
      break;
    case 3:
      // The first test must come first: it proves that the length byte b[3] exists before the
      // second test reads it.
      if (b.size() < at + 1 || b.size() < at + 1 + b[3]) return "";
      host.assign(reinterpret_cast<const char*>(&b[4]), b[3]);
      at += 1 + b[3];
      break;
    default:
      return "?";
  }
  if (b.size() < at + 2) return "";
  const int port = (b[at] << 8) | b[at + 1];
  used = at + 2;
  return host + ":" + std::to_string(port);
}

}  // namespace

// Relay threads hold a shared_ptr to this object, so the session and mutex outlive them. Fields
// touched by more than one thread are accessed under mu once the writer has started.
struct H2MuxTestServer::Conn : std::enable_shared_from_this<Conn> {
  struct Stream {
    int32_t id = 0;
    std::vector<uint8_t> request;
    bool parsed = false;
    base::StreamConnPtr dest;
    // up holds client bytes waiting for relayUp; down holds the status reply and destination bytes
    // waiting for readDown.
    std::deque<uint8_t> up, down;
    bool upEnded = false, downEnded = false, closed = false;
  };

  H2MuxTestServer* srv = nullptr;
  base::StreamConnPtr c;
  std::mutex mu;
  base::CondVar cv;
  nghttp2_session* s = nullptr;
  bool want = true, dead = false;
  std::map<int32_t, std::shared_ptr<Stream>> streams;
  std::vector<std::thread> helpers;

  ~Conn() {
    if (s) nghttp2_session_del(s);
  }

  // Needed after each change to down: once readDown has deferred, nghttp2 does not ask for that
  // stream's data again until it is resumed. Callers hold mu.
  void kick(int32_t id) {
    nghttp2_session_resume_data(s, id);
    want = true;
    cv.notify_all();
  }

  static std::shared_ptr<Stream> streamOf(void* user, int32_t id) {
    auto* self = static_cast<Conn*>(user);
    auto it = self->streams.find(id);
    return it == self->streams.end() ? nullptr : it->second;
  }

  // Hands nghttp2 at most len bytes from the front of down. With 20000 bytes queued and len 16384,
  // one call gives 16384 and the next 3616.
  static ssize_t readDown(nghttp2_session*, int32_t id, uint8_t* buf, size_t len, uint32_t* flags,
                          nghttp2_data_source*, void* user) {
    auto st = streamOf(user, id);
    if (!st) {
      *flags |= NGHTTP2_DATA_FLAG_EOF;
      return 0;
    }
    const size_t n = std::min(len, st->down.size());
    std::copy_n(st->down.begin(), n, buf);
    st->down.erase(st->down.begin(), st->down.begin() + static_cast<long>(n));
    // Tested after the erase, so the end flag can travel with the last bytes but never ahead of
    // queued ones.
    if (st->down.empty() && st->downEnded) *flags |= NGHTTP2_DATA_FLAG_EOF;
    // An empty queue that has not ended must defer; the stream then sleeps until kick.
    if (n == 0 && !(*flags & NGHTTP2_DATA_FLAG_EOF)) return NGHTTP2_ERR_DEFERRED;
    return static_cast<ssize_t>(n);
  }

  // nghttp2 calls this before onFrame for the same HEADERS, so the entry exists by the time the
  // response is submitted.
  static int onBegin(nghttp2_session*, const nghttp2_frame* f, void* user) {
    if (f->hd.type == NGHTTP2_HEADERS) {
      auto st = std::make_shared<Stream>();
      st->id = f->hd.stream_id;
      static_cast<Conn*>(user)->streams[st->id] = st;
    }
    return 0;
  }

  static int onFrame(nghttp2_session* s, const nghttp2_frame* f, void* user) {
    auto* self = static_cast<Conn*>(user);
    auto st = streamOf(user, f->hd.stream_id);
    if (!st) return 0;
    // The 200 goes out before the destination is known. Its body is deferred until open queues a
    // status byte.
    if (f->hd.type == NGHTTP2_HEADERS && f->headers.cat == NGHTTP2_HCAT_REQUEST) {
      ++self->srv->streams_;
      static std::string status = ":status", ok = "200";
      nghttp2_nv nv[] = {{reinterpret_cast<uint8_t*>(status.data()), reinterpret_cast<uint8_t*>(ok.data()),
                          status.size(), ok.size(), NGHTTP2_NV_FLAG_NONE}};
      nghttp2_data_provider prd{};
      prd.read_callback = &Conn::readDown;
      nghttp2_submit_response(s, st->id, nv, 1, &prd);
    }
    // nghttp2 delivers a DATA frame's bytes to onData before this callback, so upEnded is set only
    // after the final bytes have been stored.
    if ((f->hd.type == NGHTTP2_HEADERS || f->hd.type == NGHTTP2_DATA) && (f->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
      st->upEnded = true;
      self->cv.notify_all();
    }
    return 0;
  }

  static int onData(nghttp2_session*, uint8_t, int32_t id, const uint8_t* data, size_t len, void* user) {
    auto* self = static_cast<Conn*>(user);
    auto st = streamOf(user, id);
    if (!st) return 0;
    if (st->parsed) {
      st->up.insert(st->up.end(), data, data + len);
      self->cv.notify_all();
      return 0;
    }
    // The request may be split over several DATA chunks, so bytes pile up here and are parsed
    // again from the start each time.
    st->request.insert(st->request.end(), data, data + len);
    size_t used = 0;
    const std::string dest = hmtsParseRequest(st->request, used);
    if (dest.empty()) return 0;
    st->parsed = true;
    self->open(st, dest, used);
    return 0;
  }

  static int onClose(nghttp2_session*, int32_t id, uint32_t, void* user) {
    auto* self = static_cast<Conn*>(user);
    auto st = streamOf(user, id);
    if (!st) return 0;
    st->closed = true;
    // Closing the destination makes relayDown's blocked Read return, after which it sees closed
    // and stops.
    if (st->dest) st->dest->Close();
    self->cv.notify_all();
    return 0;
  }

  // The stream's destination: refused, or connected and relayed.  Called
  // with mu held.
  void open(const std::shared_ptr<Stream>& st, const std::string& dest, size_t used) {
    std::string refusal;
    {
      // srv->mu_ is taken while mu is already held; code that needs both must keep this order.
      std::lock_guard l(srv->mu_);
      srv->destinations_.push_back(dest);
      for (const auto& [d, why] : srv->refuse_)
        if (d == dest) refusal = why;
    }
    base::Result<base::StreamConnPtr> conn = base::NewError("unreadable request");
    if (refusal.empty() && dest != "?") {
      auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(5));
      conn = base::DialTCP(ctx, dest);
      cancel();
      if (!conn) refusal = conn.error().Text();
    }
    if (!refusal.empty() || !conn) {
      if (refusal.empty()) refusal = "unreadable request";
      st->down.push_back(1);
      // Writes the reason's length as a varint, low seven bits first, with the high bit meaning
      // more follow. A length of 300 gives 0xAC, then 0x02.
      for (size_t n = refusal.size(); ; n >>= 7) {
        st->down.push_back(static_cast<uint8_t>((n & 0x7f) | (n >= 0x80 ? 0x80 : 0)));
        if (n < 0x80) break;
      }
      st->down.insert(st->down.end(), refusal.begin(), refusal.end());
      st->downEnded = true;
      kick(st->id);
      return;
    }
    st->dest = *conn;
    st->down.push_back(0);
    // Bytes after the request in the same chunks are already payload, so they go to up before
    // relayUp starts.
    st->up.insert(st->up.end(), st->request.begin() + static_cast<long>(used), st->request.end());
    kick(st->id);
    auto self = shared_from_this();
    helpers.emplace_back([self, st] { self->relayDown(st); });
    helpers.emplace_back([self, st] { self->relayUp(st); });
  }

  void relayDown(const std::shared_ptr<Stream>& st) {
    std::vector<uint8_t> buf(32 * 1024);
    for (;;) {
      // Read blocks without mu, so the other threads can go on; dead and closed are therefore
      // checked again once it is locked.
      auto r = st->dest->Read(buf);
      std::lock_guard l(mu);
      if (dead || st->closed) return;
      // Data is queued before the error is looked at, so bytes that arrive together with the end
      // are kept.
      if (r.n > 0) st->down.insert(st->down.end(), buf.begin(), buf.begin() + static_cast<long>(r.n));
      if (r.err) st->downEnded = true;
      kick(st->id);
      if (r.err) return;
    }
  }

  void relayUp(const std::shared_ptr<Stream>& st) {
    std::vector<uint8_t> chunk;
    for (;;) {
      {
        std::unique_lock l(mu);
        cv.wait(l, [&] { return dead || st->closed || !st->up.empty() || st->upEnded; });
        if (dead || st->closed) return;
        // Reached with up empty only when upEnded is set, so the write side is closed after all
        // queued bytes were written.
        if (st->up.empty()) {
          st->dest->CloseWrite();
          return;
        }
        chunk.assign(st->up.begin(), st->up.end());
        st->up.clear();
      }
      if (st->dest->Write(chunk).err) return;
    }
  }

  void writer() {
    (void)engine::RunH2WriteLoop(*c, mu, cv, want, [this] { return dead; }, s, 256u << 10, "h2mux test server: ");
  }

  void run() {
    nghttp2_session_callbacks* cb = nullptr;
    nghttp2_session_callbacks_new(&cb);
    nghttp2_session_callbacks_set_on_begin_headers_callback(cb, &Conn::onBegin);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cb, &Conn::onFrame);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cb, &Conn::onData);
    nghttp2_session_callbacks_set_on_stream_close_callback(cb, &Conn::onClose);
    nghttp2_session_server_new(&s, cb, this);
    // The session keeps its own copy of the callbacks, so this object can go at once.
    nghttp2_session_callbacks_del(cb);
    nghttp2_settings_entry iv[] = {{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 256}};
    nghttp2_submit_settings(s, NGHTTP2_FLAG_NONE, iv, 1);
    auto self = shared_from_this();
    std::thread w([self] { self->writer(); });
    std::vector<uint8_t> buf(64 * 1024);
    for (;;) {
      auto r = c->Read(buf);
      if (r.n == 0 && r.err) break;
      std::lock_guard l(mu);
      // Runs the callbacks on this thread with mu held, which is why they and open take no lock on
      // it themselves.
      if (nghttp2_session_mem_recv(s, buf.data(), r.n) < 0) break;
      want = true;
      cv.notify_all();
    }
    std::vector<std::thread> joins;
    {
      std::lock_guard l(mu);
      dead = true;
      for (auto& [id, st] : streams)
        if (st->dest) st->dest->Close();
      // Only this thread adds helpers, through open, so none can appear after the swap. The joins
      // wait until mu is released because the relays need it to see dead.
      joins.swap(helpers);
      cv.notify_all();
    }
    c->Close();
    w.join();
    for (auto& t : joins) t.join();
  }
};

H2MuxTestServer::H2MuxTestServer() {
  auto ln = base::ListenTCP("127.0.0.1:0");
  // If listening fails, the port stays 0 and no acceptor runs; the destructor allows for both.
  if (!ln) return;
  ln_ = std::move(*ln);
  port_ = ln_->Addr().port;
  acceptor_ = std::thread([this] {
    for (;;) {
      auto c = ln_->Accept();
      if (!c) return;
      std::lock_guard l(mu_);
      conns_.push_back(*c);
      threads_.emplace_back([this, conn = *c] { serve(conn); });
    }
  });
}

H2MuxTestServer::~H2MuxTestServer() {
  if (ln_) ln_->Close();
  // With the acceptor joined, no connection or thread can be added, so the lists below are
  // complete.
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard l(mu_);
    for (auto& c : conns_) c->Close();
    // Threads are joined outside mu_, since open may still need it to finish.
    threads.swap(threads_);
  }
  for (auto& t : threads) t.join();
}

void H2MuxTestServer::serve(base::StreamConnPtr c) {
  uint8_t hello[2];
  if (base::ReadFull(*c, hello).err) return;
  if (hello[0] != 0 || hello[1] != 2) {
    ++badHeaders_;
    c->Close();
    return;
  }
  ++sessions_;
  auto conn = std::make_shared<Conn>();
  // A plain pointer suffices: the server's destructor joins the thread running this session.
  conn->srv = this;
  conn->c = std::move(c);
  conn->run();
}

std::vector<std::string> H2MuxTestServer::Destinations() const {
  std::lock_guard l(mu_);
  return destinations_;
}

void H2MuxTestServer::RefuseDestination(const std::string& hostport, const std::string& reason) {
  std::lock_guard l(mu_);
  // Matched as an exact string when a stream's request is parsed, so it affects only later
  // streams. If a destination is listed twice, the last reason wins.
  refuse_.emplace_back(hostport, reason);
}

}  // namespace singbox::testing
