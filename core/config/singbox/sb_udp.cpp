// UDP through the main outbound: one unconnected socket of the packet path
// opens a datagram flow per destination on its first send; the replies of
// every flow are read in order of arrival.
#include <fmt/format.h>

#include <algorithm>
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
  explicit sbPacketSocket(singbox::OutboundPtr out) : out_(std::move(out)) {}
  ~sbPacketSocket() override { Close(); }

  base::ReadFromResult ReadFrom(std::span<uint8_t> buf) override {
    base::Deadline dl;
    {
      std::lock_guard<std::mutex> l(mu_);
      dl = readDeadline_;
    }
    auto d = inbox_.RecvUntil(dl);
    if (!d) {
      if (inbox_.Closed()) return {0, {}, base::ErrClosed()};
      return {0, {}, base::ErrTimeout()};
    }
    size_t n = std::min(buf.size(), d->data.size());
    std::copy_n(d->data.begin(), n, buf.begin());
    return {n, d->from, {}};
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
      auto c = out_->ListenPacket(base::Context::Background(), fmt::format("{}", to));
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
          s->inbox_.TrySend(sbDatagram{std::vector<uint8_t>(buf.begin(), buf.begin() + static_cast<long>(r.n)), to});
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
    }
    for (auto& [k, f] : flows) f->Close();
    inbox_.Close();
    return {};
  }

  base::NetAddr LocalAddr() const override { return {"udp", "singbox"}; }
  base::Error SetReadDeadline(base::Deadline d) override {
    std::lock_guard<std::mutex> l(mu_);
    readDeadline_ = d;
    return {};
  }
  base::Error SetWriteDeadline(base::Deadline) override { return {}; }

 private:
  void forget(const base::AddrPort& to, const base::PacketConnPtr& flow) {
    std::lock_guard<std::mutex> l(mu_);
    auto it = flows_.find(to);
    if (it == flows_.end() || it->second != flow) return;
    flows_.erase(it);
    order_.erase(std::find(order_.begin(), order_.end(), to));
  }

  singbox::OutboundPtr out_;
  std::mutex mu_;
  bool closed_ = false;                                  // guarded by mu_
  std::map<base::AddrPort, base::PacketConnPtr> flows_;  // guarded by mu_
  std::vector<base::AddrPort> order_;                    // guarded by mu_
  base::Deadline readDeadline_;                          // guarded by mu_
  base::Channel<sbDatagram> inbox_{kSbUDPQueue};
};

}  // namespace

base::Result<base::PacketSocketPtr> singBoxTransport::listenPacket(const base::Context&) {
  auto s = snap();
  if (!s.out) return base::NewError("singbox: transport closed");
  auto out = pickSpreadMember("", true);
  return base::PacketSocketPtr(std::make_shared<sbPacketSocket>(out ? out : s.out));
}

}  // namespace config
