/*
 * Keeps a running session's outer transport pair fixed while the core behind it is replaced. The
 * outer pair asks a switch for the current inner pair on each dial or listen, and a cross-core
 * rebuild exchanges that inner pair under the switch's lock. Both ordinary and cross-core builds
 * go through one build sequence: an ordinary build publishes its core, starts a new epoch and arms
 * the switch, while a cross-core build only hands its core back through a record in the context.
 * The epoch ties a switch to one connect, so a rebuild that outlives its connect is thrown away.
 */
#include "core/config/liveness/core_switch.h"

#include <atomic>

#include "core/config/liveness/memguard.h"
#include "core/config/liveness/supervisor.h"
#include "core/config/liveness/waits.h"
#include "core/config/routelog/corelog.h"
#include "core/config/routelog/routelog.h"
#include "core/config/supervision/epoch.h"
#include "core/config/supervision/reconnect_log.h"
#include "core/config/supervision/route_report.h"
#include "core/config/transport/provider.h"
#include "platform/base/task.h"

namespace config {

namespace {

// Arming replaces the previous switch here. Outer pairs hold their own reference to their switch,
// so they keep working after this slot changes.
std::atomic<std::shared_ptr<coreSwitch>> armed;
// The address of this object is the key, so storing and looking up must both use this one
// instance.
const base::ContextKey kCrossCoreKey{"crossCoreBuild"};

base::Error noTransport() { return base::NewError(std::string(kNoTransportInstalled)); }

}  // namespace

coreSwitch::coreSwitch(int64_t e, liveTransportPtr tr, coreInstancePtr in, TransportPairPtr p)
    : epoch(e), t(std::move(tr)), inst(std::move(in)), pair(std::move(p)) {}

liveTransportPtr coreSwitch::current() const {
  std::shared_lock lk(mu);
  return t;
}

// Returns a shared copy so that callers dial without holding the lock. A dial under way during a
// swap finishes on the old pair, which its copy keeps alive.
TransportPairPtr coreSwitch::innerPair() const {
  std::shared_lock lk(mu);
  return pair;
}

coreInstancePtr coreSwitch::instance() const {
  std::shared_lock lk(mu);
  return inst;
}

base::Result<base::StreamConnPtr> coreSwitch::dialStream(const base::Context& ctx, std::string_view address) const {
  TransportPairPtr p = innerPair();
  if (!p || !p->StreamDialer || !p->StreamDialer->Dial) return noTransport();
  return p->StreamDialer->Dial(ctx, address);
}

base::Result<base::PacketSocketPtr> coreSwitch::ListenPacket(const base::Context& ctx) const {
  TransportPairPtr p = innerPair();
  if (!p || !p->PacketListener) return noTransport();
  return p->PacketListener->ListenPacket(ctx);
}

// Compares and replaces transport, instance and pair as one unit. `commit` runs under the
// exclusive lock once the comparison has passed, so its side effects happen only if the swap can
// follow; it must not call back into this switch, which would deadlock on `mu`. A false return
// leaves all three members as they were.
bool coreSwitch::swapIf(const liveTransportPtr& expectedOld, const std::function<bool()>& commit, liveTransportPtr nt,
                        coreInstancePtr ni, TransportPairPtr np) {
  std::unique_lock lk(mu);
  if (t != expectedOld) return false;
  if (commit && !commit()) return false;
  t = std::move(nt);
  inst = std::move(ni);
  pair = std::move(np);
  return true;
}

// Matches on the instance because reuse keeps the same core and only makes a fresh pair for it;
// transport and instance stay in place.
bool coreSwitch::repointIf(const coreInstancePtr& in, TransportPairPtr p) {
  std::unique_lock lk(mu);
  if (inst != in) return false;
  pair = std::move(p);
  return true;
}

coreSwitchPtr armedCoreSwitch() { return armed.load(); }

// Builds the outer pair: provider info is copied from `like`, while traffic goes through `sw`,
// which the dial closure keeps alive. A half that `like` lacks stays absent.
TransportPairPtr coreSwitchPair(const coreSwitchPtr& sw, const TransportPairPtr& like) {
  auto out = std::make_shared<TransportPair>();
  if (like->StreamDialer) {
    auto d = std::make_shared<StreamDialer>();
    static_cast<ConnectionProviderInfo&>(*d) = static_cast<const ConnectionProviderInfo&>(*like->StreamDialer);
    d->Dial = [sw](const base::Context& ctx, std::string_view a) { return sw->dialStream(ctx, a); };
    out->StreamDialer = d;
  }
  if (like->PacketListener) {
    out->PacketListener = std::make_shared<PacketListener>(
        static_cast<const ConnectionProviderInfo&>(*like->PacketListener), sw);
  }
  return out;
}

// Without a pair or transport there is nothing to swap, so the pair goes back unwrapped and an
// earlier switch stays armed. `pair` is copied into the switch, not moved, because it also serves
// as the model for the outer pair.
TransportPairPtr armCoreSwitch(int64_t epoch, liveTransportPtr t, coreInstancePtr inst, TransportPairPtr pair) {
  if (!pair || !t) return pair;
  auto sw = std::make_shared<coreSwitch>(epoch, std::move(t), std::move(inst), pair);
  armed.store(sw);
  return coreSwitchPair(sw, pair);
}

// Wraps the pair of a reused core only if the armed switch still holds that very instance;
// otherwise the plain pair is returned and cannot be swapped later.
TransportPairPtr coreSwitchOnReuse(const coreInstancePtr& inst, TransportPairPtr pair) {
  auto sw = armedCoreSwitch();
  if (!sw || !pair || !inst) return pair;
  if (!sw->repointIf(inst, pair)) return pair;
  return coreSwitchPair(sw, pair);
}

void dropCoreSwitch() {
  closeLegSelectors("session over");
  auto sw = armed.load();
  // A switch of the current epoch stays armed. The compare-exchange removes only the switch
  // examined here, so one armed by another task in between survives.
  if (sw && sw->epoch != currentConnEpoch()) armed.compare_exchange_strong(sw, nullptr);
}

// ---- Cross-core builds ----

void crossCoreBuild::record(liveTransportPtr t, coreInstancePtr inst) {
  std::lock_guard lk(mu);
  t_ = std::move(t);
  inst_ = std::move(inst);
}
liveTransportPtr crossCoreBuild::transport() const {
  std::lock_guard lk(mu);
  return t_;
}
coreInstancePtr crossCoreBuild::instance() const {
  std::lock_guard lk(mu);
  return inst_;
}

std::shared_ptr<crossCoreBuild> crossCoreBuildFrom(const base::Context& ctx) {
  const auto* p = ctx.ValueAs<std::shared_ptr<crossCoreBuild>>(&kCrossCoreKey);
  return p ? *p : nullptr;
}

base::Context withCrossCoreBuild(const base::Context& parent, std::shared_ptr<crossCoreBuild> rec) {
  return base::WithValue(parent, &kCrossCoreKey, std::move(rec));
}

// An unknown type yields an empty function, on which the rebuild gives up before it has touched
// the running core.
configyaml::ParseFunc<TransportPairPtr> crossCoreSubParserFor(std::string_view type) {
  auto& h = coreSubParserHooks();
  if (type == "awg") return h.awg;
  if (type == "xray") return h.xray;
  if (type == "vless") return h.vless;
  if (type == "singbox") return h.singbox;
  if (type == "hysteria2") return h.hysteria2;
  return nullptr;
}

std::string coreNameOfType(std::string_view type) {
  if (type == "awg" || type == "xray") return std::string(type);
  if (type == "vless" || type == "singbox" || type == "hysteria2") return "singbox";
  return "";
}

void crossCoreAfterClose(const liveTransportPtr& t) {
  auto h = runtimeHooks();
  if (!h->isEngineTransport || !h->xrayRestoreLive) return;
  if (h->isEngineTransport(t) || h->isEngineTransport(liveTransportNow())) h->xrayRestoreLive();
}

// Ends the selectors and flow drains before the instance itself is closed. The closure holds
// references to both objects, so they outlive the caller until the close has run.
void closeCrossCoreInstance(const coreInstancePtr& inst, const liveTransportPtr& t) {
  if (!inst) return;
  legSelCloseFor(t, "cross-core retire");
  if (auto h = runtimeHooks(); h->endFlowDrains) h->endFlowDrains(inst.get());
  closeOnRetiringTask("cross-core close", [inst, t] {
    containPanic("cross-core close", [&] {
      inst->Close();
      crossCoreAfterClose(t);
    });
  });
}

// Builds a new core beside the old one and swaps it in only when it is complete. Each refusal or
// failure before the swap returns an empty result and leaves the old core serving; a new instance
// that was already recorded is closed.
crossCoreResult crossCoreRebuildEx(const liveTransportPtr& old, const configyaml::ConfigNode& node, int64_t epoch) {
  if (!old || !node.IsMap()) return {};
  auto sw = armedCoreSwitch();
  // The switch must belong to this connect and still serve `old`; otherwise the swap would hit
  // another session's data path.
  if (!sw || sw->epoch != epoch || sw->current() != old) {
    logReconnect(
        "cross-core: no swappable data path for this session (switch not armed on this platform, or it belongs to "
        "another connect) — not switching");
    return {};
  }
  std::string type;
  if (const auto* ty = node.Find("$type"); ty && ty->IsString()) type = ty->AsString();
  auto sub = crossCoreSubParserFor(type);
  if (!sub) return {};
  // The type has already chosen the parser, which gets the node without that key; the caller's
  // node stays unchanged.
  configyaml::ConfigNode copy = node;
  copy.Erase("$type");

  const std::string newName = coreNameOfType(type);
  const std::string oldName = old->coreKind();
  coreInstancePtr oldInst;
  if (auto* h = dynamic_cast<coreInstanceHolder*>(old.get())) oldInst = h->liveInstance();
  auto hooks = runtimeHooks();
  if (oldInst && oldInst->isEngineInstance() && hooks->xrayInstDrainsBind) hooks->xrayInstDrainsBind(oldInst, epoch);

  appendRouteLog("[reconnect] cross-core: the control plane now serves this location on the " + newName +
                 " core ($type:" + type + ") — building it in-core to replace " + oldName);

  auto rec = std::make_shared<crossCoreBuild>();
  base::Result<TransportPairPtr> built = base::NewError("the core build returned no transport");
  // An exception from the parser becomes an ordinary error, so it ends in the same failure path
  // that keeps the old core.
  try {
    built = sub(withCrossCoreBuild(base::Context::Background(), rec), copy);
  } catch (...) {
    built = base::NewError("panic: " + base::currentExceptionText());
  }
  liveTransportPtr nt = rec->transport();
  coreInstancePtr ni = rec->instance();
  // A pair alone is not enough: the swap also needs the transport and instance that the build
  // reports through the record.
  if (built.ok() && *built && nt && ni) {
    TransportPairPtr np = *built;
    // The build can take long enough for another connect to begin, so the epoch is compared again
    // before anything is replaced.
    if (epoch != currentConnEpoch()) {
      closeCrossCoreInstance(ni, nt);
      appendRouteLog("[reconnect] cross-core: ABORTED, the connection changed while the " + newName +
                     " core was building");
      return {};
    }
    bool sawOld = false;
    bool retainedOK = false;
    // The retained instance is exchanged inside the commit, so the switch moves only if that
    // succeeds. `sawOld` separates the two refusals: false means the switch no longer held `old`,
    // true with `retainedOK` false means the retained instance was not replaced, and only the
    // latter is logged.
    bool swapped = sw->swapIf(
        old,
        [&] {
          sawOld = true;
          retainedOK = replaceRetainedIf(oldInst, ni);
          return retainedOK;
        },
        nt, ni, np);
    if (!swapped) {
      closeCrossCoreInstance(ni, nt);
      if (sawOld && !retainedOK)
        appendRouteLog("[reconnect] cross-core: ABORTED, the session was closed or replaced while the " + newName +
                       " core was building");
      return {};
    }
    if (ni->isEngineInstance() && hooks->xrayInstDrainsBind) hooks->xrayInstDrainsBind(ni, epoch);
    // Traffic already uses the new core by now, so a refusal here is logged and the swap is not
    // undone.
    if (!setLiveTransportForEpoch(old, nt, epoch))
      appendRouteLog("[reconnect] cross-core: the live transport moved on during the swap — not publishing the " +
                     newName + " core");
    clearPrefetchedConfig();
    // The old core is closed only after the swap, so new dials have somewhere to go; connections
    // still on it are reset.
    closeCrossCoreInstance(oldInst, old);
    appendRouteLog("[reconnect] cross-core: " + oldName + " -> " + newName +
                   " swapped in-core (the tunnel and its routes stay up; connections open at the swap are reset)");
    return {nt, true, false};
  }
  // A build can fail after its core was recorded, and nothing else would close that instance.
  if (ni) closeCrossCoreInstance(ni, nt);
  std::string reason = !built.ok() ? built.error().Text() : "the core build returned no transport";
  appendRouteLog("[reconnect] cross-core: building the " + newName + " core FAILED (" + reason + ") — keeping " +
                 oldName);
  return {};
}

// ---- Digests ----

uint64_t configHash(std::string_view bytes) {
  // 64-bit FNV-1a, with the multiplication wrapping modulo 2^64. Reading bytes as unsigned keeps
  // values from 0x80 up from being sign-extended into the hash.
  uint64_t h = 0xCBF29CE484222325ULL;
  for (unsigned char c : bytes) {
    h ^= c;
    h *= 0x100000001B3ULL;
  }
  // Zero is kept free because `redialSeedSum` returns it for a transport without a seed.
  return h == 0 ? 1 : h;
}

uint64_t redialSeedSum(const liveTransportPtr& t) {
  auto* s = dynamic_cast<redialSeeder*>(t.get());
  if (!s) return 0;
  std::string seed = s->redialSeedConfig();
  if (seed.empty()) return 0;
  return configHash(seed);
}

// ---- The build protocol ----

base::Result<TransportPairPtr> runCoreBuild(const base::Context& ctx, const coreBuildSteps& steps) {
  auto wrap = [&](TransportPairPtr p, std::function<streamDialFn()> direct) {
    return steps.wrapPair ? steps.wrapPair(std::move(p), std::move(direct)) : p;
  };
  auto rec = crossCoreBuildFrom(ctx);
  if (!rec) {
    // A reuse hit returns without a new epoch or supervisor and leaves the logs alone. Cross-core
    // builds skip this block, since they need a new core and continue the session's log.
    if (auto e = sbReuseTake(steps.reuseKey)) {
      TransportPairPtr p = wrap(e->makePair(), e->directFn);
      return coreSwitchOnReuse(e->instance, p);
    }
    rotateSingboxLog(false);
    resetRouteLog();
    coreRouteLogged.store(true);
  }
  if (!steps.build) return base::NewError("core build: nothing to build");
  base::Result<builtCore> r = steps.build();
  if (!r.ok()) return r.error();
  builtCore b = std::move(*r);
  if (!b.t || !b.makePair) return base::NewError("core build: the core returned no transport");
  // The check follows the route of the latest build (a cross-core swap is
  // not a new configuration).
  if (!rec) noteSingleServerRoute(b.singleRoute);

  BuildClass cls = classifyBuild();
  int64_t epoch = 0;
  if (rec) {
    startMemGuard();
  } else if (!cls.parseOnly) {
    // The epoch is taken before `bindEpoch`, the supervisor and the switch because all three
    // receive its number. Moving it on also makes a rebuild started under the earlier epoch abort
    // at its own check.
    retainAndCloseStale(b.inst);
    startMemGuard();
    sbReusePut(steps.reuseKey, b.inst, b.firstHop, b.makePair, b.directFn);
    setLiveTransport(b.t);
    epoch = nextConnEpoch();
    if (steps.bindEpoch) steps.bindEpoch(b, epoch);
    startLivenessSupervisor(epoch, b.t);
  } else if (steps.parseOnlyDone) {
    steps.parseOnlyDone(b, cls.exact);
  }

  TransportPairPtr pair = wrap(b.makePair(), b.directFn);
  if (rec) {
    // The rebuild takes the core from this record and puts the pair inside the switch already in
    // use. Arming a new one here would leave the session's outer pair on the old switch.
    rec->record(b.t, b.inst);
    return pair;
  }
  // A parse-only run has made nothing live and `epoch` is still 0, so no switch is armed for it.
  if (cls.parseOnly) return pair;
  return armCoreSwitch(epoch, b.t, b.inst, pair);
}

}  // namespace config
