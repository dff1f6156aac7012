/*
 * Answers Hysteria clients over UDP sockets, so that client code can be tested against a working
 * peer. One reader task per socket unmasks packets and routes them by QUIC connection ID: an
 * unknown ID goes to accept(), a known one to the connection already made for it. An accepted
 * connection gets a task that checks the authentication request, then serves TCP requests on
 * further streams and, if enabled, UDP messages in datagrams. The tasks share one Impl, whose
 * mutex guards the ID table, the connection list and the packet counts. Stop() closes connections
 * and sockets and joins the readers; the destructor then waits for the remaining tasks.
 */
#include "tests/support/hysteria/hysteria_test_server.h"

#include <charconv>
#include <cstdio>

#include <ngtcp2/ngtcp2.h>

#include <set>
#include <thread>

#include "platform/base/text.h"

#include "platform/base/sysnet.h"
#include "platform/engine/hysteria/conn.h"
#include "platform/engine/hysteria/h3.h"
#include "platform/engine/hysteria/packet.h"
#include "platform/engine/hysteria/protocol.h"
#include "platform/engine/hysteria/quic_library.h"

namespace hytest {

namespace hy = engine::hysteria;

// A short-header QUIC packet does not carry the length of its connection ID, so the decoder has to
// be told it. This must equal the length of the IDs the accepted connections issue, or their later
// packets would not be found in byCID.
constexpr size_t kCIDLen = 17;

// The packets of one client, fed by the listener; replies leave through
// the socket and to the address the client last used.
class PeerPacketConn : public base::PacketConn {
 public:
  // Used until SetConn has run; after that the listener delivers packets to the connection
  // directly. The result of TrySend is ignored, so a packet the queue does not take is lost, as
  // UDP allows.
  void Feed(std::vector<uint8_t> p, const base::PacketSocketPtr& sock, const base::AddrPort& from) {
    SetPeer(sock, from);
    ch_.TrySend(std::move(p));
  }
  // Where replies go: the socket and the address the client last used.
  void SetPeer(const base::PacketSocketPtr& sock, const base::AddrPort& from) {
    std::lock_guard lk(mu_);
    sock_ = sock;
    to_ = from;
  }
  // The connection once accepted: later packets go to it directly.
  void SetConn(const hy::QuicConnPtr& c) {
    std::lock_guard lk(mu_);
    conn_ = c;
  }
  // Null before SetConn and again once the connection is gone, since only a weak reference is kept
  // here.
  hy::QuicConnPtr Conn() const {
    std::lock_guard lk(mu_);
    return conn_.lock();
  }
  base::IoResult Read(std::span<uint8_t> buf) override {
    for (;;) {
      base::Deadline d;
      {
        std::lock_guard lk(mu_);
        d = deadline_;
      }
      // The deadline is copied afresh on each pass, because SetReadDeadline may change it while
      // this waits. A closed queue is reported before an expired deadline; a return with neither
      // just waits again.
      auto p = ch_.RecvUntil(d);
      if (!p) {
        if (ch_.Closed()) return {0, base::ErrClosed()};
        if (d && base::Now() >= *d) return {0, base::ErrTimeout()};
        continue;
      }
      if (p->empty()) continue;  // a wake-up: the deadline changed
      size_t n = std::min(buf.size(), p->size());
      std::memcpy(buf.data(), p->data(), n);
      return {n, {}};
    }
  }
  base::IoResult Write(std::span<const uint8_t> data) override {
    std::span<const uint8_t> one[] = {data};
    auto r = WriteBatch(one);
    return {r.err ? 0 : data.size(), r.err};
  }
  // The socket and address are copied under the lock and used outside it, so a slow send does not
  // hold up SetPeer on a reader task.
  base::IoResult WriteBatch(std::span<const std::span<const uint8_t>> datagrams) override {
    base::PacketSocketPtr sock;
    base::AddrPort to;
    {
      std::lock_guard lk(mu_);
      sock = sock_;
      to = to_;
    }
    if (!sock || ch_.Closed()) return {0, base::ErrClosed()};
    return sock->WriteBatchTo(datagrams, to);
  }
  base::Error Close() override {
    ch_.Close();
    return {};
  }
  base::NetAddr LocalAddr() const override { return {"udp", "0.0.0.0:0"}; }
  base::NetAddr RemoteAddr() const override {
    std::lock_guard lk(mu_);
    return {"udp", to_.String()};
  }
  base::Error SetReadDeadline(base::Deadline d) override {
    {
      std::lock_guard lk(mu_);
      deadline_ = d;
    }
    // The deadline is stored before the empty packet is queued, so a Read that this wakes picks up
    // the new value. An empty packet never reaches the caller as data.
    ch_.TrySend({});
    return {};
  }
  base::Error SetWriteDeadline(base::Deadline) override { return {}; }

 private:
  base::Channel<std::vector<uint8_t>> ch_{4096};
  mutable std::mutex mu_;
  base::PacketSocketPtr sock_;
  base::AddrPort to_;
  base::Deadline deadline_;
  std::weak_ptr<hy::QuicConn> conn_;
};

namespace {


// Reads a QUIC stream through the stream interface.
std::shared_ptr<hy::InterConn> asConn(hy::QuicStreamPtr s) { return std::make_shared<hy::InterConn>(s, false, nullptr); }

// Copies one direction until a read or write fails, then half-closes the destination: its peer
// sees the end of the data while the opposite direction can go on.
void pump(base::StreamConnPtr from, base::StreamConnPtr to) {
  std::vector<uint8_t> buf(64 * 1024);
  for (;;) {
    auto r = from->Read(buf);
    if (r.err) break;
    if (to->Write({buf.data(), r.n}).err) break;
  }
  to->CloseWrite();
}

}  // namespace

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  ServerOptions opts;
  std::mutex mu;
  std::vector<base::PacketSocketPtr> socks;
  std::map<std::string, std::shared_ptr<PeerPacketConn>> byCID;
  std::vector<hy::QuicConnPtr> conns;
  std::map<uint16_t, uint64_t> byPort;
  std::vector<base::Task> readers;
  std::atomic<bool> stopped{false};
  std::atomic<int> tasks{0};
  std::atomic<int> authed_{0}, refused_{0}, conns_{0}, requests_{0};

  // The count goes up before the task starts and down after its function returns. A task that
  // spawns another therefore never lets the count touch zero in between, which the wait in ~Server
  // relies on.
  void spawnTask(std::string name, std::function<void()> fn) {
    tasks.fetch_add(1);
    base::spawn(std::move(name), [self = shared_from_this(), fn = std::move(fn)] {
      fn();
      self->tasks.fetch_sub(1);
    });
  }

  void readSocket(base::PacketSocketPtr sock, uint16_t port) {
    std::vector<uint8_t> buf(65536), clear(65536);
    std::unique_ptr<hy::Salamander> mask(opts.salamander.empty() ? nullptr : new hy::Salamander(opts.salamander));
    for (;;) {
      auto r = sock->ReadFrom(buf);
      if (r.err) {
        // Only a stop or a closed socket ends the reader; other receive errors are skipped so that
        // one of them does not silence the port.
        if (stopped.load() || base::errors::Is(r.err, base::ErrClosed())) return;
        continue;
      }
      std::span<const uint8_t> pkt{buf.data(), r.n};
      if (mask) {
        auto n = mask->Deobfuscate(pkt, clear);
        if (!n) continue;
        pkt = {clear.data(), *n};
      }
      {
        std::lock_guard lk(mu);
        // Counted after unmasking but before the silent check: a silent server still shows which
        // ports were tried, while packets that fail to unmask are left out.
        byPort[port]++;
      }
      if (opts.silent) continue;
      ngtcp2_version_cid vc;
      if (hy::quicLib().ngtcp2_pkt_decode_version_cid(&vc, pkt.data(), pkt.size(), kCIDLen) != 0) continue;
      std::string dcid(reinterpret_cast<const char*>(vc.dcid), vc.dcidlen);
      std::shared_ptr<PeerPacketConn> peer;
      {
        std::lock_guard lk(mu);
        auto it = byCID.find(dcid);
        if (it != byCID.end()) peer = it->second;
      }
      std::vector<uint8_t> raw;
      if (peer) {
        // Unmasked already: the peer's connection masks only its replies.
        // The connection handles it on this task, as an event-loop server
        // does, not on its driver's (a hop through a queue and a wake-up
        // per packet).
        if (auto c = peer->Conn()) {
          // The address is updated before delivery, so replies the connection sends while handling
          // this packet go where it came from. A client that moves from one listening port to
          // another is then answered from the new one.
          peer->SetPeer(sock, r.from);
          c->Deliver(pkt);
        } else {
          peer->Feed(std::vector<uint8_t>(pkt.begin(), pkt.end()), sock, r.from);
        }
        continue;
      }
      accept(pkt, dcid, sock, r.from);
    }
  }

  void accept(std::span<const uint8_t> pkt, const std::string& dcid, const base::PacketSocketPtr& sock,
              const base::AddrPort& from) {
    auto pc = std::make_shared<PeerPacketConn>();
    pc->Feed({}, sock, from);  // the reply address; the empty packet is skipped
    hy::QuicConfig cfg;
    cfg.maxIncomingStreams = opts.maxIncomingStreams;
    cfg.congestion = hy::Congestion::kBBR;
    cfg.packetOverhead = opts.salamander.empty() ? 0 : hy::kSalamanderSaltLen;
    hy::QuicTLS tls;
    tls.certPEM = opts.certPEM;
    tls.keyPEM = opts.keyPEM;
    std::weak_ptr<Impl> weak = weak_from_this();
    auto masked = opts.salamander.empty() ? base::PacketConnPtr(pc) : maskedWriter(pc);
    {
      std::lock_guard lk(mu);
      // The ID the client chose is entered before the handshake, so that packets repeating it find
      // this peer instead of starting a second connection. The callback below adds the IDs the
      // connection reports later, all leading to the same peer.
      byCID[dcid] = pc;
    }
    // mu is not held across this call, because the callback locks it. The callback holds Impl
    // weakly: Impl keeps the connection in conns, and a strong reference back would keep both
    // alive.
    auto conn = hy::QuicConn::Accept(masked, pkt, cfg, tls, [weak, pc](std::string cid) {
      if (auto self = weak.lock()) {
        std::lock_guard lk(self->mu);
        self->byCID[cid] = pc;
      }
    });
    if (!conn) return;
    pc->SetConn(*conn);
    conns_.fetch_add(1);
    {
      std::lock_guard lk(mu);
      conns.push_back(*conn);
    }
    auto c = *conn;
    spawnTask("hyts-peer", [self = shared_from_this(), c] { self->servePeer(c); });
  }

  // Replies masked: the peer's connection writes through the mask, and
  // reads what the listener already unmasked.
  base::PacketConnPtr maskedWriter(std::shared_ptr<PeerPacketConn> pc) {
    class W : public base::PacketConn {
     public:
      W(std::shared_ptr<PeerPacketConn> in, std::string pw) : in_(std::move(in)), s_(std::move(pw)) {}
      base::IoResult Read(std::span<uint8_t> b) override { return in_->Read(b); }
      base::IoResult Write(std::span<const uint8_t> d) override {
        auto out = s_.Obfuscate(d);
        auto r = in_->Write(out);
        // Reports the unmasked size, so the caller does not see the bytes the mask added.
        return {r.err ? 0 : d.size(), r.err};
      }
      base::IoResult WriteBatch(std::span<const std::span<const uint8_t>> datagrams) override {
        // Owns the masked bytes that the spans in out point to, so it has to live until the batch
        // is written. Datagrams are masked one by one, since the client unmasks them one by one.
        std::vector<std::vector<uint8_t>> masked;
        std::vector<std::span<const uint8_t>> out;
        masked.reserve(datagrams.size());
        for (const auto& d : datagrams) out.emplace_back(masked.emplace_back(s_.Obfuscate(d)));
        return in_->WriteBatch(out);
      }
      base::IoResult ReadBatch(std::span<const std::span<uint8_t>> bufs, std::span<size_t> lens) override {
        return in_->ReadBatch(bufs, lens);
      }
      base::Error Close() override { return in_->Close(); }
      base::NetAddr LocalAddr() const override { return in_->LocalAddr(); }
      base::NetAddr RemoteAddr() const override { return in_->RemoteAddr(); }
      base::Error SetReadDeadline(base::Deadline d) override { return in_->SetReadDeadline(d); }
      base::Error SetWriteDeadline(base::Deadline d) override { return in_->SetWriteDeadline(d); }

     private:
      std::shared_ptr<PeerPacketConn> in_;
      hy::Salamander s_;
    };
    return std::make_shared<W>(std::move(pc), opts.salamander);
  }

  void servePeer(hy::QuicConnPtr c) {
    auto first = c->AcceptStream(base::Context::Background(), false);
    if (!first) return;
    auto req = hy::ReadRequestHeaders(**first);
    // The first stream must be a POST to /auth with the right password. Anything else, including
    // headers that cannot be read, gets a 404 and counts as refused.
    bool ok = req && hy::HeaderValue(*req, ":path") == "/auth" && hy::HeaderValue(*req, ":method") == "POST" &&
              hy::HeaderValue(*req, "hysteria-auth") == opts.password;
    if (!ok) {
      refused_.fetch_add(1);
      hy::WriteResponse(**first, 404, {{"content-type", "text/plain"}});
      return;  // no streams are served on an unauthenticated connection
    }
    auto control = hy::OpenControlStream(*c);
    hy::WriteResponse(**first, hy::kAuthOK,
                      {{"hysteria-udp", opts.udp ? "true" : "false"},
                       {"hysteria-cc-rx", opts.ccRx},
                       {"hysteria-padding", hy::RandomPadding(64, 256)}});
    // Raised after the reply is written, so a client may have its answer slightly before
    // Authenticated() shows it.
    authed_.fetch_add(1);
    // The client's download rate is what this side sends at (Brutal); a
    // client that announced none gets BBR.
    uint64_t rx = 0;
    std::string rxText = hy::HeaderValue(*req, "hysteria-cc-rx");
    // rx stays 0 when the header is missing, not a number or too large for 64 bits. For example,
    // "12500000" selects Brutal at 12500000, while "auto" leaves BBR in place.
    std::from_chars(rxText.data(), rxText.data() + rxText.size(), rx);
    if (rx > 0) c->SetBrutal(rx);
    if (opts.udp) spawnTask("hyts-udp", [self = shared_from_this(), c] { self->serveUDP(c); });
    for (;;) {
      auto s = c->AcceptStream(base::Context::Background(), false);
      if (!s) return;
      auto stream = *s;
      spawnTask("hyts-tcp", [self = shared_from_this(), stream, c] { self->serveTCP(stream, c); });
    }
  }

  void serveTCP(hy::QuicStreamPtr s, const hy::QuicConnPtr& qc) {
    const hy::QuicConn::SenderStats before = qc->Sent();
    auto conn = asConn(s);
    auto addr = hy::ReadTCPRequest(*conn);
    if (!addr) {
      conn->Close();
      return;
    }
    requests_.fetch_add(1);
    // The request is counted but never answered; reading on lets this task end when the client
    // closes or the connection fails.
    if (opts.silentRequests) {
      uint8_t b[256];
      while (!conn->Read(b).err) {
      }
      conn->Close();
      return;
    }
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), base::seconds(5));
    auto target = base::DialTCP(ctx, *addr);
    cancel();
    // A failed dial is reported to the client with its error text before the stream is closed.
    auto resp = hy::EncodeTCPResponse(target.ok(), target ? "" : target.error().Text(), hy::RandomPadding(0, 64));
    if (conn->Write(resp).err || !target) {
      conn->CloseWrite();
      conn->Close();
      return;
    }
    base::StreamConnPtr t = *target;
    base::Task up = base::spawn("hyts-up", [conn, t] { pump(conn, t); });
    pump(t, conn);
    // Both directions must have ended before either connection is closed, or the tail of the
    // slower one would be cut off.
    up.Join();
    t->Close();
    conn->Close();
    if (opts.reportSenders) reportSender(*qc, before);
  }

  // The sends since `before`: how often the congestion window was full at
  // their end or nothing was left to send, the mean window and smoothed round trip, the least round trip.
  static void reportSender(const hy::QuicConn& qc, const hy::QuicConn::SenderStats& before) {
    // The counters cover the whole connection, so requests running in parallel are included. With
    // 200 sends since the snapshot, 50 of them window-limited, the first figure is 25 %. The least
    // round trip is the connection's own, not a difference.
    const hy::QuicConn::SenderStats now = qc.Sent();
    const uint64_t n = now.sends - before.sends;
    if (n == 0) return;
    std::fprintf(stderr,
                 "    server sender (%s): window full at %.0f %% of %llu sends, nothing left to send at %.0f %%, window"
                 " %.0f KB, smoothed RTT %.2f ms, least RTT %.2f ms\n",
                 qc.CongestionName().c_str(), 100.0 * double(now.windowLimited - before.windowLimited) / double(n),
                 static_cast<unsigned long long>(n), 100.0 * double(now.drained - before.drained) / double(n),
                 double(now.windowSum - before.windowSum) / double(n) / 1000,
                 double(now.rttSumNs - before.rttSumNs) / double(n) / 1e6, double(now.minRttNs) / 1e6);
  }

  struct UDPSession {
    base::PacketSocketPtr sock;
    hy::Defragger defrag;
  };

  void serveUDP(hy::QuicConnPtr c) {
    std::map<uint32_t, std::shared_ptr<UDPSession>> sessions;
    for (;;) {
      auto d = c->ReceiveDatagram();
      if (!d) break;
      auto m = hy::ParseUDPMessage(*d);
      if (!m) continue;
      auto& s = sessions[m->sessionID];
      if (!s) {
        auto sock = base::ListenUDP(opts.listenIP.find(':') == std::string::npos ? "0.0.0.0:0" : "[::]:0");
        if (!sock) continue;
        s = std::make_shared<UDPSession>();
        s->sock = *sock;
        // Copied for the receive task, which outlives this message; m itself is moved into the
        // defragger below.
        uint32_t id = m->sessionID;
        auto sockp = s->sock;
        spawnTask("hyts-udp-rx", [c, sockp, id] {
          std::vector<uint8_t> buf(65536);
          uint16_t packet = 0;
          for (;;) {
            auto r = sockp->ReadFrom(buf);
            if (r.err) return;
            hy::UDPMessage out;
            out.sessionID = id;
            out.packetID = packet++;
            // The reply carries the address it really came from, even when the client had asked
            // for a host name.
            out.address = r.from.String();
            out.data.assign(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(r.n));
            for (auto& f : hy::FragmentUDPMessage(out, 1197)) {
              if (c->SendDatagram(hy::EncodeUDPMessage(f))) return;
            }
          }
        });
      }
      auto whole = s->defrag.Feed(std::move(*m));
      if (!whole) continue;
      auto to = base::AddrPort::Parse(whole->address);
      if (!to) {
        // Not a literal address, so it is split at the last colon and looked up: "server.test:53"
        // gives host "server.test" and port 53. A bad port or a failed lookup drops the message.
        auto colon = whole->address.rfind(':');
        if (colon == std::string::npos) continue;
        auto port = base::ParseDecimalU64(whole->address.substr(colon + 1));
        auto ips = base::LookupHost(base::Context::Background(), whole->address.substr(0, colon));
        if (!port || *port > 65535 || !ips || ips->empty()) continue;
        to = base::AddrPort{ips->front(), static_cast<uint16_t>(*port)};
      }
      s->sock->WriteTo(whole->data, *to);
    }
    for (auto& [id, s] : sessions) s->sock->Close();
  }

  void stop() {
    // Only the first call does the work, so the destructor may follow an explicit Stop(). The flag
    // is set before the sockets close, so readers woken by that see it.
    if (stopped.exchange(true)) return;
    std::vector<base::PacketSocketPtr> ss;
    std::vector<hy::QuicConnPtr> cs;
    {
      std::lock_guard lk(mu);
      ss = socks;
      cs = conns;
      conns.clear();
      byCID.clear();
    }
    for (auto& c : cs) c->Close(0);
    for (auto& s : ss) s->Close();
    // Joined without holding mu, since a reader may need it to finish its current packet.
    for (auto& t : readers) {
      if (t.Joinable()) t.Join();
    }
    readers.clear();
  }
};

Server::Server(ServerOptions o) : opts_(std::move(o)) {
  if (base::Error e = hy::LoadQuicLibrary()) {
    error_ = e.Text();
    return;
  }
  impl_ = std::make_shared<Impl>();
  impl_->opts = opts_;
  std::vector<uint16_t> want = opts_.ports;
  // No ports asked for means one that the system picks; ports_ records the number actually bound.
  if (want.empty()) want.push_back(0);
  for (uint16_t p : want) {
    auto s = base::ListenUDP(base::AddrPort{*base::IPAddr::Parse(opts_.listenIP), p}.String());
    if (!s) {
      error_ = s.error().Text();
      return;
    }
    auto a = base::AddrPort::Parse((*s)->LocalAddr().address);
    uint16_t port = a ? a->port : p;
    ports_.push_back(port);
    hy::GrowSocketBuffers(**s);
    impl_->socks.push_back(*s);
  }
  // Readers start only after every socket is bound, so a failed bind leaves none running. They
  // hold a plain pointer to Impl, which is enough because stop() joins them.
  for (size_t i = 0; i < impl_->socks.size(); i++) {
    auto sock = impl_->socks[i];
    uint16_t port = ports_[i];
    Impl* m = impl_.get();
    impl_->readers.push_back(base::spawn("hyts-listen", [m, sock, port] { m->readSocket(sock, port); }));
  }
  ok_ = true;
}

Server::~Server() {
  Stop();
  // The per-connection tasks end once their connections closed.
  for (int i = 0; i < 500 && impl_->tasks.load() > 0; i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

void Server::Stop() { impl_->stop(); }
int Server::Authenticated() const { return impl_->authed_.load(); }
int Server::Requests() const { return impl_->requests_.load(); }
int Server::Refused() const { return impl_->refused_.load(); }
int Server::Connections() const { return impl_->conns_.load(); }

std::map<uint16_t, uint64_t> Server::PacketsByPort() const {
  std::lock_guard lk(impl_->mu);
  return impl_->byPort;
}

// The sockets stay open, so clients can connect again. The ID table is kept too: late packets of a
// dropped connection still find their old peer and do not start a new connection.
void Server::DropConnections() {
  std::vector<hy::QuicConnPtr> cs;
  {
    std::lock_guard lk(impl_->mu);
    cs = impl_->conns;
    impl_->conns.clear();
  }
  for (auto& c : cs) c->Close(0x100);
}

}  // namespace hytest
