// UDP through the main outbound: one unconnected socket of the packet path
// opens a datagram flow per destination on its first send; the replies of
// every flow are read in order of arrival.
#include <fmt/format.h>

#include <algorithm>
#include <deque>
#include <map>
#include <mutex>

#include "core/config/singbox/sb_core.h"
#include "platform/base/sync.h"
#include "platform/base/task.h"

namespace config {

namespace {

constexpr size_t kSbUDPQueue = 64;
constexpr size_t kSbUDPPayloadMax = 65535;
// Destinations one socket keeps flows open to; beyond, the oldest closes.
constexpr size_t kSbUDPFlowCap = 64;

struct sbDatagram {
  std::vector<uint8_t> data;
  base::AddrPort from;
};

class sbPacketSocket : public base::PacketSocket, public std::enable_shared_from_this<sbPacketSocket> {
 public:
  sbPacketSocket(const base::Context& ctx, sbUDPRoute route) : route_(std::move(route)) {
    auto [c, cancel] = base::WithCancel(ctx);
    ctx_ = c;
    cancel_ = cancel;
  }
  ~sbPacketSocket() override { Close(); }

  // A datagram longer than `buf` is not handed out cut: it is dropped and
  // the read goes on with the next one.
  base::ReadFromResult ReadFrom(std::span<uint8_t> buf) override {
    std::unique_lock lk(mu_);
    for (;;) {
      if (closed_) return {0, {}, base::ErrClosed()};
      // Read again at every wake: the deadline may have moved meanwhile.
      const base::Deadline dl = readDeadline_;
      if (dl && base::Now() >= *dl) return {0, {}, base::ErrTimeout()};
      if (!inbox_.empty()) {
        sbDatagram d = std::move(inbox_.front());
        inbox_.pop_front();
        if (d.data.size() > buf.size()) continue;
        std::copy(d.data.begin(), d.data.end(), buf.begin());
        return {d.data.size(), d.from, {}};
      }
      if (dl) {
        cv_.wait_until(lk, *dl);
      } else {
        cv_.wait(lk);
      }
    }
  }

  base::IoResult WriteTo(std::span<const uint8_t> data, const base::AddrPort& to) override {
    base::PacketConnPtr flow;
    {
      std::lock_guard<std::mutex> l(mu_);
      if (closed_) return {0, base::ErrClosed()};
      auto it = flows_.find(to);
      if (it != flows_.end()) flow = it->second;
    }
    if (!flow) {
      auto c = open(fmt::format("{}", to));
      if (!c) return {0, c.error()};
      flow = *c;
      base::PacketConnPtr evicted;
      {
        std::lock_guard<std::mutex> l(mu_);
        if (closed_) {
          flow->Close();
          return {0, base::ErrClosed()};
        }
        if (flows_.size() >= kSbUDPFlowCap && !order_.empty()) {
          auto oldest = order_.front();
          order_.erase(order_.begin());
          evicted = flows_[oldest];
          flows_.erase(oldest);
        }
        flows_[to] = flow;
        order_.push_back(to);
      }
      if (evicted) evicted->Close();
      std::weak_ptr<sbPacketSocket> self = shared_from_this();
      base::spawn("singbox-udp-read", [self, flow, to] {
        std::vector<uint8_t> buf(kSbUDPPayloadMax);
        for (;;) {
          auto r = flow->Read(buf);
          if (r.err && r.n == 0) break;
          auto s = self.lock();
          if (!s) return;
          s->deliver(sbDatagram{std::vector<uint8_t>(buf.begin(), buf.begin() + static_cast<long>(r.n)), to});
        }
        // A flow that ended (the outbound closed it, say idle) leaves the
        // table: the next datagram to its destination opens a new one.
        if (auto s = self.lock()) s->forget(to, flow);
      }).Detach();
    }
    return flow->Write(data);
  }

  base::Error Close() override {
    std::map<base::AddrPort, base::PacketConnPtr> flows;
    {
      std::lock_guard<std::mutex> l(mu_);
      if (closed_) return {};
      closed_ = true;
      flows.swap(flows_);
      order_.clear();
      inbox_.clear();
      cv_.notify_all();
    }
    cancel_();
    for (auto& [k, f] : flows) f->Close();
    return {};
  }

  base::NetAddr LocalAddr() const override { return {"udp", "singbox"}; }
  base::Error SetReadDeadline(base::Deadline d) override {
    std::lock_guard<std::mutex> l(mu_);
    readDeadline_ = d;
    cv_.notify_all();
    return {};
  }
  base::Error SetWriteDeadline(base::Deadline) override { return {}; }

 private:
  base::Result<base::PacketConnPtr> open(const std::string& dest) {
    if (route_.member) {
      auto c = route_.member->ListenPacket(ctx_, dest);
      if (c) return c;
      // A socket given up on says nothing about the member.
      if (route_.history && !ctx_.Err() && !route_.memberTag.empty()) route_.history->Delete(route_.memberTag);
    }
    if (!route_.main) return base::NewError("singbox: transport closed");
    return route_.main->ListenPacket(ctx_, dest);
  }

  void deliver(sbDatagram d) {
    std::lock_guard<std::mutex> l(mu_);
    if (closed_ || inbox_.size() >= kSbUDPQueue) return;
    inbox_.push_back(std::move(d));
    cv_.notify_one();
  }

  void forget(const base::AddrPort& to, const base::PacketConnPtr& flow) {
    std::lock_guard<std::mutex> l(mu_);
    auto it = flows_.find(to);
    if (it == flows_.end() || it->second != flow) return;
    flows_.erase(it);
    order_.erase(std::find(order_.begin(), order_.end(), to));
  }

  const sbUDPRoute route_;
  base::Context ctx_;
  base::CancelFunc cancel_;
  std::mutex mu_;
  base::CondVar cv_;
  bool closed_ = false;                                  // guarded by mu_
  std::map<base::AddrPort, base::PacketConnPtr> flows_;  // guarded by mu_
  std::vector<base::AddrPort> order_;                    // guarded by mu_
  base::Deadline readDeadline_;                          // guarded by mu_
  std::deque<sbDatagram> inbox_;                         // guarded by mu_
};

}  // namespace

base::Result<base::PacketSocketPtr> singBoxTransport::listenPacket(const base::Context& ctx) {
  auto s = snap();
  if (!s.out) return base::NewError("singbox: transport closed");
  sbUDPRoute route;
  route.main = s.out;
  route.member = pickSpreadMember("", true);
  if (route.member && s.inst) {
    route.memberTag = sbRealTag(&s.inst->inst->Outbounds(), *route.member);
    route.history = s.inst->inst->History();
  }
  return newSbPacketSocket(ctx, std::move(route));
}

base::PacketSocketPtr newSbPacketSocket(const base::Context& ctx, sbUDPRoute route) {
  return std::make_shared<sbPacketSocket>(ctx, std::move(route));
}

namespace {

// Every member of `group` is known and carries TCP only, through nested
// URL-test groups up to four levels deep; anything else is not proven.
bool sbURLTestCarriesNoUDP(const singbox::URLTestGroup& group, const singbox::OutboundManager& mgr, int depth) {
  if (depth > 4) return false;
  const auto members = group.All();
  if (members.empty()) return false;
  for (const auto& tag : members) {
    auto m = mgr.Get(tag);
    if (!m) return false;
    if (auto inner = std::dynamic_pointer_cast<singbox::URLTestGroup>(m)) {
      if (!sbURLTestCarriesNoUDP(*inner, mgr, depth + 1)) return false;
      continue;
    }
    if (dynamic_cast<const singbox::Group*>(m.get())) return false;
    if (singbox::Carries(*m, "udp")) return false;
  }
  return true;
}

}  // namespace

std::string singBoxTransport::udpNeverCarried() {
  auto s = snap();
  auto group = std::dynamic_pointer_cast<singbox::URLTestGroup>(s.out);
  if (!group || !s.inst || !sbURLTestCarriesNoUDP(*group, s.inst->inst->Outbounds(), 0)) return "";
  return "no member of the URL-test group " + group->Tag() + " carries UDP: every member's network is tcp only";
}

}  // namespace config
