#include <fmt/format.h>

#include <algorithm>
#include <list>
#include <map>
#include <set>

#include "core/config/legsvc/leg_text.h"
#include "core/config/legsvc/prober.h"
#include "core/config/xraycore/xray_transport.h"
#include "core/config/xraycore/xray_udp_evidence.h"
#include "core/configyaml/json.h"
#include "platform/base/mutex.h"
#include "platform/base/sync.h"
#include "platform/base/task.h"
#include "platform/engine/router.h"

namespace config {

std::atomic<int64_t> xrayUDPNoReplyMs{4000};

namespace {

// Datagrams waiting to be read, and datagrams waiting to be sent, for all
// destinations together.
constexpr size_t kXrayUDPQueue = 32;
// The largest payload a datagram through the engine carries.
constexpr size_t kXrayUDPPayloadMax = 8192;
// A silent any-destination session counts only after this many datagrams.
constexpr int kUDPAnyMinSent = 2;

struct xrayDatagram {
  std::vector<uint8_t> data;
  base::AddrPort from;
};

// A datagram the application wrote, waiting for the send task.
struct xrayOutDatagram {
  std::vector<uint8_t> data;
  base::AddrPort to;
  // A destination by name, which the leg resolves (`to` then holds only
  // the port); empty for an address.
  std::string host;
};

// One engine UDP link to one destination and the task that reads its replies.
struct xrayUDPLink {
  base::PacketConnPtr conn;
  base::CancelFunc cancel;               // ends the engine's flow behind the link
  std::list<std::string>::iterator lru;  // its place in the use order
};

// The session of a packet socket opened while the pool ran on the leg
// selector: its first datagram waits at the selector's gate and binds the
// socket to the leg the router picks; every later datagram leaves through
// that leg.  The session is one flow of the pool's flow table and watches
// its first datagram for a reply.
struct xrayUDPSession {
  std::weak_ptr<xrayTransport> t;
  legSelectorPtr sel;  // the selector when the socket was opened
  // Written once by the binding write (under the socket's bindMu_), read
  // after `bound` is seen.
  std::string leg;  // "" when the router named none
  bool dns = false;
  std::string anyTo;
  std::atomic<bool> bound{false};
  std::atomic<bool> gotRx{false};
  std::atomic<int32_t> nTx{0};
  std::atomic<bool> armed{false};
  base::TimePoint firstAt{};  // written before `armed` is set
  std::shared_ptr<xrayFlow> flow;  // written before `bound` is set
  std::mutex tmu;
  base::Timer timer;  // guarded by tmu

  void sent(size_t n) {
    if (flow) flow->noteTx(static_cast<int64_t>(n));
    nTx.fetch_add(1);
    if (leg.empty() || (!dns && anyTo.empty()) || armed.exchange(true)) return;
    firstAt = base::Now();
    std::weak_ptr<xrayUDPSession> weak = self;
    std::lock_guard lk(tmu);
    timer = base::Timer::After(std::chrono::milliseconds(xrayUDPNoReplyMs.load()), [weak] {
      // The check may call the selector: never on the timers' thread.
      base::spawn("xray-udp-silence", [weak] {
        if (auto s = weak.lock()) s->noReply();
      }).Detach();
    });
  }
  void received(size_t n) {
    if (!gotRx.exchange(true) && !leg.empty()) {
      if (auto tr = t.lock()) tr->udpEvidence().reply(leg);
    }
    if (flow) flow->noteRx(static_cast<int64_t>(n));
  }
  void stop() {
    std::lock_guard lk(tmu);
    timer.Stop();
  }
  // The first datagram's window passed.
  void noReply() {
    if (gotRx.load() || (flow && flow->kill() != 0)) return;
    auto tr = t.lock();
    if (!tr || !sel) return;
    const std::string window = legDur(std::chrono::milliseconds(xrayUDPNoReplyMs.load()));
    if (dns) {
      auto [fire, n] = tr->udpEvidence().silentSession(leg);
      if (fire) sel->onSuspect(leg, "udp", fmt::format("{} DNS sessions in a row got no reply within {}", n, window), {});
      return;
    }
    const int sentN = nTx.load();
    if (sentN < kUDPAnyMinSent) return;
    auto v = tr->udpEvidence().silentAny(leg, anyTo, firstAt, sentN, base::Now(), tr->flowTable()->udpRxAt(leg));
    if (v.fire) sel->onSuspect(leg, "udpany", v.text, v.since);
  }

  std::weak_ptr<xrayUDPSession> self;
};
using xrayUDPSessionPtr = std::shared_ptr<xrayUDPSession>;

// One unconnected datagram socket of the packet path: each destination is
// its own engine UDP link, replies of all links are read in order of
// arrival.  At most xrayUDPLinkCap links live at once: a new destination
// beyond that closes the link used least recently, so a socket that sends to
// ever new destinations holds bounded memory and tasks.  A closed link keeps
// its tasks (the engine's flow and the reply reader) until they have run to
// their end, which on a busy machine can lag far behind the opening of new
// ones: a link counts as closing until then, and while xrayUDPLinkCap links
// are closing the send task waits for one to end before it opens another.
//
// Writers never wait for the engine or the selector: WriteTo checks and
// queues the datagram (a full queue drops it, as a socket buffer would), and
// the socket's send task takes the queue in order, asks the selector's gate
// with the session's first datagram and hands each datagram to its link.
class xrayPacketConn : public base::PacketSocket,
                       public legNamedSender,
                       public std::enable_shared_from_this<xrayPacketConn> {
 public:
  xrayPacketConn(xrayTransportPtr t, std::string forcedTag, legSelectorPtr sel)
      : t_(std::move(t)), forcedTag_(std::move(forcedTag)) {
    if (sel) {
      sess_ = std::make_shared<xrayUDPSession>();
      sess_->self = sess_;
      sess_->t = t_;
      sess_->sel = std::move(sel);
    }
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    ctx_ = ctx;
    cancel_ = cancel;
  }
  ~xrayPacketConn() override { Close(); }

  // Starts the send task (once, right after construction).  It holds the
  // socket only while it sends one datagram, so a socket let go of without
  // Close still ends, and its task with it.
  void startSending() {
    std::weak_ptr<xrayPacketConn> weak = weak_from_this();
    base::spawn("xray-udp-send", [weak, out = out_, outN = outQueued_] {
      while (auto d = out->Recv()) {
        outN->fetch_sub(1);
        auto c = weak.lock();
        if (!c || c->closed_.load()) continue;  // queued before the close: dropped
        c->sendOne(*d);
      }
    }).Detach();
  }

  base::ReadFromResult ReadFrom(std::span<uint8_t> buf) override {
    base::Deadline dl;
    {
      std::lock_guard lk(mu_);
      dl = readDeadline_;
    }
    if (closed_.load()) return {0, {}, base::ErrClosed()};
    if (dl && base::Now() >= *dl) return {0, {}, base::ErrTimeout()};
    auto d = in_->RecvUntil(dl);
    if (!d) {
      if (closed_.load() || in_->Closed()) return {0, {}, base::ErrClosed()};
      return {0, {}, base::ErrTimeout()};
    }
    queued_->fetch_sub(1);
    size_t n = std::min(buf.size(), d->data.size());
    std::copy_n(d->data.begin(), n, buf.begin());
    return {n, d->from, {}};
  }

  base::IoResult WriteTo(std::span<const uint8_t> data, const base::AddrPort& to) override {
    if (to.port == 0) return {0, base::NewError(fmt::format("xray: invalid udp destination {}", to.String()))};
    return queue({std::vector<uint8_t>(data.begin(), data.end()), to, ""});
  }

  // The engine's UDP destination takes a name: the leg resolves it, and no
  // lookup leaves beside it.  Only a socket through one outbound (no
  // session of the selector's) sends to names.
  base::IoResult WriteToName(std::span<const uint8_t> data, std::string_view host, uint16_t port) override {
    if (host.empty() || port == 0) {
      return {0, base::NewError(fmt::format("xray: invalid udp destination {}", base::JoinHostPort(host, std::to_string(port))))};
    }
    if (sess_) return {0, base::NewError("xray: a udp destination by name needs a socket of one outbound")};
    base::AddrPort to;
    to.port = port;
    return queue({std::vector<uint8_t>(data.begin(), data.end()), to, std::string(host)});
  }

  base::IoResult queue(xrayOutDatagram d) {
    if (closed_.load()) return {0, base::ErrClosed()};
    if (d.data.size() > kXrayUDPPayloadMax) {
      return {0, base::NewError(fmt::format("xray: udp payload too large ({} > {})", d.data.size(), kXrayUDPPayloadMax))};
    }
    const size_t n = d.data.size();
    if (closed_.load()) return {0, base::ErrClosed()};
    // Counted first, so the send task never sees the count below zero.
    outQueued_->fetch_add(1);
    if (!out_->TrySend(std::move(d))) {
      outQueued_->fetch_sub(1);
      outDropped_.fetch_add(1);
    }
    return {n, {}};
  }

  base::Error Close() override {
    if (closed_.exchange(true)) return {};
    // Ends a gate wait of the send task and the task itself; datagrams
    // still queued are dropped.
    cancel_();
    out_->Close();
    if (sess_) {
      sess_->stop();
      if (sess_->bound.load() && sess_->flow) sess_->flow->done();
    }
    std::map<std::string, xrayUDPLink> all;
    {
      std::lock_guard lk(mu_);
      all.swap(links_);
      lru_.clear();
      closing_ += static_cast<int64_t>(all.size());
    }
    slotFreed_.notify_all();
    for (auto& [k, l] : all) {
      l.conn->Close();
      l.cancel();
    }
    in_->Close();
    return {};
  }
  base::NetAddr LocalAddr() const override { return {"udp", "0.0.0.0:0"}; }
  base::Error SetReadDeadline(base::Deadline d) override {
    std::lock_guard lk(mu_);
    readDeadline_ = d;
    return {};
  }
  base::Error SetWriteDeadline(base::Deadline) override { return {}; }

  size_t linkCount() {
    std::lock_guard lk(mu_);
    return links_.size();
  }
  std::string sessionLeg() const { return sess_ && sess_->bound.load() ? sess_->leg : ""; }
  xrayUDPSendStats sendStats() const {
    return {outQueued_->load(), outDropped_.load(), gateRefused_.load(), sent_.load()};
  }

 private:
  // The send task's step for one datagram: the session's gate on its first
  // one, then the datagram's link.  A refused gate or a link that cannot be
  // opened drops the datagram; the next one tries again.
  void sendOne(const xrayOutDatagram& d) {
    if (sess_ && !sess_->bound.load() && !bind(d.to)) {
      gateRefused_.fetch_add(1);
      return;
    }
    auto s = link(d.to, d.host);
    if (!s) return;
    if ((*s)->Write(d.data).err) return;
    sent_.fetch_add(1);
    if (sess_) sess_->sent(d.data.size());
  }

  // The session's first datagram: the selector's gate, then the leg the
  // router picks for it, the flow-table entry and the evidence class.
  // False when the gate refused (the datagram is dropped).  Only the send
  // task binds.
  bool bind(const base::AddrPort& to) {
    if (base::Error e = sess_->sel->gate(ctx_, true, false)) return false;
    if (closed_.load()) return false;
    auto snap = t_->snap();
    if (snap.inst && snap.inst->engine()) {
      engine::Destination dest{engine::Network::kUDP, to.ip.String(), to.port};
      auto picked = snap.inst->engine()->router().PickRoute(snap.inst->ctx(), dest);
      if (picked.ok()) sess_->leg = *picked;
    }
    std::weak_ptr<xrayPacketConn> weak = weak_from_this();
    auto queued = queued_;
    auto outN = outQueued_;
    sess_->flow = t_->flowTable()->add(
        sess_->leg, to.String(), true,
        [queued, outN]() -> int64_t {
          return (int64_t(queued->load()) + int64_t(outN->load())) * int64_t(kXrayUDPPayloadMax);
        },
        [weak](const base::Error&) {
          if (auto c = weak.lock()) c->Close();
        });
    if (xrayUDPOpenResolver(to)) {
      sess_->dns = true;
    } else if (to.port != 443 || !t_->legRefusesUDP443(sess_->leg)) {
      sess_->anyTo = xrayUDPAnyDest(to);
    }
    sess_->bound.store(true);
    // A socket closed while it bound leaves no flow behind.
    if (closed_.load()) sess_->flow->done();
    return true;
  }

  base::Result<base::PacketConnPtr> link(const base::AddrPort& to, const std::string& host) {
    std::string key = host.empty() ? to.String() : base::JoinHostPort(host, std::to_string(to.port));
    {
      std::unique_lock lk(mu_);
      if (auto it = links_.find(key); it != links_.end()) {
        lru_.splice(lru_.end(), lru_, it->second.lru);
        return it->second.conn;
      }
      // Only this task opens links, so the room seen here is still there
      // when the new one is entered.
      slotFreed_.wait(lk, [&] { return closed_.load() || closing_ < linkCap(); });
      if (closed_.load()) return base::ErrClosed();
    }
    auto snap = t_->snap();
    if (!snap.inst || !snap.inst->engine()) return base::NewError("xray: transport closed");
    const auto& inst = snap.inst->engine();
    engine::Destination dest{engine::Network::kUDP, host.empty() ? to.ip.String() : host, to.port};
    engine::DispatchOptions opts;
    if (!forcedTag_.empty()) {
      opts.forcedTag = forcedTag_;
    } else if (sess_ && !sess_->leg.empty()) {
      // A bound session keeps its leg for every destination.
      opts.forcedTag = sess_->leg;
    } else if (snap.pooled && !sess_) {
      auto picked = inst->router().PickRoute(snap.inst->ctx(), dest);
      if (picked.ok()) opts.forcedTag = *picked;
    }
    // The link's own context: closing the link ends the engine's flow at
    // once, whatever its outbound would otherwise wait for.
    auto [lctx, lcancel] = base::WithCancel(snap.inst->ctx());
    auto flowEnded = base::Signal::Make();
    opts.ended = [flowEnded] { flowEnded->Fire(); };
    auto conn = inst->DialUDP(lctx, dest, opts);
    if (!conn) {
      lcancel();
      return base::Wrap("xray dispatch", conn.error());
    }
    base::PacketConnPtr c = *conn;
    xrayUDPLink evicted;
    {
      std::lock_guard lk(mu_);
      if (closed_.load()) {
        c->Close();
        lcancel();
        return base::ErrClosed();
      }
      if (static_cast<int64_t>(links_.size()) >= linkCap()) {
        auto old = links_.find(lru_.front());
        evicted = std::move(old->second);
        links_.erase(old);
        lru_.pop_front();
        ++closing_;
      }
      auto pos = lru_.insert(lru_.end(), key);
      links_[key] = {c, lcancel, pos};
    }
    if (evicted.conn) {
      evicted.conn->Close();
      evicted.cancel();
    }
    std::weak_ptr<xrayPacketConn> weak = weak_from_this();
    base::Task reader = base::spawn(
        "xray-udp", [c, cancel = lcancel, flowEnded, to, key, weak, in = in_, queued = queued_, sess = sess_] {
          std::vector<uint8_t> buf(kXrayUDPPayloadMax);
          for (;;) {
            auto r = c->Read(buf);
            if (r.err) break;
            if (sess && r.n > 0) sess->received(r.n);
            // A full queue drops the datagram, as a socket buffer would.
            if (in->TrySend({std::vector<uint8_t>(buf.begin(), buf.begin() + r.n), to})) queued->fetch_add(1);
          }
          // The link's slot is free once the engine's flow has ended too.
          cancel();
          flowEnded->Wait();
          if (auto self = weak.lock()) self->forget(key, c);
        });
    if (!reader.Joinable()) {
      // No reader: the link is let go of at once, and its flow ended.
      {
        std::lock_guard lk(mu_);
        (void)dropLinkLocked(key, c);
      }
      c->Close();
      lcancel();
      return base::NewError("xray: no task for the udp link");
    }
    reader.Detach();
    return c;
  }

  // The end of a link's tasks.  A link still in the table was ended by the
  // engine (a later datagram opens a new one); any other was closed here
  // and gives back its closing slot.
  void forget(const std::string& key, const base::PacketConnPtr& c) {
    {
      std::lock_guard lk(mu_);
      if (dropLinkLocked(key, c)) return;
      --closing_;
    }
    slotFreed_.notify_all();
  }

  // Takes the link `c` for `key` out of the table (mu_ held); false when
  // the table holds no such link any more.
  bool dropLinkLocked(const std::string& key, const base::PacketConnPtr& c) {
    auto it = links_.find(key);
    if (it == links_.end() || it->second.conn != c) return false;
    lru_.erase(it->second.lru);
    links_.erase(it);
    return true;
  }

  static int64_t linkCap() { return std::max<int64_t>(1, xrayUDPLinkCap.load()); }

  xrayTransportPtr t_;
  const std::string forcedTag_;  // every link through this outbound ("" = the router's pick)
  xrayUDPSessionPtr sess_;       // none without a selector at open and for a pinned socket
  base::Context ctx_;            // the socket's own: cancelled by Close
  base::CancelFunc cancel_;
  std::atomic<bool> closed_{false};
  // Datagrams waiting for the send task, and what became of the others.
  std::shared_ptr<base::Channel<xrayOutDatagram>> out_ =
      std::make_shared<base::Channel<xrayOutDatagram>>(kXrayUDPQueue);
  std::shared_ptr<std::atomic<int32_t>> outQueued_ = std::make_shared<std::atomic<int32_t>>(0);
  std::atomic<int64_t> outDropped_{0}, gateRefused_{0}, sent_{0};
  base::Mutex mu_;
  std::map<std::string, xrayUDPLink> links_;  // guarded by mu_
  std::list<std::string> lru_;                // guarded by mu_: least recently used first
  int64_t closing_ = 0;                       // guarded by mu_: links closed whose tasks run on
  base::CondVar slotFreed_;                   // a closing link ended, or the socket closed
  base::Deadline readDeadline_;               // guarded by mu_
  std::shared_ptr<base::Channel<xrayDatagram>> in_ = std::make_shared<base::Channel<xrayDatagram>>(kXrayUDPQueue);
  // Datagrams waiting in in_ (the flow's undelivered figure).
  std::shared_ptr<std::atomic<int32_t>> queued_ = std::make_shared<std::atomic<int32_t>>(0);
};

}  // namespace

std::atomic<int64_t> xrayUDPLinkCap{64};

namespace {
std::string xrayUDPLower(std::string v) {
  std::transform(v.begin(), v.end(), v.begin(), [](unsigned char c) { return std::tolower(c); });
  return v;
}
// Whether a rule's "network" value carries UDP: parts lower-cased, not
// trimmed (" udp" is not "udp"); a missing, empty or odd value carries it.
bool xrayUDPRuleCarries(const ConfigNode& v) {
  if (v.IsNull()) return true;
  if (v.IsString()) {
    std::string_view rest = v.AsString();
    for (;;) {
      const size_t comma = rest.find(',');
      if (xrayUDPLower(std::string(rest.substr(0, comma))) == "udp") return true;
      if (comma == std::string_view::npos) return false;
      rest.remove_prefix(comma + 1);
    }
  }
  if (!v.IsList() || v.size() == 0) return true;
  bool udp = false;
  for (const auto& e : v.AsList()) {
    if (!e.IsString()) return true;
    udp = udp || xrayUDPLower(e.AsString()) == "udp";
  }
  return udp;
}

}  // namespace

std::string xrayUDPNeverCarried(std::string_view json) {
  auto doc = configyaml::ParseJSON(json);
  if (!doc.ok() || !doc->IsMap()) return "";
  const ConfigNode& outs = (*doc)["outbounds"];
  if (!outs.IsList() || outs.AsList().empty()) return "";
  auto isHole = [](const ConfigNode& o) {
    return o.IsMap() && o["protocol"].IsString() && xrayUDPLower(o["protocol"].AsString()) == "blackhole";
  };
  std::set<std::string> holes;
  for (const auto& o : outs.AsList()) {
    if (isHole(o) && o["tag"].IsString() && !o["tag"].AsString().empty()) holes.insert(o["tag"].AsString());
  }
  const ConfigNode& routing = (*doc)["routing"];
  if (routing.IsMap() && routing["rules"].IsList()) {
    for (const auto& rule : routing["rules"].AsList()) {
      if (!rule.IsMap()) continue;
      bool udp = true, unconditional = true;
      const ConfigNode* outbound = nullptr;
      const ConfigNode* balancer = nullptr;
      for (const auto& [k, v] : rule.AsMap()) {
        const std::string key = xrayUDPLower(k);
        if (key == "network") udp = xrayUDPRuleCarries(v);
        if (key == "outboundtag") outbound = &v;
        if (key == "balancertag") balancer = &v;
        if (key != "type" && key != "network" && key != "ruletag" && key != "outboundtag" && key != "balancertag") {
          unconditional = false;
        }
      }
      if (!udp) continue;
      if (balancer && balancer->IsString() && !balancer->AsString().empty()) return "";
      if (!outbound || !outbound->IsString() || !holes.contains(outbound->AsString())) return "";
      if (unconditional) return fmt::format("routing sends all UDP to the blackhole outbound \"{}\"", outbound->AsString());
    }
  }
  if (isHole(outs.AsList().front())) return "no routing rule carries UDP and the default (first) outbound is a blackhole";
  return "";
}

std::string xrayTransport::udpNeverCarried() { return xrayUDPNeverCarried(redialSeedConfig()); }

base::Result<base::PacketSocketPtr> newXrayPacketConn(const xrayTransportPtr& t, std::string forcedTag) {
  auto snap = t->snap();
  if (!snap.inst) return base::NewError("xray: transport closed");
  // A socket opened while the selector runs the pool is its session; one
  // pinned to a leg (a probe of that leg) is not.
  legSelectorPtr sel = forcedTag.empty() ? snap.sel : nullptr;
  auto c = std::make_shared<xrayPacketConn>(t, std::move(forcedTag), std::move(sel));
  c->startSending();
  return base::PacketSocketPtr(c);
}

base::Result<base::PacketSocketPtr> xrayTransport::listenAs(const base::Context& ctx, std::string_view tag) {
  if (base::Error e = ctx.Err()) return e;
  return newXrayPacketConn(shared_from_this(), std::string(tag));
}

size_t xrayUDPLinksOf(const base::PacketSocketPtr& s) {
  auto* c = dynamic_cast<xrayPacketConn*>(s.get());
  return c ? c->linkCount() : 0;
}

std::string xrayUDPSessionLeg(const base::PacketSocketPtr& s) {
  auto* c = dynamic_cast<xrayPacketConn*>(s.get());
  return c ? c->sessionLeg() : "";
}

xrayUDPSendStats xrayUDPSendStatsOf(const base::PacketSocketPtr& s) {
  auto* c = dynamic_cast<xrayPacketConn*>(s.get());
  return c ? c->sendStats() : xrayUDPSendStats{};
}

bool xrayTransport::legRefusesUDP443(const std::string& leg) {
  std::shared_lock lk(mu);
  if (!plan) return false;
  auto it = plan->byTag.find(leg);
  return it != plan->byTag.end() && it->second && it->second->udp443Refused;
}

xrayUDPEvidence& xrayTransport::udpEvidence() {
  std::call_once(udpEvOnce_, [this] { udpEv_ = std::make_shared<xrayUDPEvidence>(); });
  return *udpEv_;
}

// ---- No-reply evidence ----

namespace {

// Three well-known public resolver services, two IPv4 and two IPv6
// addresses each.
const std::set<base::IPAddr>& xrayOpenResolvers() {
  static const std::set<base::IPAddr>* set = [] {
    auto* s = new std::set<base::IPAddr>;
    for (const char* a : {"8.8.8.8", "8.8.4.4", "2001:4860:4860::8888", "2001:4860:4860::8844", "1.1.1.1", "1.0.0.1",
                          "2606:4700:4700::1111", "2606:4700:4700::1001", "9.9.9.9", "149.112.112.112", "2620:fe::fe",
                          "2620:fe::9"})
      s->insert(*base::IPAddr::Parse(a));
    return s;
  }();
  return *set;
}

bool xrayUDPIn(const base::IPAddr& ip, const char* prefix) {
  auto p = base::Prefix::Parse(prefix);
  return p && p->Contains(ip);
}

// A public unicast address: not unspecified, loopback, multicast,
// link-local or broadcast, and not in a private range.
bool xrayUDPPublic(const base::IPAddr& ip) {
  if (!ip.Valid() || ip.IsUnspecified() || ip.IsLoopback()) return false;
  if (ip.Is4()) {
    for (const char* p : {"224.0.0.0/4", "169.254.0.0/16", "255.255.255.255/32", "10.0.0.0/8", "172.16.0.0/12",
                          "192.168.0.0/16", "0.0.0.0/8"})
      if (xrayUDPIn(ip, p)) return false;
    return true;
  }
  for (const char* p : {"ff00::/8", "fe80::/10", "fc00::/7"})
    if (xrayUDPIn(ip, p)) return false;
  return true;
}

}  // namespace

bool xrayUDPOpenResolver(const base::AddrPort& to) {
  return to.port == 53 && xrayOpenResolvers().contains(to.ip.Unmap());
}

std::string xrayUDPAnyDest(const base::AddrPort& to) {
  const base::IPAddr ip = to.ip.Unmap();
  if (!ip.Valid() || xrayUDPOpenResolver(to)) return "";
  switch (to.port) {
    case 137: case 138: case 1900: case 3702: case 5353: case 5355:
      return "";
    default:
      break;
  }
  if (!xrayUDPPublic(ip) || xrayUDPIn(ip, "100.64.0.0/10")) return "";
  return ip.String();
}

void xrayUDPEvidence::reply(const std::string& leg) {
  std::lock_guard lk(mu_);
  silent_.erase(leg);
  quiet_.erase(leg);
}

std::pair<bool, int> xrayUDPEvidence::silentSession(const std::string& leg) {
  std::lock_guard lk(mu_);
  const int n = ++silent_[leg];
  if (n < kUDPDNSSilenceRun) return {false, 0};
  silent_.erase(leg);
  return {true, n};
}

xrayUDPEvidence::anyVerdict xrayUDPEvidence::silentAny(const std::string& leg, const std::string& dest,
                                                       base::TimePoint first, int sent, base::TimePoint now,
                                                       base::TimePoint legRx) {
  constexpr auto kQuietWindow = std::chrono::seconds(60);
  constexpr size_t kPerDest = 16;
  constexpr int kRun = 3;
  constexpr auto kOneDestSpan = std::chrono::seconds(8);
  const bool heard = legRx != base::TimePoint{};
  std::lock_guard lk(mu_);
  if (heard && legRx >= first) {
    // The leg answered some UDP since this session began.
    quiet_.erase(leg);
    return {};
  }
  auto& rec = quiet_[leg];
  for (auto it = rec.begin(); it != rec.end();) {
    std::erase_if(it->second, [&](const quiet& q) { return now - q.first > kQuietWindow || (heard && q.first <= legRx); });
    it = it->second.empty() ? rec.erase(it) : std::next(it);
  }
  auto& list = rec[dest];
  if (list.size() >= kPerDest)
    list.back() = {first, sent};
  else
    list.push_back({first, sent});
  const std::string window = legDur(std::chrono::milliseconds(xrayUDPNoReplyMs.load()));
  anyVerdict v;
  if (static_cast<int>(list.size()) >= kRun && list.back().first - list.front().first >= kOneDestSpan) {
    int total = 0;
    for (const auto& q : list) total += q.sent;
    const auto span = std::chrono::round<std::chrono::seconds>(list.back().first - list.front().first);
    v = {true,
         fmt::format("{} UDP sessions to one destination over {} sent {} datagrams and got no reply within {}",
                     list.size(), legDur(span), total, window),
         list.front().first};
  } else if (static_cast<int>(rec.size()) >= kRun) {
    int entries = 0, total = 0;
    base::TimePoint since = now;
    for (const auto& [d, l] : rec) {
      for (const auto& q : l) {
        ++entries;
        total += q.sent;
        since = std::min(since, q.first);
      }
    }
    v = {true,
         fmt::format("{} UDP sessions to {} destinations sent {} datagrams and got no reply within {}", entries,
                     rec.size(), total, window),
         since};
  } else {
    return v;
  }
  quiet_.erase(leg);
  return v;
}

}  // namespace config
