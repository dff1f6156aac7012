/*
 * Carries a leg selector's verdicts and pin snapshots to the reconnect state, the route display,
 * telemetry and stats reports. Selectors call legVerdictPublish and legPinsPublish, which run the
 * hooks set by installLegPublication. A verdict is written at once on the caller's thread, while a
 * snapshot is queued and applied in order by a single drain task. Work carries its connection
 * epoch and is dropped once that is no longer current. Snapshots also leave the legs' kinds and
 * the required flag for later verdict events to use.
 */
#include "core/config/legsvc/publication.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <thread>
#include <deque>
#include <map>
#include <mutex>
#include <random>

#include "core/config/controlplane/mirror_hunt.h"
#include "core/config/controlplane/stats.h"
#include "core/config/legsvc/leg_text.h"
#include "core/config/supervision/epoch.h"
#include "core/config/supervision/reconnect_policy.h"
#include "core/config/supervision/reconnect_state.h"
#include "core/config/supervision/route_decision.h"
#include "core/config/supervision/telemetry.h"
#include "core/config/liveness/waits.h"
#include "platform/base/task.h"
#include "platform/base/sync.h"
#include "platform/base/timer.h"

namespace config {

std::atomic<int64_t> legPostFailoverDelayMs{3000};
// Shortest distance between two failover reports of the same epoch; a new epoch does not wait for
// it.
std::atomic<int64_t> legPostFailoverSpacingMs{60000};

namespace {

// At this depth the oldest waiting job is folded into the new one instead of letting the queue
// grow.
constexpr size_t kLegPinsQueue = 16;

std::mutex legPubHooksMu;
legVerdictPublishFn legPubVerdictHook;                         // guarded by legPubHooksMu
legPinsPublishFn legPubPinsHook;                               // guarded by legPubHooksMu
std::function<void(const liveTransportPtr&)> legPubStatsHook;  // guarded by legPubHooksMu

// Verdict events of one epoch.
struct legPubEvents {
  std::mutex mu;
  int64_t epoch = 0;
  // Until this is true, lastAlive and lastTag hold nothing from the current epoch.
  bool seen = false;
  bool lastAlive = false;
  std::string lastTag;
  // Leg tag to kind, as of the last snapshot.
  std::map<std::string, std::string> kinds;
  bool required = false;
};
// The publication's state is never destroyed: selectors' tasks still ending
// at exit publish.
legPubEvents& legPubEventState() {
  static auto* e = new legPubEvents;
  return *e;
}

struct legPinsJob {
  int64_t epoch = 0;
  // May be null; otherwise it keeps the transport alive while the job waits.
  liveTransportPtr t;
  legSelSnapshot s;
  bool died = false;
};
struct legPubQueue {
  std::mutex mu;
  base::CondVar idle;
  std::deque<legPinsJob> jobs;
  // True from the moment a drain is decided on until that drain finds the queue empty; both
  // changes happen under mu.
  bool running = false;
};
legPubQueue& legPubPins() {
  static auto* q = new legPubQueue;
  return *q;
}

struct legPubLastSwitch {
  std::mutex mu;
  int64_t epoch = 0;
  bool has = false;
  legSnapSwitch sw;
};
legPubLastSwitch& legPubSwitch() {
  static auto* s = new legPubLastSwitch;
  return *s;
}

struct legPubReport {
  std::mutex mu;
  int64_t epoch = 0;
  bool has = false;
  base::TimePoint at{};
};
legPubReport& legPubReportState() {
  static legPubReport r;
  return r;
}

std::string legPubKindOf(const legSelSnapshot& s, std::string_view tag) {
  for (const auto& l : s.Legs) {
    if (l.Tag == tag) return l.Kind;
  }
  return "";
}

void legPinsApply(const legPinsJob& job) {
  // Checked again here because the epoch can change while the job waits in the queue.
  if (job.epoch != currentConnEpoch()) return;
  // One lookup serves both the route object and the log, so its cache makes them show the same
  // routes.
  legRouteOfFn routeOf = legRouteOfFor(job.t);
  SetLastRouteDecision(legRouteObjectWith(routeOf, job.s));
  if (job.s.Report) legRouteBlockLog(job.epoch, routeOf, job.s);
  if (!job.s.Switches.empty()) {
    // Only the newest switch is reported. Later snapshots can still carry it, so legPinsNewSwitch
    // lets it through once.
    const legSnapSwitch& sw = job.s.Switches.back();
    if (legPinsNewSwitch(job.epoch, sw)) {
      if (job.died) telemNoteLeg(sw.From, legPubKindOf(job.s, sw.From), "dead", sw.Why);
      telemNoteLeg(sw.To, legPubKindOf(job.s, sw.To), "pin", sw.Why);
    }
  }
  if (job.died && job.t) legPostFailoverReport(job.epoch, job.t);
}

void legPinsDrain() {
  auto& q = legPubPins();
  for (;;) {
    legPinsJob job;
    {
      std::lock_guard lk(q.mu);
      // The emptiness check and clearing `running` share one lock. A publisher then either sees a
      // drain that will still take its job or starts a new one; split apart, a job could be left
      // waiting with nobody to drain it.
      if (q.jobs.empty()) {
        q.running = false;
        q.idle.notify_all();
        return;
      }
      job = std::move(q.jobs.front());
      q.jobs.pop_front();
    }
    // Runs without the queue lock, so publishers are not held up. A panic is contained per job,
    // otherwise `running` would stay set with no drain behind it.
    containPanic("leg pins publish", [&] { legPinsApply(job); });
  }
}

}  // namespace

// ---- Hooks ----

void setLegVerdictPublish(legVerdictPublishFn fn) {
  std::lock_guard lk(legPubHooksMu);
  legPubVerdictHook = std::move(fn);
}

void setLegPinsPublish(legPinsPublishFn fn) {
  std::lock_guard lk(legPubHooksMu);
  legPubPinsHook = std::move(fn);
}

void setLegPostFailoverStats(std::function<void(const liveTransportPtr&)> fn) {
  std::lock_guard lk(legPubHooksMu);
  legPubStatsHook = std::move(fn);
}

// The hook is copied under the lock and called outside it, so it may take its time or replace
// hooks itself. Without a hook the verdict is dropped.
void legVerdictPublish(int64_t epoch, bool alive, bool required, std::string_view tag, std::string_view cause) {
  legVerdictPublishFn fn;
  {
    std::lock_guard lk(legPubHooksMu);
    fn = legPubVerdictHook;
  }
  if (fn) fn(epoch, alive, required, tag, cause);
}

void legPinsPublish(int64_t epoch, const liveTransportPtr& t, bool died, const legSelSnapshot& s) {
  legPinsPublishFn fn;
  {
    std::lock_guard lk(legPubHooksMu);
    fn = legPubPinsHook;
  }
  if (fn) fn(epoch, t, died, s);
}

void installLegPublication() {
  setLegVerdictPublish(legVerdictPublishImpl);
  setLegPinsPublish(legPinsPublishImpl);
  setLegRefetchQuery(legRefetchQuery);
}

// ---- Verdicts ----

void legVerdictPublishImpl(int64_t epoch, bool alive, bool required, std::string_view tag, std::string_view cause) {
  if (epoch != currentConnEpoch()) return;
  {
    std::lock_guard lk(reconnectStateMu());
    // Repeated under the lock, because the epoch may have moved on while this thread waited for
    // it; an old verdict must not overwrite the new epoch's state.
    if (epoch != currentConnEpoch()) return;
    verdictEpoch.store(epoch);
    if (alive) {
      writeReconnectStateLocked(true, false, false);
    } else {
      // A dead verdict that follows a dead one keeps the escalation already set. The first
      // verdict, or one after an alive state, starts without it.
      bool escalate = verdictWritten.load() && !verdictAlive.load() && verdictEscalate.load();
      verdictReq.store(required);
      writeReconnectStateLocked(false, true, escalate);
    }
  }
  if (alive) kickSupervisor(epoch);
  // True only when a leg came back after a failure; the null transport makes the report use
  // whichever one is live when it is sent.
  if (legVerdictEvent(epoch, alive, required, tag, cause)) legPostFailoverReport(epoch, nullptr);
}

// Records the verdict, notes telemetry for real changes and returns true only for a dead-to-alive
// change within the epoch. For example, dead "a", dead "a", dead "b", alive gives three events,
// the second verdict being a repeat, and only the last call returns true. An epoch that opens
// alive gives no event.
bool legVerdictEvent(int64_t epoch, bool alive, bool required, std::string_view tag, std::string_view cause) {
  auto& e = legPubEventState();
  bool repeat = false, first = false, reqLegs = false;
  std::string kind;
  {
    std::lock_guard lk(e.mu);
    if (e.epoch != epoch) {
      e.epoch = epoch;
      e.seen = false;
      e.kinds.clear();
      e.required = false;
    }
    // An alive verdict repeats whatever its tag, but a dead one only for the same tag: another
    // leg's death is news.
    repeat = e.seen && e.lastAlive == alive && (alive || e.lastTag == tag);
    first = !e.seen;
    e.seen = true;
    e.lastAlive = alive;
    e.lastTag = std::string(tag);
    if (auto it = e.kinds.find(std::string(tag)); it != e.kinds.end()) kind = it->second;
    reqLegs = e.required;
  }
  if (repeat || (first && alive)) return false;
  // Counts as a required failure if either the caller says so or the last snapshot listed required
  // legs.
  std::string ev = alive ? "alive" : ((required || reqLegs) ? "required_fail" : "dead");
  telemNoteLeg(tag, kind, ev, cause);
  return alive;
}

// ---- Pins ----

void legNoteSnapshot(int64_t epoch, const legSelSnapshot& s) {
  auto& e = legPubEventState();
  std::lock_guard lk(e.mu);
  // Forgets the verdict history, so the first verdict of the new epoch is not compared with one
  // from the old.
  if (e.epoch != epoch) {
    e.epoch = epoch;
    e.seen = false;
  }
  e.kinds.clear();
  for (const auto& l : s.Legs) e.kinds[l.Tag] = l.Kind;
  e.required = !s.Required.empty();
}

// Remembers the leg kinds right away, so a verdict that follows finds them, and leaves the slower
// work to the drain task.
void legPinsPublishImpl(int64_t epoch, const liveTransportPtr& t, bool died, const legSelSnapshot& s) {
  if (epoch != currentConnEpoch()) return;
  legNoteSnapshot(epoch, s);
  auto& q = legPubPins();
  bool start = false;
  {
    std::lock_guard lk(q.mu);
    legPinsJob job{epoch, t, s, died};
    if (q.jobs.size() >= kLegPinsQueue) {
      legPinsJob old = std::move(q.jobs.front());
      q.jobs.pop_front();
      // A job squeezed out hands its death and, unless the new one has its own, its decision
      // report to the new job, so neither is lost. A job of another epoch is simply discarded.
      if (old.epoch == epoch) {
        job.died = job.died || old.died;
        if (!job.s.Report && old.s.Report) {
          job.s.Report = true;
          job.s.Decision = old.s.Decision;
          job.s.DecisionMs = old.s.DecisionMs;
          job.s.DecisionNote = old.s.DecisionNote;
          job.s.DecisionRace = old.s.DecisionRace;
        }
      }
    }
    q.jobs.push_back(std::move(job));
    // At most one drain exists at a time, which keeps the jobs in the order they were published.
    if (!q.running) {
      q.running = true;
      start = true;
    }
  }
  // Done after the queue lock is released, since the fallback drains on this very thread and takes
  // that lock itself.
  if (start) {
    base::Task task = base::spawn("leg-pins", legPinsDrain);
    if (!task.Joinable()) {
      legPinsDrain();  // no task could start: drain here
    } else {
      task.Detach();
    }
  }
}

// Must not be called from within a queued job: `running` stays true while a job is applied, so the
// wait would never end.
void legPinsWaitIdle() {
  auto& q = legPubPins();
  std::unique_lock lk(q.mu);
  q.idle.wait(lk, [&] { return !q.running && q.jobs.empty(); });
}

// Compares with the last switch only and remembers the new one in the same step. The same switch
// in another epoch counts as new.
bool legPinsNewSwitch(int64_t epoch, const legSnapSwitch& sw) {
  auto& l = legPubSwitch();
  std::lock_guard lk(l.mu);
  if (l.has && l.epoch == epoch && l.sw == sw) return false;
  l.has = true;
  l.epoch = epoch;
  l.sw = sw;
  return true;
}

void legPostFailoverReport(int64_t epoch, const liveTransportPtr& t) {
  {
    auto& r = legPubReportState();
    std::lock_guard lk(r.mu);
    base::TimePoint now = base::Now();
    // The slot is claimed before the task starts, so calls close together yield one report. At the
    // default 60000 ms, a second call after 59 s is dropped and one after 60 s goes through.
    if (r.has && r.epoch == epoch && now - r.at < std::chrono::milliseconds(legPostFailoverSpacingMs.load())) return;
    r.has = true;
    r.epoch = epoch;
    r.at = now;
  }
  base::Task task = base::spawn("leg-stats", [epoch, t] {
    containPanic("post-failover stats report", [&] {
      // The delay runs on its own task, so the caller does not wait for it; the epoch is checked
      // afterwards because it may have changed meanwhile.
      base::SleepFor(std::chrono::milliseconds(legPostFailoverDelayMs.load()));
      if (epoch != currentConnEpoch()) return;
      liveTransportPtr use = t ? t : liveTransportNow();
      if (!use) return;
      std::function<void(const liveTransportPtr&)> fn;
      {
        std::lock_guard lk(legPubHooksMu);
        fn = legPubStatsHook;
      }
      if (fn) {
        fn(use);
      } else {
        reconnectSendStatsCore(use, "", false);
      }
    });
  });
  task.Detach();
}

// Returns a function that names a leg's route. It captures `t` because `info` points into that
// object, and its copies share one cache. The cache has no lock, so use the function from one
// thread at a time.
legRouteOfFn legRouteOfFor(const liveTransportPtr& t) {
  auto cache = std::make_shared<std::map<std::string, std::pair<std::string, std::string>>>();
  auto* info = dynamic_cast<legRouteInfo*>(t.get());
  return [t, info, cache](std::string_view tag, std::string_view kind) -> std::pair<std::string, std::string> {
    std::pair<std::string, std::string> got;
    if (info && !tag.empty()) {
      auto it = cache->find(std::string(tag));
      // Empty answers are cached as well, so the transport is asked once per tag.
      if (it == cache->end()) it = cache->emplace(std::string(tag), info->legRoute(tag)).first;
      got = it->second;
      if (!got.first.empty()) return got;
    }
    // Fallback when the transport names no route: "awg" gives "awg/udp/xray", an empty kind
    // "xray", and "vless" would give "vless/xray". The second part of the transport's answer is
    // still passed on.
    std::string desc = kind == "awg" ? "awg/udp/xray" : kind.empty() ? "xray" : std::string(kind) + "/xray";
    return {desc, got.second};
  };
}

// ---- Services ----

legPolicy legPolicyNow() {
  reconnectPolicy p = reconnectPolicySnapshot();
  legPolicy l;
  l.bulk = p.bulkProbe;
  l.awgOff = p.awgLegOff;
  l.hy2Off = p.hy2LegOff;
  l.legSelect = p.legSelect;
  l.stallOff = p.legStallOff;
  l.udpFullOff = p.legUdpFullOff;
  l.legProbe = p.legProbe;
  // -1 marks a tolerance that was not set, since 0 can be a real setting.
  l.toleranceMs = p.legToleranceSet ? p.legToleranceMs : -1;
  return l;
}

std::string legBulkURL() {
  reconnectPolicy p = reconnectPolicySnapshot();
  std::string host = p.notifyHost;
  while (!host.empty() && std::isspace(static_cast<unsigned char>(host.back()))) host.pop_back();
  size_t b = 0;
  while (b < host.size() && std::isspace(static_cast<unsigned char>(host[b]))) ++b;
  host = host.substr(b);
  for (auto& c : host) c = char(std::tolower(static_cast<unsigned char>(c)));
  // An empty URL is how the bulk probe learns that it is off. The host is trimmed and lowered
  // before this check, so stray blanks or capitals do not decide it.
  if (!p.bulkProbe || !reconnectMirrorUsable(host)) return "";
  // One generator per thread, as the engine has no locking of its own.
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  // Dropping one bit keeps the id within the range of a signed 64-bit integer.
  uint64_t id = rng() >> 1;
  return fmt::format("https://{}/app/v1/server/16kb?id={}&raw=1&n={}", host, id, 32768);
}

// Keeps only letters, digits and - . : @ _, so the result cannot break the comma-separated list or
// the query around it. It stops at 64 characters, and text with none of these gives "".
std::string legQueryToken(std::string_view text) {
  std::string out;
  for (char c : text) {
    bool keep = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' ||
                c == '.' || c == ':' || c == '@' || c == '_';
    if (!keep) continue;
    out.push_back(c);
    if (out.size() > 63) break;
  }
  return out;
}

legRefetchValues legRefetchQuery() {
  liveTransportPtr t = liveTransportNow();
  legSelectorPtr sel = t ? legSelOf(t) : nullptr;
  auto* src = dynamic_cast<legSnapshotSource*>(sel.get());
  // Also covers a missing transport or selector, since casting a null pointer yields null; past
  // this line `t` is set.
  if (!src) return {};
  legSelSnapshot s = src->snapshot();
  legRefetchValues v;
  v.core = t->coreKind();
  v.sel = legQueryToken(s.ActiveTCP);
  int taken = 0;
  for (const auto& d : s.Dead) {
    std::string tok = legQueryToken(d);
    if (tok.empty()) continue;
    // At most three names are listed: dead legs a, b, c, d give "a,b,c". Names that come out empty
    // were skipped above and do not count.
    if (taken++ == 3) break;
    if (!v.dead.empty()) v.dead += ",";
    v.dead += tok;
  }
  v.req = s.Required.empty() ? "" : "1";
  return v;
}

// Compares the required legs regardless of order, sorting its own copies. Duplicates matter: {a,
// a} differs from {a, b} although the sizes agree. Any core other than "xray" answers false.
bool legSameRequired(std::string_view coreKind, std::string_view configJSON, std::vector<std::string> tags) {
  if (coreKind != "xray") return false;
  std::vector<std::string> req = xrayLegsMetaOf(configJSON).Required;
  if (req.size() != tags.size()) return false;
  std::sort(req.begin(), req.end());
  std::sort(tags.begin(), tags.end());
  return req == tags;
}

}  // namespace config
