#include <fmt/format.h>

#include <algorithm>
#include <list>
#include <map>
#include <set>

#include "core/config/xraycore/xray_transport.h"
#include "core/configyaml/json.h"
#include "platform/base/sync.h"
#include "platform/base/task.h"
#include "platform/engine/router.h"

namespace config {

namespace {

// Datagrams waiting to be read, for all destinations together.
constexpr size_t kXrayUDPQueue = 32;
// The largest payload a datagram through the engine carries.
constexpr size_t kXrayUDPPayloadMax = 8192;

struct xrayDatagram {
  std::vector<uint8_t> data;
  base::AddrPort from;
};

// One engine UDP link to one destination and the task that reads its replies.
struct xrayUDPLink {
  base::PacketConnPtr conn;
  std::list<std::string>::iterator lru;  // its place in the use order
};

// One unconnected datagram socket of the packet path: each destination is
// its own engine UDP link, replies of all links are read in order of
// arrival.  At most xrayUDPLinkCap links live at once: a new destination
// beyond that closes the link used least recently, so a socket that sends to
// ever new destinations holds bounded memory and tasks.
class xrayPacketConn : public base::PacketSocket, public std::enable_shared_from_this<xrayPacketConn> {
 public:
  xrayPacketConn(xrayTransportPtr t, std::string forcedTag) : t_(std::move(t)), forcedTag_(std::move(forcedTag)) {}
  ~xrayPacketConn() override { Close(); }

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
    size_t n = std::min(buf.size(), d->data.size());
    std::copy_n(d->data.begin(), n, buf.begin());
    return {n, d->from, {}};
  }

  base::IoResult WriteTo(std::span<const uint8_t> data, const base::AddrPort& to) override {
    if (closed_.load()) return {0, base::ErrClosed()};
    if (to.port == 0) return {0, base::NewError(fmt::format("xray: invalid udp destination {}", to.String()))};
    if (data.size() > kXrayUDPPayloadMax) {
      return {0, base::NewError(fmt::format("xray: udp payload too large ({} > {})", data.size(), kXrayUDPPayloadMax))};
    }
    auto s = link(to);
    if (!s) return {0, s.error()};
    auto r = (*s)->Write(data);
    if (r.err) return {0, r.err};
    return {data.size(), {}};
  }

  base::Error Close() override {
    if (closed_.exchange(true)) return {};
    std::map<std::string, xrayUDPLink> all;
    {
      std::lock_guard lk(mu_);
      all.swap(links_);
      lru_.clear();
    }
    for (auto& [k, l] : all) l.conn->Close();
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

 private:
  base::Result<base::PacketConnPtr> link(const base::AddrPort& to) {
    std::string key = to.String();
    {
      std::lock_guard lk(mu_);
      if (auto it = links_.find(key); it != links_.end()) {
        lru_.splice(lru_.end(), lru_, it->second.lru);
        return it->second.conn;
      }
    }
    // A new session's first datagram waits at the selector's gate; a socket
    // pinned to one leg (a probe of that leg) does not.
    if (auto sel = forcedTag_.empty() ? t_->legSel() : nullptr)
      if (base::Error e = sel->gate(base::Context::Background(), true, false)) return e;
    auto snap = t_->snap();
    if (!snap.inst || !snap.inst->engine()) return base::NewError("xray: transport closed");
    const auto& inst = snap.inst->engine();
    engine::Destination dest{engine::Network::kUDP, to.ip.String(), to.port};
    engine::DispatchOptions opts;
    if (!forcedTag_.empty()) {
      opts.forcedTag = forcedTag_;
    } else if (snap.pooled) {
      auto picked = inst->router().PickRoute(snap.inst->ctx(), dest);
      if (picked.ok()) opts.forcedTag = *picked;
    }
    auto conn = inst->DialUDP(snap.inst->ctx(), dest, opts);
    if (!conn) return base::Wrap("xray dispatch", conn.error());
    base::PacketConnPtr c = *conn;
    base::PacketConnPtr evicted;
    {
      std::lock_guard lk(mu_);
      if (closed_.load()) {
        c->Close();
        return base::ErrClosed();
      }
      if (auto it = links_.find(key); it != links_.end()) {
        c->Close();
        return it->second.conn;
      }
      if (links_.size() >= static_cast<size_t>(std::max<int64_t>(1, xrayUDPLinkCap.load()))) {
        auto old = links_.find(lru_.front());
        evicted = std::move(old->second.conn);
        links_.erase(old);
        lru_.pop_front();
      }
      auto pos = lru_.insert(lru_.end(), key);
      links_[key] = {c, pos};
    }
    if (evicted) evicted->Close();
    std::weak_ptr<xrayPacketConn> weak = weak_from_this();
    base::spawn("xray-udp", [c, to, key, weak, in = in_] {
      std::vector<uint8_t> buf(kXrayUDPPayloadMax);
      for (;;) {
        auto r = c->Read(buf);
        if (r.err) break;
        // A full queue drops the datagram, as a socket buffer would.
        in->TrySend({std::vector<uint8_t>(buf.begin(), buf.begin() + r.n), to});
      }
      // A link the engine ended leaves the table (a later datagram opens a
      // new one).
      if (auto self = weak.lock()) self->forget(key, c);
    }).Detach();
    return c;
  }

  void forget(const std::string& key, const base::PacketConnPtr& c) {
    std::lock_guard lk(mu_);
    auto it = links_.find(key);
    if (it == links_.end() || it->second.conn != c) return;
    lru_.erase(it->second.lru);
    links_.erase(it);
  }

  xrayTransportPtr t_;
  const std::string forcedTag_;  // every link through this outbound ("" = the router's pick)
  std::atomic<bool> closed_{false};
  std::mutex mu_;
  std::map<std::string, xrayUDPLink> links_;  // guarded by mu_
  std::list<std::string> lru_;                // guarded by mu_: least recently used first
  base::Deadline readDeadline_;               // guarded by mu_
  std::shared_ptr<base::Channel<xrayDatagram>> in_ = std::make_shared<base::Channel<xrayDatagram>>(kXrayUDPQueue);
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
  if (!t->snap().inst) return base::NewError("xray: transport closed");
  return base::PacketSocketPtr(std::make_shared<xrayPacketConn>(t, std::move(forcedTag)));
}

base::Result<base::PacketSocketPtr> xrayTransport::listenAs(const base::Context& ctx, std::string_view tag) {
  if (base::Error e = ctx.Err()) return e;
  return newXrayPacketConn(shared_from_this(), std::string(tag));
}

size_t xrayUDPLinksOf(const base::PacketSocketPtr& s) {
  auto* c = dynamic_cast<xrayPacketConn*>(s.get());
  return c ? c->linkCount() : 0;
}

}  // namespace config
