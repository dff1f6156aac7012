#include <fmt/format.h>

#include <map>

#include "core/config/xraycore/xray_transport.h"
#include "platform/base/sync.h"
#include "platform/base/task.h"
#include "platform/engine/router.h"

namespace config {

namespace {

constexpr size_t kXrayUDPQueue = 256;
constexpr size_t kXrayDatagramMax = 65535;

struct xrayDatagram {
  std::vector<uint8_t> data;
  base::AddrPort from;
};

// One unconnected datagram socket of the packet path: every destination is
// its own engine UDP session; replies of all sessions are read in order of
// arrival.
class xrayPacketConn : public base::PacketSocket {
 public:
  explicit xrayPacketConn(xrayTransportPtr t) : t_(std::move(t)) {}
  ~xrayPacketConn() override { Close(); }

  base::ReadFromResult ReadFrom(std::span<uint8_t> buf) override {
    base::Deadline dl;
    {
      std::lock_guard lk(mu_);
      dl = readDeadline_;
    }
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
    auto s = session(to);
    if (!s) return {0, s.error()};
    auto r = (*s)->Write(data);
    if (r.err) return {0, r.err};
    return {data.size(), {}};
  }

  base::Error Close() override {
    if (closed_.exchange(true)) return {};
    std::map<std::string, base::PacketConnPtr> all;
    {
      std::lock_guard lk(mu_);
      all.swap(sessions_);
    }
    std::vector<base::Task> readers;
    {
      std::lock_guard lk(mu_);
      readers.swap(readers_);
    }
    for (auto& [k, c] : all) c->Close();
    in_->Close();
    for (auto& task : readers) task.Join();
    return {};
  }
  base::NetAddr LocalAddr() const override { return {"udp", "0.0.0.0:0"}; }
  base::Error SetReadDeadline(base::Deadline d) override {
    std::lock_guard lk(mu_);
    readDeadline_ = d;
    return {};
  }
  base::Error SetWriteDeadline(base::Deadline) override { return {}; }

 private:
  base::Result<base::PacketConnPtr> session(const base::AddrPort& to) {
    std::string key = to.String();
    {
      std::lock_guard lk(mu_);
      if (auto it = sessions_.find(key); it != sessions_.end()) return it->second;
    }
    // A new session's first datagram waits at the selector's gate.
    if (auto sel = t_->legSel())
      if (base::Error e = sel->gate(base::Context::Background(), true, false)) return e;
    auto snap = t_->snap();
    if (!snap.inst || !snap.inst->engine()) return base::NewError("xray: transport closed");
    const auto& inst = snap.inst->engine();
    engine::Destination dest{engine::Network::kUDP, to.ip.String(), to.port};
    engine::DispatchOptions opts;
    if (snap.pooled) {
      auto picked = inst->router().PickRoute(snap.inst->ctx(), dest);
      if (picked.ok()) opts.forcedTag = *picked;
    }
    auto conn = inst->DialUDP(snap.inst->ctx(), dest, opts);
    if (!conn) return base::Wrap("xray dispatch", conn.error());
    std::lock_guard lk(mu_);
    if (closed_.load()) {
      (*conn)->Close();
      return base::ErrClosed();
    }
    if (auto it = sessions_.find(key); it != sessions_.end()) {
      (*conn)->Close();
      return it->second;
    }
    sessions_[key] = *conn;
    base::PacketConnPtr c = *conn;
    readers_.push_back(base::spawn("xray-udp", [c, to, in = in_] {
      std::vector<uint8_t> buf(kXrayDatagramMax);
      for (;;) {
        auto r = c->Read(buf);
        if (r.err) return;
        // A full queue drops the datagram, as a socket buffer would.
        in->TrySend({std::vector<uint8_t>(buf.begin(), buf.begin() + r.n), to});
      }
    }));
    return c;
  }

  xrayTransportPtr t_;
  std::atomic<bool> closed_{false};
  std::mutex mu_;
  std::map<std::string, base::PacketConnPtr> sessions_;  // guarded by mu_
  std::vector<base::Task> readers_;                      // guarded by mu_ until Close
  base::Deadline readDeadline_;                          // guarded by mu_
  std::shared_ptr<base::Channel<xrayDatagram>> in_ = std::make_shared<base::Channel<xrayDatagram>>(kXrayUDPQueue);
};

}  // namespace

base::Result<base::PacketSocketPtr> newXrayPacketConn(const xrayTransportPtr& t) {
  if (!t->snap().inst) return base::NewError("xray: transport closed");
  return base::PacketSocketPtr(std::make_shared<xrayPacketConn>(t));
}

}  // namespace config
