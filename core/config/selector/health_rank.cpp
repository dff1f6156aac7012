// Rank mode: while the tunnel is in use the selector measures the legs the
// plan marks for ranking with light probes and moves the pool to the first
// leg (served order) within the tolerance of the best RTT × served cost,
// at most once per 600 s and never within 60 s of the last pin.
#include <fmt/format.h>

#include <algorithm>

#include "core/config/legs/meta.h"
#include "core/config/legsvc/leg_text.h"
#include "core/config/selector/health_rules.h"
#include "core/config/selector/health_types.h"
#include "core/config/selector/records.h"
#include "core/config/selector/registry.h"

namespace config {

namespace {

std::string rkJoin(const std::vector<std::string>& v) {
  std::string out;
  for (size_t i = 0; i < v.size(); i++) out += (i ? "," : "") + v[i];
  return out;
}

// Of the causes a leg can die of, only these three let a rank probe lift the dead mark;
// rankRecheckDue and the revival in rankProbe both ask here.
bool rkPlainDeath(const std::string& cause) { return cause == "hello" || cause == "rst" || cause == "probe"; }

}  // namespace

bool xrayLegSel::rankMode() const { return xrayLegsProbeModeIn(plan->meta, pol) == "rank"; }

// An unset lastUser counts as idle. The limit is strict: without active traffic, a last use
// exactly 30 s ago is still in use, 31 s ago is idle.
bool xrayLegSel::tunIdle(const selEnv& env) const {
  return !env.active && (lastUser == base::TimePoint{} || env.now - lastUser > base::seconds(30));
}

// Accepts a null leg and answers false, so callers can hand over the result of leg(tag) unchecked.
// A hold that ends exactly now no longer blocks. rankEval sets freeze.hold to keep a leg out after
// a bad bulk probe.
bool xrayLegSel::rankEligible(const selLegPtr& l, base::TimePoint now) const {
  if (!l || (l->st != kLegGood && l->st != kLegUnknown)) return false;
  if (cooling(l, now)) return false;
  return !(now < l->freeze.hold) && !(now < l->deep.hold) && !(now < l->pair.hold);
}

// A dead leg is due once its failback step has run since deadAt: with the ladder's initial steps,
// 300 s at fbStep 0 and 600 s at fbStep 1. Legs preferred over the active one are refused here,
// and refused again when the probe answers.
bool xrayLegSel::rankRecheckDue(const selLegPtr& l, base::TimePoint now) const {
  auto a = leg(active);
  return l && l->st == kLegDead && l->tag != active && rkPlainDeath(l->cause) && !(a && preferred(l, a)) &&
         now - l->deadAt >= selFailbackLadder.at(l->fbStep);
}

bool xrayLegSel::rankMeasurable(const selLegPtr& l, base::TimePoint now) const {
  return rankEligible(l, now) || rankRecheckDue(l, now);
}

// Keeps the served order, on which "first leg within the tolerance" depends, and drops legs
// without x.
std::vector<selLegPtr> xrayLegSel::rankLegs() const {
  std::vector<selLegPtr> out;
  for (const auto& l : served) {
    if (l->x && l->x->rank && l->st != kLegBroken) out.push_back(l);
  }
  return out;
}

// Sets the next due time before the mode check, so it moves on even when nothing is probed. The
// queue holds tags rather than pointers, and rankStep checks each leg afresh when its turn comes.
void xrayLegSel::rankPass(selEnv& env) {
  rankNext = env.now + base::seconds(900);
  if (!rankMode() || phase != kPhaseSteady) return;
  rankQueue.clear();
  for (const auto& l : rankLegs()) {
    if (l->tag != active && rankMeasurable(l, env.now)) rankQueue.push_back(l->tag);
  }
  rankStep(env);
}

// Sends at most one probe per call: tags that are no longer measurable are skipped, and a jittered
// timer brings the next call while tags remain. The ranking itself is started from the probe's
// callback.
void xrayLegSel::rankStep(selEnv& env) {
  while (!rankQueue.empty()) {
    const std::string tag = rankQueue.front();
    rankQueue.erase(rankQueue.begin());
    // Traffic may stop between two steps. The rest of the queue is then dropped, not paused, and a
    // later rankPass builds a new one.
    if (phase != kPhaseSteady || tunIdle(env)) {
      rankQueue.clear();
      return;
    }
    auto l = leg(tag);
    if (tag == active || !rankMeasurable(l, env.now)) continue;
    rankProbe(env, tag);
    break;
  }
  if (!rankQueue.empty()) {
    rankTm = after(base::milliseconds(legJitter(1500, 2500)), kEnterPolicy | kEnterFlows, [this](selEnv& e) {
      // Must be cleared first: the step may arm the timer again, and the probe callback reads a
      // set rankTm as "more legs to come".
      rankTm.reset();
      rankStep(e);
    });
  }
}

// Measures one leg per call in rotation. With three legs and rankRot 2 it tries 2, 0, 1; if 0 is
// measurable, rankRot becomes 1 and the next call starts there. With no legs the loop body, and so
// the modulo by n, is never reached.
void xrayLegSel::rankOne(selEnv& env) {
  rankNext = env.now + base::seconds(900);
  auto ls = rankLegs();
  const int n = static_cast<int>(ls.size());
  for (int i = 0; i < n; i++) {
    const int k = (rankRot + i) % n;
    if (ls[k]->tag == active || !rankMeasurable(ls[k], env.now)) continue;
    rankRot = k + 1;
    rankProbe(env, ls[k]->tag);
    return;
  }
}

void xrayLegSel::rankProbe(selEnv& env, const std::string& tag) {
  auto l = leg(tag);
  if (!l) return;
  rankBusy = true;
  // The state at sending is compared with the state at the answer, so a leg that died while its
  // probe was in flight is neither revived nor moved up a step by it.
  const bool wasDead = l->st == kLegDead;
  base::Duration timeout = base::seconds(5);
  if (awgChance(l, false)) timeout = base::seconds(8);
  probe(env, kProbeLight, tag, timeout, [this, tag, wasDead](selEnv& e, const selProbePtr&, const legProbeResult& r) {
    rankBusy = false;
    auto lg = leg(tag);
    if (!lg) return;
    auto a = leg(active);
    // The conditions are tested again because the active leg or the cause of death may have
    // changed while the probe was out.
    if (r.ok && wasDead && lg->st == kLegDead && tag != active && !(a && preferred(lg, a)) && rkPlainDeath(lg->cause)) {
      lg->st = kLegGood;
      lg->cause.clear();
      lg->why.clear();
      lg->fbStep = 0;
      lg->fbDue = false;
      lg->raceOnly = false;
      stop(lg->fbTimer);
      lg->fbTimer.reset();
      pending.erase(tag);
      logf(fmt::format("rank: {} answers again ({}ms) — a rank leg again", tag,
                       std::chrono::duration_cast<std::chrono::milliseconds>(r.ttfb).count()));
      if (rankQueue.empty() && !rankTm) rankEval(e);
      return;
    }
    if (!r.ok) {
      // A failed re-check climbs one step and restarts the wait from now, for example from 300 s
      // to 600 s. Cancelled and local results say nothing about the leg and change nothing.
      if (wasDead && lg->st == kLegDead && tag != active && !r.cancelled && !r.local) {
        lg->fbStep++;
        lg->deadAt = e.now;
        lg->raceOnly = false;
      } else if (!r.cancelled && !r.local && (lg->st == kLegGood || lg->st == kLegUnknown) && tag != active) {
        // Both causes written here pass rkPlainDeath, so a later rank probe can bring the leg
        // back.
        markDead(e, lg, r.hard ? "rst" : "hello", "rank probe: " + legShortErr(r.err));
      }
    } else if (lg->st == kLegUnknown) {
      lg->st = kLegGood;
    }
    if (rankQueue.empty() && !rankTm) rankEval(e);
  });
}

// Leaves ok false when there is no active leg or it has no score, since there is then nothing to
// compare with. A non-empty extra lets one more leg compete.
xrayLegSel::rankChoice xrayLegSel::rankPickWith(selEnv& env, bool failback, const std::string& extra) {
  rankChoice out;
  auto a = leg(active);
  if (!a) return out;
  auto cands = rankLegs();
  // The active leg competes even if it is not marked for ranking. Sorting by order after each
  // insertion matters because selRankPick takes the first match.
  auto add = [&](const selLegPtr& l) {
    if (!l || std::find(cands.begin(), cands.end(), l) != cands.end()) return;
    cands.push_back(l);
    std::stable_sort(cands.begin(), cands.end(),
                     [](const selLegPtr& x, const selLegPtr& y) { return x->x->order < y->x->order; });
  };
  add(a);
  if (!extra.empty()) add(leg(extra));
  std::vector<selRankCand> vals;
  for (const auto& l : cands) {
    selRankCand c{l->tag, false, 0};
    // The active leg is valued by its smoothed score and skips the eligibility test; the others
    // are valued by their latest samples.
    if (l == a) {
      if (l->scoreMs > 0) c = {l->tag, true, l->scoreMs * selServedCost(l->x->cost)};
    } else if (rankEligible(l, env.now)) {
      auto [has, v] = selRankSampleValue({l->s1.ms, l->s1.at}, {l->s2.ms, l->s2.at}, l->x->cost, env.now, failback,
                                         l->fbPassAt);
      c = {l->tag, has, v};
    }
    if (c.has) out.scores[l->tag] = c.value;
    // Legs without a value are added too, so that an index into vals is also an index into cands.
    vals.push_back(c);
  }
  if (!out.scores.count(a->tag)) return out;
  out.tol = selRankTolerance(polSeen, pol.toleranceMs, true, plan->meta.ToleranceMs);
  const int i = selRankPick(vals, out.tol, &out.best);
  if (i < 0) return out;
  out.ok = true;
  out.pick = cands[i];
  out.active = a;
  out.activeScore = out.scores[a->tag];
  return out;
}

// A chain of gates that starts over each time: when a second sample, a bulk check or the dwell
// time is lacking, it arranges for that and returns, and the callback leads back here, where the
// pick is made anew.
void xrayLegSel::rankEval(selEnv& env) {
  if (!rankMode() || active.empty() || phase != kPhaseSteady || sus || sw || deg || offline(env)) return;
  auto c = rankPickWith(env, false, "");
  if (!c.ok || !c.pick || c.pick == c.active) return;
  if (rankSwitched != base::TimePoint{} && env.now - rankSwitched < base::seconds(600)) return;
  if (tunIdle(env)) return;
  auto pk = c.pick;
  // One good sample is not enough to move traffic. A second light probe follows 3 s later, and its
  // callback ranks again.
  if (!selRankConfirmed({pk->s1.ms, pk->s1.at}, {pk->s2.ms, pk->s2.at}, env.now)) {
    if (!rankConfirmTm && !rankBusy) {
      const std::string tag = pk->tag;
      rankConfirmTm = after(base::seconds(3), kEnterPolicy | kEnterFlows, [this, tag](selEnv& e) {
        rankConfirmTm.reset();
        auto l = leg(tag);
        if (phase == kPhaseSteady && tag != active && rankEligible(l, e.now) && !tunIdle(e)) rankProbe(e, tag);
      });
    }
    return;
  }
  if (pol.bulk && (pk->bulkAt == base::TimePoint{} || env.now - pk->bulkAt > base::seconds(600))) {
    if (rankBusy) return;
    rankBusy = true;
    const std::string tag = pk->tag;
    probe(env, kProbeBulk, tag, base::seconds(9), [this, tag](selEnv& e, const selProbePtr&, const legProbeResult& r) {
      rankBusy = false;
      auto l = leg(tag);
      // bulkAt stays as it was, so a later evaluation asks for the bulk probe again.
      if (!l || r.cancelled || r.local) return;
      const auto rr = selRulesOf(r);
      std::string held;
      if (r.frozen) {
        held = fmt::format("{} frozen after {} (bulk probe) — not a rank candidate", tag, bulkFrozenAt(rr));
      } else if (r.noResp) {
        held = fmt::format("{}: the bulk probe stalled before its answer ({}) — not a rank candidate", tag,
                           bulkStallText(rr));
      } else if (r.silent) {
        held = fmt::format("{}: the bulk probe got nothing back through the leg ({}) — not a rank candidate", tag,
                           legShortErr(r.err));
      }
      if (!held.empty()) {
        logf(held);
        // Makes rankEligible refuse the leg for 600 s, so the next evaluation can settle on
        // another one.
        l->freeze.hold = e.now + base::seconds(600);
        return;
      }
      if (r.ok) {
        legBulkNotePass(l->id(), netKey, e.now);
        memBulk(l);
      } else {
        logf(fmt::format(
            "rank: {}: bulk probe inconclusive ({}) — unjudged, not a pass; the switch rests on its speed samples alone",
            tag, legShortErr(r.err)));
        legBulkNoteUnjudged(l->id(), netKey, e.now);
      }
      // Set before ranking again, otherwise rankEval would ask for the same bulk probe once more.
      // An inconclusive result sets it too.
      l->bulkAt = e.now;
      rankEval(e);
    });
    return;
  }
  // The timer covers only what is left: pinned 45 s ago, it fires in 15 s.
  if (env.now - pinnedAt < base::seconds(60)) {
    if (!dwellTm) {
      dwellTm = after(base::seconds(60) - (env.now - pinnedAt), kEnterPolicy | kEnterFlows, [this](selEnv& e) {
        dwellTm.reset();
        rankEval(e);
      });
    }
    return;
  }
  rankSwitched = env.now;
  const auto ms = [](double v) { return static_cast<int64_t>(v); };
  std::string note = fmt::format("this rank switch: the first leg within {}ms of the best ({}ms); {} was {}ms", c.tol,
                                 ms(c.best), c.active->tag, ms(c.activeScore));
  const double cost = selServedCost(pk->x->cost);
  if (cost != 1) note += fmt::format("; scores are RTT × the served cost ({}: {})", pk->tag, cost);
  const double pickScore = c.scores.count(pk->tag) ? c.scores[pk->tag] : 0;
  auto moved = switchTo(env, pk->tag, "rank", selDecision{"", note, selScoreMs(pickScore), false});
  logf(fmt::format("rank: {} ({}ms) is the first leg within {}ms of the best ({}ms); active {} was {}ms → pinned {} → {}",
                   pk->tag, ms(pickScore), c.tol, ms(c.best), c.active->tag, ms(c.activeScore), rkJoin(moved),
                   pk->tag));
}

}  // namespace config
