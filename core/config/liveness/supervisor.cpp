/*
 * Runs one background task per connection that probes the tunnel, judges the result and climbs a
 * ladder of remedies. Each cycle waits, probes through the live transport, and sorts the outcome
 * into alive, first failure, vetoed or dead; only a dead one, or a pool with no usable leg,
 * reaches the ladder, which may ask the control plane for a config, swap cores in place or
 * re-dial. The connection epoch ties it together: slow steps are followed by a check that theirs
 * is still current, and a stale task leaves without touching the newer session. Timing, settings,
 * hooks, the prefetched config and the last-seen record are process-wide, with locks or atomics of
 * their own. Counters live in the running body, while the transport, kick channel and log state
 * outlive a restart of that body.
 */
#include "core/config/liveness/supervisor.h"

#include <algorithm>
#include <cctype>
#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/config/liveness/core_switch.h"
#include "core/config/liveness/waits.h"
#include "core/config/routelog/routelog.h"
#include "core/config/supervision/alive_rollup.h"
#include "core/config/supervision/epoch.h"
#include "core/config/supervision/liveness_pending.h"
#include "core/config/supervision/reconnect_log.h"
#include "core/config/supervision/reconnect_policy.h"
#include "core/config/supervision/reconnect_state.h"
#include "core/config/supervision/telemetry.h"
#include "platform/base/task.h"
#include "platform/base/timer.h"

namespace config {

namespace {

using std::chrono::duration_cast;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Guards both the timing override and the settings below.
std::mutex timingMu;
std::optional<livenessTiming> timingOverride;
supervisorSettings settings;

// Null selects the system clock. The pointer is loaded once per reading, so the null test and the
// call see the same value.
std::atomic<wallClockFn> wallClock{nullptr};
std::chrono::system_clock::time_point wallNow() {
  auto f = wallClock.load();
  return f ? f() : std::chrono::system_clock::now();
}

// Guards the count of re-dial rungs in the current outage, which stretches the wait between
// probes.
std::mutex reconnBudgetMu;
int reconnBudget = 0;

// Guards only the pointer. The table behind it is const, so a reader that has taken it can go on
// without the lock while a new one is installed.
std::mutex cpMu;
std::shared_ptr<const controlPlaneHooks> cpHooks = std::make_shared<controlPlaneHooks>();

std::atomic<int> tasksRunning{0};

int64_t secsOf(base::Duration d) { return duration_cast<seconds>(d).count(); }

std::string tagList(const std::vector<std::string>& v) {
  std::string out = "[";
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) out += " ";
    out += v[i];
  }
  return out + "]";
}

// Passes each line as an argument instead of as the format string, so braces inside a line are
// printed and not parsed.
void writeLines(const std::vector<std::string>& lines) {
  for (const auto& l : lines) logReconnect("{}", l);
}

}  // namespace

// ---- Timing ----

void setLivenessTimingOverride(std::optional<livenessTiming> t) {
  std::lock_guard lk(timingMu);
  timingOverride = t;
}

livenessTiming curLivenessTiming() {
  std::lock_guard lk(timingMu);
  livenessTiming t = timingOverride.value_or(livenessTiming{});
  // A zero or negative period would make the prefetch condition true in every cycle, so it becomes
  // 300 seconds.
  if (t.prefetchEvery <= base::Duration::zero()) t.prefetchEvery = seconds(300);
  return t;
}

void setSupervisorSettings(const supervisorSettings& s) {
  std::lock_guard lk(timingMu);
  settings = s;
}

supervisorSettings curSupervisorSettings() {
  std::lock_guard lk(timingMu);
  return settings;
}

// The policy value counts only from 10 seconds up: 10 is used as it is, while 9 or less, zero
// included, falls back to the timing's own interval.
base::Duration reconnectProbeInterval() {
  int64_t s = reconnectPolicySnapshot().probeIntervalSec;
  if (s > 9) return seconds(s);
  return curLivenessTiming().probeInterval;
}

void setSupervisorWallClock(wallClockFn f) { wallClock.store(f); }

// ---- Budget ----

void reconnResetBudget() {
  std::lock_guard lk(reconnBudgetMu);
  reconnBudget = 0;
}
void reconnBumpBudget() {
  std::lock_guard lk(reconnBudgetMu);
  ++reconnBudget;
}
int currentReconnCount() {
  std::lock_guard lk(reconnBudgetMu);
  return reconnBudget;
}
// Grows linearly with the budget up to the cap. With an interval of 10s and a cap of 60s, counts 0
// and 1 both wait 10s, 3 waits 30s, and 6 or more wait 60s. With a count of zero the cap is not
// applied.
base::Duration reconnBackoff() {
  base::Duration i = reconnectProbeInterval();
  int n = currentReconnCount();
  if (n <= 0) return i;
  base::Duration cap = curSupervisorSettings().backoffCap;
  if (i * n >= cap) return cap;
  return i * n;
}

// ---- Control plane ----

void fetchLogSink::add(std::string_view line) {
  std::lock_guard lk(mu);
  // Keeps the first 32 lines and merely counts the rest, so a long outage cannot grow the buffer
  // without limit.
  if (lines.size() >= 32) {
    ++dropped;
    return;
  }
  // The stamp is taken now because the line may be written much later; flush puts it back in front
  // of the text.
  lines.emplace_back(logStampOf(logClock()), std::string(line));
}

void fetchLogSink::flush() {
  std::vector<std::pair<std::string, std::string>> out;
  int d;
  {
    // Lines and counter are taken out together under the lock and written after it is released, so
    // a fetch still adding lines does not wait for the log.
    std::lock_guard lk(mu);
    out.swap(lines);
    d = dropped;
    dropped = 0;
  }
  for (auto& [stamp, text] : out) appendRouteLog("[" + stamp + "] [reconnect] " + text);
  if (d > 0) logReconnect("({} more refetch line(s) not kept)", d);
}

// Answers with the last kept line, or def when there is none. A tail after the last arrow that
// speaks of the SAME config is cut off: "mirror 2 → SAME config" becomes "mirror 2", while any
// other ending stays whole.
std::string fetchLogSink::why(std::string_view def) const {
  std::lock_guard lk(mu);
  if (lines.empty()) return std::string(def);
  std::string l = lines.back().second;
  auto pos = l.rfind(" → ");
  if (pos != std::string::npos && l.find("SAME config", pos) != std::string::npos) l.resize(pos);
  return l;
}

size_t fetchLogSink::size() const {
  std::lock_guard lk(mu);
  return lines.size();
}

void setControlPlaneHooks(controlPlaneHooks h) {
  auto p = std::make_shared<const controlPlaneHooks>(std::move(h));
  std::lock_guard lk(cpMu);
  cpHooks = std::move(p);
}

// Callers hold the returned pointer for a whole operation, so hooks replaced meanwhile take effect
// at the next call and not halfway through.
std::shared_ptr<const controlPlaneHooks> controlPlane() {
  std::lock_guard lk(cpMu);
  return cpHooks;
}

// ---- Prefetch cache ----

namespace {
// The single cache slot. An empty cfg means there is no entry; otherwise epoch, age and core kind
// decide whether it may be used. The extras travel with the config they were in force for.
struct prefetchedConfig {
  std::string cfg;
  std::shared_ptr<const xrayUTLSExtras> extras;
  base::TimePoint at{};
  int64_t epoch = 0;
  std::string kind;
};
std::mutex prefetchMu;
prefetchedConfig prefetched;
// Hash of the last prefetched bytes, kept only to decide whether a successful prefetch is worth a
// log line.
std::atomic<uint64_t> prefetchHash{0};
std::atomic<std::shared_ptr<const xrayUTLSExtras>> freshExtras;
}  // namespace

namespace {

// Trims blanks and lowers the case, so " Yes\n" becomes "yes". Blank text gives an empty string,
// which matches neither list of flag words. The cast to unsigned char is needed because tolower is
// undefined for negative values.
std::string extrasFlagText(std::string_view s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return "";
  std::string t(s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1));
  for (char& c : t) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return t;
}

}  // namespace

xrayUTLSExtras utlsExtrasFrom(const configyaml::ConfigNode& node) {
  xrayUTLSExtras x;
  if (!node.IsMap()) return x;
  if (const configyaml::ConfigNode* r = node.Find("clientHelloRaw"); r && r->IsString()) x.raw = r->AsString();
  // A flag served as a boolean, or as a text of 1/yes/true or 0/no/false.
  auto flag = [&](const char* key) -> std::optional<bool> {
    const configyaml::ConfigNode* v = node.Find(key);
    if (!v) return std::nullopt;
    if (v->IsBool()) return v->AsBool();
    if (!v->IsString()) return std::nullopt;
    std::string t = extrasFlagText(v->AsString());
    if (t == "1" || t == "yes" || t == "true") return true;
    if (t == "0" || t == "no" || t == "false") return false;
    return std::nullopt;
  };
  // An absent or unreadable flag is an empty optional, equal to neither true nor false, so only an
  // explicit answer counts. Either key is enough: disablePQ false together with allowPQ "no" still
  // sets it.
  if (flag("disablePQ") == true || flag("allowPQ") == false) x.disablePQ = true;
  return x;
}

void setFreshXrayUTLSExtras(std::shared_ptr<const xrayUTLSExtras> e) { freshExtras.store(std::move(e)); }
std::shared_ptr<const xrayUTLSExtras> freshXrayUTLSExtrasNow() { return freshExtras.load(); }

// An empty config or one from another epoch leaves the existing entry as it was. The extras are
// copied, so later changes to the current ones do not reach the cached pair.
void storePrefetchedConfigKind(int64_t epoch, std::string_view kind, std::string_view cfg) {
  if (cfg.empty() || epoch != currentConnEpoch()) return;
  std::shared_ptr<const xrayUTLSExtras> ex;
  if (auto cur = freshExtras.load()) ex = std::make_shared<const xrayUTLSExtras>(*cur);
  std::lock_guard lk(prefetchMu);
  prefetched.cfg = std::string(cfg);
  prefetched.extras = std::move(ex);
  prefetched.at = base::Now();
  prefetched.epoch = epoch;
  prefetched.kind = std::string(kind);
}

// Despite its name this leaves the entry in place, so later cycles of the same outage can use it
// again until it expires. An empty kind on either side matches any kind.
std::string takePrefetchedConfigKind(int64_t epoch, std::string_view kind) {
  std::lock_guard lk(prefetchMu);
  // Reading the settings here takes timingMu while prefetchMu is held, so code holding timingMu
  // must not go on to take prefetchMu.
  if (prefetched.cfg.empty() || prefetched.epoch != epoch ||
      base::Now() - prefetched.at > curSupervisorSettings().prefetchLifetime)
    return "";
  if (!kind.empty() && !prefetched.kind.empty() && kind != prefetched.kind) return "";
  // Brings back the extras stored with this config, since newer ones may have been set in between.
  // An entry without extras leaves the current ones alone.
  if (prefetched.extras) freshExtras.store(std::make_shared<const xrayUTLSExtras>(*prefetched.extras));
  return prefetched.cfg;
}

// Emptying cfg alone already makes the entry unusable; its time and epoch can stay. The prefetch
// hash is separate and is not reset here.
void clearPrefetchedConfig() {
  std::lock_guard lk(prefetchMu);
  prefetched.cfg.clear();
  prefetched.extras = nullptr;
  prefetched.kind.clear();
}

void resetPrefetchHash() { prefetchHash.store(0); }
uint64_t prefetchHashNow() { return prefetchHash.load(); }

void prefetchTask(int64_t epoch, liveTransportPtr t) {
  containPanic("background config prefetch", [&] {
    auto sink = std::make_shared<fetchLogSink>();
    auto cp = controlPlane();
    std::string bytes = cp->fetchViaTunnel ? cp->fetchViaTunnel(t, sink) : "";
    // The fetch can outlast the session, so its result, good or bad, is dropped once the epoch has
    // moved on.
    if (epoch != currentConnEpoch()) return;
    if (!bytes.empty()) {
      storePrefetchedConfigKind(epoch, t->coreKind(), bytes);
      uint64_t h = configHash(bytes);
      // The store above renews the entry's age each time, but the log line appears only when the
      // bytes differ from those of the previous prefetch.
      if (prefetchHash.exchange(h) != h) logReconnect("background config prefetch → OK ({} bytes cached)", bytes.size());
      return;
    }
    logReconnectGated("background config prefetch → FAILED ({}; kept the previous cache)",
                      sink->why("no mirror or account pushed down yet"));
  });
}

namespace {
void statsLater(liveTransportPtr t, int64_t epoch, std::string note, bool fallback) {
  // The delay runs on a task of its own so the supervisor keeps probing, and the epoch is checked
  // after the sleep so a session that ended meanwhile sends nothing. The copied arguments keep the
  // transport available until then.
  base::spawn("stats-report", [t, epoch, note, fallback] {
    containPanic("post-reconnect stats report", [&] {
      base::SleepFor(curSupervisorSettings().statsDelay);
      if (epoch != currentConnEpoch()) return;
      auto cp = controlPlane();
      if (cp->sendStats) cp->sendStats(t, note, fallback);
    });
  });
}
}  // namespace

void statsAfterSwitch(liveTransportPtr t, int64_t epoch, std::string oldKind, bool fallback) {
  // The note, for example "xray>singbox", must be built before t is moved from on the next line.
  std::string note = oldKind + ">" + t->coreKind();
  statsLater(std::move(t), epoch, std::move(note), fallback);
}

void statsAfterRedial(liveTransportPtr t, int64_t epoch) { statsLater(std::move(t), epoch, "", false); }

// Optional. Called with the epoch and the transport now in use after a core switch, and after a
// successful rebuild if the session is still current.
std::function<void(int64_t, const liveTransportPtr&)> noteUDPRouteChangedHook;

// Becomes due at the third same-config re-dial: with sameRedials at 2 it says no, at 3 yes. Once a
// request has been answered, fallbackTried blocks another until an alive probe or a reset clears
// it.
bool coreFallbackDue(std::string_view kind, int sameRedials, bool fallbackTried) {
  if (fallbackTried) return false;
  if (kind != "xray" && kind != "awg") return false;
  if (sameRedials <= 2) return false;
  return reconnectPolicySnapshot().coreFallback;
}

namespace {
// Recurses through lists and maps. The ordered JSON type keeps keys in the order the map yields
// them, which matters because the text is also hashed to recognise a config. Kinds without a case
// become null.
nlohmann::ordered_json toJSON(const configyaml::ConfigNode& n) {
  using K = configyaml::ConfigNode::Kind;
  switch (n.kind()) {
    case K::Bool:
      return n.AsBool();
    case K::Int:
      return n.AsInt();
    case K::Float:
      return n.AsFloat();
    case K::String:
      return n.AsString();
    case K::List: {
      auto a = nlohmann::ordered_json::array();
      for (const auto& e : n.AsList()) a.push_back(toJSON(e));
      return a;
    }
    case K::Map: {
      auto o = nlohmann::ordered_json::object();
      for (const auto& [k, v] : n.AsMap()) o[k] = toJSON(v);
      return o;
    }
    default:
      return nullptr;
  }
}
}  // namespace

std::string configNodeJSON(const configyaml::ConfigNode& n) {
  // Writes one compact line. The replace handler substitutes invalid UTF-8 instead of throwing, so
  // a badly encoded value cannot abort a core switch.
  return toJSON(n).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

int supervisorTasksRunning() { return tasksRunning.load(); }

// ---- The supervisor ----

namespace {

// What a supervisor keeps across restarts of its body.
struct supShared {
  int64_t epoch = 0;
  std::shared_ptr<supKick> kick;
  std::shared_ptr<aliveRollup> rollup;
  // Generation of the route log when the session began. If it has changed by the end, the log
  // belongs to someone else and nothing more is written to it.
  int64_t logGen = 0;
  std::mutex endMu;
  // Guarded by endMu, since the end can be reached both from the session log hook and from the
  // body's exit. Whichever comes first writes the closing lines.
  bool endRan = false;
  liveTransportPtr t;  // written only by the supervisor task
  // Set on the first entry into the body, so a later entry is known to be a restart.
  bool started = false;

  // Closes the running summary of alive probes before something else is logged, which keeps the
  // summary ahead of the event that ended it.
  void flushRollup() {
    writeLines(rollup->interrupt());
    publishLivenessPending("");
  }
  void sessionLogEnd() {
    {
      std::lock_guard lk(endMu);
      if (endRan) return;
      endRan = true;
    }
    if (routeLogGeneration() != logGen) return;
    writeLines(rollup->interrupt());
    sessionLogGatesEnd();
    publishLivenessPending("");
  }
};

// What one cycle has learnt, handed to the ladder so it judges the same selector, required tags
// and leg as the probe did.
struct cycleInputs {
  legSelectorPtr sel;
  std::vector<std::string> req;
  bool requiredOnly = false;
  bool blocked = false;
  std::string activeTag;
  base::TimePoint probeStart{};
};

// The record lastSupervisorSeen answers, with the epoch it belongs to.
std::mutex seenMu;
// Guarded by seenMu together with its epoch; the two are written as a pair, so a reader can tell a
// record left by an earlier connection.
supervisorSeen seenRecord;
int64_t seenEpoch = 0;

int64_t unixMsOf(std::chrono::system_clock::time_point t) {
  return duration_cast<milliseconds>(t.time_since_epoch()).count();
}

// The state machine itself. A restart builds a new object, so counters and log-once flags begin
// afresh, while the transport comes from the shared part and may already be a switched one.
class supervisorRun {
 public:
  // sh must stay declared before seedSum, whose initialiser reads through it. Starting
  // lastPrefetch at the present puts the first prefetch a full period away.
  explicit supervisorRun(std::shared_ptr<supShared> s)
      : sh(std::move(s)), seedSum(redialSeedSum(sh->t)), lastPrefetch(base::Now()) {}

  void run() {
    noteSeen();
    while (cycle()) noteSeen();
  }

 private:
  std::shared_ptr<supShared> sh;
  // fails counts failures towards a DEAD verdict, vetoes the failures a live core session has
  // excused. sameRedials runs from 0 to 4: up to 3 it counts unchanged re-dials, and 4 means the
  // cap is reached.
  int fails = 0, vetoes = 0, sameRedials = 0;
  // seedSum identifies the config last dialled, so a fetched one can be told fresh from same.
  // crossSeed remembers the last cross-core config that failed to build; 0 means none.
  uint64_t seedSum = 0, crossSeed = 0;
  int slowStreak = 0;
  // Set when a failed probe cannot be pinned on one leg because the selector moved. It shortens
  // the next wait to the confirm delay.
  bool inconclusive = false;
  // Leg that the last counted failure went through; the selector is asked about this one before a
  // re-dial.
  std::string lastTag;
  // An outage is dated from the start of the probe that opened it. lastRequiredFetch paces control
  // plane requests on a required route.
  std::optional<base::TimePoint> outageStart, lastRequiredFetch;
  base::TimePoint lastPrefetch;
  // prevOtherCore carries the last "config is for another core" answer into cycles that do not
  // fetch. The Logged flags hold a message to once per outage.
  bool prevOtherCore = false, escalateLogged = false, deadLogged = false, fallbackTried = false;
  bool reqUnavailLogged = false, reqIgnoredLogged = false;
  bool idleLogged = false, requiredOnlyPrev = false;
  livenessIdle idle;

  int64_t epoch() const { return sh->epoch; }
  bool stale() const { return currentConnEpoch() != sh->epoch; }
  const liveTransportPtr& t() const { return sh->t; }

  void clearRequiredFlags() { reqUnavailLogged = reqIgnoredLogged = false; }

  // The last probe, as noteSeen publishes it.
  int64_t lastProbeUnixMs = 0, lastProbeRttMs = 0;
  bool lastProbeAlive = false, probing = false;

  void noteSeen() {
    // A task that has been overtaken must not write over the record of the connection that
    // replaced it.
    if (stale()) return;
    supervisorSeen r;
    r.running = true;
    r.reconnecting = probing;
    r.probeIntervalSec = duration_cast<seconds>(reconnectProbeInterval()).count();
    r.lastProbeUnixMs = lastProbeUnixMs;
    r.lastProbeAlive = lastProbeAlive;
    r.lastProbeRttMs = lastProbeRttMs;
    // Turns a moment on the base clock into wall time by subtracting its age: an outage that began
    // 5s ago is reported as the wall time now minus 5s.
    if (outageStart) r.outageSinceUnixMs = unixMsOf(std::chrono::system_clock::now() - (base::Now() - *outageStart));
    r.redials = currentReconnCount();
    std::lock_guard lk(seenMu);
    seenRecord = r;
    seenEpoch = epoch();
  }

  // One cycle; false to leave the body.
  bool cycle() {
    const livenessTiming tm = curLivenessTiming();
    const supervisorSettings st = curSupervisorSettings();
    if (stale()) return false;
    // Reloaded before the switch and intervals are read, so an edited policy takes effect without
    // a new connection.
    reloadReconnectPolicyFromFile();
    cycleInputs in;
    in.sel = legSelOf(t());
    // A transport without required routes leaves the list empty, and an empty list means no
    // restriction throughout the cycle.
    if (auto* r = dynamic_cast<requiredRoute*>(t().get())) in.req = r->requiredTags();
    bool enabled = reconnectEnabled();
    in.requiredOnly = !in.req.empty() && !enabled;
    if (in.requiredOnly) {
      sameRedials = 0;
      if (!requiredOnlyPrev)
        logReconnect(
            "required: reconnect is switched off (doNotReconnect) but this location runs on a required route {} — "
            "still probing and publishing the verdict, nothing else",
            tagList(in.req));
    }
    requiredOnlyPrev = in.requiredOnly;
    probing = enabled || in.requiredOnly;
    // Seen at once: a host shows the supervisor probing (waiting for its
    // first probe) rather than off for the interval before that probe.
    noteSeen();
    // Stays in the loop instead of leaving, so turning reconnect back on is noticed after one
    // interval. The counters are cleared so that probing then starts with a clean slate.
    if (!enabled && !in.requiredOnly) {
      fails = vetoes = sameRedials = slowStreak = 0;
      idleLogged = false;
      idle.clear();
      base::SleepFor(reconnectProbeInterval());
      return true;
    }

    // After one failure, or one that proved nothing, the next probe comes after the short confirm
    // delay; otherwise the back-off applies. A required route is additionally capped, so its
    // verdict does not grow old during a long outage.
    base::Duration wait = (fails == 1 || inconclusive) ? tm.confirmDelay : reconnBackoff();
    if (!in.req.empty()) wait = std::min(wait, st.requiredProbeCap);
    kickChan kick;
    if (in.sel) {
      kick = sh->kick->ch;
    } else {
      // With no selector to listen to, a leftover kick is discarded, so it cannot cut short a wait
      // later on.
      sh->kick->ch->TryRecv();
    }
    // Wall time moves on while the device sleeps, which a monotonic clock need not do; the
    // difference is how a suspend is noticed.
    auto cycleStart = wallNow();
    auto w = idle.waitKick(wait, reconnectProbeInterval(), tm.idleSpan, tm.idleSlice, epoch(), kick);
    if (stale()) return false;
    // Traffic seen by the selector ends the outage: everything gathered about it is dropped, but
    // the cycle goes on to probe at once instead of waiting again.
    if (w.kicked) {
      fails = vetoes = sameRedials = 0;
      reconnResetBudget();
      sh->flushRollup();
      logReconnect("the leg selector reports traffic again — outage counters and back-off cleared, probing now");
      outageStart.reset();
      lastRequiredFetch.reset();
      slowStreak = 0;
      inconclusive = idleLogged = escalateLogged = deadLogged = fallbackTried = false;
      clearRequiredFlags();
    }
    if (!w.kicked) {
      auto elapsed = wallNow() - cycleStart;
      // With a planned wait of 10s and a slack of 20s, more than 30s of wall time counts as a
      // suspend. The outage state is cleared and no probe is made this cycle, so failures from
      // before the sleep do not add up with later ones.
      if (elapsed > tm.wakeSlack + w.total) {
        if (sh->rollup->wake(logClock()))
          logReconnect("supervisor wake/suspend detected (elapsed {}s vs {}s expected) — skipping one probe cycle",
                       secsOf(duration_cast<base::Duration>(elapsed)), secsOf(w.total));
        publishLivenessPending(sh->rollup->pending(logClock()));
        fails = vetoes = sameRedials = 0;
        reconnResetBudget();
        outageStart.reset();
        slowStreak = 0;
        idleLogged = escalateLogged = fallbackTried = false;
        return true;
      }
    }
    // Read again because the policy may have changed during the wait. Switched off, a plain
    // session goes back to idling, while one on a required route continues with probe and verdict
    // only.
    enabled = reconnectEnabled();
    if (!enabled && in.req.empty()) {
      fails = vetoes = slowStreak = 0;
      return true;
    }
    if (!enabled) in.requiredOnly = true;
    if (w.total > wait && !idleLogged) {
      logReconnectGated(
          "liveness: no TUN traffic since the last ALIVE probe — probing every {}s while the tunnel stays idle (any "
          "traffic restores the {}s cadence)",
          secsOf(tm.idleSpan), secsOf(wait));
      idleLogged = true;
    }
    // The time is noted before the task starts, so a slow or failed prefetch is not started again
    // until a full period has passed. Its own task keeps the fetch from delaying the probe.
    if (!in.requiredOnly && (!in.sel || !in.sel->blocked()) && base::Now() - lastPrefetch >= tm.prefetchEvery) {
      lastPrefetch = base::Now();
      auto tr = t();
      int64_t ep = epoch();
      base::spawn("prefetch", [ep, tr] { prefetchTask(ep, tr); });
    }
    // With no usable leg a probe would tell nothing. The cycle skips it, renews the stamp of the
    // standing verdict and goes straight to the ladder, where a fresh config can still help.
    in.blocked = in.sel && in.sel->blocked();
    if (in.blocked) {
      reconnectVerdictRestamp();
      fails = 0;
      idleLogged = inconclusive = false;
      if (in.requiredOnly) return true;
    }

    in.probeStart = base::Now();
    // Read before the probe, so that a move of the selector during it can be detected afterwards.
    in.activeTag = in.sel ? in.sel->activeTCP() : "";
    bool alive = !in.blocked && probeLivenessThrough(t());
    int64_t rttMs = duration_cast<milliseconds>(base::Now() - in.probeStart).count();
    if (stale()) return false;
    if (!in.blocked) {
      lastProbeUnixMs = unixMsOf(std::chrono::system_clock::now());
      lastProbeAlive = alive;
      lastProbeRttMs = rttMs;
      noteSeen();
    }

    // A failure on leg A while the selector has moved to B says nothing about B, so it is not
    // counted. The flag allows this once in a row: if the retry fails as well it is judged
    // normally, even if the leg moved again.
    if (in.sel && !in.blocked && !alive && !in.activeTag.empty() && !inconclusive) {
      std::string newTag = in.sel->activeTCP();
      if (!newTag.empty() && newTag != in.activeTag && !in.sel->blocked()) {
        sh->flushRollup();
        logReconnect(
            "liveness probe through {} FAILED ({}ms) while the leg selector moved to {} — inconclusive, not counted; "
            "probing again through {}",
            in.activeTag, rttMs, newTag, newTag);
        inconclusive = true;
        return true;
      }
    }
    if (!in.blocked) {
      if (in.sel) in.sel->onSample(in.activeTag, rttMs, alive);
      writeLines(sh->rollup->leg(in.activeTag));
    }

    // The order of the tests matters. A core that keeps claiming a live session can excuse two
    // failures; the third is then a first failure and the fourth is DEAD. An alive probe clears
    // both counters. After DEAD, fails returns to 0, so the next verdict again needs two failures.
    enum { kDead, kVetoed, kAlive, kFirst } cls;
    if (in.blocked) {
      cls = kDead;
    } else if (!alive && vetoes < 2 && t()->livenessVeto()) {
      cls = kVetoed;
      ++vetoes;
    } else if (alive) {
      fails = vetoes = 0;
      cls = kAlive;
    } else if (++fails >= 2) {
      fails = 0;
      cls = kDead;
    } else {
      cls = kFirst;
    }

    if (cls == kVetoed) {
      sh->flushRollup();
      logReconnect(
          "liveness probe FAILED ({}ms) but the core reports a live session (veto {}/{}) — treating it as a "
          "probe-path failure (in-tunnel DNS), not a dead exit",
          rttMs, vetoes, 2);
      inconclusive = false;
      return true;
    }
    if (cls == kFirst || cls == kDead) {
      sh->flushRollup();
      // Only the first failure triggers this, giving the transport a chance to move off the route
      // before the confirming probe decides.
      if (cls == kFirst && !in.requiredOnly)
        if (auto* e = dynamic_cast<deadRouteEvader*>(t().get())) e->evadeDeadRoute();
    }

    int64_t threshold = 0;
    // The selector may set a limit for this leg; zero or less means it has none, and the general
    // floor applies.
    if (in.sel) threshold = in.sel->badRTT(in.activeTag);
    if (threshold <= 0) threshold = tm.badRTTFloorMs;
    if (!in.blocked) {
      // A failed probe counts as slow too. With a limit of 800ms, an answer after 900ms is still
      // alive but nudges the routes and adds to the streak.
      if (alive && rttMs <= threshold) {
        slowStreak = 0;
      } else {
        if (auto* n = dynamic_cast<routeNudger*>(t().get())) n->nudgeRoutes();
        ++slowStreak;
      }
    }
    // Runs before the verdict is acted on, so a successful route switch replaces the ladder for
    // this cycle. It is tried only while no route is being avoided. With a selector the streak
    // starts over even if the switch fails; without one, the next slow probe tries again.
    if (slowStreak >= 3 && !in.requiredOnly && t()->avoided().empty()) {
      if (in.sel) slowStreak = 0;
      if (t()->maybeSwitchRoute(rttMs)) {
        if (!in.sel) sh->flushRollup();
        fails = vetoes = sameRedials = 0;
        reconnResetBudget();
        outageStart.reset();
        slowStreak = 0;
        inconclusive = false;
        return true;
      }
    }

    if (cls == kAlive) {
      // Must be computed before outageStart is reset below, or the recovery line would report no
      // outage.
      base::Duration outage = outageStart ? base::Now() - *outageStart : base::Duration::zero();
      writeLines(sh->rollup->alive(logClock(), rttMs, threshold, outage));
      publishLivenessPending(sh->rollup->pending(logClock()));
      supervisorVerdict(in.sel, true, false, false);
      sameRedials = 0;
      reconnResetBudget();
      // Slower idle probing is allowed only after an alive probe that leaves no slow streak
      // standing.
      if (slowStreak == 0) idle.arm();
      outageStart.reset();
      escalateLogged = fallbackTried = deadLogged = false;
      lastRequiredFetch.reset();
      clearRequiredFlags();
      inconclusive = false;
      return true;
    }
    if (cls == kFirst) {
      if (!outageStart) outageStart = in.probeStart;
      sh->flushRollup();
      std::string line = fmt::format("liveness probe vellup/204{} → NO RESPONSE ({}ms) — confirming in {}s",
                                     sh->rollup->through(), rttMs, secsOf(tm.confirmDelay));
      // Once the same-config cap is reached this line would repeat for as long as the outage
      // lasts, so it goes through the gated log.
      if (sameRedials > 3)
        logReconnectGatedText(line);
      else
        logReconnectText(line);
      lastTag = in.activeTag;
      inconclusive = false;
      return true;
    }
    if (in.sel && !in.blocked && !in.requiredOnly) {
      auto [hold, why] = in.sel->redialHold(lastTag);
      if (hold) {
        // Still on the same leg, fails is set to 1 so the very next failure completes the pair
        // again. If the selector has moved, fails stays 0 and the new leg gets two probes of its
        // own. Both cases retry after the confirm delay.
        if (lastTag.empty() || in.sel->activeTCP() == lastTag) {
          in.sel->onSupervisorDead();
          fails = 1;
          inconclusive = false;
        } else {
          inconclusive = true;
        }
        logReconnect(
            "liveness probe vellup/204{} → NO RESPONSE ({}ms) once more, but {} — no DEAD verdict and no re-dial this "
            "cycle, not counted; probing again in {}s",
            sh->rollup->through(), rttMs, why, secsOf(tm.confirmDelay));
        lastTag = in.activeTag;
        slowStreak = 0;
        return true;
      }
    }
    return ladder(in, tm, st);
  }

  // Ends a rung of the ladder.
  bool endRung(bool otherCore, bool setOther = true) {
    // Every rung ends with these two cleared and true returned, so the loop goes on. setOther
    // false leaves the remembered other-core answer as it is.
    slowStreak = 0;
    inconclusive = false;
    if (setOther) prevOtherCore = otherCore;
    return true;
  }

  bool ladder(const cycleInputs& in, const livenessTiming& tm, const supervisorSettings& st) {
    auto cp = controlPlane();
    const std::string kind = t()->coreKind();
    if (!in.blocked) {
      // Published before the control plane is asked, since the fetch may take a while. When
      // blocked, nothing was probed and the selector's own verdict stands.
      supervisorVerdict(in.sel, false, true, escalateLogged && in.req.empty());
      if (!in.requiredOnly && in.sel) in.sel->onSupervisorDead();
    }
    if (in.requiredOnly) {
      if (!deadLogged) {
        logReconnect(
            "required: the route did not answer 2 probes — DEAD verdict published; reconnect is switched off, so "
            "nothing is re-dialled or fetched");
        deadLogged = true;
      }
      return endRung(false, false);
    }
    // Still unset when the pool was blocked from the start, because that path skips the
    // first-failure step.
    if (!outageStart) outageStart = in.probeStart;
    const bool capHolds = prevOtherCore && sameRedials > 3;
    const bool fallbackDue = in.req.empty() && coreFallbackDue(kind, sameRedials, fallbackTried);
    // A required route spaces its fetches by requiredFetchEvery; other sessions ask on each dead
    // cycle. Once the cap holds and the last answer was for another core, asking stops, except for
    // a core fallback that is due.
    bool doFetch = in.req.empty() || !lastRequiredFetch || base::Now() - *lastRequiredFetch >= st.requiredFetchEvery;
    if (capHolds && !fallbackDue) doFetch = false;

    freshFetchResult res;
    // Carried over so that a cycle without a fetch keeps the earlier answer; otherwise ending the
    // rung would clear it and fetching would resume.
    res.otherCore = prevOtherCore;
    fetchLogSinkPtr sink;
    if (doFetch) {
      if (!in.req.empty()) lastRequiredFetch = base::Now();
      if (fallbackDue)
        logReconnect(
            "core fallback: the {} session stayed dead through {} same-config re-dials — asking the control plane "
            "once for the singbox form (coreFallback)",
            kind, 3);
      // Past the cap the fetch log is collected instead of written. It is flushed when there is
      // news, such as a fresh config or an answer for another core; otherwise one gated line sums
      // it up.
      if (sameRedials > 3 && !fallbackDue) sink = std::make_shared<fetchLogSink>();
      res = cp->fetchFresh ? cp->fetchFresh(epoch(), kind, fallbackDue, sink) : freshFetchResult{};
      if (sink && res.otherCore) {
        sink->flush();
        sink.reset();
      }
      // Only an answer uses up the one fallback try; a request that got no reply may be repeated.
      if (fallbackDue && res.answered) fallbackTried = true;
      if (res.answered && !stale()) {
        if (in.sel) in.sel->onReferenceAnswered();
        bool changed = false;
        {
          // The lock covers the comparison and the update together. The restamp comes after it is
          // released, and only if a value really changed.
          std::lock_guard lk(reconnectStateMu());
          if (verdictAcct.load() != res.acct) changed = true;
          verdictAcct.store(res.acct);
          if (res.reqUnavailable) {
            if (!verdictReq.load()) changed = true;
            verdictReq.store(true);
          }
        }
        if (res.reqUnavailable && !reqUnavailLogged) {
          logReconnect("required: the control plane says the required leg is unavailable — no other route is tried");
          reqUnavailLogged = true;
        }
        if (changed) reconnectVerdictRestamp();
      }
    }
    if (stale()) return false;
    // The kick is only looked at and stays queued, so the next cycle's wait can still find it and
    // clear the outage state there.
    if (in.sel && sh->kick->ch->Size() > 0) {
      logReconnect(
          "the leg selector reported traffic again while the control plane was being asked — this outage is over, "
          "nothing is re-dialled");
      return endRung(res.otherCore);
    }
    std::string cfg = res.cfg;
    if (res.asked && in.sel && !in.blocked && !fallbackDue && !in.sel->blocked()) {
      bool moved = !lastTag.empty() && in.sel->activeTCP() != lastTag;
      // The fetch took time, so the selector is asked once more, but only where a re-dial would
      // bring nothing new: no config, an unchanged one, or a leg that has moved. A really fresh
      // config on the same leg is not held back.
      if (moved || cfg.empty() || configHash(cfg) == seedSum) {
        auto [hold, why] = in.sel->redialHold(lastTag);
        if (hold) {
          // Caches the config that was fetched but not dialled, so that a later cycle whose fetch
          // fails can still use it.
          if (!cfg.empty()) storePrefetchedConfigKind(epoch(), kind, cfg);
          if (!moved) fails = 1;
          logReconnect("the control plane was asked for a config, and meanwhile {} — no re-dial this cycle, not "
                       "counted; probing again in {}s",
                       why, secsOf(tm.confirmDelay));
          lastTag = in.activeTag;
          slowStreak = 0;
          inconclusive = moved;
          return true;
        }
      }
    }
    // Counted only after the early returns above, so cycles reported as not counted do not
    // lengthen the back-off.
    reconnBumpBudget();

    bool escalated = false;
    if (!in.req.empty()) {
      if (res.otherCore && !reqIgnoredLogged) {
        logReconnect(
            "required: the control plane now answers this location with a config for the {} core — ignored until the "
            "user reconnects (a required route is never left)",
            res.otherKind);
        reqIgnoredLogged = true;
      }
    } else if (res.otherCore && res.otherNode) {
      auto [nt, switched, reinstalled] = supervisorCrossCore(res);
      if (switched) {
        const std::string oldKind = kind;
        // Written to the shared state, so a restarted body continues on the new core.
        sh->t = nt;
        if (noteUDPRouteChangedHook) noteUDPRouteChangedHook(epoch(), nt);
        // The new core runs another config, so later answers must be compared with that one and
        // not with the retired core's.
        seedSum = redialSeedSum(nt);
        sameRedials = fails = vetoes = 0;
        if (stale()) return false;
        bool alive = probeLivenessThrough(nt);
        if (stale()) return false;
        writeReconnectStateEsc(alive, !alive, false);
        const std::string newKind = nt->coreKind();
        if (alive) {
          logReconnect("RECONNECTED on the {} core (was {}; in-core: the tunnel and its routes stay up)", newKind,
                       oldKind);
          // The outage start and attempt count are read here, before the lines below reset them.
          telemNoteInCoreReconnect(newKind, true, true, outageStart, currentReconnCount(), oldKind + ">" + newKind);
          reconnResetBudget();
          statsAfterSwitch(nt, epoch(), oldKind, fallbackDue);
          outageStart.reset();
        } else {
          logReconnect(
              "the {} core is installed but its exit did not answer the first probe yet — keeping it and re-dialing "
              "it with backoff",
              newKind);
        }
        escalateLogged = false;
        prevOtherCore = false;
        return endRung(false, false);
      }
      if (in.sel && sh->kick->ch->Size() > 0) {
        logReconnect(
            "the leg selector reported traffic again while the other core was being built — no escalation, this "
            "outage is over");
        return endRung(res.otherCore);
      }
      writeReconnectStateEsc(false, true, true);
      if (!escalateLogged)
        logReconnect(
            "the control plane serves this location on the {} core and this process cannot switch to it in-core — "
            "asking the app for a full reconnect (verdict escalate)",
            res.otherKind);
      escalateLogged = true;
      if (reinstalled) {
        logReconnect("the retired {} core was re-installed after the failed swap — it counts as this cycle's re-dial",
                     kind);
        // Putting the old core back was already a fresh start for it, so the rung ends without a
        // second re-dial.
        return endRung(res.otherCore);
      }
      // Remembered so that a failed probe after the re-dial below publishes its verdict with the
      // escalate mark still set.
      escalated = true;
    } else if (capHolds && res.otherCore && !fallbackDue) {
      writeReconnectStateEsc(false, true, true);
      escalated = true;
    }

    bool dropped = false;
    if (!in.req.empty() && !cfg.empty()) {
      // Without a hook to compare the routes, the config is treated as not matching. Setting
      // dropped also keeps the cached prefetch from stepping in for a config that was refused.
      if (!(cp->legSameRequired && cp->legSameRequired(kind, cfg, in.req))) {
        if (!reqIgnoredLogged) {
          logReconnect("required: the fetched config marks {}, this session {} — ignored until the user reconnects",
                       tagList(cp->requiredTagsOf ? cp->requiredTagsOf(cfg) : std::vector<std::string>{}),
                       tagList(in.req));
          reqIgnoredLogged = true;
        }
        cfg.clear();
        dropped = true;
      }
    }
    // The cache is used only if no config is in hand, the required leg was not reported
    // unavailable and nothing was refused above. A cached config must pass the same required-route
    // test.
    if (cfg.empty() && !res.reqUnavailable && !dropped) {
      std::string cached = takePrefetchedConfigKind(epoch(), kind);
      if (!cached.empty()) {
        if (!in.req.empty() && !(cp->legSameRequired && cp->legSameRequired(kind, cached, in.req))) {
          if (!reqIgnoredLogged) {
            logReconnect("required: the cached config marks {}, this session {} — ignored until the user reconnects",
                         tagList(cp->requiredTagsOf ? cp->requiredTagsOf(cached) : std::vector<std::string>{}),
                         tagList(in.req));
            reqIgnoredLogged = true;
          }
        } else {
          cfg = cached;
          std::string line = fmt::format("live config fetch failed → using cached background prefetch ({} bytes)",
                                         cfg.size());
          if (sink)
            sink->add(line);
          else
            logReconnectText(line);
        }
      }
    }
    bool fresh = false;
    if (!cfg.empty()) {
      uint64_t h = configHash(cfg);
      // The new hash is recorded before the dial, so if this config fails, the same bytes count as
      // unchanged next time and fall under the cap.
      if (h != seedSum) {
        fresh = true;
        seedSum = h;
      }
    }
    if (sink && fresh) {
      sink->flush();
      sink.reset();
    }
    if (in.sel && !fresh && in.sel->blocked()) {
      // Counted although nothing is dialled, so a blocked pool also advances towards the core
      // fallback and the cap.
      if (sameRedials <= 3) ++sameRedials;
      if (res.answered && !res.cfg.empty()) in.sel->onSameConfigAnswered();
      if (!deadLogged) {
        logReconnect(
            "no leg is usable — the selector re-checks them itself, so the same config is not re-dialled (a fresh "
            "config still is)");
        deadLogged = true;
      } else if (sink) {
        logReconnectGated(
            "still dead — no leg is usable; the leg selector re-checks the legs itself (no same-config re-dial); last "
            "refetch: {}",
            sink->why("no answer"));
      }
      return endRung(res.otherCore);
    }
    bool redial = false;
    // A fresh config starts the count over. Otherwise three cycles re-dial and take it from 0 to
    // 3, the fourth logs that the cap is reached and sets it to 4, and later ones only probe.
    if (fresh) {
      sameRedials = 0;
      redial = true;
    } else if (sameRedials < 3) {
      ++sameRedials;
      redial = true;
    } else if (sameRedials == 3) {
      sameRedials = 4;
      logReconnect(
          "same config re-dialled {} times without the probe recovering — it is not helping, so no more re-dials "
          "until a FRESH config arrives or the probe comes back (still probing; the tunnel is left alone instead of "
          "having its connections reset every cycle)",
          3);
    }
    if (!redial) {
      if (sink)
        logReconnectGated("still dead — the same-config cap holds (no re-dial); last refetch: {}",
                          sink->why("no answer"));
      if (res.otherCore && !capHolds)
        logReconnect(
            "the control plane answers this location with a config for ANOTHER core (live core: {}) — fresh-config "
            "fetch SUSPENDED while the same-config cap holds (still probing; an alive probe re-arms it; switching "
            "cores takes a user reconnect)",
            kind);
      return endRung(res.otherCore);
    }

    const int n = currentReconnCount();
    logReconnect("tunnel DEAD (2 probes failed) → reconnect attempt #{}", n);
    // An empty cfg asks for a re-dial of the config already in use.
    bool ok = t()->rebuild(cfg, epoch());
    if (!ok) {
      logReconnect("re-dial FAILED — keeping tunnel up (no leak), will retry with backoff");
      // The budget has already been raised, so the next attempt comes after a longer wait until
      // the cap is reached.
      return endRung(res.otherCore);
    }
    const std::string label = cfg.empty() ? "SAME config" : "FRESH ssconf route";
    const bool current = !stale();
    if (current && noteUDPRouteChangedHook) noteUDPRouteChangedHook(epoch(), t());
    // Asked for again because the rebuild may have brought a new selector; the one taken at the
    // start of the cycle may belong to the old pool.
    legSelectorPtr sel2 = legSelOf(t());
    bool alive = false;
    std::string suffix;
    if (sel2 && sel2->blocked()) {
      if (!stale()) reconnectVerdictRestamp();
      suffix = "; no leg of the rebuilt pool is usable yet — the leg selector re-checks them (its verdict stands)";
    } else if (stale()) {
      suffix.clear();
    } else {
      auto ps = base::Now();
      alive = probeLivenessThrough(t());
      int64_t ms = duration_cast<milliseconds>(base::Now() - ps).count();
      if (stale()) return false;
      supervisorVerdict(sel2, alive, !alive, !alive && escalated);
      std::string via;
      if (sel2 && !sel2->activeTCP().empty()) via = " through " + sel2->activeTCP();
      if (!alive) {
        suffix = "; its first probe" + via + " still FAILED (the next cycle decides)";
      } else {
        suffix = fmt::format("; probe{} ALIVE ({}ms)", via, ms);
        // A failed probe here resets nothing and is not counted in fails, so the next cycle judges
        // the rebuilt tunnel by its own probes.
        fails = vetoes = sameRedials = 0;
        reconnResetBudget();
        escalateLogged = fallbackTried = false;
      }
    }
    logReconnect(
        "RECONNECTED via {} on the {} core (in-core: the tunnel and its routes stay up; connections open at the swap "
        "may be reset){}",
        label, kind, suffix);
    if (!stale()) {
      // Needs the outage start, so it must run before the reset just below.
      telemNoteInCoreReconnect(kind, !cfg.empty(), alive, outageStart, n, "");
      statsAfterRedial(t(), epoch());
    }
    if (alive) outageStart.reset();
    return endRung(res.otherCore);
  }

  crossCoreResult supervisorCrossCore(const freshFetchResult& res) {
    if (!res.otherNode) return {};
    std::string js = configNodeJSON(*res.otherNode);
    uint64_t h = configHash(js);
    // A config that failed to build would fail again each cycle, so one with the same hash is
    // refused at once. Only the latest failure is remembered, and a successful swap forgets it.
    if (h == crossSeed) {
      logReconnect("cross-core: this {} config already failed to build in-core — not rebuilding it again (escalating "
                   "instead)",
                   res.otherKind);
      return {};
    }
    auto r = crossCoreRebuildEx(t(), *res.otherNode, epoch());
    if (r.swapped) {
      crossSeed = 0;
      return {r.t, true, false};
    }
    crossSeed = h;
    return {nullptr, false, r.reinstalled};
  }
};

}  // namespace

supervisorSeen lastSupervisorSeen() {
  std::lock_guard lk(seenMu);
  // A record from an earlier connection is answered as an empty one, so its probes are not shown
  // as the present state.
  if (seenEpoch != currentConnEpoch()) return {};
  return seenRecord;
}

void startLivenessSupervisor(int64_t epoch, liveTransportPtr t) {
  if (!t) return;
  {
    std::lock_guard lk(reconnectStateMu());
    // Verdict state is cleared only when it belongs to another epoch, so starting again within the
    // same connection keeps it.
    if (verdictEpoch.load() != epoch) clearReconnectStateLocked();
  }
  auto sh = std::make_shared<supShared>();
  sh->epoch = epoch;
  sh->t = std::move(t);
  sh->kick = std::make_shared<supKick>();
  sh->kick->epoch = epoch;
  // Published before the task starts, so a selector that reports traffic early already has a
  // channel to reach.
  publishSupKick(sh->kick);
  sessionLogGatesStart();
  publishLivenessPending("");
  sh->rollup = std::make_shared<aliveRollup>(curSupervisorSettings().rollupEvery);
  sh->logGen = routeLogGeneration();
  // The hook holds a weak pointer, so the global registration does not keep the transport and the
  // log state alive after the task has gone.
  std::weak_ptr<supShared> weak = sh;
  setSessionLogEndHook([weak] {
    if (auto s = weak.lock()) s->sessionLogEnd();
  });
  // Raised before the spawn, so the task is counted from the moment it is requested, even if it
  // has not run yet.
  tasksRunning.fetch_add(1);
  base::spawn("liveness", [sh, weak] {
    runContained(sh->epoch, "liveness supervisor", [sh, weak] {
      // On a restart the previous exit has already run the end step and set endRan. Both the flag
      // and the hook are set up again so this run can close its log as well.
      if (sh->started) {
        {
          std::lock_guard lk(sh->endMu);
          sh->endRan = false;
        }
        setSessionLogEndHook([weak] {
          if (auto s = weak.lock()) s->sessionLogEnd();
        });
      }
      sh->started = true;
      // A destructor does the closing, so it happens on a normal return and also when an exception
      // unwinds the body.
      struct onExit {
        supShared* s;
        ~onExit() { s->sessionLogEnd(); }
      } atExit{sh.get()};
      supervisorRun(sh).run();
    });
    tasksRunning.fetch_sub(1);
  });
}

}  // namespace config
