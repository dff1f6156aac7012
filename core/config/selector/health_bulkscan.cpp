// Bulk checks and stall scans: the post-connect bulk probe of the race's
// winner, the 5 s scan of the active leg's flows (stall band, one
// destination, stalled connections) that turns what the flow table sees
// into suspicion, and the gates every bulk check passes (the process-wide
// budget, the family hold-offs, the quiet after a network change or a
// clock jump).
#include <fmt/format.h>

#include "core/config/legsvc/leg_text.h"
#include "core/config/selector/health_rules.h"
#include "core/config/selector/health_types.h"
#include "core/config/selector/records.h"
#include "core/config/selector/registry.h"

namespace config {

namespace {

// Turns bulk probe results and stalled flows of the active leg into suspicion or a dead leg. The
// post-connect check probes the winner, repeats a bad result once on a new connection, and
// declares the leg dead if the second run is bad too. The stall scan repeats on a timer: scanNow
// decides under the lock what may be checked and copies that into a bsScan, then a queued effect
// reads the flow table and comes back through onBand, onBandOne or onStall, each in a step of its
// own. State can change between those steps, so it is checked again on return. Hold-offs and
// budgets limit the checks, and skipped ones are logged sparingly.
std::string bsLeft(base::TimePoint until, base::TimePoint now) {
  return legDur(std::chrono::round<std::chrono::seconds>(until - now));
}

std::string bsSpent(base::TimePoint now) {
  return fmt::format("the process's bulk budget is spent ({} started within {}), room again in {}", kLegBulkMax,
                     "1h0m0s", legDur(std::chrono::round<std::chrono::seconds>(legBulkNextRoom(now))));
}

// What one scan decided under the lock, carried to its effect.
struct bsScan {
  std::string tag;
  base::TimePoint now{}, void_{};
  // Wanted means the check may run, Due means that its being skipped should be logged; for one
  // check the two are never both set.
  bool bandWanted = false, bandDue = false, oneWanted = false, oneDue = false;
  bool stallOn = false, deepWanted = false;
  // The reasons a check is held back; the effect passes them on to the log.
  std::string bandWhy, oneWhy, deepWhy;
};

}  // namespace

// ---- Gates ----

bool xrayLegSel::bulkTake(selEnv& env) {
  if (legBulkRoom(env.now, true)) {
    // Rearms the message, so each new spell without room is logged once.
    bulkCapSaid = false;
    return true;
  }
  if (!bulkCapSaid) {
    bulkCapSaid = true;
    logf(fmt::format("bulk probe: {} started within {} — no more until the oldest is that old", kLegBulkMax, "1h0m0s"));
  }
  return false;
}

bool xrayLegSel::stallQuiet(const selEnv& env) const {
  // With a void at second 100, the quiet covers times up to but not including 110. An unset
  // stallVoid means no quiet.
  return stallVoid != base::TimePoint{} && env.now < stallVoid + base::seconds(10);
}

bool xrayLegSel::stallVoided(const selEnv& env, base::TimePoint t) const {
  if (stallVoid == base::TimePoint{}) return false;
  // During the quiet all evidence is void, and so is evidence without a time. Afterwards only what
  // is older counts as void: with the void at 100 and now at 115, a stall from 99 is dropped and
  // one from 100 is kept.
  if (stallQuiet(env) || t == base::TimePoint{}) return true;
  return t < stallVoid;
}

// Returns why the one-destination check may not run, or an empty string if it may. The leg's own
// hold-off comes first, then this check's cap, then the shared budget.
std::string xrayLegSel::bandOneSkip(const selEnv& env, const selLegPtr& l) const {
  if (env.now < l->one.hold) return fmt::format("its own bulk hold-off ({} left)", bsLeft(l->one.hold, env.now));
  if (!legBulkOneRoom(env.now, false)) return fmt::format("its own cap ({} started within {})", kLegBulkOneMax, "1h0m0s");
  const int left = legBulkLeft(env.now);
  // The last three starts are kept for other checks: with 4 left this one may run, with 3 it may
  // not.
  if (left <= 3) {
    return fmt::format("the process's bulk budget is nearly spent ({} of {} left within {}, kept for the other checks)",
                       left, kLegBulkMax, "1h0m0s");
  }
  return "";
}

// ---- The post-connect bulk check ----

void xrayLegSel::bulkCheck(selEnv& env, bool cut, const std::string& tag, const std::string& prev,
                           base::TimePoint slot) {
  postProbe = probe(env, kProbeBulk, tag, base::seconds(9),
                    [this, cut, tag, prev, slot](selEnv& e, const selProbePtr& p, const legProbeResult& r) {
                      // Only this probe's own handle is cleared, so a newer check that has
                      // replaced it stays tracked.
                      if (postProbe == p) postProbe.reset();
                      bulkCheckResult(e, cut, tag, prev, slot, r);
                    });
}

// The short form always starts a first run: no earlier text, and the present time as the slot.
void xrayLegSel::bulkCheck(selEnv& env, bool /*first*/, const std::string& tag) { bulkCheck(env, false, tag, "", env.now); }

void xrayLegSel::bulkCheckResult(selEnv& env, bool cut, const std::string& tag, const std::string& prev,
                                 base::TimePoint slot, const legProbeResult& r) {
  const bool first = prev.empty();
  // A missing response is bad on the first run. On the second it counts only if the first was cut
  // or its text starts with "frozen"; two plain missing responses therefore end as inconclusive,
  // not as a freeze.
  const bool bad = r.frozen || r.cut || (r.noResp && (first || cut || prev.rfind("frozen", 0) == 0));
  auto l = leg(tag);
  if (!bad) {
    if (r.ok) {
      if (l) {
        legBulkNotePass(l->id(), netKey, env.now);
        l->bulkAt = env.now;
        memBulk(l);
      }
    } else if (!r.cancelled && !r.local) {
      if (!bulkSaid) {
        bulkSaid = true;
        logf(fmt::format("bulk probe inconclusive ({}) — treated as pass", legShortErr(r.err)));
      }
      if (l) legBulkNoteUnjudged(l->id(), netKey, env.now);
    }
    return;
  }
  // The probe may take up to 9 s, so its verdict is dropped if the leg is no longer the active
  // one, or if a suspicion, a switch or an offline spell has come up meanwhile.
  if (!l || phase != kPhaseSteady || tag != active || sus || sw || offline(env)) return;
  const auto rr = selRulesOf(r);
  if (first) {
    if (r.frozen) {
      logf(fmt::format("{} frozen after {} (bulk probe) — once more on a new connection", tag, bulkFrozenAt(rr)));
    } else {
      logf(fmt::format("{}: the bulk probe stalled before its answer ({}) — once more on a new connection", tag,
                       bulkStallText(rr)));
    }
    // A shared carrier would take the second run over the same connection, so it is retired first.
    if (l->x && l->x->carrierShared && d.carriers) retire(tag);
    // The first run's cut flag, text and slot go along; the non-empty text is what marks the next
    // result as the second.
    bulkCheck(env, r.cut, tag, bulkStallText(rr), slot);
    return;
  }
  std::string text;
  if (r.frozen && prev.rfind("frozen", 0) == 0) {
    logf(fmt::format("{} frozen after {} (bulk probe)", tag, bulkFrozenAt(rr)));
    text = bulkStallText(rr);
  } else {
    text = prev + ", then " + bulkStallText(rr);
    logf(fmt::format("{} frozen (bulk probe: {})", tag, text));
  }
  // Two bad runs are the confirmation, so the suspect is built here and goes straight to
  // declareDead. The leg's old state is saved in prevSt before it is overwritten.
  auto s = std::make_shared<selSuspect>();
  s->tag = tag;
  s->cause = "freeze";
  s->why = "frozen";
  s->at = env.now;
  s->since = env.now - base::seconds(6);
  s->kind = kProbeBulk;
  s->prevSt = l->st;
  s->slot = slot;
  sus = s;
  l->st = kLegSuspect;
  declareDead(env, s, text);
}

// ---- The stall scan ----

void xrayLegSel::armScan() {
  scanTm = after(base::seconds(5), kEnterPolicy | kEnterFlows, [this](selEnv& e) {
    scanTm.reset();
    if (!d.flows || !e.active) return;
    // The next scan is armed before this one runs, so an early return in scanNow does not end the
    // chain. Without flows or an active leg the chain stops, and userTraffic can start it again.
    armScan();
    scanNow(e);
  });
}

void xrayLegSel::scanNow(selEnv& env) {
  auto l = leg(active);
  if (!l || phase != kPhaseSteady || sus || sw || offline(env)) return;
  bsScan sc;
  sc.tag = active;
  sc.now = env.now;
  sc.void_ = stallVoid;
  // Asks for room with false, where bulkTake passes true: this is only a look ahead of a possible
  // check.
  const bool room = pol.bulk && legBulkRoom(env.now, false);
  if (pol.bulk) {
    if (env.now < l->freeze.hold) {
      sc.bandWhy = fmt::format("the leg's bulk hold-off ({} left)", bsLeft(l->freeze.hold, env.now));
    } else if (!room) {
      sc.bandWhy = bsSpent(env.now);
    } else {
      sc.bandWanted = true;
    }
  }
  sc.bandDue = !sc.bandWhy.empty() && !(env.now < bandSkipAt);
  const bool oneOn = pol.bulk && !pol.stallOff;
  if (oneOn) {
    // Whatever holds back the band check holds back this one too; its own limits are looked at
    // only when the band is free to run.
    sc.oneWhy = !sc.bandWhy.empty() ? sc.bandWhy : bandOneSkip(env, l);
    sc.oneWanted = sc.oneWhy.empty();
    sc.oneDue = !sc.oneWhy.empty() && !(env.now < oneSkipAt);
  }
  sc.stallOn = !pol.stallOff && !stallQuiet(env) && !(env.now < l->stallHold);
  // room already includes pol.bulk, so with bulk checks off a deep stall is never wanted.
  sc.deepWanted = sc.stallOn && room && !(env.now < l->deep.hold);
  // The reason is put together only when a log line is due; left empty, it makes onDeepSkipped
  // return without logging.
  if (sc.stallOn && !(env.now < deepSkipAt)) {
    if (room && env.now < l->deep.hold) {
      sc.deepWhy = fmt::format("the stalled connections' bulk hold-off ({} left)", bsLeft(l->deep.hold, env.now));
    } else if (pol.bulk && !room) {
      sc.deepWhy = bsSpent(env.now);
    }
  }
  if (!(sc.bandWanted || sc.bandDue || sc.oneWanted || sc.oneDue || sc.stallOn || sc.deepWanted)) return;
  auto flows = d.flows;
  if (!flows) return;
  // The queued effect holds only a weak pointer, so it does not keep the selector alive and does
  // nothing once that is gone.
  std::weak_ptr<xrayLegSel> weak = weak_from_this();
  fxq([weak, flows, sc] {
    auto self = weak.lock();
    if (!self) return;
    const std::string& t = sc.tag;
    selStallReply kept;
    bool have = false;
    if (sc.stallOn) {
      // Deep stalls are also asked for when they can only be logged as skipped.
      kept = flows->stalledReply(t, sc.now, true, sc.deepWanted || !sc.deepWhy.empty());
      have = true;
      // A stall that is not a freeze goes first. If it raises no suspicion, the band checks get
      // their turn and it is not offered again at the end; a freeze waits until after them.
      if (kept.flows > 0 && !kept.freeze) {
        if (self->onStall(t, kept)) return;
        have = false;
      }
    }
    if (sc.bandWanted || sc.bandDue || sc.oneWanted || sc.oneDue) {
      auto [n, dests] = flows->stallBand(t, sc.now);
      // Connections over several destinations are the band's case alone,
      // whether or not the band is checked now: the one-destination check
      // is for what stopped at a single one.
      if (n >= 2 && dests >= 2) {
        const std::string text = fmt::format("{} connections over {} destinations stopped after 4–24 KiB", n, dests);
        if (sc.bandWanted) {
          if (self->onBand(t, text, flows->uplinkAt(t))) return;
        } else if (sc.bandDue) {
          self->onBandSkipped(t, text, sc.bandWhy, false);
        }
      } else if ((sc.oneWanted || sc.oneDue) && n >= 2) {
        const int k = flows->stallBandOne(t, sc.now, sc.void_);
        if (k >= 2) {
          const std::string text =
              fmt::format("{} connections to one destination stopped inside a response after 4–24 KiB", k);
          if (sc.oneWanted) {
            if (self->onBandOne(t, text, flows->uplinkAt(t))) return;
          } else {
            self->onBandSkipped(t, text, sc.oneWhy, true);
          }
        }
      }
    }
    if (!have) return;
    if (kept.freeze && kept.flows > 0 && !sc.deepWanted) {
      self->onDeepSkipped(t, kept.flows, sc.deepWhy);
      return;
    }
    // With no stalled flows but a due time, onStall only arms an earlier scan.
    if (kept.flows > 0 || kept.due != base::TimePoint{}) self->onStall(t, kept);
  });
}

bool xrayLegSel::onBand(const std::string& tag, const std::string& text, base::TimePoint upAt) {
  return bandEvidence(tag, text, upAt, false);
}

bool xrayLegSel::onBandOne(const std::string& tag, const std::string& text, base::TimePoint upAt) {
  return bandEvidence(tag, text, upAt, true);
}

bool xrayLegSel::bandEvidence(const std::string& tag, const std::string& text, base::TimePoint upAt, bool one) {
  // Stays false if the step does not run, so the scan goes on to its next check.
  bool out = false;
  stepPublic(kEnterNet | kEnterPolicy, [&](selEnv& env) {
    selSusOpts o;
    o.twice = true;
    o.one = one;
    o.slow = uplinkTail(env, upAt);
    out = suspectFrom(env, tag, "freeze", text, {}, o);
  });
  return out;
}

bool xrayLegSel::onStall(const std::string& tag, const selStallReply& st) {
  bool out = false;
  // The network flag is asked for only when there are stalled flows to judge; arming the timer
  // does without it.
  stepPublic(kEnterPolicy | (st.flows > 0 ? kEnterNet : 0), [&](selEnv& env) {
    // The active leg or the policy may have changed since the scan was queued.
    if (tag != active || pol.stallOff) return;
    if (st.flows == 0) {
      armStallDue(env, st.due);
      return;
    }
    selSusOpts o;
    o.from = 1;
    o.slow = uplinkTail(env, st.upAt);
    std::string why, cause;
    if (st.freeze) {
      cause = "freeze";
      o.deep = true;
      why = fmt::format(
          "{} connection(s) that had carried {} KiB or more wrote and heard nothing for {} while the leg answered only "
          "small replies",
          st.flows, 24, legDur(base::seconds(6)));
    } else {
      cause = "hello";
      o.deep = st.deep > 0;
      why = fmt::format("{} connection(s) that had carried data wrote and heard nothing for {}, the leg silent as long",
                        st.flows, legDur(base::seconds(6)));
      if (o.slow) {
        why += fmt::format("; an upload {} ago — a slow confirm ({})",
                           legDur(std::chrono::round<std::chrono::seconds>(env.now - st.upAt)),
                           legDur(base::seconds(15)));
      }
    }
    out = suspectFrom(env, tag, cause, why, st.since, o);
    // The commit is queued only when the suspicion was taken up.
    if (out && st.commit) fxq(st.commit);
  });
  return out;
}

void xrayLegSel::armStallDue(selEnv& env, base::TimePoint due) {
  if (due == base::TimePoint{} || stallTm || !scanTm) return;
  // A stall due in 2 s gets an extra scan after 2.05 s, the 50 ms putting it just past the due
  // time. One due in 5 s or more is left to the regular scan, and only one extra timer runs at a
  // time.
  const auto ahead = due - env.now;
  if (ahead <= base::Duration::zero() || ahead >= base::seconds(5)) return;
  stallTm = after(ahead + base::milliseconds(50), kEnterPolicy | kEnterFlows, [this](selEnv& e) {
    stallTm.reset();
    if (e.active && d.flows) scanNow(e);
  });
}

void xrayLegSel::onBandSkipped(const std::string& tag, const std::string& text, const std::string& reason, bool one) {
  stepPublic(0, [&](selEnv& env) {
    // The two checks keep separate times, so logging one skip does not silence the other. Each is
    // then quiet for 600 s.
    auto& at = one ? oneSkipAt : bandSkipAt;
    if (tag != active || env.now < at) return;
    at = env.now + base::seconds(600);
    logf(fmt::format("{}: stall band ({}) not checked — {}", tag, text, reason));
  });
}

void xrayLegSel::onDeepSkipped(const std::string& tag, int n, const std::string& reason) {
  stepPublic(0, [&](selEnv& env) {
    // An empty reason means that no log line was due when the scan was decided.
    if (tag != active || reason.empty() || env.now < deepSkipAt) return;
    deepSkipAt = env.now + base::seconds(600);
    logf(fmt::format(
        "{}: {} connection(s) that had carried {} KiB or more stalled while the leg answered only small replies — not "
        "checked: {}",
        tag, n, 24, reason));
  });
}

}  // namespace config
