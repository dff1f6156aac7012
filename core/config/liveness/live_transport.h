// The running core as the rest of the system sees it.
//
// A session runs exactly one proxy core at a time.  Whatever the core, it is
// driven through `liveTransport` and found in one process-wide registry:
//
//   setLiveTransport(t);                 // every ordinary core build
//   if (auto t = liveTransportNow()) t->dialStreamNoSpread(ctx, "host:80");
//   setLiveTransport(nullptr);           // session end
//
// Besides the published transport this header keeps the retained core
// instance (the object that owns the core's sockets and tasks; replaced and
// closed when a newer build retains another one) and the single reuse entry
// by which a rebuild of the same configuration within 30 s reuses the
// running instance (system-extension mode only).
//
// Optional companions of a transport (`coreInstanceHolder`, `redialSeeder`,
// ...) are separate interfaces; callers ask with dynamic_cast and skip the
// step when the transport does not offer it.
//
// The leg selector of an engine pool is reached only through `legSelector`;
// until a core installs one, every selector question answers "none".
//
// Thread-safety: every registry has its own mutex, held only to read or swap
// its value (never across a call into a core, a probe or a close).  The
// registries and the reuse take never hold two of their locks at once.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/config/transport/transport.h"
#include "platform/base/context.h"
#include "platform/base/errors.h"
#include "platform/base/result.h"
#include "platform/base/sync.h"
#include "platform/base/time.h"

namespace engine {
class TaskSet;
}

namespace config {

// ---- Core instances ----

// The running instance of a core: owns its sockets and tasks.  Identity is
// the object itself (pointer equality).
class coreInstance {
 public:
  virtual ~coreInstance() = default;
  virtual void Close() = 0;
  // True for an instance of the engine core (its drains are bound to an
  // epoch and ended when it is retired).
  virtual bool isEngineInstance() const { return false; }
};
using coreInstancePtr = std::shared_ptr<coreInstance>;

// ---- Leg selector ----

// The operations of an engine pool's leg selector that supervision calls.
class legSelector {
 public:
  virtual ~legSelector() = default;
  virtual std::string activeTCP() = 0;
  virtual bool blocked() = 0;
  // (hold, reason) for a re-dial after a failure that began on `tag`.
  virtual std::pair<bool, std::string> redialHold(std::string_view tag) = 0;
  virtual base::Error connectVerdict(base::Duration limit) = 0;
  // Yields the pool's UDP verdict once (an empty error = UDP works).
  virtual std::shared_ptr<base::Channel<base::Error>> udpVerdict() = 0;
  virtual base::Error gate(const base::Context& ctx, bool udp, bool internal) = 0;
  virtual void close(std::string_view reason) = 0;
  virtual int64_t badRTT(std::string_view tag) = 0;
  virtual void onSample(std::string_view tag, int64_t rttMs, bool alive) = 0;
  virtual void onSupervisorDead() = 0;
  virtual void onReferenceAnswered() = 0;
  virtual void onSameConfigAnswered() = 0;
  // A new connection on `tag` heard nothing within the early-silence period
  // of its first write (called from a timer task; must not block); a
  // selector that takes no such word ignores it.
  virtual void onEarlySilence(std::string_view /*tag*/) {}
  // Evidence against leg `tag` of `kind` ("watchdog", ...) that began at
  // `at`; a selector that weighs no such evidence ignores it.
  virtual void onSuspect(std::string_view /*tag*/, std::string_view /*kind*/, std::string_view /*why*/,
                         base::TimePoint /*at*/) {}
  // The route through `tag` is slow; answers whether the selector acts.
  virtual bool onDegraded(std::string_view /*tag*/, int64_t /*rttMs*/) { return false; }
  // The supervisor's liveness probe through `tag` ("" = the active leg) got
  // no reply; answers whether the selector acts on it.
  virtual bool onProbeMiss(std::string_view /*tag*/) { return false; }
  virtual std::string activeUDP() { return ""; }
  virtual void onNetworkChange() {}
  virtual void redialPassed() {}
  // Races the pool again after a same-configuration re-dial; answers
  // whether a leg won.
  virtual bool reRace(std::string_view /*reason*/, bool /*release*/) { return false; }
  virtual bool requiredDown() { return false; }
  virtual std::vector<std::string> requiredTags() { return {}; }
  // Begins the connect race (once).
  virtual void start() {}
};
using legSelectorPtr = std::shared_ptr<legSelector>;

// The process registry of leg selectors, in registration order, each with
// the connection epoch it was registered with.  A selector leaves it through
// its own close, a stale-epoch sweep or the session's end.  No selector is
// called while the registry's mutex is held.
void registerLegSelector(const legSelectorPtr& s, int64_t epoch = 0);
void unregisterLegSelector(const legSelector* s);
int legSelRegistered();
// Closes ("a newer connection replaced it") and drops every selector
// registered with another epoch.
void legSelCloseStale(int64_t epoch);

// ---- The live transport ----

class liveTransport {
 public:
  virtual ~liveTransport() = default;
  // Routes new connections are steered away from, comma-joined; "" when none.
  virtual std::string avoided() = 0;
  // "xray", "awg" or "singbox".
  virtual std::string coreKind() = 0;
  virtual base::Result<base::StreamConnPtr> dialStream(const base::Context& ctx, std::string_view address) = 0;
  // A probe dial: same path, no spreading, no flow bookkeeping.
  virtual base::Result<base::StreamConnPtr> dialStreamNoSpread(const base::Context& ctx,
                                                               std::string_view address) = 0;
  // The core has its own evidence that the tunnel is alive.
  virtual bool livenessVeto() = 0;
  // Move new connections to a better route after a slow probe.
  virtual bool maybeSwitchRoute(int64_t degradedRttMs) = 0;
  // In-place re-dial: empty `cfg` = the running configuration.
  virtual bool rebuild(std::string_view cfg, int64_t epoch) = 0;
};
using liveTransportPtr = std::shared_ptr<liveTransport>;

// Optional companions.
class coreInstanceHolder {
 public:
  virtual ~coreInstanceHolder() = default;
  virtual coreInstancePtr liveInstance() = 0;
};
class redialSeeder {
 public:
  virtual ~redialSeeder() = default;
  virtual std::string redialSeedConfig() = 0;
};
class udpRouteReader {
 public:
  virtual ~udpRouteReader() = default;
  virtual std::string udpNeverCarried() = 0;
};
class legSelHolder {
 public:
  virtual ~legSelHolder() = default;
  virtual legSelectorPtr legSel() = 0;
};
class deadRouteEvader {
 public:
  virtual ~deadRouteEvader() = default;
  virtual bool evadeDeadRoute() = 0;
};
class routeNudger {
 public:
  virtual ~routeNudger() = default;
  virtual void nudgeRoutes() = 0;
};
class requiredRoute {
 public:
  virtual ~requiredRoute() = default;
  virtual bool requiredDown() = 0;
  virtual std::vector<std::string> requiredTags() = 0;
};

// The transport's selector, or none.
legSelectorPtr legSelOf(const liveTransportPtr& t);

void setLiveTransport(liveTransportPtr t);
liveTransportPtr liveTransportNow();
// Replaces `expectedOld` by `next` only when `epoch` is current and the
// published transport is `expectedOld` (same object).
bool setLiveTransportForEpoch(const liveTransportPtr& expectedOld, liveTransportPtr next, int64_t epoch);

bool HasLiveTunnel();
// Runs the liveness probe through the published transport; false at once
// without one.  Blocks for the probe's duration, holding no lock.
bool ProbeLiveTunnel();

// ---- What the engine's runtime offers (installed at start; no-ops) ----

struct coreRuntimeHooks {
  // Ends an instance's session drains (stopSessionDrains).
  std::function<void(const coreInstancePtr&)> stopSessionDrains;
  // Ends the flow drains owned by an instance (all with nullptr); answers
  // how many.
  std::function<int(const coreInstance*)> endFlowDrains;
  // Registers a flow drain's stop function under `owner` (an engine
  // instance's drains record, or nullptr); the answer releases it.
  std::function<std::function<void()>(const void* owner, std::function<void()> stop)> flowDrainAdd;
  // The drains record `owner` belongs to an instance that was stopped or to
  // a session that is over (never for nullptr).
  std::function<bool(const void* owner)> flowDrainsEnded;
  // Binds an engine instance's drains to an epoch (first time only).
  std::function<void(const coreInstancePtr&, int64_t)> xrayInstDrainsBind;
  // The network changed: forget download-leg lookups.
  std::function<void()> xrayDownloadLegNetworkChanged;
  // Re-assert the live engine's process-wide settings.
  std::function<void()> xrayRestoreLive;
  // True when a transport is the engine's.
  std::function<bool(const liveTransportPtr&)> isEngineTransport;
};
void setCoreRuntimeHooks(coreRuntimeHooks h);
std::shared_ptr<const coreRuntimeHooks> runtimeHooks();

// ---- Retained instance ----

// Runs `close`, the close of an instance the process no longer runs, on a
// task of kind `name` (a string with static storage) that the process's end
// waits for, bounded; here when no task can start.
void closeOnRetiringTask(const char* name, std::function<void()> close);
// Closes of retired instances still running.
int closingInstancesRunning();

// Closes `inst` (when set), an instance its transport no longer runs, on a
// task of kind `name` of `retiring`, the transport's own set that its end
// waits for; here when no task starts there.
void closeInstanceOn(engine::TaskSet& retiring, const char* name, const coreInstancePtr& inst);
// Makes `inst` the retained instance; a different one retained before has
// its session drains ended and is closed on a task of the registry's (the
// process's end waits, bounded, for those tasks).
void retainAndCloseStale(const coreInstancePtr& inst);
// Session end: forgets the retained instance, ends every flow drain and
// closes the instance on a task of the registry's.
void closeAbandonedBox();
coreInstancePtr retainedInstance();
// Under the retained lock: when the retained instance is `old` (and both
// exist), `next` becomes the retained one.  Answers whether it did.
bool replaceRetainedIf(const coreInstancePtr& old, const coreInstancePtr& next);

// ---- Reuse cache ----

struct sbReuseEntry {
  std::string key;
  coreInstancePtr instance;
  std::function<TransportPairPtr()> makePair;
  std::function<DialFunc<base::StreamConnPtr>()> directFn;
  std::string firstHop;
  base::TimePoint expiresAt{};
};

// Lifetime of a reuse entry (30 s; a setting read at each put).
extern std::atomic<int64_t> sbReuseTTLms;

void sbReusePut(std::string key, coreInstancePtr instance, std::string firstHop,
                std::function<TransportPairPtr()> makePair,
                std::function<DialFunc<base::StreamConnPtr>()> directFn);
// The entry for `key`, offered once; none when it does not fit.
std::shared_ptr<sbReuseEntry> sbReuseTake(std::string_view key);
// Drops the entry and tells the engine's download legs the network changed.
void ClearSingboxReuse();

// ---- Liveness probe ----

// Host of the connectivity-check service (a setting read at each probe),
// its port (80) and the probe's overall limit (5 s).
void setLivenessCheckHost(std::string host);
std::string livenessCheckHost();
extern std::atomic<int> livenessCheckPort;
extern std::atomic<int64_t> livenessProbeTimeoutMs;

// Context mark of a probe dial: value `true` under this key.
extern const base::ContextKey livenessProbeKey;
bool isLivenessProbe(const base::Context& ctx);

using streamDialFn = DialFunc<base::StreamConnPtr>;
// "GET /generate_204" through `dial`; alive when any HTTP status line comes
// back within the limit.
bool probeLiveness(const streamDialFn& dial);
// The same through a transport's dialStreamNoSpread.
bool probeLivenessThrough(const liveTransportPtr& t);

// ---- Verdict helpers ----

// Rewrites the standing verdict with a fresh stamp (when one was written in
// this session).
void reconnectVerdictRestamp();
// The supervisor's verdict: a blocked selector owns the verdict (only a
// re-stamp); otherwise the three flags are written.
void supervisorVerdict(const legSelectorPtr& sel, bool alive, bool reconnecting, bool escalate);

// ---- Supervisor kick ----

struct supKick {
  int64_t epoch = 0;
  std::shared_ptr<base::Channel<int>> ch = std::make_shared<base::Channel<int>>(1);
};
void publishSupKick(std::shared_ptr<supKick> k);
std::shared_ptr<supKick> supKickNow();
// A leg verdict of `epoch` says the tunnel is alive: wake that supervisor.
void kickSupervisor(int64_t epoch);

// Takes every leg selector out of the registry, closes each (in
// registration order) and wakes a supervisor of an older epoch.
void closeLegSelectors(std::string_view reason);
// Closes the transport's selector, if it has one.
void legSelCloseFor(const liveTransportPtr& t, std::string_view reason);

}  // namespace config
