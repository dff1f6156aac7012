/*
 * Keeps the process-wide records of the running connection: the live transport, the retained core
 * instance, a one-time reuse entry, the leg selectors, the runtime hooks and the supervisor's kick
 * channel. It also probes whether a transport still carries traffic. Each locked record has its
 * own mutex, and selectors, instances and hooks are closed or called after it is released. Epochs
 * tell a newer connection's records from an older one's, and pointer comparison guards the
 * conditional swaps.
 */
#include "core/config/liveness/live_transport.h"

#include <algorithm>
#include <mutex>

#include "core/config/platformmode/platformmode.h"
#include "core/config/supervision/epoch.h"
#include "core/config/supervision/reconnect_state.h"
#include "platform/engine/task_set.h"

namespace config {

namespace {

std::mutex& legSelMu() {
  static std::mutex mu;
  return mu;
}
// The epoch names the connection the selector was registered for; legSelCloseStale compares it.
struct legSelRegEntry {
  legSelectorPtr s;
  int64_t epoch = 0;
};
// Never destroyed: a selector's task that closes it, still ending at exit,
// takes it out.
std::vector<legSelRegEntry>& legSels() {
  static auto* v = new std::vector<legSelRegEntry>;
  return *v;
}

std::mutex liveMu;
liveTransportPtr liveT;

std::mutex retainedMu;
coreInstancePtr retained;

std::mutex reuseMu;
std::shared_ptr<sbReuseEntry> reuseEntry;

std::mutex hooksMu;
// Starts as an empty hook set, never null, so callers test only the member they need. Readers hold
// a shared snapshot, which stays valid if the hooks are replaced during a call.
std::shared_ptr<const coreRuntimeHooks> hooksPtr = std::make_shared<coreRuntimeHooks>();

std::mutex hostMu;
std::string checkHost = "connectivitycheck.gstatic.com";

std::atomic<std::shared_ptr<supKick>> kickSlot;

// The tasks that close the instances the registry let go of.  The registry
// lives as long as the process, so its end (the destructors at exit) waits,
// bounded, until those closes are done: none runs on into what exit tears
// down.  Made at the first close, it is gone before everything made earlier.
struct closingInstances {
  engine::TaskSet tasks;
  ~closingInstances() { tasks.Close(); }
};

engine::TaskSet& closingTasks() {
  static closingInstances c;
  return c.tasks;
}

// The task holds its own reference, so the instance lives until its close ends. Exceptions from
// Close are swallowed, since no caller is left to handle them.
void closeInstanceLater(coreInstancePtr inst) {
  closeOnRetiringTask("close-instance", [inst] {
    try {
      inst->Close();
    } catch (...) {
    }
  });
}

}  // namespace

int closingInstancesRunning() { return closingTasks().Running(); }

void closeOnRetiringTask(const char* name, std::function<void()> close) {
  if (!close) return;
  closingTasks().SpawnOrRun(name, std::move(close));
}

void closeInstanceOn(engine::TaskSet& retiring, const char* name, const coreInstancePtr& inst) {
  if (!inst) return;
  retiring.SpawnOrRun(name, [inst] { inst->Close(); });
}

// ---- Leg selectors ----

void registerLegSelector(const legSelectorPtr& s, int64_t epoch) {
  if (!s) return;
  std::lock_guard lk(legSelMu());
  for (const auto& e : legSels())
    if (e.s == s) return;
  // A selector registered twice keeps its first entry and epoch, because the loop above returns on
  // a match.
  legSels().push_back({s, epoch});
}

void unregisterLegSelector(const legSelector* s) {
  std::lock_guard lk(legSelMu());
  auto& v = legSels();
  auto it = std::find_if(v.begin(), v.end(), [s](const legSelRegEntry& e) { return e.s.get() == s; });
  if (it != v.end()) v.erase(it);
}

int legSelRegistered() {
  std::lock_guard lk(legSelMu());
  return static_cast<int>(legSels().size());
}

// Keeps entries whose epoch equals the given one and closes the rest, newer or older. For epoch 5,
// entries of 4 and 6 are closed and 5 stays.
void legSelCloseStale(int64_t epoch) {
  std::vector<legSelectorPtr> stale;
  {
    std::lock_guard lk(legSelMu());
    auto& v = legSels();
    std::vector<legSelRegEntry> keep;
    for (auto& e : v) {
      if (e.epoch == epoch)
        keep.push_back(std::move(e));
      else
        stale.push_back(std::move(e.s));
    }
    v = std::move(keep);
  }
  // Closing happens outside the lock: a close that leads to unregisterLegSelector would otherwise
  // block on the same mutex.
  for (auto& s : stale) s->close("a newer connection replaced it");
}

legSelectorPtr legSelOf(const liveTransportPtr& t) {
  // dynamic_cast of a null pointer gives null, so a missing transport and one without a selector
  // both end in nullptr.
  if (auto* h = dynamic_cast<legSelHolder*>(t.get())) return h->legSel();
  return nullptr;
}

// ---- Live transport ----

void setLiveTransport(liveTransportPtr t) {
  std::lock_guard lk(liveMu);
  liveT = std::move(t);
}

liveTransportPtr liveTransportNow() {
  std::lock_guard lk(liveMu);
  return liveT;
}

bool setLiveTransportForEpoch(const liveTransportPtr& expectedOld, liveTransportPtr next, int64_t epoch) {
  std::lock_guard lk(liveMu);
  // Epoch and expected transport are compared under the lock that setLiveTransport also takes, so
  // no other transport can be set between check and store.
  if (epoch != currentConnEpoch() || liveT != expectedOld) return false;
  liveT = std::move(next);
  return true;
}

bool HasLiveTunnel() { return liveTransportNow() != nullptr; }

bool ProbeLiveTunnel() {
  auto t = liveTransportNow();
  if (!t) return false;
  return probeLivenessThrough(t);
}

// ---- Runtime hooks ----

void setCoreRuntimeHooks(coreRuntimeHooks h) {
  auto p = std::make_shared<const coreRuntimeHooks>(std::move(h));
  std::lock_guard lk(hooksMu);
  hooksPtr = std::move(p);
}

std::shared_ptr<const coreRuntimeHooks> runtimeHooks() {
  std::lock_guard lk(hooksMu);
  return hooksPtr;
}

// ---- Retained instance ----

void retainAndCloseStale(const coreInstancePtr& inst) {
  coreInstancePtr old;
  {
    std::lock_guard lk(retainedMu);
    old = retained;
    retained = inst;
  }
  // Retaining the same instance again must not close it, as it is still in use.
  if (!old || old == inst) return;
  if (auto h = runtimeHooks(); h->stopSessionDrains) h->stopSessionDrains(old);
  closeInstanceLater(old);
}

void closeAbandonedBox() {
  coreInstancePtr old;
  {
    std::lock_guard lk(retainedMu);
    old = std::move(retained);
    retained = nullptr;
  }
  // Runs with a null instance even when nothing was retained, and before the close is queued.
  if (auto h = runtimeHooks(); h->endFlowDrains) h->endFlowDrains(nullptr);
  if (old) closeInstanceLater(old);
}

coreInstancePtr retainedInstance() {
  std::lock_guard lk(retainedMu);
  return retained;
}

bool replaceRetainedIf(const coreInstancePtr& old, const coreInstancePtr& next) {
  std::lock_guard lk(retainedMu);
  // A null `old` never matches, so this cannot fill an empty slot after a session end has cleared
  // it.
  if (!retained || !old || retained != old) return false;
  retained = next;
  return true;
}

// ---- Reuse cache ----

std::atomic<int64_t> sbReuseTTLms{30'000};

void sbReusePut(std::string key, coreInstancePtr instance, std::string firstHop,
                std::function<TransportPairPtr()> makePair,
                std::function<DialFunc<base::StreamConnPtr>()> directFn) {
  if (!appleNativeDesktop.load()) return;
  auto e = std::make_shared<sbReuseEntry>();
  e->key = std::move(key);
  e->instance = std::move(instance);
  e->makePair = std::move(makePair);
  e->directFn = std::move(directFn);
  e->firstHop = std::move(firstHop);
  // With the default of 30,000 ms an entry stored at 12:00:00 is refused from 12:00:30 on.
  e->expiresAt = base::Now() + std::chrono::milliseconds(sbReuseTTLms.load());
  std::lock_guard lk(reuseMu);
  reuseEntry = std::move(e);
}

std::shared_ptr<sbReuseEntry> sbReuseTake(std::string_view key) {
  if (!appleNativeDesktop.load()) return nullptr;
  std::shared_ptr<sbReuseEntry> e;
  {
    std::lock_guard lk(reuseMu);
    // The entry leaves the slot before it is checked, so a wrong key or an expired entry uses it
    // up as well.
    e = std::move(reuseEntry);
    reuseEntry = nullptr;
  }
  if (!e || e->key != key || base::Now() >= e->expiresAt || !e->instance || !e->makePair) return nullptr;
  std::lock_guard lk(retainedMu);
  // The instance must still be the retained one; otherwise it has been let go and its close may
  // already be running. The reuse lock is released by now, so the two locks are never nested here.
  if (retained != e->instance) return nullptr;
  return e;
}

void ClearSingboxReuse() {
  {
    std::lock_guard lk(reuseMu);
    reuseEntry = nullptr;
  }
  // The hook is called whether or not an entry was stored.
  if (auto h = runtimeHooks(); h->xrayDownloadLegNetworkChanged) h->xrayDownloadLegNetworkChanged();
}

// ---- Liveness probe ----

const base::ContextKey livenessProbeKey{"livenessProbe"};
std::atomic<int> livenessCheckPort{80};
std::atomic<int64_t> livenessProbeTimeoutMs{5000};

void setLivenessCheckHost(std::string host) {
  std::lock_guard lk(hostMu);
  checkHost = std::move(host);
}

std::string livenessCheckHost() {
  std::lock_guard lk(hostMu);
  return checkHost;
}

bool isLivenessProbe(const base::Context& ctx) {
  const bool* v = ctx.ValueAs<bool>(&livenessProbeKey);
  return v && *v;
}

// Sends a small HTTP request through `dial` and reports whether a status line comes back. The
// context carries livenessProbeKey, so code along the dial can recognise a probe through
// isLivenessProbe.
bool probeLiveness(const streamDialFn& dial) {
  if (!dial) return false;
  const std::string host = livenessCheckHost();
  const auto limit = std::chrono::milliseconds(livenessProbeTimeoutMs.load());
  auto [ctx, cancel] = base::WithTimeout(base::WithValue(base::Context::Background(), &livenessProbeKey, true), limit);
  struct Cancel {
    base::CancelFunc f;
    ~Cancel() { f(); }
  } cancelAtEnd{cancel};

  auto conn = dial(ctx, host + ":" + std::to_string(livenessCheckPort.load()));
  if (!conn.ok() || !*conn) return false;
  base::StreamConnPtr c = *conn;
  struct Closer {
    base::StreamConnPtr c;
    ~Closer() { c->Close(); }
  } closeAtEnd{c};

  // Reading and writing get a fresh limit after the dial, so with the default 5 seconds a probe
  // can take about 10 in all.
  c->SetDeadline(base::Now() + limit);
  const std::string req = "GET /generate_204 HTTP/1.1\r\nHost: " + host +
                          "\r\nConnection: close\r\nUser-Agent: curl/8\r\n\r\n";
  auto w = c->Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(req.data()), req.size()));
  if (w.err) return false;

  std::string line;
  uint8_t buf[4096];
  while (line.size() < sizeof(buf)) {
    // Each read asks only for the space left, so the collected text never exceeds 4096 bytes.
    // After 100 bytes the next read asks for at most 3996.
    auto r = c->Read(std::span<uint8_t>(buf, sizeof(buf) - line.size()));
    // An error that arrives together with data does not end the probe; the bytes are used first.
    if (r.err && r.n == 0) return false;
    line.append(reinterpret_cast<const char*>(buf), r.n);
    auto nl = line.find('\n');
    if (nl != std::string::npos) {
      line.resize(nl + 1);
      break;
    }
  }
  if (line.find('\n') == std::string::npos) return false;
  // "HTTP/1.1 204" is exactly 12 characters, the shortest form accepted with a status code. The
  // code itself is not compared, so a 500 also counts as alive.
  return line.size() >= 12 && line.compare(0, 5, "HTTP/") == 0;
}

bool probeLivenessThrough(const liveTransportPtr& t) {
  if (!t) return false;
  return probeLiveness([t](const base::Context& ctx, std::string_view a) { return t->dialStreamNoSpread(ctx, a); });
}

// ---- Verdict helpers ----

void reconnectVerdictRestamp() {
  std::lock_guard lk(reconnectStateMu());
  // Before the first verdict there is nothing to repeat, so no state is written.
  if (!verdictWritten.load()) return;
  writeReconnectStateLocked(verdictAlive.load(), verdictReconnecting.load(), verdictEscalate.load());
}

void supervisorVerdict(const legSelectorPtr& sel, bool alive, bool reconnecting, bool escalate) {
  // While the selector is blocked the new verdict is dropped and the previous one written again.
  if (sel && sel->blocked()) {
    reconnectVerdictRestamp();
    return;
  }
  writeReconnectStateEsc(alive, reconnecting, escalate);
}

// ---- Supervisor kick ----

void publishSupKick(std::shared_ptr<supKick> k) { kickSlot.store(std::move(k)); }
std::shared_ptr<supKick> supKickNow() { return kickSlot.load(); }

void kickSupervisor(int64_t epoch) {
  auto k = supKickNow();
  // A kick meant for another epoch's supervisor is ignored. TrySend does not wait, so the caller
  // is not held up.
  if (k && k->epoch == epoch) k->ch->TrySend(1);
}

void closeLegSelectors(std::string_view reason) {
  std::vector<legSelectorPtr> all;
  {
    std::lock_guard lk(legSelMu());
    // The entries are moved out and the registry emptied under the lock, so each selector is
    // closed from this list only.
    for (auto& e : legSels()) all.push_back(std::move(e.s));
    legSels().clear();
  }
  for (auto& s : all) s->close(reason);
  auto k = supKickNow();
  // Wakes a supervisor whose epoch is no longer current, so it need not sit out its wait. The
  // current one is left alone.
  if (k && k->epoch != currentConnEpoch()) k->ch->TrySend(1);
}

void legSelCloseFor(const liveTransportPtr& t, std::string_view reason) {
  if (auto s = legSelOf(t)) s->close(reason);
}

}  // namespace config
