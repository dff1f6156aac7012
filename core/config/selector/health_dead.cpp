// Alarm verdicts and declaring a leg dead: a false alarm climbs the
// hold-off ladder (twice within 60 s escalates to a bulk confirm), a stall
// alarm climbs the stall ladder, an answered confirm on shared carriers may
// escalate to a bulk probe on a carrier of its own, a failed confirm
// declares the leg dead and begins the failover switch.  The XHTTP
// watchdog and missing DNS answers on a leg's carriers are freeze evidence
// that reaches the selector here.
#include <fmt/format.h>

#include "core/config/legsvc/leg_text.h"
#include "core/config/selector/health_rules.h"
#include "core/config/selector/health_types.h"
#include "core/config/selector/records.h"
#include "core/config/selector/registry.h"

namespace config {

namespace {

std::string dtLeft(base::TimePoint until, base::TimePoint now) {
  return legDur(std::chrono::round<std::chrono::seconds>(until - now));
}

std::string dtNearlySpent(std::string_view family, int left) {
  return fmt::format(
      "{} held back: the process's bulk budget is nearly spent ({} of {} left within {}, kept for the other checks)",
      family, left, kLegBulkMax, "1h0m0s");
}

}  // namespace

// Handles an answered light confirm. Stall suspicions go to stallAlarm; a plain one may go on as a
// bulk confirm, either as a second alarm in a short time or through freshCarrierBulk, and
// otherwise ends with the leg good. `p` is null when suspectFrom judged an early probe that had
// already finished.
void xrayLegSel::falseAlarm(selEnv& env, const std::shared_ptr<selSuspect>& s, const selProbePtr& p,
                            base::Duration ttfb) {
  auto l = leg(s->tag);
  if (!l) {
    endSuspect(s);
    return;
  }
  if (s->from != 0) {
    stallAlarm(env, s, l, p, ttfb);
    return;
  }
  selAlarmState a{l->alarms, l->lastAlarm};
  const bool twice = selAlarmTwice(a, env.now);
  l->alarms = a.alarms;
  l->lastAlarm = a.lastAlarm;
  l->streakFrom = {};
  // A running hold-off of the fresh family does not count if it has inconclusive results behind it
  // and the previous alarm had escalated. alarmEscalated is read here, then cleared, and is set
  // again below only when freshCarrierBulk starts a probe.
  const bool freshHeld = env.now < l->fresh.hold && !(l->fresh.unsettled > 0 && l->alarmEscalated);
  l->alarmEscalated = false;
  const bool mux = selMuxTLSLeg(l);
  const bool shared = l->x && l->x->carrierShared;
  std::string note;
  // On a mux TLS leg the pair escalation is the fallback of freshCarrierBulk: it is tried when
  // that one has no probe to go by, is held off, or would refuse for lack of budget. With three
  // bulk probes left and no hold-off this branch is skipped; with two left it is taken, given the
  // other conditions.
  if (twice && shared && (!mux || !p || freshHeld || legBulkLeft(env.now) <= 2) && pol.bulk &&
      s->kind == kProbeLight && !(env.now < l->freeze.hold)) {
    if (env.now < l->pair.hold) {
      note = fmt::format("; {} held off ({} left)", selFamilyText(kFamPair), dtLeft(l->pair.hold, env.now));
    } else if (bulkTake(env)) {
      s->kind = kProbeBulk;
      s->cause = "freeze";
      s->pair = true;
      s->twice = true;
      s->slot = env.now;
      if (mux) retire(s->tag);
      startConfirm(env, s);
      return;
    }
  }
  auto step = selAlarmClimb(a);
  l->alarms = a.alarms;
  l->holdoff = env.now + step.hold;
  auto [note2, started] = freshCarrierBulk(env, s, l, p, ttfb);
  if (started) {
    l->alarmEscalated = true;
    return;
  }
  const std::string line =
      fmt::format("{} answered its confirm probe ({}ms) — not dead, hold-off {}{}{}", s->tag,
                  std::chrono::duration_cast<std::chrono::milliseconds>(ttfb).count(), legDur(step.hold), note, note2);
  if (step.oldAlarms < 4) {
    logf(line);
  } else {
    logRepeatf(line);
  }
  endSuspect(s);
  // An answer makes the leg good even if endSuspect has just put it back to unknown, so this must
  // follow it.
  l->st = kLegGood;
}

void xrayLegSel::stallAlarm(selEnv& env, const std::shared_ptr<selSuspect>& s, const selLegPtr& l,
                            const selProbePtr& p, base::Duration ttfb) {
  // Climbs first and marks the suspicion, so that a bulk confirm started below does not climb the
  // stall ladder again when its result is booked.
  auto step = stallLadder(env, l);
  s->booked = true;
  l->streakFrom = {};
  const int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(ttfb).count();
  // In the second stage the leg's carriers were retired and a new one answered, so what still
  // hangs on the old ones is closed. The queued call holds its own copies of flows, log and tag
  // and does not touch the selector.
  if (s->from == 1 && s->stage2 && d.flows) {
    auto flows = d.flows;
    auto log = d.log;
    auto tag = s->tag;
    fxq([flows, log, tag] {
      const int n = flows->abortStalled(tag);
      if (n > 0 && log) {
        log(fmt::format("[sel] {}: {} stalled connection(s) on its old carriers closed — a fresh carrier answers", tag,
                        n));
      }
    });
  }
  std::string note;
  const bool deepStall = s->from == 1 && s->deep;
  if (deepStall && s->kind == kProbeLight && pol.bulk) {
    if (env.now < l->deep.hold) {
      note = fmt::format("; {} held off ({} left)", selFamilyText(kFamDeep), dtLeft(l->deep.hold, env.now));
    } else if (bulkTake(env)) {
      logf(fmt::format(
          "{} answered its confirm probe ({}ms), but a connection that had carried data stalled on it — bulk probe",
          s->tag, ms));
      s->kind = kProbeBulk;
      s->cause = "freeze";
      s->slot = env.now;
      if (l->x && l->x->carrierShared && !s->stage2) retire(s->tag);
      startConfirm(env, s);
      return;
    }
  }
  // A first-stage stall confirm ran without retiring the carriers, so its answer says nothing
  // about a fresh one against the open ones, and freshCarrierBulk is not asked.
  if (!deepStall && (s->from == 2 || s->stage2)) {
    auto [n2, started] = freshCarrierBulk(env, s, l, p, ttfb);
    if (started) return;
    if (note.empty()) note = n2;
  }
  const std::string line =
      fmt::format("{} answered its confirm probe ({}ms) — a stalled connection, not a dead leg; stall hold-off {}{}",
                  s->tag, ms, legDur(step.hold), note);
  if (step.atTop) {
    logRepeatf(line);
  } else {
    logf(line);
  }
  endSuspect(s);
  l->st = kLegGood;
}

// Starts a bulk probe when a light confirm was answered on a fresh carrier of a mux TLS leg.
// Returns a note for the log and whether the probe started; on true the suspicion goes on, and the
// caller must not end it.
std::pair<std::string, bool> xrayLegSel::freshCarrierBulk(selEnv& env, const std::shared_ptr<selSuspect>& s,
                                                          const selLegPtr& l, const selProbePtr& p,
                                                          base::Duration ttfb) {
  // Only the suspicion's main probe counts. An answer from confirm2, such as a kept early probe,
  // may have come over an older carrier.
  if (!p || p != s->confirm || s->kind != kProbeLight || !pol.bulk || !selMuxTLSLeg(l)) return {"", false};
  const int stallFam = s->from == 1 ? kFamDeep : kFamBand;
  std::string note;
  if (env.now < l->fam(stallFam).hold) {
    note = fmt::format("; {} held off ({} left)", selFamilyText(static_cast<selFamily>(stallFam)),
                       dtLeft(l->fam(stallFam).hold, env.now));
  } else if (env.now < l->fresh.hold) {
    note = fmt::format("; {} held off ({} left)", selFamilyText(kFamFresh), dtLeft(l->fresh.hold, env.now));
  }
  bool viaWatchdog = false;
  // A hold-off of the stall or fresh family can be passed on the watchdog's mark if the watchdog
  // family is free. With the fresh family held for 10 more minutes, wdMark set and no watchdog
  // hold-off, the note is cleared and the probe goes out under the watchdog family.
  if (!note.empty() && s->wdMark) {
    if (env.now < l->wd.hold) {
      note += fmt::format("; {} held off ({} left)", selFamilyText(kFamWatchdog), dtLeft(l->wd.hold, env.now));
    } else {
      note.clear();
      viaWatchdog = true;
    }
  }
  if (!note.empty()) return {note, false};
  // The last two bulk probes of the budget are left to the other checks: with 3 left this one goes
  // ahead, with 2 it returns the note.
  const int left = legBulkLeft(env.now);
  if (left <= 2) return {"; " + dtNearlySpent(selFamilyText(viaWatchdog ? kFamWatchdog : kFamFresh), left), false};
  if (!bulkTake(env)) return {"", false};
  logf(fmt::format("{} answered its confirm probe ({}ms) {} — bulk probe on a carrier of its own", s->tag,
                   std::chrono::duration_cast<std::chrono::milliseconds>(ttfb).count(),
                   viaWatchdog ? "on a fresh carrier, not on its open ones, and XHTTP's watchdog fired meanwhile"
                               : "on a fresh carrier, not on its open ones"));
  s->kind = kProbeBulk;
  s->cause = "freeze";
  s->twice = true;
  s->slot = env.now;
  if (viaWatchdog) {
    s->wd = true;
  } else {
    s->fresh = true;
  }
  retire(s->tag);
  startConfirm(env, s);
  return {"", true};
}

// ---- DNS-carrier and watchdog evidence ----

void xrayLegSel::dnsCarrierCheck(selEnv& /*env*/, const selLegPtr& l, const std::string& text, base::TimePoint at) {
  // Cheap tests before the upload read is queued. The state may change until the answer comes
  // back, so freezeEvidence tests it again, and the weak pointer covers a selector gone by then.
  if (!l || l->tag != active || !selMuxTLSLeg(l) || !pol.bulk || pol.stallOff || !required.empty()) return;
  std::weak_ptr<xrayLegSel> weak = weak_from_this();
  auto tag = l->tag;
  withUplink(tag, [weak, tag, text, at](base::TimePoint upAt) {
    if (auto self = weak.lock()) self->onDNSCarrier(tag, text, at, upAt);
  });
}

void xrayLegSel::onDNSCarrier(const std::string& tag, const std::string& text, base::TimePoint at,
                              base::TimePoint upAt) {
  // The evidence is dated 12 s before `at`, so a network change in that span can void it too.
  stepPublic(kEnterNet | kEnterPolicy,
             [&](selEnv& env) { freezeEvidence(env, tag, text, at - base::seconds(12), upAt, true); });
}

void xrayLegSel::onWatchdog(const std::string& tag, const std::string& text, base::TimePoint at, base::TimePoint upAt) {
  stepPublic(kEnterNet | kEnterPolicy, [&](selEnv& env) { freezeEvidence(env, tag, text, at, upAt, false); });
}

// The common pattern of the DNS-carrier (`dns`) and watchdog evidence.
void xrayLegSel::freezeEvidence(selEnv& env, const std::string& tag, const std::string& text, base::TimePoint at,
                                base::TimePoint upAt, bool dns) {
  auto l = leg(tag);
  if (!l || tag != active || !selMuxTLSLeg(l) || !pol.bulk || pol.stallOff) return;
  if (dns ? !required.empty() : l->kind() != "xhttp") return;
  auto skipped = [&](const std::string& reason) {
    return dns ? fmt::format("{}: {} on its open carriers — not checked: {}", tag, text, reason)
               : fmt::format("{}: {} — not checked: {}", tag, text, reason);
  };
  std::string reason;
  if (sus) {
    if (!dns && sus->tag == tag && sus->kind == kProbeLight && !offline(env) && !stallVoided(env, at) &&
        !selUplinkBusy(upAt, env.now)) {
      // A watchdog report during a light confirm opens nothing of its own; the mark is read by
      // freshCarrierBulk if that confirm is answered.
      sus->wdMark = true;
      logRepeatf(fmt::format(
          "{}: {} — not checked on its own: a suspect of the leg is being confirmed (a pass of its confirm on a fresh "
          "carrier escalates on the watchdog's hold-off too)",
          tag, text));
      return;
    }
    reason = dns ? "a suspect of the leg is being confirmed"
                 : "a suspect of the leg is being confirmed (its confirm rides a fresh carrier too)";
  } else if (sw || phase != kPhaseSteady) {
    reason = "the selector is " + phase;
  } else if (l->st != kLegGood && l->st != kLegUnknown) {
    reason = "the leg is " + l->st;
  } else if (offline(env)) {
    reason = "the device is offline";
  } else if (stallVoided(env, at)) {
    reason = "void — it began before a network change or a device wake, or within the quiet after one";
  }
  if (!reason.empty()) {
    logRepeatf(skipped(reason));
    return;
  }
  if (selUplinkBusy(upAt, env.now)) {
    logRepeatf(fmt::format("{}: {} while an upload fills the leg's uplink — not a suspect (a queue, not a dead leg)",
                           tag, text));
    return;
  }
  const selFamily f = dns ? kFamDNS : kFamWatchdog;
  const int left = legBulkLeft(env.now);
  if (env.now < l->fam(f).hold) {
    reason = fmt::format("{} held off ({} left)", selFamilyText(f), dtLeft(l->fam(f).hold, env.now));
  } else if (left >= 1 && left <= 2) {
    reason = dtNearlySpent(selFamilyText(f), left);
  } else if (left == 0) {
    reason = fmt::format("the process's bulk budget is spent ({} started within {}), room again in {}", kLegBulkMax,
                         "1h0m0s", legDur(std::chrono::round<std::chrono::seconds>(legBulkNextRoom(env.now))));
  }
  if (!reason.empty()) {
    auto& skipAt = dns ? dnsSkipAt : wdSkipAt;
    if (!(env.now < skipAt)) {
      skipAt = env.now + base::seconds(600);
      logf(skipped(reason));
    }
    return;
  }
  selSusOpts o;
  o.twice = true;
  o.slow = uplinkTail(env, upAt);
  (dns ? o.dns : o.wd) = true;
  std::string why = dns ? text + " on its open carriers, its UDP confirm answered on a fresh one" : text;
  if (o.slow) why += "; an upload " + legDur(std::chrono::round<std::chrono::seconds>(env.now - upAt)) + " ago — a slow confirm";
  why += "; bulk probe on a carrier of its own";
  // Nothing has been taken from the budget yet; suspectFrom tests hold-off and budget again and
  // takes the probe itself.
  suspectFrom(env, tag, "freeze", why, at, o);
}

// ---- Failed confirms and deaths ----

void xrayLegSel::confirmFailed(selEnv& env, const std::shared_ptr<selSuspect>& s, const std::string& why) {
  auto l = leg(s->tag);
  const bool shared = l && l->x && l->x->carrierShared;
  // A stall's first light confirm left the open carriers in place; now they are retired and the
  // leg is tried once more. The decrement cancels the count startConfirm adds, so this stage does
  // not use up the repeat below: 1 goes to 0 and back to 1, still under 2.
  if (s->from == 1 && s->kind == kProbeLight && !s->stage2 && shared) {
    s->stage2 = true;
    s->confirms--;
    retire(s->tag);
    startConfirm(env, s);
    return;
  }
  // With `required` set, a first failure is not enough: another confirm follows after 2 s.
  // Dropping s->confirm keeps a late result of it from being judged in the gap.
  if (!required.empty() && s->confirms < 2) {
    s->confirm.reset();
    stop(s->tm);
    s->tm = after(base::seconds(2), kEnterNet | kEnterPolicy | kEnterFlows, [this, s](selEnv& e) {
      if (sus != s) return;
      s->tm.reset();
      if (offline(e)) {
        endSuspect(s);
        return;
      }
      auto lg = leg(s->tag);
      if (lg && lg->x && lg->x->carrierShared) retire(s->tag);
      startConfirm(e, s);
    });
    return;
  }
  declareDead(env, s, why);
}

void xrayLegSel::declareDead(selEnv& env, const std::shared_ptr<selSuspect>& s, const std::string& why) {
  stop(s->tm);
  s->tm.reset();
  // Callers pass a reference of their own, because `sus` is cleared here and `s` is read further
  // down; passing `sus` itself would leave a null record.
  if (sus == s) sus.reset();
  auto l = leg(s->tag);
  if (!l) return;
  if (stay && stay->tag == l->tag) {
    for (int f = 0; f < kFamilies; f++) l->fam(f).hold = {};
  }
  stayOver(env.now);
  l->alarms = 0;
  l->stallAlarms = 0;
  // A freeze the leg itself showed contradicts its earlier passes, so their counts and the
  // recorded pass go and the pass ladders start over. An unanswered one leaves them alone.
  if (s->cause == "freeze" && !s->unanswered) {
    for (int f = 0; f < kFamilies; f++) l->fam(f).passes = 0;
    legBulkForgetPass(l->id(), netKey);
  }
  for (int f = 0; f < kFamilies; f++) l->fam(f).unsettled = 0;
  legBulkEndStreaks(l->id(), netKey, {});
  if (fresh) {
    stop(fresh->tm);
    fresh.reset();
  }
  markDead(env, l, s->cause, why);
  phase = kPhaseSwitching;
  auto w = std::make_shared<selSwitch>();
  w->from = l->tag;
  w->cause = s->cause;
  w->why = why;
  w->since = s->since;
  w->t0 = env.now;
  const bool freeze = s->cause == "freeze";
  w->kind = freeze ? kProbeBulk : kProbeLight;
  w->unanswered = freeze && s->unanswered;
  if (freeze) w->slot = s->slot;
  w->cands = candidates(env, l);
  sw = w;
  if (w->cands.empty()) {
    switchFailed(env, w);
    return;
  }
  switchMore(env, w, 2);
  // switchMore may already have ended or replaced this switch, so the next step is armed only if
  // it is still the current one with candidates left.
  if (sw == w && w->next < w->cands.size()) {
    w->step = after(base::milliseconds(1200), kEnterPolicy | kEnterFlows, [this, w](selEnv& e) { switchStep(e, w); });
  }
}

}  // namespace config
