// The rebuild's two questions to the selector: race the same configuration
// again (reRace), or take over a fresh configuration of the same pool built
// into a new instance (adopt), carrying each leg's state by leg id and, when
// the selector was working on a leg that stays, its pins without a race.
#include <algorithm>

#include <fmt/format.h>

#include "core/config/selector/health_types.h"
#include "core/config/selector/records.h"

namespace config {

// Tells whether the race behind the last reRace was cut short. A selector of another type answers
// false, as the cast fails for it.
bool legReRaceWasCut(const legSelectorPtr& s) {
  auto* x = dynamic_cast<xrayLegSel*>(s.get());
  if (!x) return false;
  std::lock_guard lk(x->opMu);
  return x->reRaceCutLast;
}

// Blocks the caller until the race ends; true only for a win on a selector that is still open. The
// cut flag is cleared before the wait, so a call that starts no race does not report the cut of an
// earlier one. The wait holds no lock.
bool xrayLegSel::reRace(std::string_view reason, bool release) {
  auto r = reRaceStart(reason, release);
  {
    std::lock_guard lk(opMu);
    reRaceCutLast = false;
  }
  if (!r) return false;
  r->done->Wait();
  std::lock_guard lk(opMu);
  reRaceCutLast = r->cut;
  return r->win && !closed;
}

// Starts the race inside one step and hands it out without waiting. A race already running is
// joined as it is; the new reason and release flag do not affect it. The result is null when
// nothing was started: in requiredDown, without a route, before the start, or when the step does
// not run.
selRacePtr xrayLegSel::reRaceStart(std::string_view reason, bool rel) {
  selRacePtr out;
  stepPublic(kEnterNet | kEnterPolicy, [&](selEnv& env) {
    if (raceRunning()) {
      out = race;
      return;
    }
    if (phase == kPhaseRequiredDown || noRoute || !started) return;
    netOwedUntil = {};
    bool wasNoLeg = phase == kPhaseNoLeg;
    staleAskCut(env, "a re-race — the ask of the dead members ends");
    cancelProcedures();
    for (auto& l : served) {
      l->alarms = 0;
      l->holdoff = {};
      l->lastAlarm = {};
      l->streakFrom = {};
      for (int f = 0; f <= 6; ++f) l->fam(f) = selBulkFam{};
      l->stallAlarms = 0;
      l->stallHold = {};
      l->udpDeadAt = {};
      l->udpHoldoff = {};
      l->udpAnyAlarms = 0;
      l->udpAnyHold = {};
      l->udpAnyAt = {};
      // cancelProcedures above may have armed a failback timer for a dead leg, so it has to be
      // stopped after that call. A broken leg keeps its state.
      if (l->st == kLegDead || l->st == kLegSuspect) {
        l->st = kLegUnknown;
        l->cause.clear();
        l->why.clear();
        stop(l->fbTimer);
        l->fbTimer.reset();
        l->fbDue = false;
      }
      if (rel && l->st != kLegBroken) {
        if (d.carriers && !l->tag.empty()) {
          retire(l->tag);
          release(l->tag);
        }
        if (l->kind() == "awg" && d.awg) fxq([a = d.awg, t = l->tag] { a->reset(t); });
      }
    }
    bulkStreaksIn(env.now);
    pending.clear();
    if (!wasNoLeg) {
      racePrev = phase;
      phase = kPhaseSwitching;
    }
    out = beginRace(env, wasNoLeg, std::string(reason));
  });
  return out;
}

void xrayLegSel::adopt(std::shared_ptr<const xrayLegPlan> fresh, legRouterPtr router) {
  if (!fresh) return;
  stepPublic(kEnterPolicy, [&](selEnv& env) {
    netOwedUntil = {};
    if (phase == kPhaseSteady || phase == kPhaseStranded)
      staleAskCut(env, "a fresh config — the ask of the dead members ends (its probes rode the old instance)");
    // The old state is read before cancelProcedures and loadPlan can change it. The active leg's
    // id is looked up now because its tag may differ in the fresh plan.
    std::string savedPhase = phase;
    auto savedPins = pins;
    auto oldLegs = legs;
    std::string oldID;
    if (auto a = leg(active)) oldID = a->id();
    cancelProcedures();
    for (auto& [tag, l] : oldLegs) {
      stop(l->fbTimer);
      l->fbTimer.reset();
    }
    loadPlan(std::move(fresh), &oldLegs);
    bulkStreaksIn(env.now);
    adopted = router;
    pins.clear();
    for (auto& l : served)
      if (l->st == kLegDead) armFailback(l);
    selLegPtr carried;
    // Matched by id, so a leg that changed its tag is still found; a leg without an id is not
    // carried.
    if (!oldID.empty())
      for (auto& l : served)
        if (l->id() == oldID && l->st != kLegBroken) carried = l;
    bool carry = carried && (savedPhase == kPhaseSteady || savedPhase == kPhaseStranded);
    if (carry) {
      active = lastPinned = carried->tag;
      if (stay) stay->tag = carried->tag;
      // A saved pin is kept while it names a usable member of the balancer. Otherwise the carried
      // leg takes over if it is a member: with members A and B, a saved pin B that is now broken
      // and carried A, the pin becomes A. With members B and C the balancer is skipped.
      for (const auto& b : bals) {
        std::string p;
        if (auto it = savedPins.find(b.tag); it != savedPins.end()) p = it->second;
        bool carriedIn = std::find(b.members.begin(), b.members.end(), carried->tag) != b.members.end();
        bool pMember = std::find(b.members.begin(), b.members.end(), p) != b.members.end();
        auto pl = leg(p);
        std::string pin;
        if (p == kHoleTag && !carriedIn)
          pin = std::string(kHoleTag);
        else if (!p.empty() && p != kHoleTag && pMember && pl && pl->st != kLegBroken)
          pin = p;
        else if (carriedIn)
          pin = carried->tag;
        if (pin.empty()) continue;
        pins[b.tag] = pin;
        if (router)
          if (auto err = router->SetOverrideTarget(b.tag, pin))
            logf(fmt::format("pin {} → {} on the new instance failed: {}", b.tag, pin, err.Text()));
      }
      phase = savedPhase;
      // cancelProcedures stopped the re-check timer, so a stranded pool needs a new one.
      if (phase == kPhaseStranded) armRecheck();
      logf(fmt::format("fresh config adopted: {} legs, pins carried ({}){}", served.size(), carried->tag, servers()));
      syncHold();
      if (routeOwed) fxq([self = shared_from_this()] { self->publishPins(false); });
      return;
    }
    active.clear();
    // A blocked pool keeps its phase, and so goes on refusing, while the new race runs.
    bool refuse = savedPhase == kPhaseNoLeg || savedPhase == kPhaseRequiredDown;
    if (!refuse) phase = kPhaseRacing;
    std::string why;
    if (carried)
      why = fmt::format("{} stays in the plan, but the selector was {} (no pins carried)", carried->tag, savedPhase);
    else if (!oldID.empty())
      why = "the pinned leg is gone";
    else
      why = "nothing was pinned";
    logf(fmt::format("fresh config adopted: {} legs, {} — race{}", served.size(), why, servers()));
    beginRace(env, refuse, "adopt");
  });
}

}  // namespace config
