// The liveness supervisor's side of the selector: RTT samples keep each
// leg's smoothed score and the reference that defines "slow"; a slow active
// leg may be replaced by a clearly faster one; the control plane's answers
// commit pending dead marks and re-check a blocked pool.
#include <fmt/format.h>

#include <mutex>

#include "core/config/selector/health_rules.h"
#include "core/config/selector/health_types.h"
#include "core/config/selector/records.h"
#include "core/config/selector/registry.h"

namespace config {

namespace {

std::string rtJoin(const std::vector<std::string>& v) {
  std::string out;
  for (size_t i = 0; i < v.size(); i++) out += (i ? "," : "") + v[i];
  return out;
}

}  // namespace

// The score and its slow reference are updated through selTakeSample, while s1 and s2 keep the
// last two unsmoothed samples, s2 being the newer. Ranking relies on that order to judge whether a
// pair is close together and fresh.
void xrayLegSel::takeSample(selEnv& env, const selLegPtr& l, int64_t ms) {
  selRTT r{l->scoreMs, l->degRefMs};
  const double s = selTakeSample(r, ms);
  l->scoreMs = r.scoreMs;
  l->degRefMs = r.degRefMs;
  l->s1 = l->s2;
  l->s2 = selSample{s, env.now};
}

// A failed sample is dropped before any state is touched. An empty tag stands for the active leg.
void xrayLegSel::onSample(std::string_view tagView, int64_t rttMs, bool ok) {
  if (!ok) return;
  stepPublic(kEnterPolicy | kEnterFlows, [&](selEnv& env) {
    supDead = false;
    netOwedUntil = {};
    if (noRoute) {
      noRoute = false;
      if (!(env.now < offlineUntil)) offlineSaid = false;
    }
    const std::string tag = tagView.empty() ? active : std::string(tagView);
    auto l = leg(tag);
    if (!l) return;
    takeSample(env, l, rttMs);
    l->lastGood = env.now;
    l->streakFrom = {};
    if (tag == active) {
      if (phase == kPhaseSteady) {
        // A leg that turns good on this sample does not commit pending marks yet; that takes a
        // further sample.
        if (l->st == kLegUnknown) {
          l->st = kLegGood;
        } else if (l->st == kLegGood) {
          commitPending(tag);
        }
      } else if (phase == kPhaseStranded) {
        // One answer from the active leg ends the stranded phase. All pending marks are dropped
        // here, not just the one for this leg.
        l->st = kLegGood;
        l->cause.clear();
        l->why.clear();
        stop(l->fbTimer);
        l->fbTimer.reset();
        pending.clear();
        phase = kPhaseSteady;
        logf(fmt::format("{} answers again ({}ms) — traffic resumed", tag, rttMs));
        clearDown(env, tag);
      }
    }
    if (phase != kPhaseSteady) return;
    if (env.active) {
      for (const auto& s : served) {
        if (!s->fbDue) continue;
        // Cleared before the call, so that a mark set again during it would survive.
        s->fbDue = false;
        failbackDue(env, true, s->tag);
      }
    }
    // Feeds the rotation between passes. A set rankTm or rankBusy means a measurement is already
    // under way, and an unset rankNext keeps this off.
    if (!tunIdle(env) && rankMode() && rankFirst && !rankTm && !rankBusy && rankNext != base::TimePoint{} &&
        !(env.now < rankNext)) {
      rankOne(env);
    }
  });
}

// An unknown tag gets 900 ms, the same floor selBadRTT applies.
int64_t xrayLegSel::badRTT(std::string_view tagView) {
  std::lock_guard lk(opMu);
  const std::string tag = tagView.empty() ? active : std::string(tagView);
  auto l = leg(tag);
  if (!l) return 900;
  return selBadRTT(selRTT{l->scoreMs, l->degRefMs});
}

// True means that probes were sent, not that the pool moved; degradeResult decides that later.
bool xrayLegSel::onDegraded(std::string_view tagView, int64_t rttMs) {
  bool out = false;
  stepPublic(kEnterNet | kEnterPolicy, [&](selEnv& env) {
    const std::string tag = tagView.empty() ? active : std::string(tagView);
    auto l = leg(tag);
    if (!l || phase != kPhaseSteady || tag != active || sus || sw || deg || offline(env) || env.now < degNext) return;
    // The wait is charged before candidates are looked up, so an attempt that finds nobody to ask
    // counts as well. Counting from degN 0, the initial ladder gives 600 s, 1200 s, then 2400 s.
    degNext = env.now + selDegradeLadder.at(degN);
    degN++;
    std::vector<std::string> ask;
    for (const auto& c : candidates(env, l)) {
      auto cl = leg(c);
      if (cl && cl->st != kLegDead) ask.push_back(c);
      if (ask.size() == 2) break;
    }
    if (ask.empty()) return;
    auto g = std::make_shared<selDegrade>();
    g->tag = tag;
    g->rttMs = rttMs;
    // Must be set before the probes go out, since degradeResult ignores answers for a round that
    // is not the current one.
    deg = g;
    for (const auto& c : ask) {
      g->inflight++;
      base::Duration timeout = base::seconds(5);
      if (awgChance(leg(c), false)) timeout = base::seconds(8);
      probe(env, kProbeLight, c, timeout,
            [this, g](selEnv& e, const selProbePtr& p, const legProbeResult& r) { degradeResult(e, g, p, r); });
    }
    out = true;
  });
  return out;
}

void xrayLegSel::degradeResult(selEnv& env, const std::shared_ptr<selDegrade>& g, const selProbePtr& p,
                               const legProbeResult& r) {
  // Compares the round itself, so late answers from an earlier round cannot disturb a newer one.
  if (deg != g) return;
  g->inflight--;
  if (r.ok) {
    const double ms = std::chrono::duration<double, std::milli>(r.ttfb).count();
    if (g->best.empty() || ms < g->bestMs) {
      g->best = p->tag;
      g->bestMs = ms;
    }
  }
  if (g->inflight > 0) return;
  // Released before any of the returns below: while deg is set, both onDegraded and rankEval
  // refuse to act.
  deg.reset();
  if (g->best.empty() || phase != kPhaseSteady || active != g->tag || sus || sw) return;
  if (!selDegradeTakes(g->bestMs, g->rttMs)) return;
  if (degSwitched != base::TimePoint{} && env.now - degSwitched < base::seconds(300)) return;
  degSwitched = env.now;
  auto b = leg(g->best);
  if (!b) return;
  // The leg has just answered a probe, which is enough to call an unknown leg good.
  if (b->st == kLegUnknown) b->st = kLegGood;
  selDecision dec{"", fmt::format("this switch: {} degraded ({}ms)", g->tag, g->rttMs), selScoreMs(g->bestMs), false};
  auto moved = switchTo(env, g->best, "degraded", dec);
  logf(fmt::format("{} degraded ({}ms) → pinned {} → {} ({}ms)", g->tag, g->rttMs, rtJoin(moved), g->best,
                   static_cast<int64_t>(g->bestMs)));
}

void xrayLegSel::onReferenceAnswered() {
  stepPublic(kEnterPolicy, [&](selEnv& env) {
    commitPending("");
    if (blockedPhase()) {
      refAns = true;
      maybeStamp(env);
    }
  });
}

// Acts only when the pool has no leg and no round, sweep or race is running, so it never doubles a
// check in progress.
void xrayLegSel::onSameConfigAnswered() {
  stepPublic(kEnterPolicy, [&](selEnv& env) {
    if (phase != kPhaseNoLeg || round || sweepAt != base::TimePoint{} || raceRunning()) return;
    const auto first = legRecheckLadder.empty() ? base::Duration(base::seconds(60)) : legRecheckLadder.front();
    auto cur = first;
    if (!legRecheckLadder.empty()) {
      // A negative step reads the first entry and a step past the end reads the last.
      const size_t i = std::min<size_t>(static_cast<size_t>(std::max(recheckStep, 0)), legRecheckLadder.size() - 1);
      cur = legRecheckLadder[i];
    }
    // Keeps frequent answers from causing constant sweeps. With a first step of 60 s and a current
    // one of 600 s, 300 s must have passed since the last sweep ended; with a current one of 60 s,
    // the full 60 s.
    if (sweepEnd != base::TimePoint{} && env.now - sweepEnd < std::max(first, cur / 2)) return;
    logRepeatf("the control plane answered with the same config — re-checking every leg now");
    recheckIn(base::Duration::zero());
  });
}

}  // namespace config
