// Confirm results: judging each confirm probe of the running suspicion,
// pairing a bulk confirm with its light probe, repeating a stalled bulk
// confirm once, and booking what a bulk confirm taught into the leg's
// family hold-offs and the stall ladder.
#include <fmt/format.h>

#include "core/config/legsvc/leg_text.h"
#include "core/config/selector/health_rules.h"
#include "core/config/selector/health_types.h"
#include "core/config/selector/records.h"
#include "core/config/selector/registry.h"

namespace config {

namespace {

selResult cfRules(const legProbeResult& r) {
  selResult s;
  s.ok = r.ok;
  s.cancelled = r.cancelled;
  s.local = r.local;
  s.frozen = r.frozen;
  s.notEvidence = r.notEvidence;
  s.noResp = r.noResp;
  s.cut = r.cut;
  s.silent = r.silent;
  s.hard = r.hard;
  s.inconclusive = r.inconclusive;
  s.rx = r.rx;
  s.body = r.body;
  s.err = legShortErr(r.err);
  return s;
}

selFamily cfFamily(const selSuspect& s) {
  selFamilyFlags f;
  f.wd = s.wd;
  f.fresh = s.fresh;
  f.one = s.one;
  f.pair = s.pair;
  f.dns = s.dns;
  f.from = s.from;
  return selFamilyOf(f);
}

}  // namespace

selResult selRulesOf(const legProbeResult& r) { return cfRules(r); }

void xrayLegSel::confirmResult(selEnv& env, const std::shared_ptr<selSuspect>& s, const selProbePtr& p0,
                               const legProbeResult& r0) {
  // A result counts only while its suspicion is still the running one and the probe is one of the
  // two it holds now. startConfirm replaces both, so a late result of an earlier round drops out
  // here.
  if (sus != s || !p0 || (p0 != s->confirm && p0 != s->confirm2)) return;
  // Working copies: bulkPaired may swap in the bulk probe and its parked result, which are then
  // judged below in place of what came in.
  selProbePtr p = p0;
  legProbeResult r = r0;
  // A kept early probe that ended on an error saying nothing about the leg.
  if (s->from == 2 && p == s->confirm2 && r.notEvidence && !r.cancelled && !r.local) {
    stop(s->tm);
    s->tm.reset();
    if (s->confirm && !s->confirm->done) cancelProbe(s->confirm);
    logf(fmt::format("{}: the early confirm ended on an error that says nothing about the leg ({}) — no verdict",
                     s->tag, legShortErr(r.err)));
    endSuspect(s);
    return;
  }
  if (s->kind == kProbeBulk && s->confirm2) {
    if (bulkPaired(env, s, p, r)) return;
  } else if (s->kind == kProbeLight && s->confirm2) {
    // Of two light probes one answer is enough, so the first plain failure waits for the other
    // probe while the timer keeps running. The second failure finds the other one done and goes on
    // to the verdict.
    const auto& other = p == s->confirm ? s->confirm2 : s->confirm;
    if (!r.ok && !r.cancelled && !r.local && other && !other->done) return;
  }
  stop(s->tm);
  s->tm.reset();
  for (const auto& q : {s->confirm, s->confirm2}) {
    if (q && q != p && !q->done) cancelProbe(q);
  }
  if (r.cancelled || r.local) {
    endSuspect(s);
    return;
  }
  if (s->kind == kProbeBulk) {
    const auto rr = cfRules(r);
    switch (selBulkOutcome(rr, s->again, s->twice, s->slow)) {
      case selBulkVerdict::kRepeat: {
        // What the first round showed is kept on the suspicion: `again` is an input of the next
        // selBulkOutcome, `first` opens the text of a second stall, and the two flags help decide
        // `unanswered` there.
        s->again = true;
        s->first = bulkStallText(rr);
        s->firstFrozen = r.frozen;
        s->firstCut = r.cut;
        if (r.frozen) {
          logf(fmt::format("{} frozen after {} (bulk probe) — once more on a new connection", s->tag, bulkFrozenAt(rr)));
        } else {
          logf(fmt::format("{}: the bulk probe stalled before its answer ({}) — once more on a new connection", s->tag,
                           bulkStallText(rr)));
        }
        auto l = leg(s->tag);
        if (l && l->x && l->x->carrierShared) retire(s->tag);
        startConfirm(env, s);
        return;
      }
      case selBulkVerdict::kFrozen: {
        std::string text = bulkStallText(rr);
        if (!s->first.empty()) text = s->first + ", then " + text;
        if (r.frozen && s->first.empty()) {
          logf(fmt::format("{} frozen after {} (bulk probe)", s->tag, bulkFrozenAt(rr)));
        } else {
          logf(fmt::format("{} frozen (bulk probe: {})", s->tag, text));
        }
        s->cause = "freeze";
        // Unanswered means that neither round was marked frozen or cut. A first round that froze
        // and a second that stayed silent gives false, and declareDead then wipes the leg's
        // passes; with true it keeps them.
        s->unanswered = !r.frozen && !s->firstFrozen && !r.cut && !s->firstCut;
        declareDead(env, s, text);
        return;
      }
      case selBulkVerdict::kPassed:
        endSuspect(s);
        bulkPassed(env, s);
        return;
      default:
        endSuspect(s);
        bulkUnsettled(env, s, legShortErr(r.err));
        return;
    }
  }
  if (r.ok) {
    falseAlarm(env, s, p, r.ttfb);
    return;
  }
  confirmFailed(env, s, p->timedOut ? "confirm silent " + legDur(base::seconds(5)) : "confirm: " + legShortErr(r.err));
}

// Returns true when the result was parked or fully dealt with, false when confirmResult must go on
// with `p` and `r`. The light probe's own result never becomes the verdict: a failure is noted in
// lightFail, and an answer leaves the bulk result to be judged alone.
bool xrayLegSel::bulkPaired(selEnv& env, const std::shared_ptr<selSuspect>& s, selProbePtr& p, legProbeResult& r) {
  if (p == s->confirm2) {
    if (!r.ok && !r.cancelled && !r.local && !r.notEvidence) {
      s->lightFail = p->timedOut ? "silent " + legDur(base::seconds(5)) : legShortErr(r.err);
    }
    if (!s->held) return true;
    auto held = *s->held;
    s->held.reset();
    if (!s->lightFail.empty()) {
      bulkSilentFailed(env, s, held);
      return true;
    }
    p = s->confirm;
    r = held;
    return false;
  }
  if (r.silent && !r.cancelled && !r.local) {
    if (s->confirm2 && !s->confirm2->done && s->lightFail.empty()) {
      // A silent bulk result waits for the light probe. The timer is left running, so
      // confirmExpired settles the parked result if the light probe does not report in time.
      s->held = r;
      return true;
    }
    if (!s->lightFail.empty()) {
      bulkSilentFailed(env, s, r);
      return true;
    }
  }
  return false;
}

// Neither probe got through, which points at the whole leg and not at a freeze: the cause becomes
// `hello` and confirmFailed decides. After an earlier bulk stall of the same suspicion the case is
// a freeze, and the leg is declared dead at once.
void xrayLegSel::bulkSilentFailed(selEnv& env, const std::shared_ptr<selSuspect>& s, const legProbeResult& r) {
  stop(s->tm);
  s->tm.reset();
  std::string text = fmt::format("bulk confirm: {}, light probe: {}", legShortErr(r.err), s->lightFail);
  if (!s->first.empty()) {
    text = s->first + ", then " + text;
    logf(fmt::format("{} frozen (bulk probe: {})", s->tag, text));
    s->cause = "freeze";
    s->unanswered = false;
    declareDead(env, s, text);
    return;
  }
  s->cause = "hello";
  confirmFailed(env, s, text);
}

std::tuple<base::Duration, std::string, bool> xrayLegSel::holdBulk(selEnv& env, const selLegPtr& l, int from) {
  const int f = from == 1 ? kFamDeep : kFamBand;
  auto& fam = l->fam(f);
  auto& other = l->fam(f == kFamDeep ? kFamBand : kFamDeep);
  // The other family's passUntil goes into the hold, so band and deep passes limit each other. A
  // capped hold leaves its own passUntil empty and so does not count as a pass hold-off for the
  // other family.
  auto h = selBandPassHold(fam.passes, other.passUntil, env.now);
  fam.hold = env.now + h.hold;
  fam.passUntil = h.capped ? base::TimePoint{} : env.now + h.hold;
  fam.passes++;
  return {h.hold, std::string(selFamilyText(static_cast<selFamily>(f))), h.capped};
}

void xrayLegSel::bulkPassed(selEnv& env, const std::shared_ptr<selSuspect>& s) {
  auto l = leg(s->tag);
  if (!l) return;
  const selFamily f = cfFamily(*s);
  base::Duration hold{};
  std::string text(selFamilyText(f));
  bool capped = false;
  if (f == kFamBand || f == kFamDeep) {
    std::tie(hold, text, capped) = holdBulk(env, l, s->from);
  } else {
    auto& fam = l->fam(f);
    hold = selBulkLadder.at(fam.passes);
    fam.hold = env.now + hold;
    fam.passes++;
  }
  l->fam(f).unsettled = 0;
  legBulkEndStreaks(l->id(), netKey, {static_cast<int>(f)});
  l->bulkAt = env.now;
  legBulkNotePass(l->id(), netKey, env.now);
  memBulk(l);
  stayStep = 0;
  std::string line = fmt::format("{}: bulk confirm passed — no freeze; {} held off {}", s->tag, text, legDur(hold));
  if (capped) {
    const auto otherF = f == kFamDeep ? kFamBand : kFamDeep;
    line += fmt::format(" (at most this while {} are held off by a pass too)", selFamilyText(otherF));
  }
  logf(line);
  // stallAlarm has already climbed the stall ladder for a suspicion it marked `booked`; without
  // this test one stall would climb twice.
  if (s->from != 0 && !s->booked) stallLadder(env, l);
}

void xrayLegSel::bulkUnsettled(selEnv& env, const std::shared_ptr<selSuspect>& s, const std::string& reason) {
  auto l = leg(s->tag);
  if (!l) return;
  const selFamily f = cfFamily(*s);
  auto& fam = l->fam(f);
  const std::string key = bulkStreakKey(s->tag, f);
  int u = fam.unsettled;
  // The recorded streak overrides the leg's own count. The hold is taken from the count before
  // this result: with u = 0 the hold is selUnsettledHold(0) and 1 is stored, and a second one in a
  // row uses 1 and stores 2.
  if (!key.empty()) u = legBulkStreakOf(key, env.now).n;
  const auto hold = selUnsettledHold(u);
  u++;
  fam.unsettled = u;
  std::vector<std::string> notes;
  std::string shown;
  // A hold-off is only ever lengthened here. With 20 minutes left and a new hold of 10, the 20
  // stay, and the log shows them with the note.
  if (env.now + hold > fam.hold) {
    fam.hold = env.now + hold;
    shown = legDur(hold);
  } else {
    shown = legDur(std::chrono::round<std::chrono::seconds>(fam.hold - env.now));
    notes.push_back("a longer hold-off kept");
  }
  if (u >= 2) notes.push_back(legOrdinal(u) + " inconclusive in a row");
  if (!notes.empty()) {
    shown += " (";
    for (size_t i = 0; i < notes.size(); i++) shown += (i ? "; " : "") + notes[i];
    shown += ")";
  }
  if (!key.empty()) legBulkNoteStreak(key, u, fam.hold, env.now);
  logf(fmt::format("{}: bulk confirm inconclusive ({}) — neither a freeze nor a pass; {} held off {}", s->tag, reason,
                   selFamilyText(f), shown));
  if (s->from != 0 && !s->booked) stallLadder(env, l);
}

selStallStep xrayLegSel::stallLadder(selEnv& env, const selLegPtr& l) {
  selStallState st{l->stallAlarms, l->stallHold, l->stallAt};
  auto r = selStallLadder(st, env.now);
  l->stallAlarms = st.alarms;
  l->stallHold = st.hold;
  l->stallAt = st.at;
  return r;
}

void xrayLegSel::endSuspect(const std::shared_ptr<selSuspect>& sRef) {
  // Held here: `sRef` may be `sus` itself, which is cleared below.
  const std::shared_ptr<selSuspect> s = sRef;
  if (!s || sus != s) return;
  stop(s->tm);
  s->tm.reset();
  sus.reset();
  auto l = leg(s->tag);
  if (l && l->st == kLegSuspect) {
    // Back to unknown only if the leg was unknown before and has no lastGood; a leg that gained a
    // lastGood during the suspicion becomes good.
    l->st = (s->prevSt == kLegUnknown && l->lastGood == base::TimePoint{}) ? std::string(kLegUnknown)
                                                                            : std::string(kLegGood);
  }
}

}  // namespace config
