// Carrier capture and drain (see xray_carrier.h).
#include "core/config/xraycore/xray_carrier.h"

#include <fmt/format.h>

#include <cstring>

#include "core/config/gofmt/gofmt.h"
#include "core/config/liveness/live_transport.h"
#include "core/config/supervision/epoch.h"
#include "core/config/supervision/reconnect_log.h"
#include "core/config/xraycore/xray_tcpinfo.h"
#include "core/config/xraycore/xray_transport.h"
#include "core/config/xraycore/xray_watchdog.h"
#include "platform/engine/dialer.h"
#include "platform/engine/flow.h"

namespace config {

std::atomic<int64_t> xrayCarrierDrainCap{32};

// ---- Flow-drain registry ----

namespace {

struct flowDrainReg {
  uint64_t id;
  const void* owner;
  std::function<void()> stop;
};

std::mutex& flowDrainMu() {
  static std::mutex mu;
  return mu;
}
std::vector<flowDrainReg>& flowDrains() {
  static std::vector<flowDrainReg> regs;
  return regs;
}
uint64_t flowDrainSeq = 0;  // guarded by flowDrainMu

// The highest connection epoch whose drains were stopped; only grows.
std::atomic<int64_t> drainStopEpoch{0};

std::atomic<int64_t> drainsRunning{0};
std::atomic<int64_t> drainsBegun{0};
std::atomic<int64_t> drainsRefused{0};

uint64_t carrierLogOwner() {
  static const uint64_t owner = nextPoolLogOwner();
  return owner;
}

}  // namespace

std::function<void()> flowDrainAdd(const void* owner, std::function<void()> stop) {
  uint64_t id;
  {
    std::lock_guard lk(flowDrainMu());
    id = ++flowDrainSeq;
    flowDrains().push_back({id, owner, std::move(stop)});
  }
  return [id] {
    std::lock_guard lk(flowDrainMu());
    auto& v = flowDrains();
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (it->id == id) {
        v.erase(it);
        return;
      }
    }
  };
}

int endFlowDrains(const void* owner) {
  std::vector<std::function<void()>> stops;
  {
    std::lock_guard lk(flowDrainMu());
    auto& v = flowDrains();
    for (auto it = v.begin(); it != v.end();) {
      if (owner == nullptr || it->owner == owner) {
        stops.push_back(std::move(it->stop));
        it = v.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& s : stops) {
    if (s) s();
  }
  return static_cast<int>(stops.size());
}

size_t flowDrainCount() {
  std::lock_guard lk(flowDrainMu());
  return flowDrains().size();
}

// ---- Instance drains ----

void xrayInstDrains::Close() {
  const int64_t s = session.load();
  if (s != 0 && s == currentConnEpoch()) {
    retired.store(true);
    return;
  }
  stopped.store(true);
  endFlowDrains(this);
}

void xrayInstDrains::bind(int64_t epoch) {
  if (epoch == 0) return;
  int64_t zero = 0;
  session.compare_exchange_strong(zero, epoch);
}

bool xrayInstDrains::ended() const {
  if (stopped.load()) return true;
  const int64_t s = session.load();
  return s != 0 && (s != currentConnEpoch() || s <= drainStopEpoch.load());
}

bool xrayDrainsEnded(const xrayInstDrains* d) { return d != nullptr && d->ended(); }

void stopSessionDrainsOf(xrayInstDrains* d) {
  if (d) d->stopped.store(true);
  const int64_t cur = currentConnEpoch();
  int64_t old = drainStopEpoch.load();
  while (old < cur && !drainStopEpoch.compare_exchange_weak(old, cur)) {
  }
  endFlowDrains(nullptr);
}

// ---- Sampling ----

base::Result<xrayCarrierSend> xrayCarrierSendState(const base::StreamConnPtr& c) {
  auto* raw = dynamic_cast<base::RawControl*>(c.get());
  if (!raw) return base::NewError("invalid argument");
  xrayCarrierSend s;
  base::Error inner;
  base::Error e = raw->Control([&](int fd) {
    xrayTCPInfo ti;
    if (int err = xrayReadTCPInfo(fd, ti); err != 0) {
      inner = base::NewError(fmt::format("TCP_INFO: {}", std::strerror(err)));
      return;
    }
    s.acked = ti.state == kTCPClose || ti.state == kTCPFinWait2 || ti.state == kTCPTimeWait;
    s.empty = s.acked || ti.outq == 0;
    s.key = {ti.state, 0, 0, 0};
    const uint64_t sent = ti.bytesSent > ti.bytesRetrans ? ti.bytesSent - ti.bytesRetrans : 0;
    s.bytes = {static_cast<uint64_t>(ti.outq), sent, 0, 0};
    s.waitKnown = true;
    s.waits = ti.outq > 0;
    s.rx = ti.bytesReceived;
  });
  if (e) return e;
  if (inner) return inner;
  return s;
}

bool xrayCarrierMoved(const xrayCarrierSend& a, const xrayCarrierSend& b) {
  if (a.key != b.key) return true;
  for (size_t i = 0; i < a.bytes.size(); i++) {
    const uint64_t d = a.bytes[i] > b.bytes[i] ? a.bytes[i] - b.bytes[i] : b.bytes[i] - a.bytes[i];
    if (d >= 1024) return true;
  }
  return false;
}

// ---- Slot and dial hook ----

const base::ContextKey xrayCarrierSlotKey{"xray.carrierSlot"};

xrayCarrierSlotPtr xrayCarrierSlotOf(const base::Context& ctx) {
  const auto* p = ctx.ValueAs<xrayCarrierSlotPtr>(&xrayCarrierSlotKey);
  return p ? *p : nullptr;
}

void xrayCarrierSlot::add(const base::StreamConnPtr& c, bool chained) {
  std::lock_guard lk(mu_);
  if (chained) {
    hop_ = c;
    return;
  }
  if (conns_.size() < 8) conns_.push_back(c);
}

std::vector<base::StreamConnPtr> xrayCarrierSlot::take() {
  std::vector<std::weak_ptr<base::StreamConn>> all;
  {
    std::lock_guard lk(mu_);
    all.swap(conns_);
  }
  std::vector<base::StreamConnPtr> live;
  for (auto& w : all) {
    if (auto c = w.lock()) live.push_back(std::move(c));
  }
  return live;
}

bool xrayCarrierSlot::holds(const xrayCarrierSampler& sample) {
  std::vector<std::weak_ptr<base::StreamConn>> all;
  {
    std::lock_guard lk(mu_);
    all = conns_;
  }
  for (auto& w : all) {
    auto c = w.lock();
    if (!c) continue;
    auto s = sample(c);
    if (s.ok() && !s->empty && !s->acked) return true;
  }
  return false;
}

size_t xrayCarrierSlot::size() {
  std::lock_guard lk(mu_);
  return conns_.size();
}

void xrayCarrierDialHook(const base::Context& ctx, const base::StreamConnPtr& c) {
  if (!c || !dynamic_cast<base::RawControl*>(c.get())) return;
  auto flow = engine::FlowFromContext(ctx);
  // Every carrier is watched for lost acknowledgements.
  xrayAcklossWatchNow().watch(c, flow && !flow->chain.empty() ? flow->chain.back().tag : "");
  auto slot = xrayCarrierSlotOf(ctx);
  if (!slot) return;
  slot->add(c, !(flow && flow->chain.size() == 1));
}

// ---- Drain ----

xrayCarrierDrainPtr xrayCarrierDrainBegin(std::vector<base::StreamConnPtr> conns, base::TimePoint now,
                                          base::Duration stall, base::Duration max, xrayCarrierSampler sample,
                                          bool counted) {
  auto d = std::make_shared<xrayCarrierDrain>();
  for (auto& c : conns) {
    auto s = sample(c);
    if (!s.ok() || s->empty || s->acked) continue;
    d->conns_.push_back(c);
    d->marks_.push_back(*s);
    d->fin_.push_back(!s->unsent);
  }
  if (d->conns_.empty()) return nullptr;
  if (counted) {
    const int64_t cap = xrayCarrierDrainCap.load();
    if (drainsRunning.fetch_add(1) + 1 > cap) {
      drainsRunning.fetch_sub(1);
      const int64_t total = drainsRefused.fetch_add(1) + 1;
      gatedPoolLog(carrierLogOwner(),
                   fmt::format("[xray] a reset flow's connection was closed without its drain: {} drains already run "
                               "(fix136); what its send queue still held may be lost; {} times since the start (fix142)",
                               cap, total));
      return nullptr;
    }
    d->counted_ = true;
  }
  for (size_t i = 0; i < d->conns_.size(); i++) {
    if (d->fin_[i]) d->conns_[i]->CloseWrite();
  }
  drainsBegun.fetch_add(1);
  d->start_ = d->progAt_ = now;
  d->stall_ = stall;
  d->max_ = max;
  d->state_ = std::move(sample);
  return d;
}

bool xrayCarrierDrain::over(base::TimePoint now, bool force) {
  std::lock_guard lk(mu_);
  int draining = 0;
  for (size_t i = 0; i < conns_.size(); i++) {
    if (!conns_[i]) continue;
    auto s = state_(conns_[i]);
    if (!s.ok() || s->acked) {
      conns_[i].reset();
      progAt_ = now;
      continue;
    }
    if (!fin_[i] && !s->unsent) {
      conns_[i]->CloseWrite();
      fin_[i] = true;
    }
    if (xrayCarrierMoved(*s, marks_[i])) {
      marks_[i] = *s;
      progAt_ = now;
    }
    draining++;
  }
  if (draining == 0 || force) return true;
  if (now - progAt_ >= stall_) {
    gatedPoolLog(carrierLogOwner(),
                 "[xray] a reset flow's connection was closed before its server acknowledged everything the app "
                 "sent: nothing acknowledged for " +
                     goDuration(stall_) + " (fix136 drain)");
    return true;
  }
  if (now - start_ >= max_) {
    gatedPoolLog(carrierLogOwner(),
                 "[xray] a reset flow's connection was closed before its server acknowledged everything the app "
                 "sent: still sending after " +
                     goDuration(max_) + " (fix136 drain)");
    return true;
  }
  return false;
}

void xrayCarrierDrain::end() {
  std::lock_guard lk(mu_);
  if (ended_) return;
  ended_ = true;
  if (counted_) drainsRunning.fetch_sub(1);
}

int64_t xrayCarrierDrainsRunning() { return drainsRunning.load(); }

// ---- Installation ----

namespace {
xrayInstDrains* drainsOfCore(const coreInstance* ci) {
  auto* x = dynamic_cast<const xrayInstance*>(ci);
  return x ? x->drains().get() : nullptr;
}
}  // namespace

void installXrayCarriers() {
  engine::systemDialerConnHook = xrayCarrierDialHook;
  static std::once_flag rxtOnce;
  std::call_once(rxtOnce, [] { engine::RegisterDialerControl(xrayUplinkRxtControl); });
  auto now = runtimeHooks();
  coreRuntimeHooks h = now ? *now : coreRuntimeHooks{};
  h.stopSessionDrains = [](const coreInstancePtr& ci) { stopSessionDrainsOf(drainsOfCore(ci.get())); };
  h.endFlowDrains = [](const coreInstance* ci) {
    if (!ci) return endFlowDrains(nullptr);
    auto* d = drainsOfCore(ci);
    return d ? endFlowDrains(d) : 0;
  };
  h.xrayInstDrainsBind = [](const coreInstancePtr& ci, int64_t epoch) {
    if (auto* d = drainsOfCore(ci.get())) d->bind(epoch);
  };
  setCoreRuntimeHooks(std::move(h));
}

}  // namespace config
