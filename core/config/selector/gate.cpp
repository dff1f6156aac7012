// The gate every new connection of the pool passes, and the pool's UDP
// verdict.
#include <fmt/format.h>

#include "core/config/legs/meta.h"
#include "core/config/selector/health_types.h"
#include "core/config/selector/race_settings.h"
#include "core/config/selector/records.h"
#include "core/platerrors/platform_error.h"

namespace config {

// Lets a connection pass at once, refuses it, or parks it as a waiter until the pool has an
// answer. gate takes the decision from gateEnter, made inside one step, and then blocks outside
// the lock on the waiter's queue, where an empty error means pass. While the pool is down, a
// user's TCP dial can start a light probe through demandGate, and its failure can lead on to
// demandSweep. A user connection that passes runs userTraffic, which starts work held back until
// someone uses the pool. The UDP verdict is separate: resolveUDP settles it once, udpVerdict hands
// it out.
base::Duration legGateRaceWait = base::seconds(21);
base::Duration legGateSwitchWait = base::milliseconds(2500);

namespace {
constexpr base::Duration kDemandRecent = base::seconds(5);
constexpr base::Duration kDemandProbe = base::seconds(5);
constexpr base::Duration kDemandProbeAWG = base::seconds(8);
constexpr base::Duration kDemandSweepGap = base::seconds(60);
constexpr base::Duration kScanDelay = base::seconds(5);

base::Error raceWaitErr() {
  static const base::Error e = base::NewError("xray: no leg was chosen in time");
  return e;
}
}  // namespace

base::Error udpErr0() {
  static const base::Error e = platerrors::AsError(
      platerrors::NewPlatformError("ERR_PROXY_SERVER_UDP_NOT_SUPPORTED", "no leg of the pool carries UDP now"));
  return e;
}

base::Error xrayLegSel::gate(const base::Context& ctx, bool udp, bool internal) {
  if (ctx.IsDone()) return ctx.Err();
  auto [w, err] = gateEnter(udp, internal);
  if (!w) return err;
  // The context's end closes the queue, which ends the wait; an answer
  // already queued is still taken.
  auto done = ctx.Done();
  uint64_t hook = 0;
  if (done) hook = done->OnFire([ch = w->ch] { ch->Close(); });
  auto v0 = w->ch->Recv();
  if (done) done->Remove(hook);
  if (v0) return *v0;
  {
    std::lock_guard lk(opMu);
    // The timer is stopped only if this call removed the waiter; otherwise another path has
    // already taken it off and may have answered it.
    if (waiters.erase(w)) stop(w->tm);
  }
  // An answer may have raced the withdrawal.
  if (auto v = w->ch->TryRecv()) return *v;
  return ctx.Err();
}

// True while an unfinished UDP probe of the stage still matters to new UDP: its balancer is not
// kept, was on kHoleTag before, or is taken.
bool xrayLegSel::stageHoldsUDP() const {
  if (!stage || stage->over) return false;
  for (const auto& b : stage->bals)
    if (!b.done && b.kind == kProbeUDP && (!b.keep || b.prev == kHoleTag || b.taken)) return true;
  return false;
}

std::pair<selWaiterPtr, base::Error> xrayLegSel::gateEnter(bool udp, bool internal) {
  int flags = 0;
  {
    std::lock_guard lk(opMu);
    // Only a user's TCP dial in a blocked phase can reach demandGate, so only that case asks for
    // the network and policy flags. The lock is dropped before the step, which is why the phase is
    // read again inside it.
    if (!closed && blockedPhase() && !udp && !internal) flags = kEnterNet | kEnterPolicy;
  }
  std::pair<selWaiterPtr, base::Error> out{nullptr, legSelClosedErr()};
  bool ok = stepPublic(flags, [&](selEnv& env) {
    if (phase == kPhaseRacing) {
      out = {addWaiter(udp, 0, legGateRaceWait, raceWaitErr()), {}};
    } else if (phase == kPhaseSwitching) {
      out = {addWaiter(udp, 1, legGateSwitchWait, {}), {}};
    } else if (blockedPhase()) {
      base::Error refuse = phase == kPhaseRequiredDown ? legReqDownErr() : legNoLegErr();
      if (udp || internal)
        out = {nullptr, refuse};
      else
        out = demandGate(env);
    } else if (pinsPending > 0) {
      // The pins are still being applied, so the pass is queued as an effect behind them. The
      // effect answers only if it can still erase the waiter, so a waiter that has already ended
      // is not answered twice.
      auto w = addWaiter(udp, 1, legGateSwitchWait, {});
      std::weak_ptr<selWaiter> ww = w;
      auto self = shared_from_this();
      fxq([self, ww] {
        auto w2 = ww.lock();
        if (!w2) return;
        {
          std::lock_guard lk(self->opMu);
          if (!self->waiters.erase(w2)) return;
          self->stop(w2->tm);
        }
        w2->ch->TrySend({});
      });
      out = {w, {}};
    } else if (udp && stageHoldsUDP() && env.now - stage->t0 < legRaceUDPHold) {
      // The hold counts from the stage's start, not from this connection: one arriving 1 s into
      // the stage waits 1 s less than the full hold.
      out = {addWaiter(true, 2, legRaceUDPHold - (env.now - stage->t0), {}), {}};
    } else {
      if (!internal) userTraffic(env);
      out = {nullptr, {}};
    }
  });
  if (!ok) return {nullptr, legSelClosedErr()};
  return out;
}

std::pair<selWaiterPtr, base::Error> xrayLegSel::demandGate(selEnv& env) {
  base::Error refuse = phase == kPhaseRequiredDown ? legReqDownErr() : legNoLegErr();
  // Dials that arrive during a demand probe join it as further kind 3 waiters, so a burst of them
  // costs one probe.
  if (demand && !demand->done) return {addWaiter(false, 3, legGateSwitchWait, refuse), {}};
  if (raceRunning()) return {nullptr, refuse};
  // The leg pinned last is tried first; if it is gone or broken, the head of the race set stands
  // in.
  auto l = leg(lastPinned);
  if (!l || l->st == kLegBroken) {
    auto set = raceSet();
    l = set.empty() ? nullptr : set.front();
  }
  if (!l || noRoute) return {nullptr, refuse};
  // A leg probed 3 s ago is not asked again and the dial is refused at once; after more than 5 s a
  // new probe may start.
  if (l->lastProbe != base::TimePoint{} && env.now - l->lastProbe <= kDemandRecent) return {nullptr, refuse};
  for (const auto& p : probes)
    if (p->tag == l->tag && p->kind == kProbeLight && !p->done) return {nullptr, refuse};
  auto w = addWaiter(false, 3, legGateSwitchWait, refuse);
  if (l->x && l->x->carrierShared) retire(l->tag);
  // The probe may run 5 s, or 8 s where awgChance holds, while the dial waits 2.5 s. A late
  // success can therefore still revive the pool after the dial that asked for it has ended.
  auto limit = kDemandProbe;
  if (awgChance(l, true)) limit = std::max(limit, kDemandProbeAWG);
  std::string tag = l->tag;
  demand = probeAt(env, kProbeLight, tag, limit, 0, [this, tag](selEnv& e, const selProbePtr& p, const legProbeResult& r) {
    if (p != demand) return;
    demand.reset();
    if (r.ok && blockedPhase()) {
      revive(e, r.ttfb, tag, "demand");
      return;
    }
    // A local or cancelled result says nothing about the leg, so it neither counts as a failure
    // nor asks for a sweep.
    if (!r.local && !r.cancelled) {
      ++reqFails;
      maybeStamp(e);
      demandSweep(e, p);
    }
    bool reqErr = phase == kPhaseRequiredDown || (!required.empty() && phase != kPhaseNoLeg);
    releaseWaiters([](const selWaiter& wt) { return wt.kind == 3; }, reqErr ? legReqDownErr() : legNoLegErr());
  });
  return {w, {}};
}

void xrayLegSel::demandSweep(selEnv& env, const selProbePtr& p) {
  if (phase != kPhaseNoLeg || noRoute || round || sweepAt != base::TimePoint{} || raceRunning()) return;
  // Needs a sweep that ended after the pool went down and at least 60 s ago: one that ended 45 s
  // ago blocks a new one.
  if (sweepEnd == base::TimePoint{} || sweepEnd < downAt || env.now - sweepEnd < kDemandSweepGap) return;
  logRepeatf(fmt::format("demand probe of {}: no answer while the user dials — re-checking every leg now", p->tag));
  sweepAt = p->started;
  sweepAsked = 0;
  recheckIn(base::Duration::zero());
}

void xrayLegSel::userTraffic(selEnv& env) {
  lastUser = env.now;
  legPolicy p = polSeen ? pol : legPolicy{};
  if (xrayLegsProbeModeIn(plan->meta, p) == "rank" && !rankFirst && phase == kPhaseSteady) {
    rankFirst = true;
    // The first ranking comes 10 s after this connection, shifted by up to 5 s either way, so
    // between 5 s and 15 s.
    auto dly = base::seconds(10) + base::Duration(legJitter(-base::Duration(base::seconds(5)).count(),
                                                            base::Duration(base::seconds(5)).count()));
    rankTm = after(dly, kEnterPolicy | kEnterFlows, [this](selEnv& e) {
      rankTm.reset();
      rankPass(e);
    });
  }
  if (!scanTm && d.flows && (p.bulk || !p.stallOff)) {
    scanTm = after(kScanDelay, kEnterPolicy | kEnterFlows, [this](selEnv& e) {
      scanTm.reset();
      if (e.active && d.flows) {
        armScan();
        scanNow(e);
      }
    });
  }
  if (phase != kPhaseSteady) return;
  for (auto& l : served) {
    if (!l->fbDue) continue;
    // The flag is cleared before the work is queued, so later connections do not queue it again.
    // The zero delay runs it as a step of its own, outside the one that is admitting this
    // connection.
    l->fbDue = false;
    after(base::Duration::zero(), kEnterPolicy | kEnterFlows,
          [this, tag = l->tag](selEnv& e) { failbackDue(e, true, tag); });
  }
  if (udpBackDue) {
    udpBackDue = false;
    after(base::Duration::zero(), kEnterPolicy | kEnterFlows, [this](selEnv& e) { udpBackFire(e, true); });
  }
  if (stay && stay->due) {
    stay->due = false;
    std::weak_ptr<selStay> ws = stay;
    after(base::Duration::zero(), kEnterNet | kEnterPolicy | kEnterFlows, [this, ws](selEnv& e) {
      auto s = ws.lock();
      // The weak pointer and the comparison drop the look if the stay has ended or been replaced
      // by then.
      if (s && s == stay) stayLook(e, s, true);
    });
  }
}

std::shared_ptr<base::Channel<base::Error>> xrayLegSel::udpVerdict() {
  // Room for one answer lets the verdict be sent under the lock before anyone receives.
  auto ch = std::make_shared<base::Channel<base::Error>>(1);
  std::lock_guard lk(opMu);
  // Tested before closed, so a verdict already settled is still given after the selector closes.
  if (udpDone)
    ch->TrySend(udpErr);
  else if (closed)
    ch->TrySend(legSelClosedErr());
  else
    udpChans.push_back(ch);
  return ch;
}

void xrayLegSel::resolveUDP(const base::Error& err) {
  // The first verdict stands; later calls change nothing. Expects opMu to be held, as it takes no
  // lock itself.
  if (udpDone) return;
  udpDone = true;
  udpErr = err;
  for (const auto& ch : udpChans) ch->TrySend(err);
  udpChans.clear();
}

}  // namespace config
