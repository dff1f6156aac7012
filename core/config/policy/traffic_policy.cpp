/*
 * Turns a node's policy switches into wrappers around a finished TransportPair and reports whether
 * the route in use carries UDP. Wrapping works on a copy of the pair and replaces just the packet
 * listener or the stream dialer, while the originals stay reachable inside the wrappers. A stream
 * under the BitTorrent switch is opened undialled, and its first write or a wait that runs out in
 * a read picks the route. The UDP verdict comes from walking the same wrappers inward, and it
 * reaches the registered sink only if both belong to the same connect epoch.
 */
#include "core/config/policy/traffic_policy.h"

#include <cstring>
#include <mutex>

#include "core/config/liveness/core_switch.h"
#include "core/config/liveness/waits.h"
#include "core/config/supervision/epoch.h"
#include "core/config/supervision/reconnect_log.h"
#include "core/tun2socks/hooks.h"
#include "platform/base/sysnet.h"

namespace config {

// ---- Reading the switches ----

namespace {
// A node that is not a map, a missing key and a value of another type all count as off. The text
// "1" is on, but the number 1 is off.
bool switchOn(const configyaml::ConfigNode& node, std::string_view key) {
  const auto* v = node.IsMap() ? node.Find(key) : nullptr;
  if (!v) return false;
  if (v->IsBool()) return v->AsBool();
  if (v->IsString()) return v->AsString() == "true" || v->AsString() == "1";
  return false;
}
}  // namespace

trafficPolicy readTrafficPolicy(const configyaml::ConfigNode& node) {
  return {switchOn(node, "blockUDP"), switchOn(node, "blockQUIC"), switchOn(node, "bittorrentDirect")};
}

std::string trafficPolicyLine(const trafficPolicy& p) {
  std::string s = "traffic policy:";
  // blockUDP hides blockQUIC here just as it does in applyTrafficPolicyGated, so the line names
  // what is really applied.
  if (p.blockUDP)
    s += " block-all-UDP";
  else if (p.blockQUIC)
    s += " block-QUIC(udp:443)";
  if (p.bittorrentDirect) s += " bittorrent-direct";
  return s;
}

// ---- Blackhole ----

namespace {

// A socket with no network behind it. Reads sleep until the deadline or Close, so a reader loop
// does not spin, while writes fail at once.
class blackholePacketConn : public base::PacketSocket {
 public:
  base::ReadFromResult ReadFrom(std::span<uint8_t>) override {
    base::Deadline ddl;
    {
      // The deadline is copied once per read. A read that is already waiting keeps the deadline it
      // began with, and just Close can wake it earlier.
      std::lock_guard lk(mu);
      ddl = readDdl;
    }
    if (!ddl) {
      done->Wait();
      return {0, {}, base::ErrClosed()};
    }
    if (*ddl <= base::Now()) return {0, {}, base::ErrTimeout()};
    if (done->WaitUntil(ddl)) return {0, {}, base::ErrClosed()};
    return {0, {}, base::ErrTimeout()};
  }
  base::IoResult WriteTo(std::span<const uint8_t>, const base::AddrPort&) override {
    // Closed is tested first so that a caller can tell a closed socket from a blocked one.
    if (done->Fired()) return {0, base::ErrClosed()};
    return {0, base::NewError(std::string(kUDPBlocked))};
  }
  base::Error Close() override {
    done->Fire();
    return {};
  }
  base::NetAddr LocalAddr() const override { return {"udp", "0.0.0.0:0"}; }
  base::Error SetDeadline(base::Deadline d) override { return SetReadDeadline(d); }
  base::Error SetReadDeadline(base::Deadline d) override {
    std::lock_guard lk(mu);
    readDdl = d;
    return {};
  }
  base::Error SetWriteDeadline(base::Deadline) override { return {}; }

 private:
  base::SignalPtr done = base::Signal::Make();
  std::mutex mu;
  base::Deadline readDdl;
};

class quicDropPacketConn : public base::PacketSocket {
 public:
  explicit quicDropPacketConn(base::PacketSocketPtr in) : inner(std::move(in)) {}
  base::ReadFromResult ReadFrom(std::span<uint8_t> b) override { return inner->ReadFrom(b); }
  base::IoResult WriteTo(std::span<const uint8_t> data, const base::AddrPort& to) override {
    // Reports the full length as sent: a 10-byte datagram to port 443 returns 10 and no error, so
    // the sender sees what looks like packet loss. Packets coming in are not filtered.
    if (to.Valid() && to.port == 443) return {data.size(), {}};
    return inner->WriteTo(data, to);
  }
  base::Error Close() override { return inner->Close(); }
  base::NetAddr LocalAddr() const override { return inner->LocalAddr(); }
  base::Error SetDeadline(base::Deadline d) override { return inner->SetDeadline(d); }
  base::Error SetReadDeadline(base::Deadline d) override { return inner->SetReadDeadline(d); }
  base::Error SetWriteDeadline(base::Deadline d) override { return inner->SetWriteDeadline(d); }

 private:
  base::PacketSocketPtr inner;
};

}  // namespace

// The inner listener is not asked for a socket. It is kept so that selectorOf can still reach the
// core behind the blackhole.
base::Result<base::PacketSocketPtr> blackholePacketListener::ListenPacket(const base::Context&) const {
  return base::PacketSocketPtr(std::make_shared<blackholePacketConn>());
}

base::Result<base::PacketSocketPtr> quicDropPacketListener::ListenPacket(const base::Context& ctx) const {
  if (!inner) return base::NewError("no packet listener");
  auto s = inner->ListenPacket(ctx);
  if (!s.ok()) return s.error();
  return base::PacketSocketPtr(std::make_shared<quicDropPacketConn>(*s));
}

// ---- BitTorrent sniffing ----

const base::ContextKey btClientSilentKey{"btClientSilent"};
std::atomic<int64_t> btSilentWaitMs{500};

bool isBitTorrentHandshake(std::span<const uint8_t> first) {
  // The first byte, 0x13, is 19, the length of the text after it, which makes 1 + 19 = 20 bytes to
  // compare. The literal is split because a hex escape swallows each hex digit that follows, and
  // the B would be taken as one.
  static const char kPrefix[] = "\x13" "BitTorrent protocol";
  return first.size() >= 20 && std::memcmp(first.data(), kPrefix, 20) == 0;
}

namespace {

// Under mu the stream is in one of three states: undialled (dialed is false), live (real is set)
// or failed (dialErr is set). dialed changes to true once and does not go back, and dialOnce fires
// with that change to wake a waiting Read. Reads and writes on real use a copied pointer outside
// mu, so a blocked Read does not hold up a Write or a Close.
class btSniffConn : public base::StreamConn, public tun2socks::CloseFlusher {
 public:
  btSniffConn(const base::Context& c, std::string a, DialFunc<base::StreamConnPtr> p, directProviderFn d)
      : ctx(c), address(std::move(a)), proxyDial(std::move(p)), directFn(std::move(d)) {}

  base::IoResult Read(std::span<uint8_t> buf) override {
    base::Deadline ddl;
    bool isDialed;
    {
      std::lock_guard lk(mu);
      ddl = readDdl;
      isDialed = dialed;
    }
    if (!isDialed) {
      base::Duration wait = std::chrono::milliseconds(btSilentWaitMs.load());
      // With a setting of 500 ms and a deadline 60 ms away the wait is 60 ms. A deadline already
      // past gives zero instead of a negative time; the dial still follows, and the read on real
      // then meets the deadline.
      if (ddl) wait = std::max(base::Duration::zero(), std::min(wait, *ddl - base::Now()));
      if (!dialOnce->WaitFor(wait)) {
        std::unique_lock lk(mu);
        // A Write or Close may have got in between the end of the wait and this lock.
        // ensureDialedLocked then returns the stored outcome instead of dialling twice. The empty
        // span cannot match the handshake, so a silent client goes to the proxy.
        auto err = ensureDialedLocked({}, true);
        if (err) return {0, err};
      }
    }
    base::StreamConnPtr r;
    {
      std::lock_guard lk(mu);
      // Covers a wake-up by Close or by another thread's failed dial. Past this test real is set.
      if (dialErr) return {0, dialErr};
      r = real;
    }
    return r->Read(buf);
  }

  base::IoResult Write(std::span<const uint8_t> data) override {
    base::StreamConnPtr r;
    {
      std::unique_lock lk(mu);
      if (!dialed) {
        // The decision rests on the bytes of this one call, since nothing is gathered over several
        // writes. A first write of 19 bytes therefore goes to the proxy, whatever follows it.
        if (auto err = ensureDialedLocked(data, false)) return {0, err};
      } else if (dialErr) {
        return {0, dialErr};
      }
      r = real;
    }
    // The dial only looked at the data, so the whole of it is sent here.
    return r->Write(data);
  }

  base::Error Close() override {
    base::StreamConnPtr r;
    {
      std::lock_guard lk(mu);
      // Closing an undialled stream settles it as failed with ErrClosed, so later calls cannot
      // dial, and the signal wakes a Read that is waiting for the first write. If a dial is
      // running, Close waits for mu until it returns.
      if (!dialed) {
        dialed = true;
        dialErr = base::ErrClosed();
        dialOnce->Fire();
      }
      r = real;
    }
    return r ? r->Close() : base::Error();
  }

  base::Error CloseFlush() override {
    base::StreamConnPtr r;
    {
      std::lock_guard lk(mu);
      r = real;
    }
    // dynamic_cast of a null pointer gives null, so an undialled stream takes the plain Close path
    // too.
    if (auto* f = dynamic_cast<tun2socks::CloseFlusher*>(r.get())) return f->CloseFlush();
    return Close();
  }

  base::Error CloseRead() override {
    std::lock_guard lk(mu);
    if (dialed && real) return real->CloseRead();
    // There is nothing to shut yet, so the request is noted and ensureDialedLocked carries it out
    // after the dial.
    wantCloseR = true;
    return {};
  }
  base::Error CloseWrite() override {
    std::lock_guard lk(mu);
    if (dialed && real) return real->CloseWrite();
    wantCloseW = true;
    return {};
  }

  base::NetAddr LocalAddr() const override {
    std::lock_guard lk(mu);
    return real ? real->LocalAddr() : base::NetAddr{"tcp", ""};
  }
  base::NetAddr RemoteAddr() const override {
    {
      std::lock_guard lk(mu);
      if (real) return real->RemoteAddr();
    }
    // Before the dial the answer is worked out from the address text: a literal IP is used as it
    // is, and a name is looked up and its first result taken. mu is already released, so a slow
    // lookup does not block reads and writes.
    auto hp = base::SplitHostPort(address);
    if (!hp.ok()) return {"tcp", ""};
    if (auto ip = base::IPAddr::Parse(hp->first)) return {"tcp", base::JoinHostPort(ip->String(), hp->second)};
    auto ips = base::LookupHost(base::Context::Background(), hp->first);
    if (!ips.ok() || ips->empty()) return {"tcp", ""};
    return {"tcp", base::JoinHostPort((*ips)[0].String(), hp->second)};
  }

  base::Error SetDeadline(base::Deadline d) override {
    SetReadDeadline(d);
    return SetWriteDeadline(d);
  }
  base::Error SetReadDeadline(base::Deadline d) override {
    std::lock_guard lk(mu);
    // Stored even when it is passed on, because Read takes its wait from this field and the dial
    // copies it to the new connection.
    readDdl = d;
    if (dialed && real) return real->SetReadDeadline(d);
    return {};
  }
  base::Error SetWriteDeadline(base::Deadline d) override {
    std::lock_guard lk(mu);
    writeDdl = d;
    if (dialed && real) return real->SetWriteDeadline(d);
    return {};
  }

 private:
  // Decides the route; the caller holds mu (kept across the dial).
  base::Error ensureDialedLocked(std::span<const uint8_t> first, bool fromRead) {
    if (dialed) return dialErr;
    // Set before the attempt, so there is one dial per stream. A failure stays in dialErr and is
    // returned to later callers without a retry.
    dialed = true;
    // Fires on each way out, failure included, so a waiting Read does not sleep to its limit. The
    // woken reader then needs mu, which the caller still holds, so it sees real or dialErr
    // complete.
    struct fire {
      base::SignalPtr s;
      ~fire() { s->Fire(); }
    } fireAtEnd{dialOnce};
    streamDialFn direct;
    // The provider is asked again at this moment. If it has no direct dialer now, the handshake
    // goes through the proxy.
    if (isBitTorrentHandshake(first) && directFn) direct = directFn();
    base::Result<base::StreamConnPtr> c = base::NewError("no dialer");
    if (direct) {
      c = direct(ctx, address);
    } else if (proxyDial) {
      // The mark tells the dialer behind proxyDial that the client has sent nothing yet.
      c = proxyDial(fromRead ? base::WithValue(ctx, &btClientSilentKey, true) : ctx, address);
    }
    if (!c.ok()) {
      dialErr = c.error();
      return dialErr;
    }
    real = *c;
    // Deadlines and shutdowns asked for before the dial are replayed on the new connection before
    // the caller can use it.
    if (readDdl) real->SetReadDeadline(readDdl);
    if (writeDdl) real->SetWriteDeadline(writeDdl);
    if (wantCloseW) real->CloseWrite();
    if (wantCloseR) real->CloseRead();
    return {};
  }

  base::Context ctx;
  std::string address;
  DialFunc<base::StreamConnPtr> proxyDial;
  directProviderFn directFn;
  mutable std::mutex mu;
  base::StreamConnPtr real;
  base::Error dialErr;
  bool dialed = false;
  base::SignalPtr dialOnce = base::Signal::Make();
  base::Deadline readDdl, writeDdl;
  bool wantCloseR = false, wantCloseW = false;
};

}  // namespace

base::StreamConnPtr newBtSniffConn(const base::Context& ctx, std::string address,
                                   DialFunc<base::StreamConnPtr> proxyDial, directProviderFn direct) {
  return std::make_shared<btSniffConn>(ctx, std::move(address), std::move(proxyDial), std::move(direct));
}

// ---- Applying ----

TransportPairPtr applyTrafficPolicy(TransportPairPtr pair, const trafficPolicy& p, directProviderFn direct) {
  return applyTrafficPolicyGated(std::move(pair), p, std::move(direct), nullptr);
}

TransportPairPtr applyTrafficPolicyGated(TransportPairPtr pair, const trafficPolicy& p, directProviderFn direct,
                                         gateFnT gate) {
  // Without an active switch the caller gets its own pair back. Otherwise it gets a shallow copy,
  // and the pair passed in stays as it was.
  if (!pair || !p.active()) return pair;
  auto out = std::make_shared<TransportPair>(*pair);
  if (pair->PacketListener) {
    // The provider info is carried over so that the wrapped listener reports the same connection
    // type and first hop as the original.
    const ConnectionProviderInfo& info = *pair->PacketListener;
    if (p.blockUDP)
      out->PacketListener =
          std::make_shared<PacketListener>(info, std::make_shared<blackholePacketListener>(pair->PacketListener));
    else if (p.blockQUIC)
      out->PacketListener =
          std::make_shared<PacketListener>(info, std::make_shared<quicDropPacketListener>(pair->PacketListener));
  }
  // This call just tests whether a direct path exists now. Without one the original dialer stays
  // in place, and streams are spared the wait for a first write.
  if (p.bittorrentDirect && direct && direct() && pair->StreamDialer) {
    auto d = std::make_shared<StreamDialer>();
    static_cast<ConnectionProviderInfo&>(*d) = static_cast<const ConnectionProviderInfo&>(*pair->StreamDialer);
    DialFunc<base::StreamConnPtr> proxy = pair->StreamDialer->Dial;
    d->Dial = [proxy, direct, gate](const base::Context& ctx,
                                    std::string_view address) -> base::Result<base::StreamConnPtr> {
      // The gate runs when the stream is opened, ahead of the delayed dial, so a refusal reaches
      // the caller of Dial and not a later Read or Write.
      if (gate)
        if (auto err = gate(ctx)) return err;
      return newBtSniffConn(ctx, std::string(address), proxy, direct);
    };
    out->StreamDialer = d;
  }
  return out;
}

std::string singboxBTOffWhy(const trafficPolicy& p, bool hasDirect, std::string_view optionsJSON) {
  if (!p.bittorrentDirect) return "";
  if (hasDirect && singboxDirectEgressProtected(optionsJSON)) return "";
  return "the config has no outbound tagged \"direct\", so BitTorrent stays on the proxy";
}

bool singboxDirectEgressProtected(std::string_view) { return true; }

// ---- UDP route verdicts ----

namespace {

std::mutex engineMu;
std::shared_ptr<const enginePolicyHooks> engineHooks = std::make_shared<enginePolicyHooks>();
// Hands out a shared snapshot, so hooks run outside engineMu and stay alive if another set is
// installed meanwhile. The pointer is not null even before the first installation.
std::shared_ptr<const enginePolicyHooks> engine() {
  std::lock_guard lk(engineMu);
  return engineHooks;
}

// Goes from the outermost wrapper inward and returns the first reason found. An empty text means
// no known reason, not proof that UDP works. The walk visits depths 0 to 4 and then gives up,
// which also ends a chain that loops.
std::string knownUDP(const PacketSocketListener* l, int depth) {
  if (!l || depth > 4) return "";
  auto h = engine();
  if (h->udpReasonOfListener) {
    auto [why, isEngine] = h->udpReasonOfListener(l);
    // Once the engine claims the listener its answer is final, even when the text is empty.
    if (isEngine) return why;
  }
  if (dynamic_cast<const blackholePacketListener*>(l)) return std::string(kBlockUDPReason);
  if (auto* q = dynamic_cast<const quicDropPacketListener*>(l)) return knownUDP(q->inner.get(), depth + 1);
  if (auto* r = dynamic_cast<const PacketListener*>(l)) return knownUDP(r->Listener.get(), depth + 1);
  if (auto* sw = dynamic_cast<const coreSwitch*>(l)) {
    auto p = sw->innerPair();
    if (p && p->PacketListener) return knownUDP(p->PacketListener.get(), depth + 1);
  }
  return "";
}

// The same walk as knownUDP, but it looks through a blackhole instead of stopping there, so the
// leg selector is found with blockUDP on as well. It goes down to depth 6.
legSelectorPtr selectorOf(const PacketSocketListener* l, int depth) {
  if (!l || depth > 6) return nullptr;
  auto h = engine();
  if (h->selectorOfListener) {
    auto [sel, isEngine] = h->selectorOfListener(l);
    if (isEngine) return sel;
  }
  if (auto* b = dynamic_cast<const blackholePacketListener*>(l)) return selectorOf(b->inner.get(), depth + 1);
  if (auto* q = dynamic_cast<const quicDropPacketListener*>(l)) return selectorOf(q->inner.get(), depth + 1);
  if (auto* r = dynamic_cast<const PacketListener*>(l)) return selectorOf(r->Listener.get(), depth + 1);
  if (auto* sw = dynamic_cast<const coreSwitch*>(l)) {
    auto p = sw->innerPair();
    if (p && p->PacketListener) return selectorOf(p->PacketListener.get(), depth + 1);
  }
  return nullptr;
}

legSelectorPtr xraySelectorOfListener(const PacketListenerPtr& l) {
  // An exception during the walk counts as having no selector.
  try {
    return l ? selectorOf(l->Listener.get(), 0) : nullptr;
  } catch (...) {
    return nullptr;
  }
}

// Holds the epoch in which the sink was registered. Comparing it with a verdict's epoch keeps a
// tunnel of an earlier connect from hearing about the present route.
struct sinkReg {
  int64_t epoch = 0;
  udpRouteSinkFn f;
};
struct routeVerdict {
  int64_t epoch = 0;
  std::string why;
};
// Guards both pointers below, so a registration and a new verdict cannot miss each other.
std::mutex sinkMu;
std::shared_ptr<const sinkReg> sinkNow;
std::shared_ptr<const routeVerdict> verdictNow;

}  // namespace

void setEnginePolicyHooks(enginePolicyHooks h) {
  auto p = std::make_shared<const enginePolicyHooks>(std::move(h));
  std::lock_guard lk(engineMu);
  engineHooks = std::move(p);
}

enginePolicyHooks enginePolicyHooksNow() { return *engine(); }

std::string KnownUDPUnsupported(const PacketListenerPtr& listener) {
  if (!listener) return "";
  try {
    return knownUDP(listener->Listener.get(), 0);
  } catch (...) {
    return "";
  }
}

// The second value says whether a selector was found. When it is false, the empty error is not a
// pass.
std::pair<base::Error, bool> ConnectVerdict(const PacketListenerPtr& listener, base::Duration limit) {
  if (auto sel = xraySelectorOfListener(listener)) return {sel->connectVerdict(limit), true};
  return {{}, false};
}

std::pair<std::shared_ptr<base::Channel<base::Error>>, bool> LegUDPVerdict(const PacketListenerPtr& listener) {
  if (auto sel = xraySelectorOfListener(listener)) return {sel->udpVerdict(), true};
  return {nullptr, false};
}

void SetUDPRouteSink(udpRouteSinkFn f) {
  std::lock_guard lk(sinkMu);
  containPanic("UDP route sink registration", [&] {
    if (!f) {
      // Removing the sink leaves verdictNow in place, so a later sink of the same epoch still gets
      // it.
      sinkNow = nullptr;
      return;
    }
    auto reg = std::make_shared<const sinkReg>(sinkReg{currentConnEpoch(), std::move(f)});
    sinkNow = reg;
    // Replays a verdict that arrived before the sink did. The sink is called with sinkMu held,
    // which keeps verdicts in order, so it must not call SetUDPRouteSink or noteUDPRouteChanged:
    // the mutex is not recursive.
    if (verdictNow && verdictNow->epoch == reg->epoch) reg->f(verdictNow->why);
  });
}

void noteUDPRouteChanged(int64_t epoch, const liveTransportPtr& t) {
  containPanic("UDP route verdict", [&] {
    if (!t) return;
    auto sw = armedCoreSwitch();
    if (!sw) return;
    // Drops a note from another epoch, or about a transport that the armed switch has already
    // replaced.
    if (epoch != sw->epoch || epoch != currentConnEpoch() || sw->current() != t) return;
    std::string why;
    try {
      auto p = sw->innerPair();
      if (p && p->PacketListener) why = knownUDP(p->PacketListener.get(), 0);
      // Asked only when the walk found nothing, so a policy or engine reason takes precedence.
      if (why.empty() && t->coreKind() == "singbox")
        if (auto h = engine(); h->singBoxUDPNeverCarried) why = h->singBoxUDPNeverCarried(t);
    } catch (...) {
      why.clear();
    }
    // Taken after the walk, so the hooks do not run under sinkMu.
    std::lock_guard lk(sinkMu);
    // Stored before the sink is looked at, so that a tunnel registering later can still be told.
    verdictNow = std::make_shared<const routeVerdict>(routeVerdict{epoch, why});
    if (sinkNow && sinkNow->f && sinkNow->epoch == epoch) {
      if (!why.empty())
        logReconnect(
            "the route now installed carries no UDP ({}) - asking the tunnel to move new UDP flows to its "
            "DNS-over-TCP fallback",
            why);
      // An empty reason is delivered too, since it takes back an earlier verdict. Only the log
      // line needs a reason.
      sinkNow->f(why);
    }
  });
}

}  // namespace config
