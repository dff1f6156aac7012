/*
 * Judges from connection results whether a leg of a pooled engine is dead, and moves new
 * connections off it. Failures build a streak per leg and a success erases it; a streak that fires
 * goes to the leg selector if there is one, otherwise to a failover on its own task. The failover
 * plans a replacement for each affected balancer, sets the router overrides, and records them
 * under `sw.mu` with a new generation number. A watcher then holds the pins until the observatory
 * drops the leg or the pin time ends, and stops early once another generation has taken over.
 */
#include "core/config/xraycore/leg_health.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <thread>

#include "core/config/liveness/waits.h"
#include "core/config/supervision/reconnect_log.h"
#include "core/config/xray/values.h"
#include "core/config/xraycore/xray_transport.h"
#include "platform/base/task.h"
#include "platform/engine/router.h"
#include "platform/base/timer.h"

namespace config {

// Five minutes, the longest a pin is held, and below it 15 s between the watcher's checks. Both
// are read when a failover starts, so a change does not affect a watcher already running.
std::atomic<int64_t> xrayDeadLegPinMs{300000};
std::atomic<int64_t> xrayDeadLegRecheckMs{15000};

namespace {

// The longest pause between two failures of one streak. A later failure starts a new streak, and
// suspects() leaves the old one out.
constexpr base::Duration kStreakGap = base::seconds(30);
constexpr base::Duration kStreakRefire = base::seconds(5);
// How long a background miss may still name the leg to leave in evadeDeadRoute().
constexpr base::Duration kBackgroundMissFor = base::seconds(15);
constexpr base::Duration kNoAltLogEvery = base::seconds(60);

// Answer marks are durations from one origin taken at start.
const base::TimePoint& legAnswerOrigin() {
  // Set on the first call, and only once even when several tasks make that call together. An
  // earlier instant gives a negative count, which still compares correctly.
  static const base::TimePoint origin = base::Now();
  return origin;
}

int64_t legSinceOrigin(base::TimePoint t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t - legAnswerOrigin()).count();
}

// Whether a pinned balancer picks without the observatory, so that the
// observatory dropping the leg would not move it.
bool legBlindBalancer(const xrayBalancer& b, const std::vector<std::string>& picks, const std::string& dead) {
  const std::string& s = b.strategy;
  // Without a fallback tag these strategies do not look at the observatory at all. With one, or
  // with a least-load or least-ping strategy, the balancer counts as blind only when it has no
  // picks and falls back to the dead leg itself. For example, "leastping" with picks {a} is not
  // blind, while no picks and fallback "a" is blind when "a" is dead. An unknown strategy is taken
  // as blind.
  if ((s.empty() || s == "random" || s == "roundrobin") && b.fallbackTag.empty()) return true;
  if (s.empty() || s == "random" || s == "roundrobin" || s == "leastload" || s == "leastping") {
    return picks.empty() && b.fallbackTag == dead;
  }
  return true;
}

}  // namespace

xrayDeadLegTiming xrayDeadLegTimingNow() {
  return {std::chrono::milliseconds(xraySilenceMs.load()), std::chrono::milliseconds(xrayDeadLegPinMs.load()),
          std::chrono::milliseconds(xrayDeadLegRecheckMs.load())};
}

// ---- Leg health record ----

void xrayLegHealth::noteAnswered(const std::string& tag, base::TimePoint at) {
  const int64_t v = legSinceOrigin(at);
  {
    // The usual case needs only the shared lock, because the map does not change and the slot is
    // atomic; connections that answer at the same time do not block each other.
    std::shared_lock lk(answeredMu_);
    auto it = answered_.find(tag);
    if (it != answered_.end()) {
      it->second->store(v);
      return;
    }
  }
  std::unique_lock lk(answeredMu_);
  // Looks the tag up again, since another task may have added it between the release of the shared
  // lock and this one.
  auto& slot = answered_[tag];
  if (!slot) slot = std::make_shared<std::atomic<int64_t>>(0);
  slot->store(v);
}

bool xrayLegHealth::answeredSince(const std::string& tag, base::TimePoint t) {
  std::shared_lock lk(answeredMu_);
  auto it = answered_.find(tag);
  // The bound is inclusive, and a tag that never answered gives false.
  return it != answered_.end() && it->second->load() >= legSinceOrigin(t);
}

void xrayLegHealth::reset(bool isPooled) {
  {
    // The two locks are taken one after the other, not nested. `noAltLog_` is left as it is, so
    // the limit on that log line carries over a reset.
    std::lock_guard lk(mu_);
    streaks_.clear();
    open.store(0);
    bgMiss_.clear();
    bgMissAt_ = {};
  }
  {
    std::unique_lock lk(answeredMu_);
    answered_.clear();
  }
  pooled.store(isPooled);
}

std::map<std::string, int> xrayLegHealth::suspects(base::TimePoint now) {
  std::map<std::string, int> out;
  std::lock_guard lk(mu_);
  for (const auto& [tag, s] : streaks_) {
    // A streak that has gone quiet is left out but not erased; the next failure of that leg
    // replaces it.
    if (now - s.last <= kStreakGap) out[tag] = s.count;
  }
  return out;
}

void xrayLegHealth::clear(const std::string& tag) {
  std::lock_guard lk(mu_);
  streaks_.erase(tag);
  // `open` mirrors the number of streaks so that noteLegSuccess() can skip the mutex when there
  // are none. Each change of the map's size has to update it.
  open.store(static_cast<int32_t>(streaks_.size()));
}

xrayLegHealth::record xrayLegHealth::recordAt(const std::string& tag, std::string_view dest, std::string_view why,
                                              bool background, bool refused, base::TimePoint now,
                                              base::TimePoint since) {
  std::lock_guard lk(mu_);
  auto it = streaks_.find(tag);
  // A new streak also starts without an `evalAt`, so it can fire as soon as it qualifies. `since`
  // is taken from its first failure and stays through the later ones.
  if (it == streaks_.end() || now - it->second.last > kStreakGap) {
    xrayLegStreak fresh;
    fresh.since = since;
    streaks_[tag] = std::move(fresh);
    open.store(static_cast<int32_t>(streaks_.size()));
    it = streaks_.find(tag);
  }
  xrayLegStreak& s = it->second;
  s.count++;
  s.last = now;
  s.why = std::string(why);
  // Keeps at most four different destinations; firing needs two, so that one broken site cannot
  // condemn a leg.
  if (!dest.empty() && s.dests.size() < 4 && std::find(s.dests.begin(), s.dests.end(), dest) == s.dests.end()) {
    s.dests.emplace_back(dest);
  }
  if (background) {
    bgMiss_ = tag;
    bgMissAt_ = now;
  }
  record r;
  // Fires on a refusal, or on three failures spread over two destinations, and then at most every
  // 5 s. With failures at 0, 1 and 2 s to two destinations it fires at 2 s; one at 4 s only adds
  // to the count, and one at 7 s fires again.
  if ((refused || (s.count >= 3 && s.dests.size() >= 2)) && (s.evalAt == base::TimePoint{} || now - s.evalAt >= kStreakRefire)) {
    s.evalAt = now;
    r.fire = true;
  }
  r.count = s.count;
  r.since = s.since;
  return r;
}

std::pair<std::string, base::TimePoint> xrayLegHealth::lastBackgroundMiss() {
  std::lock_guard lk(mu_);
  return {bgMiss_, bgMissAt_};
}

xrayLegStreak xrayLegHealth::streakOf(const std::string& tag) {
  std::lock_guard lk(mu_);
  auto it = streaks_.find(tag);
  return it == streaks_.end() ? xrayLegStreak{} : it->second;
}

bool xrayLegHealth::noAltLogDue(base::TimePoint now) {
  std::lock_guard lk(mu_);
  // Test and stamp happen under one lock, so of several tasks asking together one gets true. That
  // answer uses up the turn for 60 s, so ask only when there is a line to log.
  if (noAltLog_ != base::TimePoint{} && now - noAltLog_ < kNoAltLogEvery) return false;
  noAltLog_ = now;
  return true;
}

// ---- Planning ----

std::pair<std::vector<xrayRoutePin>, std::vector<std::string>> xrayPlanDeadLegFailover(
    const std::vector<xrayBalancer>& balancers, const std::vector<xrayMember>& members,
    const std::map<std::string, std::vector<std::string>>& picks, const std::string& dead,
    const std::map<std::string, int>& suspects) {
  std::vector<xrayRoutePin> pins;
  std::vector<std::string> notes;
  auto suspectOf = [&](const std::string& tag) {
    auto it = suspects.find(tag);
    return it == suspects.end() ? 0 : it->second;
  };
  for (const auto& b : balancers) {
    // Balancers that are not in use or cannot select the dead leg are passed over without a note.
    if (!b.referenced || !b.selects(dead)) continue;
    auto pit = picks.find(b.tag);
    // Must live as long as `current`, which refers to it when the balancer has no entry in
    // `picks`.
    const std::vector<std::string> none;
    const auto& current = pit == picks.end() ? none : pit->second;
    // The balancer has no picks and rests on its fallback, which is the dead leg.
    const bool fallbackCase = current.empty() && b.fallbackTag == dead;
    if (std::find(current.begin(), current.end(), dead) == current.end() && !fallbackCase) {
      notes.push_back(fmt::format("{}: already routes elsewhere", b.tag));
      continue;
    }
    const xrayMember* found = nullptr;
    // Each pass accepts less than the one before, and within a pass the first member in list order
    // wins. Say b is alive with 2 fails and no streak, and c is alive with no fails but one
    // suspect failure: pass 1 finds nothing and pass 2 takes b. Members not reported alive are
    // considered in pass 4 alone, and only where the balancer would otherwise stay on its dead
    // fallback.
    for (int pass = 1; pass <= 4 && !found; ++pass) {
      if (pass == 4 && !fallbackCase) break;
      for (const auto& m : members) {
        if (!b.selects(m.tag) || m.tag == dead) continue;
        const int g = suspectOf(m.tag);
        const bool ok = pass == 1   ? m.alive && m.fails == 0 && g == 0
                        : pass == 2 ? m.alive && g == 0
                        : pass == 3 ? m.alive && g < 3
                                    : g < 3;
        if (ok) {
          found = &m;
          break;
        }
      }
    }
    if (found) {
      pins.push_back({b.tag, found->tag, found->delayMs});
    } else {
      notes.push_back(fmt::format("{}: no ALIVE alternative it selects", b.tag));
    }
  }
  return {std::move(pins), std::move(notes)};
}

bool xrayDialRefused(std::string_view err) {
  // Both parts are required: a refusal counts only when it came from a local dial. A dial that
  // timed out, or refusal text without "dial tcp ", gives false. The match is case-sensitive.
  if (err.find("dial tcp ") == std::string_view::npos) return false;
  for (std::string_view w : {"connection refused", "actively refused", "connectex: winapi error #10061"}) {
    if (err.find(w) != std::string_view::npos) return true;
  }
  return false;
}

// ---- The transport's leg operations ----

bool xrayTransport::isLiveInst(const xrayInstancePtr& i) {
  if (!i) return false;
  std::shared_lock lk(mu);
  // Results from connections of a replaced instance are ignored this way, so they cannot count for
  // or against a leg of the same name in the new one.
  return i == inst;
}

void xrayTransport::noteLegSuccess(const xrayInstancePtr& i, const std::string& tag) {
  if (tag.empty() || !legs.pooled.load() || !isLiveInst(i)) return;
  legs.noteAnswered(tag, base::Now());
  if (legs.open.load() != 0) legs.clear(tag);
}

void xrayTransport::noteLegFailure(const xrayInstancePtr& i, const std::string& tag, std::string_view dest,
                                   std::string_view why, bool background, std::string_view kind,
                                   base::TimePoint since) {
  if (tag.empty() || !legs.pooled.load() || !isLiveInst(i)) return;
  // No failure counts as a refusal here: one refused connect does not show
  // as a run of resets on this platform, and no router knobs classify one.
  auto r = legs.recordAt(tag, dest, why, background, false, base::Now(), since);
  if (!r.fire) return;
  std::string text = fmt::format("{} connections in a row died before their first byte, last: {}", r.count, why);
  // With a selector the decision is its own, and the override failover below is not used.
  if (auto sel = snap().sel) {
    sel->onSuspect(tag, kind, text, r.since);
    return;
  }
  // The task holds a weak reference, so a transport closed before it runs is not kept alive and
  // the failover simply does not happen. Running it separately also keeps the failed connection's
  // path from waiting for it.
  std::weak_ptr<xrayTransport> weak = weak_from_this();
  base::spawn("xray-dead-leg", [weak, tag, text] {
    containPanic("xray dead-leg failover", [&] {
      if (auto t = weak.lock()) t->failoverDeadLeg(tag, text);
    });
  }).Detach();
}

bool xrayTransport::evadeDeadRoute() {
  // A pool on the leg selector: the miss is evidence against its active leg.
  if (auto s = legSel()) return s->onProbeMiss(s->activeTCP());
  if (!legs.pooled.load()) return false;
  auto [tag, at] = legs.lastBackgroundMiss();
  // Without a recent background miss there is no leg to blame, and false says that nothing was
  // moved.
  if (tag.empty() || base::Now() - at > kBackgroundMissFor) return false;
  return failoverDeadLeg(tag, "the liveness probe through it got no reply");
}

bool xrayTransport::failoverDeadLeg(const std::string& dead, const std::string& why) {
  auto eng = xrayRouter();
  if (!eng) return false;
  auto balancers = xrayBalancers(runningConfigJSON());
  if (balancers.empty()) return false;
  engine::Router& router = eng->router();
  std::map<std::string, std::vector<std::string>> picks;
  for (const auto& b : balancers) {
    auto o = router.GetOverrideTarget(b.tag);
    // An override already in force counts as the current pick, so when a leg that was itself
    // pinned earlier dies, the planner sees the balancer on it and can move it again.
    picks[b.tag] = o && !o->empty() ? std::vector<std::string>{*o} : router.PrincipalTargets(b.tag);
  }
  const auto now = base::Now();
  auto [plan, notes] = xrayPlanDeadLegFailover(balancers, members(), picks, dead, legs.suspects(now));
  if (plan.empty()) {
    // The check for notes comes first so that an empty list does not use up the log turn.
    if (!notes.empty() && legs.noAltLogDue(now)) {
      logReconnect(
          "xray leg {} looks dead ({}) but no balancer can leave it: {} — staying (the supervisor re-dials if the tunnel "
          "dies)",
          dead, why, xrayJoin(notes, "; "));
    }
    return false;
  }
  const xrayDeadLegTiming timing = xrayDeadLegTimingNow();
  std::map<std::string, std::string> table;
  std::vector<std::string> descs, blind;
  uint64_t gen = 0;
  {
    std::lock_guard lk(sw.mu);
    // Starts from the pins already held, so earlier ones stay recorded and are released with the
    // new ones. With A -> x in force and B -> y planned, the table holds both, `pinned` becomes
    // "x,y" and `balancer` "A,B".
    table = sw.pins;
    bool any = false;
    for (const auto& p : plan) {
      if (!router.SetOverrideTarget(p.balancer, p.member)) continue;
      any = true;
      table[p.balancer] = p.member;
      descs.push_back(fmt::format("{} -> {} ({}ms)", p.balancer, p.member, p.delayMs));
      auto b = std::find_if(balancers.begin(), balancers.end(), [&](const xrayBalancer& x) { return x.tag == p.balancer; });
      // Judged by the picks read before the override was set, as these show how the balancer
      // chooses on its own.
      if (b != balancers.end() && legBlindBalancer(*b, picks[p.balancer], dead)) blind.push_back(p.balancer);
    }
    // The router accepted no override, so the recorded switch, its timer and its generation stay
    // as they were.
    if (!any) return false;
    std::set<std::string> members;
    std::vector<std::string> bals;
    for (const auto& [bal, member] : table) {
      members.insert(member);
      bals.push_back(bal);  // the map keeps them sorted
    }
    sw.pins = table;
    sw.pinned = xrayJoin(std::vector<std::string>(members.begin(), members.end()), ",");
    sw.balancer = xrayJoin(bals, ",");
    // The pin time starts again for the whole table, including pins from an earlier failover.
    // Stopping the old timer keeps it from ending the new switch early, and the new generation
    // makes an older watcher quit at its next check.
    sw.until = base::Now() + timing.pinMax;
    sw.releaseTimer.Stop();
    gen = ++sw.gen;
  }
  if (!notes.empty()) descs.push_back("left alone: " + xrayJoin(notes, "; "));
  const int64_t pinSecs = std::chrono::duration_cast<std::chrono::seconds>(timing.pinMax).count();
  if (!blind.empty()) {
    logReconnect(
        "xray leg {} DEAD ({}) → NEW connections pinned {} for {}s ({} pick without the observatory — random/roundRobin "
        "with no fallbackTag — so the pin is not handed back when the observatory drops the leg); tunnel + open "
        "connections untouched",
        dead, why, xrayJoin(descs, ", "), pinSecs, xrayJoin(blind, ","));
  } else {
    logReconnect(
        "xray leg {} DEAD ({}) → NEW connections pinned {} until the observatory drops it (at most {}s); tunnel + open "
        "connections untouched",
        dead, why, xrayJoin(descs, ", "), pinSecs);
  }
  std::weak_ptr<xrayTransport> weak = weak_from_this();
  // One blind balancer is enough to hold all the pins for the full time, since the table is
  // released as a whole.
  const bool isBlind = !blind.empty();
  base::spawn("xray-pin-watch", [weak, gen, dead, table, timing, isBlind] {
    containPanic("xray dead-leg pin watch", [&] { watchDeadLegPin(weak, gen, dead, table, timing, isBlind); });
  }).Detach();
  return true;
}

void xrayTransport::watchDeadLegPin(const std::weak_ptr<xrayTransport>& weak, uint64_t gen, const std::string& dead,
                                    const std::map<std::string, std::string>& table, const xrayDeadLegTiming& timing,
                                    bool blind) {
  const auto end = base::Now() + timing.pinMax;
  for (;;) {
    base::SleepFor(timing.recheck);
    // The transport is held only during a check, not during the sleep, so the watcher does not
    // delay its destruction by a whole interval.
    auto t = weak.lock();
    if (!t) return;
    {
      std::lock_guard lk(t->sw.mu);
      // A later switch took over the table and has its own end, so this watcher must not release
      // anything.
      if (t->sw.gen != gen) return;
    }
    if (!blind) {
      auto mem = t->members();
      auto it = std::find_if(mem.begin(), mem.end(), [&](const xrayMember& m) { return m.tag == dead; });
      // A leg that has left the member list is treated like one reported dead.
      if (it == mem.end() || !it->alive) {
        logReconnect("xray observatory now reports {} dead — releasing the dead-leg pin, the balancer avoids it on its own",
                     dead);
        t->releaseRouteSwitch(table, gen);
        return;
      }
    }
    // Checked once per round, so the release can come late by up to one interval. With the default
    // 300 s and 15 s it falls in the twentieth round.
    if (base::Now() >= end) {
      logReconnect(
          "xray dead-leg pin held {}s while the observatory still calls {} alive — handing the choice back to the "
          "balancer",
          std::chrono::duration_cast<std::chrono::seconds>(timing.pinMax).count(), dead);
      t->releaseRouteSwitch(table, gen);
      return;
    }
  }
}

}  // namespace config
