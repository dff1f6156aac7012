/*
 * Shares one QUIC connection among a client's TCP streams and UDP sessions, and dials and
 * authenticates it when a caller finds none live. A caller is counted in uses_, waits for the
 * turn, then locks mu_ and readies the connection; the count falls when its stream or session
 * closes, and a retired client closes once it reaches zero and the linger has passed. The manager
 * finds clients by settings and address and keeps retired ones in a draining set until they are
 * forgotten. It drops its own lock before retiring, killing or cleaning a client, because those
 * paths come back to Forget.
 */
#include "platform/engine/hysteria/client.h"

#include <openssl/rand.h>

#include "platform/base/log.h"
#include "platform/base/task.h"
#include "platform/engine/hysteria/h3.h"
#include "platform/engine/hysteria/protocol.h"

namespace engine::hysteria {

std::atomic<int64_t> drainLingerMs{2000};
std::atomic<int64_t> handshakeLimitMs{10000};

const base::Error& ErrClientRetired() {
  static const base::Error e = base::errors::Sentinel("hysteria client retired");
  return e;
}
const base::Error& ErrTooManyOpenStreams() {
  static const base::Error e = base::errors::Sentinel("hysteria: too many open streams on the connection");
  return e;
}
const base::Error& ErrServerCouldNotReach() {
  static const base::Error e =
      base::errors::Sentinel("hysteria: the server reported that it could not reach the destination");
  return e;
}

bool IsNotPathFailure(const base::Error& err) {
  return base::errors::Is(err, ErrTooManyOpenStreams()) || base::errors::Is(err, ErrServerCouldNotReach());
}

namespace {

constexpr uint64_t kCloseNoError = 0x100;
constexpr uint64_t kCloseProtocolError = 0x101;

int64_t unixNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

uint64_t windowOr(uint64_t v, uint64_t def) { return v ? v : def; }

}  // namespace

Client::Client(ClientConfig cfg) : cfg_(std::move(cfg)) {
  cfg_.server.network = Network::kUDP;
  // Handshake contexts derive from life_, so Kill can abort a dial by stopping it without having
  // mu_.
  auto [life, stop] = base::WithCancel(base::Context::Background());
  life_ = life;
  lifeStop_ = stop;
}

Client::~Client() {
  std::lock_guard lk(mu_);
  close();
  if (lifeStop_) lifeStop_();
}

ClientPtr NewClient(ClientConfig cfg) { return std::make_shared<Client>(std::move(cfg)); }

Client::Status Client::status() {
  if (!conn_) return Status::kNone;
  return conn_->Done()->Fired() ? Status::kClosed : Status::kLive;
}

// Waiters share one signal. When it fires they all wake and compete again, so turns follow no
// arrival order. The turn exists beside mu_ because a plain mutex cannot be waited for under a
// context.
bool Client::takeTurn(const base::Context& ctx) {
  for (;;) {
    base::SignalPtr free;
    {
      std::lock_guard lk(turnMu_);
      if (!turnTaken_) {
        turnTaken_ = true;
        return true;
      }
      if (!turnFree_) turnFree_ = base::Signal::Make();
      free = turnFree_;
    }
    std::vector<base::SignalPtr> waits = {free};
    if (auto done = ctx.Done()) waits.push_back(done);
    if (base::waitAny(waits, std::nullopt) != 0) return false;
  }
}

void Client::giveTurn() {
  base::SignalPtr free;
  {
    std::lock_guard lk(turnMu_);
    turnTaken_ = false;
    // Detached under the lock, so a caller that arrives later makes a new signal instead of
    // waiting on one already fired.
    free = std::move(turnFree_);
    turnFree_ = nullptr;
  }
  if (free) free->Fire();
}

base::Result<base::StreamConnPtr> Client::TCP(const base::Context& ctx) {
  // Counted before the wait, so that a Retire meanwhile sees the client in use and does not close
  // it. Each failure below gives the count back.
  uses_.fetch_add(1);
  QuicStreamPtr stream;
  {
    std::unique_lock lk(mu_, std::defer_lock);
    if (base::Error e = enter(ctx, lk)) {
      unuse();
      return e;
    }
    auto s = conn_->OpenStream();
    if (!s) {
      unuse();
      if (base::errors::Is(s.error(), ErrStreamLimit())) {
        return base::WithCause("hysteria: stream limit reached", ErrTooManyOpenStreams());
      }
      return s.error();
    }
    stream = *s;
  }
  // Weak, so an open stream neither keeps the client alive nor calls into one already destroyed.
  std::weak_ptr<Client> weak = weak_from_this();
  return base::StreamConnPtr(std::make_shared<InterConn>(stream, true, [weak] {
    if (auto c = weak.lock()) c->unuse();
  }));
}

base::Result<std::shared_ptr<InterUdpConn>> Client::UDP(const base::Context& ctx) {
  uses_.fetch_add(1);
  std::unique_lock lk(mu_, std::defer_lock);
  if (base::Error e = enter(ctx, lk)) {
    unuse();
    return e;
  }
  // dial makes the session manager only when the server's answer allowed UDP. The manager was
  // handed the callback that gives this use back, so none is passed here.
  if (!udpSM_) {
    unuse();
    return base::NewError("server does not support udp");
  }
  auto s = udpSM_->NewSession();
  if (!s) unuse();
  return s;
}

// Returns with lk unlocked if the context ends during the wait, otherwise locked, even after an
// error. The turn goes back while mu_ is still held, so the next caller waits on mu_ only while
// this one opens its stream or session.
base::Error Client::enter(const base::Context& ctx, std::unique_lock<std::mutex>& lk) {
  if (!takeTurn(ctx)) return ctx.Err();
  lk.lock();
  base::Error e = begin(ctx);
  giveTurn();
  return e;
}

base::Error Client::begin(const base::Context& ctx) {
  if (retired_.load()) return dead_.load() ? base::NewError("hysteria client closed") : ErrClientRetired();
  if (ctx.IsDone()) return ctx.Err();
  ctx_ = ctx;
  if (base::Error e = dial()) return e;
  // Kill cannot take mu_ during the dial, so a connection that came up in spite of it is closed
  // here before a stream uses it.
  if (dead_.load()) {
    close();
    return base::NewError("hysteria client closed");
  }
  return {};
}

// Works on local variables and sets the members only once the server has accepted the login, so a
// failed dial closes what it opened and leaves the client without a connection, ready for another
// try.
base::Error Client::dial() {
  switch (status()) {
    case Status::kLive: return {};
    case Status::kClosed: close(); break;
    case Status::kNone: break;
  }
  const QuicParams& qp = cfg_.params;
  Destination dest = cfg_.server;
  size_t hopIndex = 0;
  if (!qp.hopPorts.empty()) {
    uint32_t r = 0;
    RAND_bytes(reinterpret_cast<uint8_t*>(&r), sizeof r);
    hopIndex = r % qp.hopPorts.size();
    dest.port = qp.hopPorts[hopIndex];
  }
  auto raw = cfg_.sys ? cfg_.sys->DialUDP(ctx_, dest) : SystemDialer{}.DialUDP(ctx_, dest);
  if (!raw) return base::Wrap("failed to dial to dest", raw.error());
  base::PacketConnPtr pc = *raw;
  // Through another outbound there is no socket of ours to move between
  // ports.
  if (cfg_.sys && cfg_.sys->Chained() && !qp.hopPorts.empty()) {
    pc->Close();
    return base::NewError("udphop requires being at the outermost level");
  }
  GrowSocketBuffers(*pc);
  std::shared_ptr<HopConn> hop;
  if (!qp.hopPorts.empty()) {
    // The client owns the hop connection through hop_, so a strong reference in its callback would
    // keep both alive for good.
    std::weak_ptr<Client> weak = weak_from_this();
    auto ip = base::AddrPort::Parse(pc->RemoteAddr().address);
    if (!ip) {
      pc->Close();
      return base::Wrap("udphop err", base::NewError("no remote address"));
    }
    hop = NewHopConn(pc, qp.hopPorts, hopIndex, qp.hopInterval,
                     [weak, ip = ip->ip](uint16_t port) -> base::Result<base::PacketConnPtr> {
                       auto c = weak.lock();
                       if (!c) return base::NewError("");
                       return c->hopDialer(port);
                     });
    pc = hop;
  }
  QuicConfig qc;
  if (!cfg_.salamander.empty()) {
    // The mask wraps the hop connection, not the reverse, so a port change happens beneath it. Its
    // salt travels in each packet, hence the overhead.
    auto masked = NewSalamanderConn(pc, cfg_.salamander);
    if (!masked) {
      pc->Close();
      return masked.error();
    }
    pc = *masked;
    qc.packetOverhead = kSalamanderSaltLen;
  }
  // The larger of the two settings counts: an initial 1048576 with a maximum of 4194304 gives
  // 4194304, and both at zero give 8388608 (8 MiB).
  qc.streamWindow = windowOr(std::max(qp.initStreamWindow, qp.maxStreamWindow), 8388608);
  qc.connWindow = windowOr(std::max(qp.initConnWindow, qp.maxConnWindow), 20971520);
  qc.idleTimeout = qp.maxIdleTimeout > 0 ? base::seconds(qp.maxIdleTimeout) : base::seconds(30);
  qc.keepAlive = qp.keepAlivePeriod > 0 ? base::seconds(qp.keepAlivePeriod) : base::Duration{};
  qc.disablePathMTUDiscovery = qp.disablePathMTUDiscovery;
  qc.maxDatagramFrame = 1200;
  qc.maxIncomingStreams = 0;
  // The connection starts on BBR for the names that may choose it (Brutal
  // replaces it once the server's answer allows), any other name on the
  // library's Reno.
  const std::string& cc = qp.congestion;
  qc.congestion = (cc == "bbr" || cc == "brutal" || cc == "force-brutal" || cc.empty()) ? Congestion::kBBR
                                                                                        : Congestion::kReno;

  auto [dctx, cancel] = base::WithTimeout(life_, base::milliseconds(handshakeLimitMs.load()));
  // The handshake also ends with the flow that asked for the connection: a
  // server that never answers holds that flow no longer than its context.
  struct cancelAtEnd {
    base::CancelFunc f;
    std::function<bool()> unwatch;
    // Runs on success too, when dctx is cancelled while the connection stays in use: this context
    // may bound only the handshake and the authentication.
    ~cancelAtEnd() {
      unwatch();
      f();
    }
  } cancelled{cancel, base::AfterFunc(ctx_, cancel)};
  auto conn = QuicConn::Dial(dctx, pc, qc, cfg_.tls);
  if (!conn) {
    pc->Close();
    return base::Wrap("RoundTrip err", conn.error());
  }
  AuthRequest req{cfg_.auth, qp.brutalDown};
  auto ans = RoundTripAuth(dctx, **conn, req);
  if (!ans) {
    (*conn)->Close(kCloseProtocolError);
    pc->Close();
    return base::Wrap("RoundTrip err", ans.error());
  }
  if (ans->status != kAuthOK) {
    (*conn)->Close(kCloseProtocolError);
    pc->Close();
    return base::NewError("auth failed");
  }
  uint64_t brutalRate = 0;
  if (cc == "bbr") {
    slog::Debug("congestion bbr");
  } else if (cc == "brutal" || cc.empty()) {
    // Brutal needs a rate from both sides and takes the smaller: rx 5000000 with brutalUp 8000000
    // gives 5000000. Otherwise brutalRate stays 0 and the connection keeps the controller it
    // started with.
    if (ans->rxAuto || qp.brutalUp == 0 || ans->rx == 0) {
      slog::Debug("congestion bbr");
    } else {
      brutalRate = std::min(ans->rx, qp.brutalUp);
    }
  } else if (cc == "force-brutal") {
    // Without an upload rate there is nothing to send at: BBR stays (a
    // Brutal at 0 bytes per second would never send).
    brutalRate = qp.brutalUp;
    if (brutalRate == 0) slog::Debug("congestion bbr");
  } else {
    slog::Debug("congestion reno");
  }
  if (brutalRate > 0) {
    slog::Debug("congestion brutal bytes per second " + std::to_string(brutalRate));
    (*conn)->SetBrutal(brutalRate);
  }
  pktConn_ = pc;
  hop_ = hop;
  conn_ = *conn;
  if (ans->udp) {
    std::weak_ptr<Client> weak = weak_from_this();
    udpSM_ = std::make_shared<UdpSessionManager>(conn_, [weak] {
      if (auto c = weak.lock()) c->unuse();
    });
    base::spawn("hy2-udp", [sm = udpSM_] { sm->Run(); });
  }
  return {};
}

base::Result<base::PacketConnPtr> Client::hopDialer(uint16_t port) {
  // Does not wait for mu_, which a dial holds through its whole handshake; this hop is given up
  // instead.
  std::unique_lock lk(mu_, std::try_to_lock);
  if (!lk.owns_lock()) {
    slog::Debug("skip hop: the client is busy (a dial is in progress)");
    return base::NewError("");
  }
  if (status() != Status::kLive) {
    slog::Debug("skip hop: disconnected QUIC");
    return base::NewError("");
  }
  Destination d = cfg_.server;
  d.port = port;
  // Keeps to the address already connected to: looking the host name up again could lead to
  // another server.
  auto ip = base::AddrPort::Parse(pktConn_ ? pktConn_->RemoteAddr().address : "");
  if (ip) d.host = ip->ip.String();
  if (cfg_.sys && cfg_.sys->Chained()) {
    slog::Debug("skip hop: udphop requires being at the outermost level");
    return base::NewError("");
  }
  auto c = cfg_.sys ? cfg_.sys->DialUDP(ctx_, d) : SystemDialer{}.DialUDP(ctx_, d);
  if (!c) {
    slog::Debug("skip hop: failed to dial to dest");
    return base::NewError("");
  }
  GrowSocketBuffers(**c);
  return *c;
}

// Needs mu_. The QUIC connection closes before the packet connection it sends through. With the
// members reset, status() gives kNone and a second call does nothing.
void Client::close() {
  if (conn_) conn_->Close(kCloseNoError);
  if (pktConn_) pktConn_->Close();
  pktConn_.reset();
  hop_.reset();
  conn_.reset();
  udpSM_.reset();
  control_.reset();
}

void Client::Clean() {
  std::lock_guard lk(mu_);
  if (status() == Status::kClosed) close();
}

bool Client::Gone() {
  std::lock_guard lk(mu_);
  return conn_ == nullptr;
}

bool Client::AllowsUDP() {
  std::lock_guard lk(mu_);
  return udpSM_ != nullptr;
}

QuicConnPtr Client::Conn() {
  std::lock_guard lk(mu_);
  return conn_;
}

std::shared_ptr<HopConn> Client::Hopper() {
  std::lock_guard lk(mu_);
  return hop_;
}

void Client::unuse() {
  if (uses_.fetch_sub(1) - 1 == 0) {
    lastDone_.store(unixNanos());
    if (retired_.load()) closeWhenDrained();
  }
}

// With a linger of 2000 ms and the last use ended 500 ms ago, a timer runs this again in 1500 ms.
// A lastDone_ of zero means no use has ended yet, and then there is no linger.
void Client::closeWhenDrained() {
  if (uses_.load() != 0) return;
  const int64_t last = lastDone_.load();
  const int64_t linger = drainLingerMs.load() * 1000000;
  if (last != 0) {
    const int64_t since = unixNanos() - last;
    if (since < linger) {
      std::weak_ptr<Client> weak = weak_from_this();
      // Timer callbacks must be short: the close runs on a task.
      base::Timer::After(std::chrono::nanoseconds(linger - since), [weak] {
        if (auto c = weak.lock()) base::spawn("hy2-drain", [c] { c->closeWhenDrained(); });
      });
      return;
    }
  }
  {
    std::lock_guard lk(mu_);
    // A caller may have counted itself since the first check; begin turns it away as retired, and
    // its unuse comes back here.
    if (uses_.load() == 0) close();
  }
  // Called without mu_, so this path does not hold the client's and the manager's locks together.
  // A client made by NewClient has no owner.
  if (owner_) owner_->Forget(this);
}

void Client::Retire() {
  // Set before the count is read, while unuse lowers the count before reading the flag, so
  // whichever comes second starts the close.
  retired_.store(true);
  closeWhenDrained();
}

void Client::Kill() {
  retired_.store(true);
  dead_.store(true);
  if (lifeStop_) lifeStop_();
  std::unique_lock lk(mu_, std::try_to_lock);
  if (lk.owns_lock()) {
    close();
  } else {
    // The lock may belong to a handshake that is now ending. The task waits in Kill's place, and
    // its reference keeps the client alive.
    base::spawn("hy2-kill", [self = shared_from_this()] {
      std::lock_guard lk2(self->mu_);
      self->close();
    });
  }
  if (lk.owns_lock()) lk.unlock();
  if (owner_) owner_->Forget(this);
}

base::Result<base::StreamConnPtr> DialTCP(const base::Context& ctx, Client& c, std::string_view target) {
  auto conn = c.TCP(ctx);
  if (!conn) return conn.error();
  auto body = EncodeTCPRequestBody(target, RandomPadding(64, 512));
  if (auto r = (*conn)->Write(body); r.err) {
    (*conn)->Close();
    return base::Wrap("failed to write request", r.err);
  }
  auto resp = ReadTCPResponse(**conn);
  if (!resp) {
    (*conn)->Close();
    return resp.error();
  }
  if (!resp->ok) {
    (*conn)->Close();
    return base::WithCause(resp->message, ErrServerCouldNotReach());
  }
  return *conn;
}

// ---- UDPSession ----

UDPSession::UDPSession(std::shared_ptr<InterUdpConn> conn) : conn_(std::move(conn)) {
  uint16_t start = 0;
  RAND_bytes(reinterpret_cast<uint8_t*>(&start), sizeof start);
  packetID_.store(start);
}

UDPSession::~UDPSession() { Close(); }

base::Error UDPSession::WriteTo(std::span<const uint8_t> payload, const std::string& address) {
  UDPMessage m;
  m.sessionID = conn_->ID();
  m.packetID = packetID_.fetch_add(1);
  m.address = address;
  m.data.assign(payload.begin(), payload.end());
  auto parts = FragmentUDPMessage(m, conn_->MaxMessage());
  if (parts.empty()) return base::Errorf("hysteria: a datagram of {} bytes is too large", payload.size());
  for (auto& p : parts) {
    if (auto r = conn_->Write(EncodeUDPMessage(p)); r.err) return r.err;
  }
  return {};
}

base::Result<UDPSession::Datagram> UDPSession::ReadFrom() {
  std::vector<uint8_t> buf(65536);
  for (;;) {
    auto r = conn_->Read(buf);
    if (r.err) return r.err;
    auto m = ParseUDPMessage({buf.data(), r.n});
    // Malformed messages and incomplete datagrams are passed over; only a read error ends the loop
    // without a datagram.
    if (!m) continue;
    auto whole = defrag_.Feed(std::move(*m));
    if (!whole) continue;
    return Datagram{std::move(whole->data), std::move(whole->address)};
  }
}

void UDPSession::Close() { conn_->Close(); }

base::Result<std::shared_ptr<UDPSession>> OpenUDP(const base::Context& ctx, Client& c) {
  auto s = c.UDP(ctx);
  if (!s) return s.error();
  return std::make_shared<UDPSession>(*s);
}

// ---- ClientManager ----

ClientManager::ClientManager(base::Duration sweep) {
  if (sweep.count() <= 0) return;
  auto stop = stop_;
  base::spawn("hy2-sweep", [this, stop, sweep] {
    while (!stop->WaitFor(sweep)) Clean();
  });
}

ClientManager::~ClientManager() { stop_->Fire(); }

ClientManager& ClientManager::Process() {
  // Never destroyed: its sweep task runs for the life of the process.
  static ClientManager* m = new ClientManager(kSweepPeriod);
  return *m;
}

ClientPtr ClientManager::Get(const void* settings, bool ownerClosed, const std::string& addr,
                             const std::function<ClientPtr()>& make) {
  // Held while make runs, so two callers with the same key cannot each build a client, and make
  // must not call back into this manager.
  std::lock_guard lk(mu_);
  auto key = std::make_pair(settings, addr);
  if (auto it = m_.find(key); it != m_.end()) return it->second;
  if (ownerClosed) return nullptr;
  ClientPtr c = make();
  c->owner_ = this;
  c->keySS_ = settings;
  c->keyAddr_ = addr;
  m_[key] = c;
  return c;
}

void ClientManager::Forget(Client* c) {
  std::lock_guard lk(mu_);
  for (auto it = draining_.begin(); it != draining_.end(); ++it) {
    if (it->get() == c) {
      draining_.erase(it);
      break;
    }
  }
  auto it = m_.find({c->keySS_, c->keyAddr_});
  // After a Release the key may belong to a newer client, which must stay, hence the comparison.
  if (it != m_.end() && it->second.get() == c) m_.erase(it);
}

void ClientManager::Release(const void* settings, bool final) {
  std::vector<ClientPtr> got;
  {
    std::lock_guard lk(mu_);
    for (auto it = m_.begin(); it != m_.end();) {
      if (it->first.first == settings) {
        got.push_back(it->second);
        // A stream holds its client weakly, so this set keeps a retired client alive while its
        // streams finish.
        if (!final) draining_.insert(it->second);
        it = m_.erase(it);
      } else {
        ++it;
      }
    }
    if (final) {
      for (auto it = draining_.begin(); it != draining_.end();) {
        if ((*it)->keySS_ == settings) {
          got.push_back(*it);
          it = draining_.erase(it);
        } else {
          ++it;
        }
      }
    }
  }
  for (auto& c : got) {
    if (final) {
      c->Kill();
    } else {
      c->Retire();
    }
  }
}

void ClientManager::Clean() {
  std::vector<ClientPtr> all;
  {
    std::lock_guard lk(mu_);
    for (auto& [k, c] : m_) all.push_back(c);
    all.insert(all.end(), draining_.begin(), draining_.end());
  }
  // Runs on copied references without the manager's lock, since Client::Clean may wait for mu_
  // through a whole handshake.
  for (auto& c : all) {
    c->Clean();
    if (c->Retired() && c->Gone()) Forget(c.get());
  }
}

// Counts map entries, including clients that have no connection at the moment.
size_t ClientManager::Live() const {
  std::lock_guard lk(mu_);
  return m_.size();
}

size_t ClientManager::Draining() const {
  std::lock_guard lk(mu_);
  return draining_.size();
}

}  // namespace engine::hysteria
