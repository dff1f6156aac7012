// The engine transport and its leg selector: starting the selector with the
// services it consumes (flow table, prober, router, carriers, AmneziaWG
// legs, leg memory, policy, network key, route log), the gate functions,
// and the answers other parts ask the transport about its selector.
#include <fmt/format.h>

#include "core/config/awg/awg_leg.h"
#include "core/config/supervision/reconnect_log.h"
#include "core/config/gofmt/gofmt.h"
#include "core/config/legsvc/leg_text.h"
#include "core/config/legsvc/handoff.h"
#include "core/config/legsvc/legmem.h"
#include "core/config/legsvc/netkey.h"
#include "core/config/legsvc/publication.h"
#include "core/config/liveness/memvalve.h"
#include "core/config/policy/traffic_policy.h"
#include "core/config/routelog/routelog.h"
#include "core/config/selector/selector.h"
#include "core/config/supervision/epoch.h"
#include "core/config/xraycore/balancer_routes.h"
#include "core/config/xraycore/flow_table.h"
#include "core/config/xray/intake.h"
#include "core/config/xraycore/route_summary.h"
#include "core/config/xraycore/xray_transport.h"
#include "core/connectivity/connectivity.h"
#include "platform/engine/instance.h"

namespace config {

namespace {

// The engine router of one instance as the selector's router.
class xraySelRouter : public legRouter {
 public:
  // Members initialise in declaration order, so inst_ copies the pointer before r_ takes it by
  // move. Keep inst_ declared above r_: the other way round it would copy a pointer already
  // emptied.
  explicit xraySelRouter(std::shared_ptr<engine::Instance> inst) : inst_(inst), r_(std::move(inst)) {}
  base::Result<std::string> GetOverrideTarget(const std::string& b) override { return r_.GetOverrideTarget(b); }
  base::Result<std::string> PickTag(std::string_view network, uint16_t port) override {
    return r_.PickTag(network, port);
  }
  base::Error SetOverrideTarget(const std::string& b, const std::string& leg) override {
    return r_.SetOverrideTarget(b, leg);
  }
  // The pointer is borrowed: this router's own reference keeps the engine alive, so don't store
  // the result beyond the router.
  const engine::Instance* instance() const { return inst_.get(); }

 private:
  std::shared_ptr<engine::Instance> inst_;
  xrayLegRouter r_;
};

// The pool's flow table as the selector's flows service.
class xraySelFlows : public legFlows {
 public:
  explicit xraySelFlows(xrayFlowTablePtr ft) : ft_(std::move(ft)) {}
  std::pair<int, int> abortFrozen(const std::string& t) override { return ft_->abortFrozen(t); }
  std::pair<int, int> abortFrozenFresh(const std::string& t, base::TimePoint a, base::TimePoint b) override {
    return ft_->abortFrozenFresh(t, a, b);
  }
  int abortStalled(const std::string& t) override { return ft_->abortStalled(t); }
  int abortWaiting(const std::string& t, base::TimePoint since) override { return ft_->abortWaiting(t, since); }
  bool active() override { return ft_->active(); }
  int closeUDP(const std::string& t) override { return ft_->closeUDP(t); }
  void markDead(const std::string& t) override { ft_->markDead(t); }
  std::pair<int, int> stallBand(const std::string& t, base::TimePoint now) override { return ft_->stallBand(t, now); }
  int stallBandOne(const std::string& t, base::TimePoint now, base::TimePoint since) override {
    return ft_->stallBandOne(t, now, since);
  }
  base::TimePoint tcpRxAt(const std::string& t) override { return ft_->tcpRxAt(t); }
  void unmark(const std::string& t) override { ft_->unmark(t); }
  base::TimePoint uplinkAt(const std::string& t) override { return ft_->uplinkAt(t); }
  // The reply is filled by position, so this list must follow the field order of selStallReply.
  // The commit callback is moved out of the local result, not run here.
  selStallReply stalledReply(const std::string& t, base::TimePoint now, bool wholeLeg, bool deep) override {
    auto st = ft_->stalledReply(t, now, wholeLeg, deep);
    return {st.flows, st.deep, st.freeze, st.since, st.due, std::move(st.commit), st.upAt};
  }

 private:
  xrayFlowTablePtr ft_;
};

// Release and retire of a leg's carrier connections.
class xrayLegCarriers : public legCarriers {
 public:
  explicit xrayLegCarriers(std::weak_ptr<xrayTransport> t) : t_(std::move(t)) {}
  void release(const std::string& tag) override {
    if (auto* c = controls(tag).get()) c->ReleaseTransportConnections();
  }
  void retire(const std::string& tag) override {
    if (auto* c = controls(tag).get()) c->RetireTransportConnections();
  }

 private:
  // The handler of `tag` when it offers the carrier controls.
  std::shared_ptr<engine::HandlerControls> controls(const std::string& tag) {
    // Null here, as for a closed transport or a handler without the carrier controls, turns
    // release() and retire() into no-ops.
    if (tag.empty() || tag == kHoleTag) return nullptr;
    auto t = t_.lock();
    if (!t) return nullptr;
    xrayInstancePtr inst;
    {
      // The instance is read on each call, so after a rebuild swapped it the same object reaches
      // the new instance's handlers. The lock covers only the pointer copy; the handler lookup
      // runs without it.
      std::shared_lock lk(t->mu);
      inst = t->inst;
    }
    if (!inst || !inst->engine()) return nullptr;
    auto h = inst->engine()->outbounds().GetHandler(tag);
    return std::dynamic_pointer_cast<engine::HandlerControls>(h);
  }
  std::weak_ptr<xrayTransport> t_;
};

// Control of the pool's AmneziaWG legs by tag.
class xrayLegAWGs : public legAWG {
 public:
  explicit xrayLegAWGs(std::weak_ptr<xrayTransport> t) : t_(std::move(t)) {}
  void cooldownReset() override {
    auto t = t_.lock();
    if (!t) return;
    xrayAWGLegMap legs;
    {
      std::shared_lock lk(t->mu);
      // The map is copied so that the resets run with mu released. The copied shared pointers keep
      // the legs alive even if a rebuild replaces `awg` meanwhile.
      legs = t->awg;
    }
    for (auto& [tag, l] : legs)
      if (l) l->cooldownReset();
  }
  void hold(const std::string& tag, bool on) override {
    if (auto l = leg(tag)) l->hold(on);
  }
  void reset(const std::string& tag) override {
    if (auto l = leg(tag)) l->reset();
  }
  void secondChance(const std::string& tag, bool on) override {
    if (auto l = leg(tag)) l->secondChance(on);
  }

 private:
  std::shared_ptr<xrayAWGLeg> leg(const std::string& tag) {
    auto t = t_.lock();
    if (!t) return nullptr;
    // lk is declared after t, so on return it unlocks before the transport reference goes. In the
    // other order, dropping the last reference would destroy the mutex while it is still locked.
    std::shared_lock lk(t->mu);
    auto it = t->awg.find(tag);
    return it == t->awg.end() ? nullptr : it->second;
  }
  std::weak_ptr<xrayTransport> t_;
};

}  // namespace

// Non-zero keeps startSelector from arming the memory valve. It is looked at when a selector
// starts, so setting it later does not disarm a valve that startSelector has armed.
std::atomic<int32_t> xrayValveOff{0};

// The router stays tied to this one engine. After a swap a new router is needed, which is why
// rebuild hands one to adopt() and the selector's `router` service builds one per call.
legRouterPtr xrayLegRouterOf(const xrayInstancePtr& inst) {
  if (!inst || !inst->engine()) return nullptr;
  return std::make_shared<xraySelRouter>(inst->engine());
}

bool xrayLocalNetErr(const base::Error& err) { return err && !connectivity::localNetUnreachableMark(err).empty(); }

// Most callbacks hold the transport weakly and look up what they need when called, so they follow
// a rebuild's swap and fail or do nothing once the transport is gone. The transport must already
// be owned by a shared_ptr, because shared_from_this() throws otherwise.
legSelDeps xrayTransport::selDeps(std::shared_ptr<const xrayLegPlan> p, int64_t epoch) {
  std::weak_ptr<xrayTransport> weak = weak_from_this();
  legSelDeps d;
  d.epoch = epoch;
  d.epochNow = [] { return currentConnEpoch(); };
  d.router = [weak]() -> legRouterPtr {
    auto t = weak.lock();
    if (!t) return nullptr;
    xrayInstancePtr inst;
    {
      std::shared_lock lk(t->mu);
      inst = t->inst;
    }
    return xrayLegRouterOf(inst);
  };
  legProbeDeps pd;
  pd.dial = [weak](const base::Context& ctx, std::string_view addr,
                   std::string_view tag) -> base::Result<base::StreamConnPtr> {
    auto t = weak.lock();
    if (!t) return base::NewError("xray: transport closed");
    return t->dialAs(ctx, addr, std::string(tag), true);
  };
  pd.listen = [weak](const base::Context& ctx, std::string_view tag) -> base::Result<base::PacketSocketPtr> {
    auto t = weak.lock();
    if (!t) return base::NewError("xray: transport closed");
    return t->listenAs(ctx, tag);
  };
  pd.bulkURL = [] { return legBulkURL(); };
  pd.localNetErr = xrayLocalNetErr;
  pd.fullSize = true;
  pd.fullOff = [] { return legPolicyNow().udpFullOff; };
  // Copied by value: the closures below keep the traffic policy as it was when the selector was
  // started, while legPolicyNow() is read afresh on each call.
  bool blockQUIC = tp.blockQUIC;
  // An unknown tag has the kind "" and so counts as unable to carry QUIC, just like a leg of a
  // kind not listed here.
  pd.quicOK = [weak, blockQUIC](std::string_view tag) {
    if (blockQUIC) return false;
    auto t = weak.lock();
    if (!t) return false;
    std::string k = t->legKind(std::string(tag));
    return k == "hy2" || k == "awg" || k == "ss";
  };
  d.prober = newLegProber(std::move(pd));
  d.flows = std::make_shared<xraySelFlows>(flowTable());
  d.carriers = std::make_shared<xrayLegCarriers>(weak);
  d.awg = std::make_shared<xrayLegAWGs>(weak);
  auto mem = legMemShared();
  d.mem = mem;
  d.handoff = std::make_shared<legMemHandoffStore>(mem);
  // The closure keeps the first hop of the plan passed in and does not follow later changes of the
  // transport's `plan`. Without a plan the key is asked for an empty hop.
  std::string hop = p ? p->firstHopAddr : "";
  d.netKey = [hop] { return legNetKey(hop); };
  d.localNetErr = xrayLocalNetErr;
  bool blockUDP = tp.blockUDP;
  // The two block flags from the traffic policy overwrite whatever the leg policy holds for them;
  // its other fields pass through as they are now.
  d.policy = [blockUDP, blockQUIC] {
    legPolicy pol = legPolicyNow();
    pol.blockUDP = blockUDP;
    pol.blockQUIC = blockQUIC;
    return pol;
  };
  d.onUDPRoute = [weak, epoch](const std::string& why) {
    if (auto t = weak.lock()) t->noteSelUDPRoute(epoch, why);
  };
  d.log = [](const std::string& line) { appendRouteLog(line); };
  d.transport = shared_from_this();
  return d;
}

// The order matters. The selector is published and the old UDP reason cleared first, and start()
// comes last, so that a reason reported by the running selector cannot be wiped by the clear.
// start() also runs without mu, which callbacks such as noteSelUDPRoute lock themselves. A
// selector held before is replaced without close(), so the caller deals with it first.
legSelectorPtr xrayTransport::startSelector(std::shared_ptr<const xrayLegPlan> p, int64_t epoch) {
  auto s = newXrayLegSel(p, selDeps(p, epoch));
  {
    std::unique_lock lk(mu);
    sel = s;
    selUDPHole.clear();
  }
  registerLegSelector(s, epoch);
  if (xrayValveOff.load() == 0) {
    auto ft = flowTable();
    memValveArm(epoch, ft.get(), ft);
  }
  s->start();
  return s;
}

// An empty `why` clears the reason, meaning UDP has a leg again. The text is stored before the
// notice goes out, so whoever reacts by asking xrayUDPHoleOf reads the new state, and mu is
// released by then because that function locks it too.
void xrayTransport::noteSelUDPRoute(int64_t epoch, const std::string& why) {
  {
    std::unique_lock lk(mu);
    selUDPHole = why.empty() ? "" : "the leg selector found no leg that carries UDP now (" + why + ")";
  }
  // The tunnel moves new UDP flows to its DNS fallback, or back.
  noteUDPRouteChanged(epoch, shared_from_this());
}

std::string xrayUDPHoleOf(xrayTransport& t) {
  {
    std::shared_lock lk(t.mu);
    // The check of `sel` is needed: a rebuild that drops the selector leaves selUDPHole filled,
    // and the stale text must not outlive the selector that wrote it.
    if (t.sel && !t.selUDPHole.empty()) return t.selUDPHole;
  }
  return t.udpNeverCarried();
}

// Starts from the hooks installed now and replaces two, so the others survive. In both answers the
// bool tells whether the listener is an xray one: {"", true} is an xray listener with no reason
// against UDP, {"", false} somebody else's listener.
void installXrayPolicyHooks() {
  enginePolicyHooks h = enginePolicyHooksNow();
  h.udpReasonOfListener = [](const PacketSocketListener* l) -> std::pair<std::string, bool> {
    auto* x = dynamic_cast<const xrayPacketListener*>(l);
    if (!x || !x->t) return {"", false};
    return {xrayUDPHoleOf(*x->t), true};
  };
  h.selectorOfListener = [](const PacketSocketListener* l) -> std::pair<legSelectorPtr, bool> {
    auto* x = dynamic_cast<const xrayPacketListener*>(l);
    if (!x || !x->t) return {nullptr, false};
    return {x->t->legSel(), true};
  };
  setEnginePolicyHooks(std::move(h));
}

std::string xrayTransport::legKind(const std::string& tag) {
  std::shared_lock lk(mu);
  if (!plan) return "";
  auto it = plan->byTag.find(tag);
  return it == plan->byTag.end() || !it->second ? "" : it->second->kind;
}

// The label comes from the running configuration, for example "vless/tcp/xray", or
// "unknown/tcp/xray" when the outbound names no protocol. The hop is the plan's address for the
// leg, else the server address in the outbound itself. An unknown tag gives two empty strings.
std::pair<std::string, std::string> xrayTransport::legRoute(std::string_view tag) {
  if (tag.empty()) return {"", ""};
  auto outbounds = xrayOutboundsByTagMap(runningConfigJSON());
  auto it = outbounds.find(std::string(tag));
  if (it == outbounds.end()) return {"", ""};
  xrayRouteSummary s = xraySummarizeOutbound(&it->second);
  std::string label = (s.protocol.empty() ? "unknown" : s.protocol) + "/" + s.network + "/xray";
  std::string hop;
  {
    std::shared_lock lk(mu);
    if (plan) {
      auto leg = plan->byTag.find(std::string(tag));
      if (leg != plan->byTag.end() && leg->second) hop = leg->second->addr;
    }
  }
  if (hop.empty()) hop = xrayServerHostPort(it->second);
  return {label, hop};
}

legSelectorPtr xrayTransport::legSel() {
  std::shared_lock lk(mu);
  return sel;
}

bool xrayTransport::requiredDown() {
  auto s = legSel();
  return s && s->requiredDown();
}

std::vector<std::string> xrayTransport::requiredTags() {
  std::shared_lock lk(mu);
  if (plan) return plan->meta.Required;
  return {};
}

// The selector is looked up on each call, so a gate handed out before a rebuild follows a selector
// that is added or dropped later. With no transport or no selector left the empty error lets the
// dial pass.
std::function<base::Error(const base::Context&)> xrayTransport::gateFn() {
  std::weak_ptr<xrayTransport> weak = weak_from_this();
  return [weak](const base::Context& ctx) -> base::Error {
    auto t = weak.lock();
    if (!t) return {};
    auto s = t->legSel();
    return s ? s->gate(ctx, false, false) : base::Error{};
  };
}

// Null means no gate applies: the live transport is of another type, it no longer runs `inst`, or
// it has no selector. The check is made once; the returned function then asks the transport's
// current selector, not one bound to `inst`.
std::function<base::Error(const base::Context&)> xrayGateOfInstance(const coreInstancePtr& inst) {
  auto t = std::dynamic_pointer_cast<xrayTransport>(liveTransportNow());
  if (!t || !inst) return nullptr;
  {
    std::shared_lock lk(t->mu);
    if (t->inst != inst || !t->sel) return nullptr;
  }
  return t->gateFn();
}

bool xrayTransport::livenessVeto() {
  {
    std::shared_lock lk(mu);
    if (awg.empty()) return false;
  }
  std::string tag;
  auto [miss, at] = legs.lastBackgroundMiss();
  // A recent background miss decides which leg is asked, even when that leg is not an AmneziaWG
  // one, and then there is no veto. A miss 10 s old on px-a asks px-a; one 16 s old is ignored and
  // the active TCP leg is asked. mu is not held here because legSel() locks it.
  if (!miss.empty() && base::Now() - at <= base::seconds(15)) {
    tag = miss;
  } else if (auto s = legSel()) {
    tag = s->activeTCP();
  }
  std::shared_ptr<xrayAWGLeg> l;
  {
    std::shared_lock lk(mu);
    auto it = awg.find(tag);
    if (it != awg.end()) l = it->second;
  }
  return l && l->vetoResolveFail();
}

void xrayTransport::drainSilentCarrier(const std::string& tag, base::Duration period) {
  {
    std::shared_lock lk(mu);
    if (!sel || !plan) return;
    auto it = plan->byTag.find(tag);
    if (it == plan->byTag.end() || !it->second || !it->second->carrierShared) return;
  }
  {
    const base::TimePoint now = base::Now();
    std::lock_guard lk(silentDrainMu_);
    // The first report for a tag passes and starts its window. After a drain at 0 s, reports at 12
    // s and 29 s return and one at 30 s drains again. Refused reports leave the stamp alone, so a
    // steady stream of them cannot postpone the next drain.
    auto [it, fresh] = silentDrain_.try_emplace(tag, now);
    if (!fresh) {
      if (now - it->second < std::chrono::seconds(30)) return;
      it->second = now;
    }
  }
  // Both locks are released by now, and mu has to be, since the handler lookup behind retire()
  // takes it again.
  xrayLegCarriers(weak_from_this()).retire(tag);
  uint64_t zero = 0;
  // The log owner is assigned once, while it is still 0. If two threads race, the loser's number
  // is dropped and the load below gives both the winner's.
  logOwner.compare_exchange_strong(zero, nextPoolLogOwner());
  gatedPoolLog(logOwner.load(),
               fmt::format("[sel] {}: a connection heard nothing for {} while the leg answered others — its carriers "
                           "drained (not evidence)",
                           legOneLine(tag), goDuration(period)));
}

void xrayTransport::onAWGStall(const std::string& tag, const std::string& why) {
  // Without a selector the stall report is dropped, as there is no race to influence.
  if (auto s = legSel()) s->onSuspect(tag, "probe", why, base::TimePoint{});
}

}  // namespace config
