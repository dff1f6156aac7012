// Evidence against the active leg and the suspicion it opens: the early
// confirm of a new connection that heard nothing, the runtime's reports
// (connection deaths, UDP silences, watchdogs, an AmneziaWG stall), the
// liveness probe's misses; `suspectFrom` is the one gate through which any
// of them becomes a suspicion, and `startConfirm` starts its probes.
#include <fmt/format.h>

#include "core/config/legsvc/leg_text.h"
#include "core/config/selector/health_rules.h"
#include "core/config/selector/health_types.h"
#include "core/config/selector/records.h"
#include "core/config/selector/registry.h"

namespace config {

namespace {

bool evSaysNothing(const legProbeResult& r) { return r.ok || r.cancelled || r.local || r.notEvidence; }

bool evMuxTLS(const selLegPtr& l) {
  return l && l->x && l->x->carrierShared && (l->x->kind == "xhttp" || l->x->muxTCP) &&
         (l->x->klass == "tls" || l->x->klass == "tcp");
}

}  // namespace

bool selMuxTLSLeg(const selLegPtr& l) { return evMuxTLS(l); }

bool xrayLegSel::offline(const selEnv& env) const { return noRoute || env.now < offlineUntil; }

bool xrayLegSel::uplinkTail(const selEnv& env, base::TimePoint upAt) const { return selUplinkTail(upAt, env.now); }

// Queues a read of the leg's last upload (outside the lock) and hands it to
// `then`, which re-enters the selector itself.
void xrayLegSel::withUplink(const std::string& tag, std::function<void(base::TimePoint)> then) {
  auto flows = d.flows;
  fxq([flows, tag, then = std::move(then)] { then(flows ? flows->uplinkAt(tag) : base::TimePoint{}); });
}

// ---- Early silence ----

void xrayLegSel::onEarlySilence(std::string_view tagView) {
  const std::string tag(tagView);
  stepPublic(kEnterNet | kEnterPolicy, [&](selEnv& env) {
    auto l = leg(tag);
    if (!l || phase != kPhaseSteady || tag != active || sus || noRoute || env.now < offlineUntil) return;
    if (l->st != kLegGood && l->st != kLegUnknown) return;
    // The streak is dated back by the 3 s the connection had already waited, and keeps its first
    // date until falseAlarm or stallAlarm clears it; onEarlyFailed passes it on as the start of
    // the silence.
    if (l->streakFrom == base::TimePoint{}) l->streakFrom = env.now - base::seconds(3);
    if (l->early && !l->early->done) {
      // While an early probe runs, a further silence is only counted. The count makes earlySilent
      // stand back, and that probe's own result decides.
      l->earlyMore++;
      return;
    }
    // At most one early probe starts in 10 s: after one at 0 s, a report at 7 s starts none and
    // one at 12 s does.
    if (l->earlyAt != base::TimePoint{} && env.now - l->earlyAt < base::seconds(10)) return;
    l->earlyAt = env.now;
    l->earlyRes.reset();
    l->earlyMore = 0;
    auto p = probeAt(env, kProbeLight, tag, base::seconds(5), 0,
                     [this](selEnv& e, const selProbePtr& pr, const legProbeResult& r) { earlyResult(e, pr, r); });
    l->early = p;
    const auto w = selSilenceWait(l->scoreMs);
    // The timer is set only if it can fire before the probe's own 5 s timeout; otherwise
    // earlyResult reports the failure.
    if (p && !pol.stallOff && w < base::seconds(5)) {
      after(w, kEnterNet | kEnterPolicy, [this, p, tag, w](selEnv& e) { earlySilent(e, p, tag, w); });
    }
  });
}

void xrayLegSel::earlyResult(selEnv& env, const selProbePtr& p, const legProbeResult& r) {
  auto l = leg(p->tag);
  if (!l || l->early != p) return;
  // Kept on the leg because others read it later: suspectFrom may judge by it, and onEarlyFailed
  // takes it in place of what it was handed.
  l->earlyRes = std::make_shared<legProbeResult>(r);
  if (sus && (sus->confirm == p || sus->confirm2 == p)) {
    // A copy: the verdict ends the suspicion (sus.reset()), and a reference
    // to the member would then read a null record.
    const auto s = sus;
    confirmResult(env, s, p, r);
    return;
  }
  // b0For names the probe whose silence already opened a suspicion; its end must not open a second
  // one.
  if (l->b0For == p || evSaysNothing(r) || pol.stallOff) return;
  earlyFailedLater(l->tag, p, r);
}

void xrayLegSel::earlyFailedLater(const std::string& tag, const selProbePtr& p, const legProbeResult& r) {
  std::weak_ptr<xrayLegSel> weak = weak_from_this();
  withUplink(tag, [weak, tag, p, r](base::TimePoint upAt) {
    if (auto self = weak.lock()) self->onEarlyFailed(tag, p, upAt, r);
  });
}

void xrayLegSel::earlySilent(selEnv& /*env*/, const selProbePtr& p, const std::string& tag, base::Duration w) {
  auto l = leg(tag);
  if (!l || l->early != p || p->done || l->b0For == p || pol.stallOff || sus || sw || l->earlyMore != 0) return;
  legProbeResult r;
  r.err = base::NewError("no reply from the probe target in " + legDur(w));
  earlyFailedLater(tag, p, r);
}

void xrayLegSel::onEarlyFailed(const std::string& tag, const selProbePtr& p, base::TimePoint upAt, legProbeResult r) {
  stepPublic(kEnterNet | kEnterPolicy, [&](selEnv& env) {
    auto l = leg(tag);
    const bool running = l && l->early == p && !p->done;
    if (!l || l->early != p) return;
    if (!running && !l->earlyRes) return;
    if (l->b0For == p || pol.stallOff) return;
    // The probe may have ended while the upload time was being read. Its real result then replaces
    // the one handed in, and an answer ends the matter.
    if (!running) {
      r = *l->earlyRes;
      if (evSaysNothing(r)) return;
    }
    if (selUplinkBusy(upAt, env.now)) {
      logRepeatf(fmt::format(
          "{}: the early confirm failed while an upload fills the leg's uplink ({}) — not a suspect (a queue, not a "
          "dead leg)",
          tag, legShortErr(r.err)));
      return;
    }
    std::string why = fmt::format("a connection heard nothing for {} and the early confirm failed: {}",
                                  legDur(base::seconds(3)), legShortErr(r.err));
    selSusOpts o;
    o.from = 2;
    o.slow = uplinkTail(env, upAt);
    if (o.slow) {
      why += fmt::format("; an upload {} ago — a slow confirm ({})",
                         legDur(std::chrono::round<std::chrono::seconds>(env.now - upAt)), legDur(base::seconds(15)));
    }
    o.attempt = p->attempt + 1;
    // A probe still running goes along and becomes confirm2 in startConfirm, so its late answer
    // can still clear the leg.
    if (running) o.keep = p;
    if (suspectFrom(env, tag, "hello", why, l->streakFrom, o)) {
      l->earlyRes.reset();
      if (running) l->b0For = p;
    }
  });
}

// ---- Reports ----

void xrayLegSel::onSuspect(std::string_view tagView, std::string_view kindView, std::string_view whyView,
                           base::TimePoint at) {
  const std::string tag(tagView), why(whyView);
  const std::string kind = kindView.empty() ? "hello" : std::string(kindView);
  stepPublic(kEnterNet | kEnterPolicy, [&](selEnv& env) {
    if (kind == "udp") {
      suspectUDP(env, tag, why);
    } else if (kind == "local") {
      noteLocal(env, base::NewError(why));
    } else if (kind == "udpany") {
      suspectUDPAny(env, tag, why, at);
    } else if (kind == "watchdog") {
      if (!leg(tag) || tag != active) return;
      // A watchdog report needs the time of the last upload first and comes back through
      // onWatchdog. The lambda takes copies of the strings, because it may run after this call has
      // returned.
      std::weak_ptr<xrayLegSel> weak = weak_from_this();
      withUplink(tag, [weak, tag, why, at](base::TimePoint upAt) {
        if (auto self = weak.lock()) self->onWatchdog(tag, why, at, upAt);
      });
    } else {
      suspectFrom(env, tag, kind, why, at, {});
    }
  });
}

bool xrayLegSel::onProbeMiss(std::string_view tagView) {
  bool out = false;
  stepPublic(kEnterNet | kEnterPolicy, [&](selEnv& env) {
    const std::string tag = tagView.empty() ? active : std::string(tagView);
    if (sus && sus->tag == tag) {
      out = true;
      return;
    }
    out = suspectFrom(env, tag, "probe", "the liveness probe through it got no reply", {}, {});
  });
  return out;
}

// ---- The gate of every suspicion ----

bool xrayLegSel::suspectFrom(selEnv& env, const std::string& tag, const std::string& cause, const std::string& why,
                             base::TimePoint at, const selSusOpts& o) {
  auto l = leg(tag);
  // An early suspicion overtaken by plain evidence: the confirm failed.
  if (sus && sus->tag == tag && l && o.from == 0 && cause != "freeze" && sus->from == 2 &&
      sus->kind == kProbeLight && !sus->stage2 && !(l->x && l->x->carrierShared) && !sw && !offline(env)) {
    // Plain evidence now says the same as the early confirm that is still out, so the suspicion
    // fails without waiting for it. Stage-two, shared-carrier and offline cases are left to their
    // own confirm.
    if (!cause.empty()) sus->cause = cause;
    const auto s = sus;  // the verdict clears `sus`
    confirmFailed(env, s, "early confirm silent; " + why);
    return true;
  }
  if (!l || phase != kPhaseSteady || tag != active || sus || sw) return false;
  if (l->st != kLegGood && l->st != kLegUnknown) return false;
  if (offline(env)) return false;
  if (o.from != 0 && stallVoided(env, at)) return false;

  const bool bulk = cause == "freeze";
  if (bulk) {
    // The hold-off tested depends on the evidence: deep for from == 1, freeze otherwise, with
    // watchdog and DNS evidence replacing it by their own.
    base::TimePoint hold = o.from == 1 ? l->deep.hold : l->freeze.hold;
    if (o.wd) hold = l->wd.hold;
    if (o.dns) hold = l->dns.hold;
    if (!pol.bulk || env.now < hold) return false;
    if (o.one && (pol.stallOff || !bandOneSkip(env, l).empty())) return false;
    if ((o.wd || o.dns) && legBulkLeft(env.now) <= 2) return false;
    if (o.from != 0 && env.now < l->stallHold) return false;
    // Taking from the budget comes after the other tests, so a refused suspicion costs nothing.
    if (!bulkTake(env)) return false;
    if (o.one) legBulkOneRoom(env.now, true);
  } else if (o.from != 0 ? env.now < l->stallHold : env.now < l->holdoff) {
    return false;
  }

  auto s = std::make_shared<selSuspect>();
  s->tag = tag;
  s->cause = cause;
  s->why = why;
  s->at = env.now;
  s->since = selSinceOf(at, l->streakFrom, env.now);
  s->kind = bulk ? kProbeBulk : kProbeLight;
  s->prevSt = l->st;
  s->from = o.from;
  s->deep = o.deep;
  s->twice = o.twice;
  s->slow = o.slow;
  s->attempt = o.attempt;
  s->keep = o.keep;
  s->one = o.one;
  s->wd = o.wd;
  s->dns = o.dns;
  if (bulk) s->slot = env.now;
  // Set before any probe or verdict, since confirmResult and confirmExpired ignore a suspicion
  // that is not `sus`.
  sus = s;
  l->st = kLegSuspect;

  const std::string line = fmt::format("{} SUSPECT ({}) — confirm", tag, why);
  if (l->alarms < 4) {
    logf(line);
  } else {
    logRepeatf(line);
  }
  // A stall's first light confirm leaves the open carriers in place so that it can ride them;
  // confirmFailed retires them for the second stage. Other confirms on shared carriers start after
  // a retire.
  if (l->x && l->x->carrierShared && !(o.from == 1 && !bulk)) retire(tag);

  // A fresh early probe already tells what a confirm would.
  auto e = l->early;
  if (o.from == 0 && !bulk && e && e->started >= s->since) {
    const bool shared = l->x && l->x->carrierShared;
    if (e->done) {
      if (!l->earlyRes) {
        startConfirm(env, s);
      } else if (l->earlyRes->ok) {
        // On a mux TLS leg the early answer is not taken as the verdict: falseAlarm without a
        // probe cannot start freshCarrierBulk, so a confirm of its own runs.
        if (evMuxTLS(l)) {
          s->attempt = e->attempt;
          startConfirm(env, s);
        } else {
          s->confirms = 1;
          falseAlarm(env, s, nullptr, l->earlyRes->ttfb);
        }
      } else if (shared || l->earlyRes->cancelled || l->earlyRes->local || l->earlyRes->notEvidence) {
        startConfirm(env, s);
      } else {
        // The early probe stands for the first confirm, so with `required` set confirmFailed still
        // has one repeat.
        s->confirms = 1;
        confirmFailed(env, s, "early confirm: " + legShortErr(l->earlyRes->err));
      }
      return true;
    }
    if (shared) {
      startConfirm(env, s);
      return true;
    }
    // The running early probe becomes the confirm, and its result arrives through earlyResult. The
    // timer allows for the time already gone: with a wait of 5 s and a start 2 s ago, 3 s remain.
    s->confirm = e;
    s->confirms = 1;
    s->waitFor = selBaseWait(l->scoreMs);
    s->tm = after(s->waitFor - (env.now - e->started), kEnterPolicy | kEnterFlows,
                    [this, s](selEnv& ev) { confirmExpired(ev, s); });
    return true;
  }
  startConfirm(env, s);
  return true;
}

// Starts one round of probes and clears what the previous round left. A round is a single probe,
// two light ones for a stall's first stage, a new probe beside a kept early one, or a bulk probe
// with a light companion; confirmResult pairs results whenever confirm2 is set.
void xrayLegSel::startConfirm(selEnv& env, const std::shared_ptr<selSuspect>& s) {
  auto l = leg(s->tag);
  const bool bulk = s->kind == kProbeBulk;
  if (bulk) stayOver(env.now);
  s->confirms++;
  const auto w = selConfirmWaits(l ? l->scoreMs : 0, l != nullptr, s->from, s->stage2, s->slow, bulk);
  s->waitFor = w.wait;
  auto onResult = [this, s](selEnv& e, const selProbePtr& p, const legProbeResult& r) { confirmResult(e, s, p, r); };
  s->confirm = probeAt(env, s->kind, s->tag, w.timeout, s->attempt, onResult);
  // The attempt number and the kept probe serve one round; a repeat starts without them.
  s->attempt = 0;
  s->confirm2.reset();
  if (s->keep) {
    auto k = std::move(s->keep);
    s->keep.reset();
    if (!k->done) s->confirm2 = k;
  }
  if (s->from == 1 && !bulk && !s->stage2) s->confirm2 = probeAt(env, kProbeLight, s->tag, w.timeout, 0, onResult);
  s->held.reset();
  s->lightFail.clear();
  // A slow bulk confirm runs without the light probe, so bulkPaired is not used for it and a
  // silent result is judged alone.
  if (bulk && !s->slow && s->confirm) {
    s->confirm->early = true;
    s->confirm2 = probeAt(env, kProbeLight, s->tag, base::seconds(5), 0, onResult);
  }
  stop(s->tm);
  s->tm = after(w.wait, kEnterPolicy | kEnterFlows, [this, s](selEnv& e) { confirmExpired(e, s); });
}

void xrayLegSel::confirmExpired(selEnv& env, const std::shared_ptr<selSuspect>& s) {
  if (sus != s) return;
  s->tm.reset();
  if (s->confirm && !s->confirm->done) cancelProbe(s->confirm);
  if (s->confirm2 && !s->confirm2->done) cancelProbe(s->confirm2);
  if (s->kind == kProbeBulk) {
    if (s->held) {
      // A light probe still out counts as silent, which turns the parked bulk result into a
      // failure of both.
      if (s->lightFail.empty()) s->lightFail = "silent " + legDur(s->waitFor);
      auto r = *s->held;
      bulkSilentFailed(env, s, r);
      return;
    }
    // Time alone settles nothing for a bulk confirm: it is booked as inconclusive, while a light
    // confirm that runs out counts as failed below.
    endSuspect(s);
    bulkUnsettled(env, s, "no verdict in time");
    return;
  }
  confirmFailed(env, s, "confirm silent " + legDur(s->waitFor));
}

}  // namespace config
