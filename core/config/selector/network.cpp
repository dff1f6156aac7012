// The network the selector judges on: the key sampled at each step, the
// "no route" and local-error pauses, the network change, and the route
// self-check after every pins publication.
#include <fmt/format.h>

#include "core/config/legsvc/leg_text.h"
#include "core/config/selector/health_types.h"
#include "core/config/selector/records.h"
#include "core/config/selector/registry.h"

namespace config {

namespace {
// Counted from the latest local error, not the first: errors at 8 s and 13 s pause judging until
// 23 s.
constexpr base::Duration kSelLocalPause = base::seconds(10);
constexpr base::Duration kSelNetOwed = base::seconds(60);
}  // namespace

// An empty key means no route. It leaves netKey as it was, so coming back to the same network
// after an outage is not a change, while a different key goes through networkChanged.
void xrayLegSel::netSeen(selEnv& env) {
  const std::string& key = env.netKey;
  if (!key.empty()) {
    noRoute = false;
    // The flag outlives a route that returns inside the local-error pause, so one offline period
    // logs one line even when both causes overlap.
    if (env.now >= offlineUntil) offlineSaid = false;
    if (netKey.empty()) {
      netKey = key;
      bulkStreaksIn(env.now);
    } else if (netKey != key) {
      networkChanged(env, key);
    }
    return;
  }
  // Later steps without a route stop here; only the first one may log.
  if (noRoute) return;
  noRoute = true;
  if (!offlineSaid) {
    offlineSaid = true;
    logf("the device has no route — nothing is judged");
  }
}

void xrayLegSel::noteLocal(selEnv& env, const base::Error& err) {
  offlineUntil = env.now + kSelLocalPause;
  if (offlineSaid) return;
  offlineSaid = true;
  logf(fmt::format("the device has no route ({}) — nothing is judged", err ? legShortErr(err) : "local network error"));
}

// Drops what was learned on the old network, then restarts the checks that the current phase
// needs. Before the start there is nothing to drop, so the key is just adopted.
void xrayLegSel::networkChanged(selEnv& env, const std::string& key) {
  if (!started) {
    netKey = key;
    bulkStreaksIn(env.now);
    return;
  }
  logf(fmt::format("network changed ({} → {}) — re-checking now", selNetHead(netKey), selNetHead(key)));
  netKey = key;
  netOwedUntil = env.now + kSelNetOwed;
  holdFrom = {};
  holdSpent = false;
  stayOver(env.now);
  stayStep = 0;
  stallVoid = env.now;
  noRoute = false;
  offlineUntil = {};
  offlineSaid = false;
  pending.clear();
  degN = 0;
  degNext = {};
  for (auto& l : served) {
    l->alarms = 0;
    l->holdoff = {};
    l->lastAlarm = {};
    for (int f = 0; f <= 6; ++f) {
      auto& fm = l->fam(f);
      fm = selBulkFam{};
    }
    l->stallAlarms = 0;
    l->stallHold = {};
    l->udpDeadAt = {};
    l->udpHoldoff = {};
    l->udpAnyAlarms = 0;
    l->udpAnyHold = {};
    l->udpAnyAt = {};
    l->staleAskAt = {};
    l->s1 = {};
    l->s2 = {};
    l->degRefMs = 0;
    l->earlyAt = {};
    l->memCooled = false;
    // Only a death taken from memory is undone, since it spoke of the old network. Other dead legs
    // stay dead and, in the steady phase, get a fail-back below; this one is skipped there because
    // it is already unknown.
    if (l->st == kLegDead && l->cause == "memory") {
      l->st = kLegUnknown;
      l->cause.clear();
      l->why.clear();
      stop(l->fbTimer);
      l->fbTimer.reset();
    }
  }
  // Must follow both the new netKey, which is part of the streak key, and the clearing above: the
  // load only raises a hold, so an old longer one would survive it.
  bulkStreaksIn(env.now);
  if (d.awg) {
    auto a = d.awg;
    fxq([a] { a->cooldownReset(); });
  }
  if (phase == kPhaseNoLeg || phase == kPhaseRequiredDown || phase == kPhaseStranded) {
    if (raceRunning()) return;
    recheckStep = 0;
    stop(recheckTm);
    recheckTm.reset();
    // A round in the required-down phase is kept and finishes by itself. In the other two phases
    // it is ended and its probes cancelled, so that the re-check starts afresh.
    if (round && phase != kPhaseRequiredDown) {
      round->over = true;
      stop(round->step);
      for (auto& p : round->probes) cancelProbe(p);
      round.reset();
    }
    sweepAt = {};
    runRecheck(env);
  } else if (phase == kPhaseSteady) {
    for (auto& l : served) {
      if (l->st != kLegDead) continue;
      l->fbStep = 0;
      failbackDue(env, true, l->tag);
    }
    staleAskCut(env, "the network changed — the ask of the dead members ends (it went out on the old network)");
    if (!(polSeen && pol.blockUDP)) {
      bool hole = false;
      // Only a UDP-only balancer parked on the hole needs the immediate UDP re-check; one pinned
      // to a leg keeps its pin here.
      for (const auto& b : bals) {
        if (!b.udp || b.tcp) continue;
        auto it = pins.find(b.tag);
        if (it != pins.end() && it->second == kHoleTag) hole = true;
      }
      if (hole) {
        udpBackStep = 0;
        udpBackDue = false;
        armUDPBack(base::Duration::zero());
      }
    }
  }
}

// Finishes the balancers still waiting on a stale ask and sends them to the hole, unless they keep
// their pin. The stage itself ends only if this call cut something and no balancer is left undone:
// with two balancers and one cut, the other carries on.
void xrayLegSel::staleAskCut(selEnv& env, const std::string& reason) {
  if (!stage || stage->over) return;
  int cut = 0;
  for (auto& b : stage->bals) {
    if (b.done || !staleOn(b)) continue;
    logRepeatf(fmt::format("{}: {}", b.tag, reason));
    b.done = true;
    ++cut;
    if (!b.keep) stagePin(b, std::string(kHoleTag));
  }
  if (cut == 0) return;
  for (const auto& b : stage->bals)
    if (!b.done) return;
  int udpOnly = 0;
  for (const auto& b : bals)
    if (b.udp && !b.tcp) ++udpOnly;
  stageOver(env, stage, udpOnly);
}

// Joins leg id, network and family, so a streak counts on one network only. Empty when any of the
// first two is lacking, which callers must treat as no streak.
std::string xrayLegSel::bulkStreakKey(const std::string& tag, int family) const {
  auto l = leg(tag);
  if (!l || l->id().empty() || netKey.empty()) return "";
  return l->id() + "|" + netKey + legBulkFamilySuffix(family);
}

void xrayLegSel::bulkStreaksIn(base::TimePoint now) {
  for (auto& l : served) {
    for (int f = 0; f <= 6; ++f) {
      auto key = bulkStreakKey(l->tag, f);
      if (key.empty()) continue;
      auto s = legBulkStreakOf(key, now);
      auto& fm = l->fam(f);
      fm.unsettled = s.n;
      // The count is overwritten but the hold never shortened: a hold ending in 30 s stays when
      // the stored one ends in 10 s.
      if (s.until > fm.hold) fm.hold = s.until;
    }
  }
}

// Copies the expected pins under opMu, asks the router without holding it, and takes the lock
// again just to add to the mismatch count.
void xrayLegSel::selfCheck() {
  if (!d.router) return;
  auto r = d.router();
  if (!r) return;
  std::string wantTCP, wantUDP;
  std::vector<std::string> req;
  {
    std::lock_guard lk(opMu);
    if (closed) return;
    for (const auto& b : bals) {
      auto it = pins.find(b.tag);
      if (it == pins.end()) continue;
      // The first pinned balancer of each kind sets the expectation; one that serves both sets
      // both.
      if (b.tcp && wantTCP.empty()) wantTCP = it->second;
      if (b.udp && wantUDP.empty()) wantUDP = it->second;
    }
    req = required;
  }
  struct probeDest {
    const char* net;
    uint16_t port;
  };
  static constexpr probeDest kDests[] = {{"tcp", 443}, {"tcp", 80}, {"udp", 53}, {"udp", 443}};
  std::vector<std::string> lines;
  for (const auto& pd : kDests) {
    auto got = r->PickTag(pd.net, pd.port);
    // A failed or empty pick is no evidence of a wrong route, so it is not counted.
    if (!got.ok() || got.value().empty()) continue;
    const std::string& tag = got.value();
    const std::string& want = std::string_view(pd.net) == "tcp" ? wantTCP : wantUDP;
    bool isReq = std::find(req.begin(), req.end(), tag) != req.end();
    // The hole passes this test but is still compared with the pin: with "a" required and pinned,
    // a pick of the hole is reported by the second branch.
    if (!req.empty() && tag != kHoleTag && !isReq) {
      lines.push_back(fmt::format("[sel] route check: {}:{} → {}, which is not a required leg — BUG", pd.net, pd.port, tag));
    } else if (!want.empty() && want != tag) {
      lines.push_back(fmt::format("[sel] route check: {}:{} → {}, pinned {}", pd.net, pd.port, tag, want));
    }
  }
  if (lines.empty()) return;
  {
    std::lock_guard lk(opMu);
    mismatch += static_cast<int>(lines.size());
  }
  if (d.log)
    for (const auto& l : lines) d.log(l);
}

}  // namespace config
