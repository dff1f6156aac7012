// Fail-back: every dead leg carries a timer on the fail-back ladder; when
// it fires and the leg is preferred over the active one, two probes 5 s
// apart decide whether it is good again, and after the active leg's
// minimum dwell the pool returns to it.  `switchTo` is the one way a chosen
// leg becomes the active leg outside a race or a failover.
#include <fmt/format.h>

#include "core/config/legs/meta.h"
#include "core/config/legsvc/leg_text.h"
#include "core/config/selector/health_rules.h"
#include "core/config/selector/health_types.h"
#include "core/config/selector/records.h"
#include "core/config/selector/registry.h"

namespace config {

namespace {

std::string fbJoin(const std::vector<std::string>& v) {
  std::string out;
  for (size_t i = 0; i < v.size(); i++) out += (i ? "," : "") + v[i];
  return out;
}

// A leg that was put down from memory counts as frozen when the remembered cause was a freeze, so
// the bulk test applies to it just as to a leg that froze in this run.
bool fbDiedFrozen(const selLeg& l) { return l.cause == "freeze" || (l.cause == "memory" && l.memCause == "freeze"); }

}  // namespace

// Answers false when either leg or its `x` is missing, so an unknown leg does not displace the
// active one. Otherwise order and cost of both legs decide, through `selPreferred`.
bool xrayLegSel::preferred(const selLegPtr& p, const selLegPtr& a) const {
  if (!p || !a || !p->x || !a->x) return false;
  return selPreferred(static_cast<int>(p->x->order), p->x->cost, static_cast<int>(a->x->order), a->x->cost);
}

// Replaces a running timer with one whose delay is the ladder's entry for `fbStep`. The callback
// keeps the tag and not the pointer, and looks the leg up again when it fires.
void xrayLegSel::armFailback(const selLegPtr& l) {
  if (!l) return;
  stop(l->fbTimer);
  const std::string tag = l->tag;
  l->fbTimer = after(selFailbackLadder.at(l->fbStep), kEnterNet | kEnterPolicy | kEnterFlows, [this, tag](selEnv& e) {
    // The fired timer has to be cleared first: `failbackDue` re-arms only when `fbTimer` is empty,
    // so a stale handle here would end the leg's fail-back chain.
    if (auto lg = leg(tag)) lg->fbTimer.reset();
    failbackDue(e, false, tag);
  });
}

void xrayLegSel::failbackDue(selEnv& env, bool user, const std::string& tag) {
  auto l = leg(tag);
  if (!l || l->st != kLegDead || l->fbBusy) return;
  auto a = leg(active);
  const bool right = phase == kPhaseSteady && a && a != l && preferred(l, a) && !offline(env);
  // Not the moment to test: the leg waits again on the same step, because `fbStep` counts failed
  // tests and not postponed ones.
  if (!right || sus || sw) {
    if (!l->fbTimer) armFailback(l);
    return;
  }
  // Without `env.active` the leg is just marked due, and no new timer is armed here. A call with
  // `user` set goes past this gate.
  if (!user && !env.active) {
    l->fbDue = true;
    return;
  }
  stop(l->fbTimer);
  l->fbTimer.reset();
  l->fbDue = false;
  l->fbBusy = true;
  // A new generation number makes the callbacks of an earlier test drop out, since they compare
  // their own `gen` with the leg's.
  const int64_t gen = ++l->fbGen;
  base::Duration least{};
  if (awgChance(l, false)) least = base::seconds(8);
  probe(env, kProbeLight, tag, std::max(base::Duration(base::seconds(5)), least),
        [this, tag, gen, least](selEnv& e, const selProbePtr&, const legProbeResult& r) {
          auto lg = leg(tag);
          if (!lg || lg->fbGen != gen) return;
          if (lg->st != kLegDead) {
            lg->fbBusy = false;
            return;
          }
          if (!r.ok) {
            failbackFailed(e, lg, r);
            return;
          }
          lg->fbPassAt = e.now;
          after(base::seconds(5), kEnterPolicy | kEnterFlows, [this, tag, gen, least](selEnv& e2) {
            auto l2 = leg(tag);
            // Nothing is in flight during the 5 s gap, so the leg may have changed state or lost
            // its busy mark meanwhile; in that case the second probe is not sent.
            if (!l2 || l2->fbGen != gen || l2->st != kLegDead || !l2->fbBusy) return;
            // A leg on a shared carrier gets the bulk probe only if it died frozen; other legs get
            // it whenever the policy has bulk on.
            const bool bulk = pol.bulk && (!(l2->x && l2->x->carrierShared) || fbDiedFrozen(*l2));
            // `least` is 8 s when `awgChance` holds, else zero. A light probe is then raised from
            // 5 s to 8 s, while a bulk probe keeps its 9 s.
            const auto timeout = std::max(bulk ? base::Duration(base::seconds(9)) : base::seconds(5), least);
            probe(e2, bulk ? kProbeBulk : kProbeLight, tag, timeout,
                  [this, tag, gen, bulk](selEnv& e3, const selProbePtr&, const legProbeResult& r2) {
                    failbackSecond(e3, tag, gen, bulk, r2);
                  });
          });
        });
}

// Moves one step up the ladder for a real failure. A cancelled or local result says nothing about
// the leg, so the same step is repeated. The timer is armed in both cases, as the test had cleared
// it.
void xrayLegSel::failbackFailed(selEnv& /*env*/, const selLegPtr& l, const legProbeResult& r) {
  l->fbBusy = false;
  if (l->st == kLegDead && !r.cancelled && !r.local) {
    l->fbStep++;
    l->raceOnly = false;
  }
  armFailback(l);
}

void xrayLegSel::failbackSecond(selEnv& env, const std::string& tag, int64_t gen, bool bulk, const legProbeResult& r) {
  auto l = leg(tag);
  if (!l || l->fbGen != gen) return;
  if (l->st != kLegDead) {
    l->fbBusy = false;
    return;
  }
  bool pass = r.ok;
  // A bulk probe that failed for a reason other than a freeze or silence is taken as a pass, since
  // the light probe before it succeeded. A leg that died frozen gets no such allowance. `bulkSaid`
  // keeps the log to one line.
  if (!pass && bulk && !r.frozen && !r.noResp && !r.cancelled && !r.local && !fbDiedFrozen(*l)) {
    pass = true;
    if (!bulkSaid) {
      bulkSaid = true;
      logf(fmt::format("bulk probe inconclusive ({}) — treated as pass", legShortErr(r.err)));
    }
  }
  if (!pass) {
    failbackFailed(env, l, r);
    return;
  }
  // Kept apart from `pass`: an inconclusive bulk probe revives the leg but must not be recorded as
  // a bulk pass.
  const bool bulkPass = bulk && r.ok;
  if (bulkPass) {
    legBulkNotePass(l->id(), netKey, env.now);
    l->bulkAt = env.now;
  }
  l->fbBusy = false;
  l->st = kLegGood;
  l->cause.clear();
  l->why.clear();
  l->fbStep = 0;
  l->lastGood = env.now;
  pending.erase(tag);
  // The time handed to memory comes from the leg's score in milliseconds, not from the probe that
  // just passed.
  const auto rtt = std::chrono::duration_cast<base::Duration>(std::chrono::duration<double, std::milli>(l->scoreMs));
  if (bulkPass) {
    memGood(l, rtt);
  } else {
    memLight(l, rtt);
  }
  failbackReturnAt(env, false, tag);
}

// Runs once after the second pass and again when the dwell wait ends. The second run repeats the
// whole check, because the active leg, the phase or this leg's state may have changed in between.
void xrayLegSel::failbackReturnAt(selEnv& env, bool retry, const std::string& tag) {
  auto p = leg(tag);
  auto a = leg(active);
  const bool open = p && p->st == kLegGood && phase == kPhaseSteady && !sus && !sw && a && a != p;
  if (open && preferred(p, a)) {
    // If the dwell were 60 s and the active leg had been pinned 40 s ago, the return would wait 20
    // s. The log shows at least one second, so a wait of 300 ms reads as 1 s.
    const auto wait = selMinDwell.at(0) - (env.now - pinnedAt);
    if (wait > base::Duration::zero()) {
      auto shown = std::max(std::chrono::round<std::chrono::seconds>(wait), std::chrono::seconds(1));
      logf(fmt::format("fail-back: {} passed 2 probes — the return waits {} more on {} (legMinDwell)", tag,
                       legDur(shown), active));
      after(wait, kEnterPolicy | kEnterFlows, [this, tag](selEnv& e) { failbackReturnAt(e, true, tag); });
      return;
    }
    if (rankMode()) {
      auto pick = rankPickWith(env, true, tag);
      // Only a successful pick of a different leg stops the return. A failed or empty pick falls
      // through to the switch.
      if (pick.ok && pick.pick && pick.pick != p) {
        std::string score;
        if (auto it = pick.scores.find(tag); it != pick.scores.end()) {
          score = fmt::format("{}ms", static_cast<int64_t>(it->second));
        } else {
          score = rankEligible(p, env.now) ? "no fresh score" : "in a bulk hold-off";
        }
        logf(fmt::format(
            "fail-back: {} passed 2 probes but is not the preferred leg by speed ({}; {} is: the first within {}ms of "
            "the best {}ms) — {}",
            tag, score, pick.pick->tag, pick.tol, static_cast<int64_t>(pick.best),
            p->x && p->x->rank ? "kept as a rank leg" : "kept as a standby leg"));
        return;
      }
    }
    selDecision dec{"", "this fail-back: " + tag + " passed 2 probes", selScoreMs(p->scoreMs), false};
    auto moved = switchTo(env, tag, "failback", dec);
    logf(fmt::format("fail-back: {} passed 2 probes → pinned {} → {}", tag, fbJoin(moved), tag));
    return;
  }
  // Logged for the delayed run alone, because the line before the wait had announced a return.
  if (retry && open) logf(fmt::format("fail-back: {} passed 2 probes — no return: {} is active now", tag, active));
}

// Ends a stay on a frozen leg, moves the TCP balancers pinned to the old active leg, then starts
// the switch stage. TCP balancers pinned to another leg keep their pin. Returns the tags that
// moved.
std::vector<std::string> xrayLegSel::switchTo(selEnv& env, const std::string& tag, const std::string& reason,
                                              selDecision dec) {
  stayOver(env.now);
  stayStep = 0;
  // Copied before `active` is overwritten; the pin filter, the carrier release and the stage all
  // still need the old tag.
  const std::string old = active;
  auto [moved, udpMoved] = pinLeg(tag, [this, old](const xrayLegBalancer& b) {
    auto it = pins.find(b.tag);
    return b.tcp && it != pins.end() && it->second == old;
  });
  (void)udpMoved;
  active = tag;
  lastPinned = tag;
  pinnedAt = env.now;
  noteSwitch(env, old, tag, reason);
  if (d.carriers && !old.empty()) release(old);
  beginStageWith(env, "switch", tag, old, {});
  routeOwed = true;
  routeDec = std::move(dec);
  afterUDPPins(false);
  return moved;
}

}  // namespace config
