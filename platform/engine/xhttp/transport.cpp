/*
 * Turns a dial into HTTP requests on pooled carriers and joins their bodies into one stream
 * connection. Dial picks a carrier through getHTTPClient, opens the download, then either streams
 * the uplink through a BodyPipe or hands it to PacketUploader, and wraps the result in XHTTPConn.
 * Carriers are made by createHTTPClient and connect later through carrierDial, which adds the
 * security layer. Each carrier carries shared counts, OpenUsage for the connections on it and
 * LeftRequests for the requests it may still take. buildXHTTP and releaseXHTTP tie the transport
 * to the engine's registry.
 */
#include "platform/engine/xhttp/transport.h"

#include <nlohmann/json.hpp>

#include "platform/base/log.h"
#include "platform/base/task.h"
#include "platform/engine/flow.h"
#include "platform/engine/json_read.h"
#include "platform/engine/pipe.h"
#include "platform/engine/random.h"
#include "platform/engine/stream_build.h"
#include "platform/engine/xhttp/clamp.h"
#include "platform/engine/xhttp/h1_transport.h"
#include "platform/engine/xhttp/h2_transport.h"
#include "platform/engine/xhttp/xmux.h"
#include "platform/base/sync.h"

namespace engine::xhttp {

using nlohmann::json;
namespace jr = jsonread;

namespace {

// Given to the BodyPipe of a streamed upload (stream-one and stream-up). Packet-up does not use
// it: PacketUploader bounds its own buffer by the post size.
constexpr size_t kUploadPipe = 256 * 1024;
// Posts of one packet-up connection that may be waiting for their end at once; run() holds the
// next one back until an earlier post has finished.
constexpr int kMaxPostsInFlight = 16;

// Makes a random version 4 UUID in text form. Byte 6 gets 4 as its high half and byte 8 gets the
// top bits 10, as the UUID layout asks; the dashes before bytes 4, 6, 8 and 10 give groups of
// 8-4-4-4-12 digits.
std::string newSessionID() {
  uint8_t b[16];
  RandomBytes(b);
  b[6] = static_cast<uint8_t>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<uint8_t>((b[8] & 0x3f) | 0x80);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(hex[b[i] >> 4]);
    out.push_back(hex[b[i] & 15]);
  }
  return out;
}

// Puts one value where the settings want it. Path and query are the caller's working copies,
// joined into r.path later, while headers and cookies go straight into the request. The key is not
// used for a path placement.
void place(Request& r, std::string& path, std::string& query, Placement where, const std::string& key,
           const std::string& value) {
  switch (where) {
    case Placement::kPath:
      // The slash is added only where the path does not end in one: "/xh/" with session S becomes
      // "/xh/S", and sequence number 0 after it gives "/xh/S/0". The server tells the two apart by
      // this order, so the session must be placed before the number.
      path += (path.back() == '/' ? "" : "/") + value;
      break;
    case Placement::kQuery:
      query += (query.empty() ? "" : "&") + key + "=" + value;
      break;
    case Placement::kHeader:
      r.header.Set(key, value);
      break;
    case Placement::kCookie: {
      // Joins an existing cookie instead of replacing it, so a configured Cookie header, or a
      // session placed just before the sequence number, survives: "a=1" becomes "a=1; key=value".
      std::string c = r.header.Get("Cookie");
      r.header.Set("Cookie", (c.empty() ? "" : c + "; ") + key + "=" + value);
      break;
    }
  }
}

// One request of a proxied connection, as the server sees it.
Request buildRequest(const Settings& s, const std::string& scheme, const std::string& host, const std::string& method,
                     const std::string& session, int64_t seq) {
  // An empty session or a negative seq means the request has none. The configured headers are
  // copied first, so what is set later under the same name replaces them.
  Request r;
  r.method = method;
  r.scheme = scheme;
  r.authority = host;
  r.header = s.headers;
  std::string path = s.path, query = s.query;
  if (!session.empty()) place(r, path, query, s.sessionPlacement, s.sessionKey, session);
  if (seq >= 0) place(r, path, query, s.seqPlacement, s.seqKey, std::to_string(seq));
  r.path = path + (query.empty() ? "" : "?" + query);
  // Drawn anew for each request, so lengths vary within the range. The padding travels in the
  // Referer's own query and leaves the request's path and query alone; a draw of 0 or less leaves
  // out the padded Referer.
  const int32_t pad = s.xPaddingBytes.Draw();
  if (pad > 0) r.header.Set("Referer", scheme + "://" + host + path + "?x_padding=" + std::string(pad, 'X'));
  return r;
}

// Sends the uplink of a packet-up connection as numbered requests.
class PacketUploader : public std::enable_shared_from_this<PacketUploader> {
 public:
  using Repick = std::function<Selected()>;
  // The object must be owned by a shared_ptr before Start, because Start and the post tasks take
  // shared_from_this to keep it alive while they run.
  PacketUploader(Selected first, Repick repick, std::function<Request(int64_t)> make, size_t maxPost,
                 Range interval, TaskSetPtr tasks)
      : cur_(std::move(first)), repick_(std::move(repick)), make_(std::move(make)), maxPost_(maxPost),
        interval_(interval), tasks_(std::move(tasks)) {}

  void Start() {
    auto self = shared_from_this();
    // A refused task is recorded as the upload's error, so the next Write returns it instead of
    // filling a buffer that nobody empties.
    if (!SpawnTask(tasks_, "xhttp-packet-up", [self] { self->run(); }, SmallStack(128 * 1024))) {
      fail(base::NewError("XHTTP: no task for the upload"));
    }
  }

  // Copies the data into buf_ and returns once all of it is held, not once it is sent. A failed
  // post therefore shows up in a later Write. On an error the count tells how much had been taken
  // before it.
  base::IoResult Write(std::span<const uint8_t> d) {
    std::unique_lock lk(mu_);
    size_t done = 0;
    while (done < d.size()) {
      cv_.wait(lk, [&] { return err_ || closed_ || buf_.size() < 2 * maxPost_; });
      if (err_) return {done, err_};
      if (closed_) return {done, ErrClosedPipe()};
      // The wait above guarantees free room, so the subtraction cannot wrap. With maxPost_ at
      // 1000000 and 1500000 bytes held, a write of 700000 takes 500000 now and waits to place the
      // other 200000.
      size_t n = std::min(d.size() - done, 2 * maxPost_ - buf_.size());
      buf_.insert(buf_.end(), d.begin() + static_cast<long>(done), d.begin() + static_cast<long>(done + n));
      done += n;
      cv_.notify_all();
    }
    return {done, {}};
  }

  // No more uplink: what is held is still sent.
  void CloseWrite() {
    std::lock_guard lk(mu_);
    closed_ = true;
    cv_.notify_all();
  }
  // Ends the upload without sending what is held, unlike CloseWrite. An earlier error is kept, so
  // writers still learn the first cause.
  void Stop() {
    {
      std::lock_guard lk(mu_);
      closed_ = true;
      stopped_ = true;
      if (!err_) err_ = ErrClosedPipe();
      cv_.notify_all();
    }
    // Called after mu_ is released, since post tasks that end because of the cancel take that
    // lock. It also wakes run() from its wait between posts.
    cancel_();
  }

 private:
  void fail(base::Error e) {
    std::lock_guard lk(mu_);
    if (!err_) err_ = std::move(e);
    cv_.notify_all();
  }

  // The upload task: cuts the buffer into chunks and starts one numbered post for each. Only this
  // task touches seq, lastStart and cur_, so they need no lock.
  void run() {
    int64_t seq = 0;
    base::TimePoint lastStart{};
    for (;;) {
      std::vector<uint8_t> chunk;
      {
        std::unique_lock lk(mu_);
        cv_.wait(lk, [&] { return stopped_ || err_ || closed_ || !buf_.empty(); });
        // An empty buffer at this point means CloseWrite was called and everything has been taken.
        // With data left and only closed_ set, the loop goes on until the buffer is drained.
        if (stopped_ || err_ || buf_.empty()) return;
        size_t n = std::min(maxPost_, buf_.size());
        chunk.assign(buf_.begin(), buf_.begin() + static_cast<long>(n));
        buf_.erase(buf_.begin(), buf_.begin() + static_cast<long>(n));
        // Room was made, so a Write waiting on a full buffer can go on while this chunk is sent.
        cv_.notify_all();
      }
      // Spacing is counted from the start of the previous post, not from its end. With a draw of
      // 30 ms and 10 ms already gone, the task waits 20 ms; after 50 ms it does not wait. A
      // negative draw counts as 0.
      const base::Duration gap = base::milliseconds(std::max(0, interval_.Draw()));
      if (base::TimePoint next = lastStart + gap; base::Now() < next && ctx_.WaitFor(next - base::Now())) return;
      {
        std::unique_lock lk(mu_);
        // The slot is taken under the lock before the task is spawned, and given back by the post
        // task, or below if no task could be started.
        cv_.wait(lk, [&] { return stopped_ || inFlight_ < kMaxPostsInFlight; });
        if (stopped_) return;
        ++inFlight_;
      }
      // A carrier with no requests left, or past its reuse time, is exchanged before the next
      // post. Posts already running keep their own copy of the old client, so the change does not
      // disturb them.
      if (cur_.carrier->LeftRequests.load() <= 0 ||
          (cur_.carrier->UnreusableAt && base::Now() >= *cur_.carrier->UnreusableAt)) {
        cur_ = repick_();
      }
      cur_.carrier->LeftRequests.fetch_sub(1);
      lastStart = base::Now();
      Request req = make_(seq++);
      // Read before the chunk is moved into the body, as the moved vector no longer tells its
      // size.
      const int64_t len = static_cast<int64_t>(chunk.size());
      req.body = BodyPipe::Fixed(std::move(chunk));
      req.contentLength = len;
      auto written = base::Signal::Make();
      auto self = shared_from_this();
      auto client = cur_.client;
      const bool started = SpawnTask(
          tasks_, "xhttp-post",
          [self, client, req = std::move(req), written]() mutable {
            // Runs without the lock, so other posts and Write go on meanwhile. Its error stops the
            // whole upload: a missing number would leave a gap in the stream.
            base::Error e = client->PostPacket(self->ctx_, std::move(req), written);
            std::lock_guard lk(self->mu_);
            --self->inFlight_;
            // Errors after Stop are an expected result of the cancel and are neither logged nor
            // stored.
            if (e && !self->stopped_) {
              slog::Info("failed to send upload", "err", e);
              if (!self->err_) self->err_ = e;
            }
            self->cv_.notify_all();
          },
          SmallStack(128 * 1024));
      if (!started) {
        {
          std::lock_guard lk(mu_);
          --inFlight_;
        }
        fail(base::NewError("XHTTP: no task for the upload"));
        return;
      }
      // The next post starts only after this one has signalled, while its answer may still be
      // outstanding; this keeps the posts in order on their way out. The wait does not watch
      // stopped_, so PostPacket has to signal on its failure paths as well.
      written->Wait();
    }
  }

  Selected cur_;  // the upload task's only
  const Repick repick_;
  const std::function<Request(int64_t)> make_;
  const size_t maxPost_;
  const Range interval_;
  const TaskSetPtr tasks_;
  // Owns the context and its cancel function. The two references below point into this pair, so it
  // has to be declared before them. It derives from the background context, so the end of the
  // dial's context does not end the upload.
  const std::pair<base::Context, base::CancelFunc> ctxPair_ = base::WithCancel(base::Context::Background());
  const base::Context& ctx_ = ctxPair_.first;
  const base::CancelFunc& cancel_ = ctxPair_.second;

  std::mutex mu_;
  base::CondVar cv_;
  // Guarded by mu_:
  std::vector<uint8_t> buf_;
  bool closed_ = false;
  bool stopped_ = false;
  int inFlight_ = 0;
  base::Error err_;
};

// One proxied connection.
class XHTTPConn : public base::StreamConn {
 public:
  // Takes over one usage count of each distinct carrier, which Close gives back. Exactly one of up
  // and packets is set: a pipe for the streamed modes, an uploader for packet-up.
  XHTTPConn(std::shared_ptr<WaitReadCloser> down, std::shared_ptr<BodyPipe> up,
            std::shared_ptr<PacketUploader> packets, XmuxClientPtr upCarrier, XmuxClientPtr downCarrier,
            base::NetAddr remote, base::NetAddr local)
      : down_(std::move(down)), up_(std::move(up)), packets_(std::move(packets)), upCarrier_(std::move(upCarrier)),
        downCarrier_(std::move(downCarrier)), remote_(std::move(remote)), local_(std::move(local)) {}
  ~XHTTPConn() override { Close(); }

  base::IoResult Read(std::span<uint8_t> buf) override { return down_->Read(buf); }
  base::IoResult Write(std::span<const uint8_t> d) override {
    if (up_) return up_->Write(d);
    if (packets_) return packets_->Write(d);
    return {0, ErrClosedPipe()};
  }
  base::Error CloseWrite() override {
    if (up_) up_->CloseWrite();
    if (packets_) packets_->CloseWrite();
    return {};
  }
  base::Error CloseRead() override { return down_->Close(); }
  base::Error Close() override {
    // The exchange lets the first call alone do the work. The destructor calls Close too, and a
    // second pass would lower OpenUsage for a user who is still there.
    if (closed_.exchange(true)) return {};
    down_->Close();
    if (up_) up_->Abort(ErrClosedPipe());
    if (packets_) packets_->Stop();
    // Usage drops only after the streams were closed, and before the idle check, so the last user
    // of a retired carrier sees zero and closes it. A carrier serving both directions is counted
    // once.
    upCarrier_->OpenUsage.fetch_sub(1);
    upCarrier_->closeIfRetiredAndIdle();
    if (downCarrier_ != upCarrier_) {
      downCarrier_->OpenUsage.fetch_sub(1);
      downCarrier_->closeIfRetiredAndIdle();
    }
    return {};
  }
  base::NetAddr LocalAddr() const override { return local_; }
  base::NetAddr RemoteAddr() const override { return remote_; }
  base::Error SetReadDeadline(base::Deadline d) override { return down_->SetReadDeadline(d); }
  base::Error SetWriteDeadline(base::Deadline) override { return {}; }

 private:
  std::shared_ptr<WaitReadCloser> down_;
  std::shared_ptr<BodyPipe> up_;
  std::shared_ptr<PacketUploader> packets_;
  const XmuxClientPtr upCarrier_, downCarrier_;
  const base::NetAddr remote_, local_;
  std::atomic<bool> closed_{false};
};

}  // namespace

XHTTPTransport::XHTTPTransport(const TransportBuild& b, Settings s, std::string httpVersion, std::string serverName,
                               StreamSettingsPtr download)
    : dialRaw_(b.dialRaw), handshake_(b.handshake), securityName_(b.securityName), settings_(std::move(s)),
      httpVersion_(std::move(httpVersion)), serverName_(std::move(serverName)), download_(std::move(download)),
      tasks_(b.scope.tasks) {}

// Order of choice: the configured host, the server name of the security layer, then the
// destination. A bare IPv6 address gets brackets, as in "[::1]", because an authority needs them.
std::string XHTTPTransport::hostFor(const Destination& dest) const {
  if (!settings_.host.empty()) return settings_.host;
  if (!serverName_.empty()) return serverName_;
  return dest.IP() && dest.IP()->Is6() ? "[" + dest.host + "]" : dest.host;
}

// Opens one connection for a carrier: raw dial, then the handshake under its own time limit.
// Without security the raw connection is returned as it is.
base::Result<base::StreamConnPtr> XHTTPTransport::carrierDial(const base::Context& ctx, const Destination& dest,
                                                              const std::weak_ptr<DialerClient>& client) {
  auto raw = dialRaw_(ctx, dest);
  if (!raw) return raw.error();
  base::StreamConnPtr conn = *raw;
  if (securityName_ == "none" || securityName_.empty()) return conn;
  auto [hctx, cancel] = base::WithTimeout(ctx, xhttpHandshakeTimeout.load());
  // The bound holds even for a security layer that would not watch the
  // context: the raw connection closes when it passes.
  auto stop = base::AfterFunc(hctx, [conn] { conn->Close(); });
  // Offers just the protocol this transport was built for, so the peer cannot select one that the
  // carrier does not speak.
  std::vector<std::string> alpn = httpVersion_ == "2" ? std::vector<std::string>{"h2"}
                                                      : std::vector<std::string>{"http/1.1"};
  auto secured = handshake_(hctx, conn, dest, alpn);
  // False means the timer's close has already begun, so even a finished handshake is thrown away.
  // The context's error is read before cancel(), which would otherwise set an error of its own.
  const bool intime = stop();
  const base::Error late = hctx.Err();
  cancel();
  if (!secured || !intime) {
    conn->Close();
    if (!secured) return secured.error();
    (*secured)->Close();
    return base::Wrap("XHTTP: handshake", late ? late : base::ErrDeadlineExceeded());
  }
  conn = *secured;
  if (httpVersion_ == "2") {
    const int32_t limit = xhttpSettingsClampLimit.load();
    // The clamp goes directly on the secured connection and tracking wraps the result, so the
    // client tracks the connection its carrier really uses.
    if (limit > 0) conn = std::make_shared<H2SettingsClampConn>(conn, static_cast<uint32_t>(limit));
    if (auto c = client.lock()) conn = c->Track(conn);
  }
  return conn;
}

std::shared_ptr<DialerClient> XHTTPTransport::createHTTPClient(const Destination& dest) {
  // The transport's dial reaches its client through this slot, filled as
  // soon as the client exists (before any dial can run).
  auto slot = std::make_shared<std::weak_ptr<DialerClient>>();
  // The dial function keeps this transport alive as long as the client. The way back is weak, both
  // in the slot and in clients_, so the two do not hold each other for ever.
  auto self = shared_from_this();
  CarrierDialFunc dial = [self, dest, slot](const base::Context& ctx) { return self->carrierDial(ctx, dest, *slot); };
  std::shared_ptr<HTTPTransport> t;
  if (httpVersion_ == "2") {
    H2Options o;
    o.dial = dial;
    const int32_t window = xhttpH2StreamWindow.load();
    o.streamWindow = window > 0 ? window : kDefaultH2StreamWindow;
    // A positive value is used as given, and 0 draws 20 plus a remainder of 0 to 15, hence 20 to
    // 35 seconds for this client. A negative value leaves the option's default untouched.
    const int64_t ka = settings_.xmux.hKeepAlivePeriod;
    if (ka > 0) {
      o.pingPeriod = base::seconds(ka);
    } else if (ka == 0) {
      o.pingPeriod = base::seconds(20 + static_cast<int64_t>(RandomUint64() % 16));
    }
    o.tasks = tasks_;
    t = std::make_shared<H2Transport>(std::move(o));
  } else {
    H1Options o;
    o.dial = dial;
    o.tasks = tasks_;
    t = std::make_shared<H1Transport>(std::move(o));
  }
  // Only REALITY over HTTP/2 gets a limit for the first response; zero is passed for the other
  // combinations.
  const base::Duration watchdog =
      securityName_ == "reality" && httpVersion_ == "2" ? xhttpFirstResponseTimeout.load() : base::Duration::zero();
  auto c = std::make_shared<DialerClient>(std::move(t), httpVersion_, watchdog, tasks_);
  *slot = c;
  {
    std::lock_guard lk(clientsMu_);
    // Clients that are gone are dropped whenever a new one is added, which keeps the list from
    // growing with each carrier ever made.
    std::erase_if(clients_, [](const std::weak_ptr<DialerClient>& w) { return w.expired(); });
    clients_.push_back(c);
  }
  return c;
}

void XHTTPTransport::CloseAllClients() {
  std::vector<std::weak_ptr<DialerClient>> all;
  {
    std::lock_guard lk(clientsMu_);
    // The list is taken out under the lock and the clients are closed without it, so closing may
    // take its time or come back to this transport.
    all.swap(clients_);
  }
  for (auto& w : all) {
    if (auto c = w.lock()) c->CloseAll();
  }
}

base::Result<base::StreamConnPtr> XHTTPTransport::Dial(const base::Context& ctx, const Destination& server) {
  if (OwnerClosed() || (owner_ && owner_->OwnerClosed())) return base::NewError("XHTTP: the outbound was closed");
  auto self = shared_from_this();
  const bool reality = securityName_ == "reality";
  const std::string scheme = securityName_ == "none" || securityName_.empty() ? "http" : "https";
  const std::string mode = EffectiveMode(settings_, reality);
  Destination dest = server;
  dest.network = Network::kTCP;
  // The factory is handed over rather than called, so the pool decides between an existing carrier
  // and a new one. The owner serves as part of the identity it looks up.
  Selected up = getHTTPClient(ctx, dest, owner_, OwnerClosed(), settings_.xmux,
                              [self, dest] { return self->createHTTPClient(dest); });
  const std::string session = mode == "stream-one" ? "" : newSessionID();

  Selected down = up;
  XHTTPTransport* dl = nullptr;
  Destination dlDest;
  std::string dlScheme = scheme;
  // With separate download settings, the download leg uses their address, security and pool
  // limits, and its carriers belong to that stream's own transport.
  if (download_) {
    dl = static_cast<XHTTPTransport*>(download_->TransportLayer());
    auto dlSelf = dl->shared_from_this();
    dlDest = Destination{Network::kTCP, settings_.downloadAddress, settings_.downloadPort};
    dlScheme = download_->SecurityName() == "none" || download_->SecurityName().empty() ? "http" : "https";
    down = getHTTPClient(ctx, dlDest, download_.get(), dl->OwnerClosed(), dl->settings().xmux,
                         [dlSelf, dlDest] { return dlSelf->createHTTPClient(dlDest); });
  }
  up.carrier->OpenUsage.fetch_add(1);
  // Both legs may share one carrier, which is then counted once; XHTTPConn::Close compares the two
  // carriers in the same way.
  if (down.carrier != up.carrier) down.carrier->OpenUsage.fetch_add(1);
  // Gives back the counts on a path where no XHTTPConn takes them over. Without it a retired
  // carrier would seem in use and not be closed.
  auto undo = [&] {
    up.carrier->OpenUsage.fetch_sub(1);
    up.carrier->closeIfRetiredAndIdle();
    if (down.carrier != up.carrier) {
      down.carrier->OpenUsage.fetch_sub(1);
      down.carrier->closeIfRetiredAndIdle();
    }
  };
  const std::string host = hostFor(dest);
  const bool grpc = !settings_.noGRPCHeader;

  if (mode == "stream-one") {
    // One request carries both directions, so it needs neither a session id nor a number.
    Request r = buildRequest(settings_, scheme, host, settings_.uplinkHTTPMethod, "", -1);
    if (grpc) r.header.Set("Content-Type", "application/grpc");
    auto pipe = std::make_shared<BodyPipe>(kUploadPipe);
    r.body = pipe;
    up.carrier->LeftRequests.fetch_sub(1);
    auto o = up.client->OpenStream(ctx, std::move(r), false);
    if (o.err) {
      undo();
      return o.err;
    }
    return base::StreamConnPtr(
        std::make_shared<XHTTPConn>(o.reader, pipe, nullptr, up.carrier, up.carrier, o.remote, o.local));
  }

  // The GET follows the download leg's settings when there are any, including its path, headers
  // and the place of the session id. The id itself is the same on both legs, which lets the server
  // join them.
  const Settings& dls = dl ? dl->settings() : settings_;
  const std::string dlHost = dl ? dl->hostFor(dlDest) : host;
  down.carrier->LeftRequests.fetch_sub(1);
  auto o = down.client->OpenStream(ctx, buildRequest(dls, dlScheme, dlHost, "GET", session, -1), false);
  if (o.err) {
    undo();
    return o.err;
  }
  if (mode == "stream-up") {
    Request r = buildRequest(settings_, scheme, host, settings_.uplinkHTTPMethod, session, -1);
    if (grpc) r.header.Set("Content-Type", "application/grpc");
    auto pipe = std::make_shared<BodyPipe>(kUploadPipe);
    r.body = pipe;
    up.carrier->LeftRequests.fetch_sub(1);
    auto u = up.client->OpenStream(ctx, std::move(r), true);
    if (u.err) {
      // No XHTTPConn exists yet to close the download that is already open, so it is closed here
      // before the counts go back.
      o.reader->Close();
      undo();
      return u.err;
    }
    return base::StreamConnPtr(
        std::make_shared<XHTTPConn>(o.reader, pipe, nullptr, up.carrier, down.carrier, o.remote, o.local));
  }
  // packet-up
  StreamSettings* owner = owner_;
  const base::Context dialCtx = ctx;
  // Used by the upload task after Dial has returned. The owner pointer is passed on as an
  // identity, and the closed state is read from self, because the owner may be gone by then. The
  // context is kept since its values affect which carrier is picked.
  auto repick = [self, dialCtx, dest, owner] {
    return getHTTPClient(dialCtx, dest, owner, self->OwnerClosed(), self->settings_.xmux,
                         [self, dest] { return self->createHTTPClient(dest); });
  };
  auto make = [self, scheme, host, session](int64_t seq) {
    const Settings& st = self->settings_;
    return buildRequest(st, scheme, host, st.uplinkHTTPMethod, session, seq);
  };
  // The post size is drawn once for the connection, while the range of intervals is passed whole
  // and drawn from before each post.
  auto packets = std::make_shared<PacketUploader>(up, repick, make,
                                                  static_cast<size_t>(settings_.scMaxEachPostBytes.Draw()),
                                                  settings_.scMinPostsIntervalMs, tasks_);
  packets->Start();
  return base::StreamConnPtr(
      std::make_shared<XHTTPConn>(o.reader, nullptr, packets, up.carrier, down.carrier, o.remote, o.local));
}

namespace {

base::Result<std::shared_ptr<Transport>> buildXHTTP(const TransportBuild& b) {
  auto s = ParseSettings(b.scope, b.stream);
  if (!s) return s.error();
  std::string version = "2";
  std::string serverName;
  // The version is fixed at build, before any connection. For TLS only a list of exactly one entry
  // changes it: {"h2", "http/1.1"} still gives HTTP/2.
  if (b.securityName == "none" || b.securityName.empty()) {
    version = "1.1";
  } else if (b.securityName == "tls") {
    const json* t = jr::Member(b.stream, "tlsSettings");
    static const json kEmpty = json::object();
    auto alpn = jr::Strings(b.scope, t ? *t : kEmpty, "alpn", "streamSettings.tlsSettings");
    if (!alpn) return alpn.error();
    if (alpn->size() == 1 && (*alpn)[0] == "http/1.1") version = "1.1";
    if (alpn->size() == 1 && (*alpn)[0] == "h3") {
      return b.scope.Fail("streamSettings.tlsSettings.alpn", "XHTTP over HTTP/3 is not supported");
    }
    auto sni = jr::String(b.scope, t ? *t : kEmpty, "serverName", "streamSettings.tlsSettings");
    if (!sni) return sni.error();
    serverName = *sni;
  } else if (b.securityName == "reality") {
    const json* r = jr::Member(b.stream, "realitySettings");
    static const json kEmpty = json::object();
    auto sni = jr::String(b.scope, r ? *r : kEmpty, "serverName", "streamSettings.realitySettings");
    if (!sni) return sni.error();
    serverName = *sni;
  }
  StreamSettingsPtr download;
  if (s->downloadSettings) {
    // The download leg is built as a complete stream of its own, so it gets its own security layer
    // and transport.
    BuildScope inner = b.scope;
    auto d = BuildStreamSettings(inner, s->downloadSettings.get(), b.sys);
    if (!d) return d.error();
    download = *d;
  }
  if (!b.dialRaw || !b.handshake) return b.scope.Fail("streamSettings", "no dialer for the XHTTP transport");
  auto t = std::make_shared<XHTTPTransport>(b, std::move(*s), std::move(version), std::move(serverName), download);
  if (b.scope.tasks) {
    // The instance closes after its flows ended: what carriers are left
    // close with it, so their tasks end.
    std::weak_ptr<XHTTPTransport> weak = t;
    // The callback holds the transport weakly: the instance's list would otherwise keep a released
    // transport and its clients alive until the instance closes.
    b.scope.tasks->OnClose([weak] {
      if (auto x = weak.lock()) x->CloseAllClients();
    });
  }
  return std::shared_ptr<Transport>(std::move(t));
}

void releaseXHTTP(const StreamSettingsPtr& s, bool final) {
  // The releaser is given stream settings of other transports as well, and leaves those alone.
  auto* t = dynamic_cast<XHTTPTransport*>(s->TransportLayer());
  if (!t) return;
  if (final) {
    // Both legs are marked before their dialers are released, so an upload task that picks a
    // carrier after the release already reports its owner as closed.
    t->MarkOwnerClosed();
    if (StreamSettings* d = t->Download()) {
      if (auto* dt = dynamic_cast<XHTTPTransport*>(d->TransportLayer())) dt->MarkOwnerClosed();
    }
  }
  releaseDialers(s.get(), t->Download(), final);
}

ENGINE_REGISTER(RegisterTransport("xhttp", buildXHTTP));
ENGINE_REGISTER(RegisterTransport("splithttp", buildXHTTP));
ENGINE_REGISTER(RegisterStreamReleaser(releaseXHTTP));

}  // namespace
}  // namespace engine::xhttp
