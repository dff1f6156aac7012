// The selector's answers to the rest of the core: the re-dial hold, the
// connect verdict, the read-only questions, the snapshot, and the close.
#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "core/config/legsvc/leg_text.h"
#include "core/config/selector/health_types.h"
#include "core/config/selector/race_settings.h"
#include "core/config/selector/records.h"
#include "core/platerrors/platform_error.h"

namespace config {

// The longest time re-dials are held back in one hold period, counted from its first hold and not
// from the latest question.
base::Duration legRedialHoldMax = base::seconds(35);
// A gap this long between two questions that had a reason to hold starts a new period, with the
// full hold time available again.
base::Duration legRedialHoldReset = base::seconds(120);

namespace {
// Rounded to the nearest whole second, halves away from zero.
base::Duration selRoundSecond(base::Duration d) {
  double s = std::chrono::duration<double>(d).count();
  return base::seconds(static_cast<int64_t>(std::llround(s)));
}

// A duration in the usual notation ("8s", "1m30s", "1h0m0s", "1.5s").
std::string selDurText(base::Duration d) {
  // Fractions of a second and anything under a minute are left to legDur. The rest is split by
  // hand: 90 s gives "1m30s" and 5400 s gives "1h30m0s".
  if (d % base::seconds(1) != base::Duration::zero() || d < base::seconds(60)) return legDur(d);
  int64_t s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  if (s < 3600) return fmt::format("{}m{}s", s / 60, s % 60);
  return fmt::format("{}h{}m{}s", s / 3600, (s % 3600) / 60, s % 60);
}
}  // namespace

// ---- Re-dial hold ----

std::string xrayLegSel::redialDeciding() const {
  if (raceRunning()) return "a race runs";
  if (sw) return fmt::format("a failover from {} is asking its candidates", sw->from);
  // A stay on the active leg settles the answer here: either its look found a winner, or there is
  // no reason to hold. The checks further down are not reached.
  if (stay && stay->tag == active) {
    if (stay->look && !stay->look->winner.empty())
      return fmt::format("a look found a way off it ({}), its own bulk probe runs", stay->look->winner);
    return "";
  }
  // A light probe marked sup does not count as deciding, so the search goes on to the later
  // checks.
  if (sus && sus->tag == active && !(sus->sup && sus->kind == kProbeLight)) {
    if (sus->kind == kProbeBulk) return sus->again ? "the second bulk probe of its confirm runs" : "its bulk confirm runs";
    return "its confirm runs";
  }
  if (postProbe && !postProbe->done && postProbe->tag == active) return "its post-connect bulk check runs";
  if (udpSus && udpSus->tag == active) return "its UDP confirm runs";
  if (auto l = leg(active); l && l->early && !l->early->done) return "its early confirm runs";
  // A stage run for "udpback" is no reason to hold.
  if (stage && !stage->over && stage->reason != "udpback") return "a UDP stage runs";
  return "";
}

// Returns true with a reason while re-dials should wait. The answer stays false if the step does
// not run, so a closed selector holds nothing.
std::pair<bool, std::string> xrayLegSel::redialHold(std::string_view tag) {
  std::pair<bool, std::string> out{false, ""};
  stepPublic(kEnterNet | kEnterPolicy, [&](selEnv& env) {
    // States in which waiting has no use or is not wanted: not started, stall handling switched
    // off, required legs set, no usable leg, or no network. They return before the hold period is
    // touched.
    if (!started || (polSeen && pol.stallOff) || !required.empty() || phase == kPhaseNoLeg ||
        phase == kPhaseRequiredDown || phase == kPhaseStranded || noRoute || env.now < offlineUntil ||
        env.now < netOwedUntil)
      return;
    // Both reasons to hold (the selector moved off the leg the failures
    // began on, or it is still deciding about the active leg) share one
    // hold period per active leg, so neither holds the re-dials forever.
    std::string moved, deciding;
    if (!tag.empty() && !active.empty() && tag != active)
      moved = fmt::format("the leg selector moved from {} to {} after they began", tag, active);
    else
      deciding = redialDeciding();
    // A question without a reason leaves holdLast alone, so such time counts towards the gap that
    // ends the period.
    if (moved.empty() && deciding.empty()) return;
    if (holdTag != active || holdFrom == base::TimePoint{} || env.now - holdLast >= legRedialHoldReset) {
      holdTag = active;
      holdFrom = env.now;
      holdSpent = false;
    }
    // Set before the check for a spent period, so steady questions keep that period alive. If they
    // come every 10 s after the hold ran out, none is held again until the active leg changes or a
    // full reset gap passes.
    holdLast = env.now;
    if (holdSpent) return;
    auto dd = env.now - holdFrom;
    // The limit itself is already outside: at 34 s the re-dials are still held, at 35 s they go.
    if (dd < legRedialHoldMax) {
      if (!moved.empty())
        out = {true, moved};
      else
        out = {true, fmt::format("the leg selector is deciding about {} ({}; {} since the first hold, the re-dials "
                                 "go from {} on)",
                                 active, deciding, legDur(selRoundSecond(dd)), legDur(legRedialHoldMax))};
      return;
    }
    // From here on the period answers false, which also limits the log line below to once per
    // period.
    holdSpent = true;
    logf(fmt::format("{}: {} since the first hold of the re-dials, its verdict still not in ({}) — they go now", active,
                     legDur(selRoundSecond(dd)), moved.empty() ? deciding : moved));
  });
  return out;
}

// ---- Connect verdict ----

base::Error xrayLegSel::connectVerdict(base::Duration wait) {
  // Filled in by the step below and used after it. The call either answers at once (done) or joins
  // a race and waits for that race or the timeout, whichever comes first.
  selRacePtr r;
  base::SignalPtr timeout;
  selTimerPtr tm;
  base::Error answer;
  bool done = false;
  bool opened = stepPublic(kEnterNet | kEnterPolicy, [&](selEnv& env) {
    if (raceRunning()) {
      r = race;
    } else if (!started) {
      started = true;
      t0 = env.now;
      announce();
      r = beginRace(env, false, "connect");
    } else if (!verdictErr) {
      // An earlier race is over and left no error: the connect succeeds with an empty error.
      done = true;
      return;
    } else if (!verdictTaken) {
      // A failure is handed out once without a new race. The next connect finds it taken and goes
      // on to race again.
      verdictTaken = true;
      answer = verdictErr;
      done = true;
      return;
    } else {
      if (blockedPhase() && lastPinned.empty()) phase = kPhaseRacing;
      // Dead legs get a fresh chance: state and causes are cleared and the fb timer is stopped, so
      // it cannot act on a leg that is being probed again.
      for (auto& l : served) {
        if (l->st != kLegDead) continue;
        l->st = kLegUnknown;
        l->cause.clear();
        l->why.clear();
        stop(l->fbTimer);
        l->fbTimer.reset();
        l->fbDue = false;
      }
      pending.clear();
      r = beginRace(env, blockedPhase(), "connect retry");
    }
    // beginRace may finish the race before it returns; then there is nothing to wait for.
    if (r->over) {
      verdictTaken = true;
      answer = verdictErr;
      done = true;
      return;
    }
    timeout = base::Signal::Make();
    // The callback holds its own reference to the signal, so it stays valid even if it fires after
    // this call has returned.
    tm = after(wait, 0, [timeout](selEnv&) { timeout->Fire(); });
  });
  if (!opened) return legSelClosedErr();
  if (done) return answer;
  // The wait happens outside the step, and opMu is taken only afterwards, so the selector can go
  // on working while the caller sleeps.
  base::waitAny({r->done, timeout}, std::nullopt);
  std::lock_guard lk(opMu);
  stop(tm);
  if (closed) return legSelClosedErr();
  if (r->over) {
    // Only the current race's verdict is marked as taken. If another race has replaced this one,
    // its verdict must stay available to the next connect.
    if (race == r) verdictTaken = true;
    return r->err;
  }
  // Running out of time does not stop the race. A later connect finds it still running and joins
  // it.
  return platerrors::AsError(platerrors::NewPlatformError(
      "ERR_PROXY_SERVER_UNREACHABLE",
      fmt::format("no leg of the pool answered within {} ({} tried so far)", selDurText(wait), r->started.size())));
}

// ---- Read-only answers ----

std::string xrayLegSel::activeTCP() {
  std::lock_guard lk(opMu);
  return active;
}

bool xrayLegSel::blocked() {
  std::lock_guard lk(opMu);
  // A closed selector reports neither blocked nor, in requiredDown below, a required leg down,
  // whatever phase it was closed in.
  return !closed && blockedPhase();
}

std::vector<std::string> xrayLegSel::requiredTags() {
  std::lock_guard lk(opMu);
  return required;
}

bool xrayLegSel::requiredDown() {
  std::lock_guard lk(opMu);
  return !closed && phase == kPhaseRequiredDown;
}

legSelSnapshot xrayLegSel::snapshot() {
  std::lock_guard lk(opMu);
  return snapshotLocked();
}

// Gives the leg's part in the latest race and whether it was asked apart from that. A win outranks
// a refusal, and a refusal outranks silence.
std::pair<std::string, bool> xrayLegSel::raceRole(const selLegPtr& l) const {
  bool probedEver = l->lastProbe != base::TimePoint{};
  if (!race) return {"", probedEver};
  const auto& r = *race;
  if (std::find(r.started.begin(), r.started.end(), l->tag) != r.started.end()) {
    auto it = r.legs.find(l->tag);
    if (it != r.legs.end() && it->second.ok) return {"won", false};
    if (l->raceHard) return {"refused", false};
    if (l->raceSilent) return {"silent", false};
    // Counts only a probe later than the race's own time window: with raceMs at 300, one more than
    // 301 ms after the start.
    bool asked = r.over && l->lastProbe > r.t0 + std::chrono::milliseconds(raceMs + 1);
    return {"cut", asked};
  }
  bool queued = std::find(r.queue.begin(), r.queue.end(), l->tag) != r.queue.end();
  // A leg the race never started counts as asked if it was probed at or after the race's start.
  return {queued ? "spare" : "", probedEver && l->lastProbe >= r.t0};
}

// Needs opMu held by the caller, since it reads the selector's state without locking.
legSelSnapshot xrayLegSel::snapshotLocked() {
  legSelSnapshot s;
  auto now = d.clock->Now();
  s.Mode = mode();
  s.Phase = phase;
  s.ActiveTCP = active;
  std::string both;
  for (const auto& b : bals) {
    if (!b.udp) continue;
    auto it = pins.find(b.tag);
    if (it == pins.end() || it->second.empty() || it->second == kHoleTag) continue;
    // The pin of a balancer that carries only UDP wins at once. Otherwise the first usable pin of
    // one that carries both is used. Missing, empty and hole pins are passed over.
    if (!b.tcp) {
      s.ActiveUDP = it->second;
      break;
    }
    if (both.empty()) both = it->second;
  }
  if (s.ActiveUDP.empty()) s.ActiveUDP = both;
  s.RaceMs = raceMs;
  s.Touched = static_cast<int>(touched.size());
  s.Mismatch = mismatch;
  s.Required = required;
  s.ReqDown = phase == kPhaseRequiredDown;
  s.Offline = noRoute || now < offlineUntil;
  for (const auto& dr : plan->meta.Dropped) s.Dropped.push_back({dr.Tag, dr.Why});
  for (const auto& l : served) {
    legSnapLeg sl;
    sl.Tag = l->tag;
    sl.Kind = l->kind();
    sl.St = l->st;
    bool deadish = l->st == kLegDead || l->st == kLegBroken;
    if (deadish) sl.Why = l->cause;
    // A score below one millisecond is shown as 1, so it cannot be mistaken for no score: 0.4
    // gives 1, 0 stays 0 and 12.7 gives 12.
    sl.RttMs = l->scoreMs > 0 && l->scoreMs < 1 ? 1 : static_cast<int64_t>(l->scoreMs);
    if (deadish && l->cause != "memory") sl.Err = l->why;
    auto [role, asked] = raceRole(l);
    sl.Race = role;
    sl.Asked = asked;
    sl.Addr = l->x ? l->x->addr : "";
    sl.UdpMs = l->udpMs > 0 ? std::max<int64_t>(1, static_cast<int64_t>(l->udpMs)) : 0;
    s.Legs.push_back(std::move(sl));
    if (l->st == kLegDead) s.Dead.push_back(l->tag + ":" + l->cause);
  }
  s.Switches = switches;
  s.UDPBlocked = polSeen && pol.blockUDP;
  if (race) s.RaceWhy = race->reason == "connect retry" ? "connect" : race->reason;
  return s;
}

// ---- Close ----

void xrayLegSel::close(std::string_view reason) {
  // Locked by hand: a repeated close unlocks and returns, while the first one goes through
  // leaveAsync with the lock still held.
  opMu.lock();
  if (closed) {
    opMu.unlock();
    return;
  }
  closeLocked(std::string(reason));
  leaveAsync();
}

// Runs with opMu held and does its work once. Everything that waits is ended with the closed
// error, and calls to the outside are queued through fxq instead of being made here.
void xrayLegSel::closeLocked(const std::string& reason) {
  if (closed) return;
  closed = true;
  // An atomic copy of the flag; a thread that reads it with acquire order needs no lock to learn
  // of the close.
  closedSeen.store(true, std::memory_order_release);
  closeWhy = reason;
  stay.reset();
  // Ends the race with an error of its own, then fires its signal, which wakes every
  // connectVerdict that waits on it.
  if (race && !race->over) {
    race->over = true;
    race->err = legSelClosedErr();
    race->done->Fire();
  }
  for (const auto& p : probes) {
    p->done = true;
    p->on = nullptr;  // it may hold the record that holds the probe
    if (p->cancel) p->cancel();
  }
  probes.clear();
  for (const auto& t : timers) {
    // The mark is set before the stop, so the record already reads as dead should its callback
    // still turn up.
    t->dead = true;
    if (t->t) t->t->Stop();
  }
  timers.clear();
  for (const auto& w : waiters) w->ch->TrySend(legSelClosedErr());
  waiters.clear();
  if (!udpDone) {
    for (const auto& ch : udpChans) ch->TrySend(legSelClosedErr());
    udpChans.clear();
  }
  pending.clear();
  // A verdict already reached is kept; only a selector still racing without one gets the closed
  // error.
  if (!verdictErr && phase == kPhaseRacing) verdictErr = legSelClosedErr();
  if (d.awg) {
    // The tag and the pointer are copied into the queued call, because held is emptied right
    // after.
    for (const auto& [tag, on] : held) fxq([a = d.awg, t = tag] { a->hold(t, false); });
    held.clear();
  }
  if (d.log) {
    auto log = d.log;
    // Repeated lines still held back are written out before the closing line, so they are not
    // lost.
    for (auto& l : repeatGate->drainHeld()) fxq([log, l] { log(l); });
    if (started) fxq([log, l = "[sel] closed: " + reason] { log(l); });
  }
  fxq([self = this] { unregisterLegSelector(self); });
}

}  // namespace config
