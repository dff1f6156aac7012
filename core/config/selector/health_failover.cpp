// The failover switch: after the active leg was declared dead, the other
// legs are asked two at a time on a 1.2 s stagger in candidate order, and
// the first that answers takes every TCP balancer the dead leg held.  A
// switch that finds nobody tries one last-resort round, then keeps a frozen
// leg, blocks, or stays stranded on the dead leg and lets the liveness
// supervisor decide.
#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "core/config/legs/model.h"
#include "core/config/legsvc/leg_text.h"
#include "core/config/liveness/waits.h"
#include "core/config/selector/health_rules.h"
#include "core/config/selector/health_types.h"
#include "core/config/selector/race_settings.h"
#include "core/config/selector/records.h"
#include "core/config/selector/registry.h"
#include "platform/base/task.h"

namespace config {

namespace {

// Appends a tag unless it is present, so lists keep the order of first sight. The result tells
// whether it was added.
bool foAdd(std::vector<std::string>& v, const std::string& s) {
  if (std::find(v.begin(), v.end(), s) != v.end()) return false;
  v.push_back(s);
  return true;
}

std::string foJoin(const std::vector<std::string>& v, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < v.size(); i++) {
    if (i) out += sep;
    out += v[i];
  }
  return out;
}

}  // namespace

// Copies what the ordering and timing rules need, so they work on plain values and cannot change
// the leg. The class is empty for a leg without `x`.
selLegView xrayLegSel::legView(const selLegPtr& l) const {
  selLegView v;
  v.tag = l->tag;
  v.st = l->st;
  v.cause = l->cause;
  v.fate = fate(l);
  v.cls = l->x ? l->x->klass : "";
  v.lastGood = l->lastGood;
  v.deadAt = l->deadAt;
  v.lastProbe = l->lastProbe;
  v.fbStep = l->fbStep;
  v.raceOnly = l->raceOnly;
  return v;
}

// Joins the members of the TCP balancers pinned to the dead leg, and falls back to the race set
// when there are none. It reads the current pins, so it has to run before they move to a winner;
// afterwards it would describe a different set.
std::vector<std::string> xrayLegSel::candidateSet(const selLegPtr& dead) const {
  std::vector<std::string> set;
  for (const auto& b : bals) {
    auto it = pins.find(b.tag);
    if (!b.tcp || it == pins.end() || it->second != dead->tag) continue;
    for (const auto& m : b.members) foAdd(set, m);
  }
  if (set.empty()) {
    for (const auto& l : raceSet()) foAdd(set, l->tag);
  }
  return set;
}

// The result follows the order of `served`, not that of `set`, and tags that are not served drop
// out.
std::vector<selLegView> xrayLegSel::servedViews(const std::vector<std::string>& set) const {
  std::vector<selLegView> out;
  for (const auto& l : served) {
    if (std::find(set.begin(), set.end(), l->tag) != set.end()) out.push_back(legView(l));
  }
  return out;
}

std::vector<std::string> xrayLegSel::candidates(selEnv& env, const selLegPtr& dead) {
  return selCandidateOrder(legView(dead), servedViews(candidateSet(dead)), env.now);
}

bool xrayLegSel::cooling(const selLegPtr& l, base::TimePoint t) const {
  if (!l) return false;
  base::TimePoint until{};
  if (l->memUntil != legWallTime{}) {
    // The cooling's end is wall time; carried onto the monotonic clock.
    until = d.clock->Now() + std::chrono::duration_cast<base::Duration>(l->memUntil - d.clock->Wall());
  }
  return legCooling(l->memCooled, l->lastGood, l->memAt, until, t);
}

bool xrayLegSel::stepElapsed(selEnv& env, const selLegPtr& l) { return selStepElapsed(legView(l), l->fbBusy, env.now); }

// Charges a dead leg for one more silence, but only once its current fail-back step has run out.
// Then the step grows, `deadAt` restarts at now and the timer is armed for the longer wait. Within
// the step nothing changes.
void xrayLegSel::candidateMissed(selEnv& env, const selLegPtr& l) {
  if (l->st != kLegDead || !stepElapsed(env, l)) return;
  l->fbStep++;
  l->deadAt = env.now;
  l->fbDue = false;
  armFailback(l);
}

// False when either leg or its `x` is unknown, so silence from such a leg is treated like silence
// from a different server.
bool xrayLegSel::sameServer(const std::string& a, const std::string& b) const {
  auto la = leg(a), lb = leg(b);
  return la && lb && la->x && lb->x && xrayLegsSameHost(la->x->addr, lb->x->addr);
}

// Starts up to `n` further candidates and stops early when the list ends or `w` is no longer the
// current switch.
void xrayLegSel::switchMore(selEnv& env, const std::shared_ptr<selSwitch>& w, int n) {
  for (int i = 0; i < n && sw == w && w->next < w->cands.size(); i++) {
    const std::string tag = w->cands[w->next++];
    // Counted before the probe is started and taken back below if none could be, because
    // `candidateResult` decides from this number whether the switch is exhausted.
    w->inflight++;
    w->probed++;
    base::Duration timeout = w->kind == kProbeBulk ? base::seconds(9) : base::seconds(5);
    // `next` has already moved on, so the comparison is true exactly for the last candidate. The 8
    // s floor lengthens a 5 s light probe and leaves a 9 s bulk probe alone.
    if (auto l = leg(tag); l && awgChance(l, w->next == w->cands.size())) {
      timeout = std::max(timeout, base::Duration(base::seconds(8)));
    }
    auto p = probeAt(env, w->kind, tag, timeout, 0,
                     [this, w](selEnv& e, const selProbePtr& pr, const legProbeResult& r) { candidateResult(e, w, pr, r); });
    if (p) {
      w->probes.push_back(p);
    } else {
      w->inflight--;
    }
  }
}

// With five candidates and no results yet, two start at once, two after 1.2 s and the last after
// 2.4 s. No timer is armed once the list is used up.
void xrayLegSel::switchStep(selEnv& env, const std::shared_ptr<selSwitch>& w) {
  if (sw != w) return;
  w->step.reset();
  switchMore(env, w, 2);
  if (sw == w && w->next < w->cands.size()) {
    w->step = after(base::milliseconds(1200), kEnterPolicy | kEnterFlows, [this, w](selEnv& e) { switchStep(e, w); });
  }
}

void xrayLegSel::switchEnd(const std::shared_ptr<selSwitch>& w) {
  stop(w->step);
  w->step.reset();
  // `sw` is cleared before the probes are cancelled, so a result that still comes in fails the `sw
  // != w` test and changes nothing.
  if (sw == w) sw.reset();
  for (const auto& p : w->probes) cancelProbe(p);
}

// Takes one probe result: a success ends the switch at once, a failure is recorded against the leg
// and a further candidate is started. When nothing is in flight and the list is used up, the
// switch has failed.
void xrayLegSel::candidateResult(selEnv& env, const std::shared_ptr<selSwitch>& w, const selProbePtr& p,
                                 const legProbeResult& r) {
  if (sw != w) return;
  w->inflight--;
  if (r.ok) {
    switchWon(env, w, p->tag, r.ttfb);
    return;
  }
  if (w->kind == kProbeBulk) {
    auto [word, detail] = legBulkVerdict(selRulesOf(r));
    p->outcome = word;
    p->stage = detail;
  }
  // For a switch marked `unanswered`, a candidate that gets no response either points at the
  // endpoint. Cut, cancelled and local results do not count as silence.
  const bool noAnswer = w->unanswered && r.noResp && !r.cut && !r.cancelled && !r.local;
  if (noAnswer) {
    const std::string text = fmt::format("{}: {}", p->tag, legShortErr(r.err));
    // Silence through a different server is enough to end the search. Silence through the same
    // server could still be trouble with that server's address, so the first such text is just
    // kept for `switchFailed`.
    if (!sameServer(p->tag, w->from)) {
      w->slowBackend = text;
      switchFailed(env, w);
      return;
    }
    if (w->sameIPSlow.empty()) w->sameIPSlow = text;
  }
  if (auto l = leg(p->tag); l && !r.cancelled && !r.local) {
    l->raceOnly = false;
    // Only light probes judge a candidate here. A failed bulk probe leaves the leg's state as it
    // was.
    if (w->kind == kProbeLight) {
      if (!r.notEvidence) foAdd(w->failed, l->tag);
      if (l->st == kLegDead) {
        // A leg that was dead already is put on a list and not charged yet. `switchWon` charges
        // it, so a switch that finds nobody adds no fail-back step to these legs.
        if (stepElapsed(env, l)) foAdd(w->missed, l->tag);
      } else {
        markDead(env, l, r.hard ? "rst" : "hello", "candidate: " + legShortErr(r.err));
      }
    }
  }
  // Refills towards two in flight: with two running, one failure starts one more. If the stagger
  // has raised the number to four, one failure leaves three and starts nothing.
  if (w->inflight < 2 && w->next < w->cands.size()) {
    switchMore(env, w, 1);
  } else if (w->inflight <= 0 && w->next >= w->cands.size()) {
    switchFailed(env, w);
  }
}

// Makes the winner the active leg, then closes the dead leg's connections, settles the books on
// legs and memory, and finally starts the UDP stage. `stayWon` calls it too, with a switch record
// built by hand.
void xrayLegSel::switchWon(selEnv& env, const std::shared_ptr<selSwitch>& w, const std::string& winner,
                           base::Duration ttfb) {
  switchEnd(w);
  auto dead = leg(w->from);
  // The endpoint has now answered through another leg, so the passes counted for the dead leg
  // start over.
  if (dead && w->unanswered) {
    for (int f = 0; f < kFamilies; f++) dead->fam(f).passes = 0;
  }
  auto win = leg(winner);
  if (!win) return;
  win->st = kLegGood;
  win->cause.clear();
  win->why.clear();
  win->raceOnly = false;
  stop(win->fbTimer);
  win->fbTimer.reset();
  win->fbDue = false;
  stayStep = 0;
  const bool bulk = w->kind == kProbeBulk;
  if (bulk) {
    legBulkNotePass(win->id(), netKey, env.now);
    win->bulkAt = env.now;
    // The freeze is confirmed by a leg that passed the same probe.
    freezeStood(*w);
  }
  const std::string from = w->from;
  // Moves just the TCP balancers that were on the dead leg; the UDP ones are dealt with by the
  // stage begun further down.
  auto [moved, udpMoved] = pinLeg(winner, [this, from](const xrayLegBalancer& b) {
    auto it = pins.find(b.tag);
    return b.tcp && it != pins.end() && it->second == from;
  });
  (void)udpMoved;
  // If the dead leg was not active and held no TCP balancer, the active leg and its dwell clock
  // stay untouched.
  if (active == from || !moved.empty()) {
    active = winner;
    lastPinned = winner;
    pinnedAt = env.now;
  }
  phase = kPhaseSteady;
  supDead = false;
  noteSwitch(env, from, winner, w->cause);
  const int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(ttfb).count();
  const std::string line = fmt::format("{} DEAD ({}: {}) → pinned {} → {} ({}ms, {} candidate(s) probed)", from,
                                       w->cause, w->why, foJoin(moved, ","), winner, ms, w->probed);
  std::shared_ptr<selFresh> fr;
  // With flows present the line is written by the queued job instead, because it ends with the
  // numbers of connections closed there.
  if (!d.flows) {
    logf(line);
  } else {
    if (bulk) {
      fr = std::make_shared<selFresh>();
      fr->from = from;
      fr->since = w->since;
      fr->pinAt = env.now;
    }
    auto flows = d.flows;
    auto log = d.log;
    const auto since = w->since;
    // A flag shared with the re-check record: the job sets it when no connection opened during the
    // freeze is left, and `freshPass` then stops early.
    auto none = fr ? fr->none : nullptr;
    // The job takes copies and no `this`, so it does not read selector state that may have moved
    // on by the time it runs.
    fxq([flows, log, line, from, since, bulk, none] {
      const int wn = flows->abortWaiting(from, since);
      int b = 0, pa = 0, f = 0;
      if (bulk) {
        std::tie(b, pa) = flows->abortFrozen(from);
        auto [closed, left] = flows->abortFrozenFresh(from, since, base::TimePoint{});
        f = closed;
        if (left == 0 && none) none->store(true);
      }
      flows->markDead(from);
      flows->closeUDP(from);
      if (!log) return;
      std::string out = "[sel] " + line + fmt::format("; {} waiting connection(s) closed", wn);
      if (b > 0) out += fmt::format(", {} more inside the freeze band", b);
      if (pa > 0) out += fmt::format(", {} more past the band, silent for {} or more", pa, "6s");
      if (f > 0) out += fmt::format(", {} more opened after the freeze began, silent for {} or more", f, "1s");
      log(out);
    });
    if (fr) freshRecheck(fr);
  }
  if (d.carriers && !from.empty()) release(from);
  if (bulk) {
    memGood(win, ttfb);
  } else {
    memLight(win, ttfb);
  }
  commitPending(winner);
  // Another leg answered, so the silence of these dead legs counts against them now. The winner is
  // skipped, having just been revived.
  for (const auto& m : w->missed) {
    if (m == winner) continue;
    if (auto l = leg(m)) candidateMissed(env, l);
  }
  clearDown(env, winner);
  releaseWaiters([](const selWaiter& x) { return x.kind == 1 && !x.udp; }, {});
  std::vector<std::string> handed;
  // Looks for balancers that carry UDP but not TCP and sit on a leg that failed as a candidate. If
  // A died, B failed and C won, such a balancer pinned to B is handed to the stage. Those on A or
  // C are skipped.
  for (const auto& b : bals) {
    if (!b.udp || b.tcp) continue;
    auto it = pins.find(b.tag);
    if (it == pins.end() || it->second == from || it->second == winner) continue;
    if (std::find(w->failed.begin(), w->failed.end(), it->second) == w->failed.end()) continue;
    logf(fmt::format("{} failed as a candidate and carries {} — UDP follows the failover's UDP stage", it->second,
                     b.tag));
    handed.push_back(b.tag);
  }
  beginStageWith(env, "failover", winner, from, handed);
  // UDP waiters go at once unless the stage holds UDP. Held ones change from kind 1 to kind 2 and
  // get a limit of 6.5 s, so they cannot hang on a stage that takes too long.
  if (!stageHoldsUDP()) {
    releaseWaiters([](const selWaiter& x) { return x.kind == 1 && x.udp; }, {});
  } else {
    for (const auto& wt : std::vector<selWaiterPtr>(waiters.begin(), waiters.end())) {
      if (wt->kind != 1 || !wt->udp) continue;
      stop(wt->tm);
      wt->kind = 2;
      // A weak pointer, so the timer does not keep alive a waiter that was released earlier. The
      // release then matches by address and frees just this one.
      std::weak_ptr<selWaiter> weakW = wt;
      wt->tm = after(base::milliseconds(6500), 0, [this, weakW](selEnv&) {
        auto x = weakW.lock();
        if (!x) return;
        releaseWaiters([x](const selWaiter& y) { return &y == x.get(); }, {});
      });
    }
  }
  routeOwed = true;
  // A measured time is at least 1, so 0.4 ms does not turn into 0, which here means that no time
  // was measured.
  routeDec = selDecision{"", fmt::format("this failover: {} candidate(s) probed", w->probed),
                         ttfb > base::Duration::zero() ? std::max<int64_t>(1, ms) : 0, false};
  afterUDPPins(true);
}

// Drops a running re-check before it starts the new one, so one record is current at a time. With
// no flows or a null record it does nothing more than that.
void xrayLegSel::freshRecheck(const std::shared_ptr<selFresh>& f) {
  if (fresh) {
    stop(fresh->tm);
    fresh.reset();
  }
  if (!d.flows || !f) return;
  fresh = f;
  f->tm = after(base::seconds(2), 0, [this, f](selEnv& e) { freshPass(e, f); });
}

// Runs 2, 4 and 6 s after the switch and closes connections that were opened during the freeze and
// have gone silent since. It ends early when the leg is no longer dead or the shared flag says
// nothing is left.
void xrayLegSel::freshPass(selEnv& /*env*/, const std::shared_ptr<selFresh>& f) {
  if (fresh != f) return;
  f->tm.reset();
  auto l = leg(f->from);
  if (!l || l->st != kLegDead || f->none->load()) {
    fresh.reset();
    return;
  }
  f->pass++;
  if (f->pass < 3) {
    f->tm = after(base::seconds(2), 0, [this, f](selEnv& e) { freshPass(e, f); });
  } else {
    // The last pass clears the record before its job is queued. The job holds its own reference to
    // `f`, so the data it needs stays alive.
    fresh.reset();
  }
  auto flows = d.flows;
  auto log = d.log;
  const int pass = f->pass;
  fxq([flows, log, f, pass] {
    auto [n, left] = flows->abortFrozenFresh(f->from, f->since, f->pinAt);
    if (left == 0) f->none->store(true);
    if (n > 0 && log) {
      log(fmt::format(
          "[sel] {}: {} more connection(s) opened after its freeze began closed {} after the switch (re-check {}/{}), "
          "silent for {} or more",
          f->from, n, legDur(base::seconds(2 * pass)), pass, 3, "1s"));
    }
  });
}

// Books for a freeze that was confirmed: the leg's earlier bulk pass is forgotten, and the slot
// the switch had taken is given back if there was one.
void xrayLegSel::freezeStood(const selSwitch& w) {
  if (auto l = leg(w.from)) legBulkForgetPass(l->id(), netKey);
  if (w.slot != base::TimePoint{}) legBulkRefund(w.slot);
}

// ---- The end of a switch that found nobody ----

void xrayLegSel::switchFailed(selEnv& env, const std::shared_ptr<selSwitch>& w) {
  const bool freeze = w->cause == "freeze";
  auto from = leg(w->from);
  // The last-resort round runs once per switch and is skipped when the endpoint itself was found
  // slow.
  if (!w->lastResort && w->slowBackend.empty() && sw == w && from) {
    // The moment at which legs were chosen or passed over; `freezeNotAsked` measures its reasons
    // against it and not against the time of logging.
    w->judged = env.now;
    auto [ro, earlier] = selLastResort(legView(from), servedViews(candidateSet(from)), w->cands,
                                       legRecheckLadder.empty() ? base::seconds(60) : legRecheckLadder[0], env.now);
    if (!ro.empty() || !earlier.empty()) {
      w->lastResort = true;
      // Appending keeps `next` valid: after three candidates it stands at 3, which is the first of
      // the added legs.
      w->cands.insert(w->cands.end(), ro.begin(), ro.end());
      w->cands.insert(w->cands.end(), earlier.begin(), earlier.end());
      std::vector<std::string> parts;
      if (!ro.empty()) parts.push_back(foJoin(ro, ", ") + " (silent only in the connect race)");
      if (!earlier.empty()) parts.push_back(foJoin(earlier, ", ") + " (dead earlier, still inside the fail-back step)");
      if (freeze) {
        logf(fmt::format("{} frozen — no candidate passed the bulk probe; asking {} with the same probe", w->from,
                         foJoin(parts, "; ")));
      } else {
        logf(fmt::format("{} DEAD — no candidate answered; asking {}", w->from, foJoin(parts, "; ")));
      }
      // The stagger starts afresh for the added legs, so a leftover timer must not start some of
      // them early.
      stop(w->step);
      w->step.reset();
      switchMore(env, w, 2);
      if (sw == w && w->next < w->cands.size()) {
        w->step = after(base::milliseconds(1200), kEnterPolicy | kEnterFlows, [this, w](selEnv& e) { switchStep(e, w); });
      }
      return;
    }
  }
  std::pair<std::string, std::string> legsLine;
  // The line about the legs is built before `switchEnd` cancels the probes it describes.
  if (!freeze) {
    cutProbes(env, w->probes);
    legsLine = failoverLegsLine(env, *w);
  }
  switchEnd(w);
  if (!legsLine.first.empty() && d.log) {
    const std::string l = "[sel] " + legsLine.first;
    auto gated = repeatGate->passOpt(gateKey(legsLine.second), l, false);
    if (gated.second) {
      auto log = d.log;
      fxq([log, line = l + gated.first] { log(line); });
    }
  }
  // A frozen leg still counts as usable when nobody passed, so it is set back to good and its
  // timer and pending entry are dropped. What differs is the hold: 600 s for a real freeze, a
  // ladder step for a slow endpoint.
  if (freeze && from) {
    bool sameSrv = false;
    // No leg on a different server was silent, so silence on the leg's own server is used as the
    // explanation, and `sameSrv` makes the log say so.
    if (w->slowBackend.empty() && !w->sameIPSlow.empty()) {
      w->slowBackend = w->sameIPSlow;
      sameSrv = true;
    }
    from->st = kLegGood;
    from->cause.clear();
    from->why.clear();
    stop(from->fbTimer);
    from->fbTimer.reset();
    pending.erase(from->tag);
    phase = kPhaseSteady;
    if (w->slowBackend.empty()) {
      freezeStood(*w);
      for (int f = 0; f < kFamilies; f++) from->fam(f).hold = env.now + base::seconds(600);
      logf(freezeStayLine(env, *w));
      stayBegin(env, *w);
    } else {
      slowBackendKeep(env, from, w->from, w->slowBackend, sameSrv);
    }
    releaseWaiters([](const selWaiter& x) { return x.kind == 1; }, {});
    return;
  }
  // A required leg set does not allow staying on a dead leg, so the pool blocks instead.
  if (!required.empty()) {
    blockAs(env, false, w->from, w->cause, w->since);
    return;
  }
  // The supervisor has given its verdict already, so there is nothing left to wait for and the
  // pool blocks.
  if (supDead) {
    logf(fmt::format("{} DEAD ({}: {}) and no other leg answers", w->from, w->cause, w->why));
    blockAs(env, false, w->from, w->cause, w->since);
    return;
  }
  // Traffic stays on the dead leg: waiting connections are let go, and re-checks start from the
  // first step.
  phase = kPhaseStranded;
  logf(fmt::format("{} DEAD but no other leg answers — staying on it (the supervisor decides)", w->from));
  releaseWaiters([](const selWaiter& x) { return x.kind == 1; }, {});
  recheckStep = 0;
  sweepAt = {};
  armRecheck();
}

// The kept-freeze line names every probe the switch made (in start order,
// with its outcome) and the legs of the frozen leg's candidate set that were
// not asked, with the reason.
std::string xrayLegSel::freezeStayLine(selEnv& env, const selSwitch& w) {
  const std::string next = legDur(base::seconds(600));
  const std::string plain =
      fmt::format("{} frozen (bulk probe) but no other leg passes the same probe — staying on it, next check in {}",
                  w.from, next);
  // Building the text must not stop the switch from finishing, so on an exception the plain
  // sentence is returned.
  try {
    std::vector<std::string> entries;
    for (const auto& p : w.probes) {
      if (!p) continue;
      // A probe without an outcome had not reported before the switch ended, and is shown as
      // cancelled.
      const std::string word = p->outcome.empty() ? "cancelled" : p->outcome;
      entries.push_back(legStageEntry(p->tag, word, {p}, w.t0, env.now).first);
    }
    const auto notAsked = freezeNotAsked(w);
    if (!entries.empty()) {
      std::string line = plain + legStageList(entries);
      if (!notAsked.empty()) line += "; not asked: " + foJoin(notAsked, ", ");
      return line;
    }
    if (!notAsked.empty()) {
      return fmt::format("{} frozen (bulk probe) but no other leg could be asked: {} — staying on it, next check in {}",
                         w.from, foJoin(notAsked, ", "), next);
    }
    return plain;
  } catch (...) {
    logContainedPanic("freeze stay line", base::currentExceptionText());
    return plain;
  }
}

// Does nothing while offline, not even set the mark. In the steady phase it raises a suspicion
// against the active leg unless one is running; in the stranded phase it blocks.
void xrayLegSel::onSupervisorDead() {
  stepPublic(kEnterNet | kEnterPolicy, [&](selEnv& env) {
    if (offline(env)) return;
    // Set before the phases are looked at, since `switchFailed` reads it later to choose between
    // blocking and staying stranded.
    supDead = true;
    if (phase == kPhaseSteady && !sus) {
      // The hold-off is lifted so that it does not stand in the way of the suspicion raised next.
      if (auto l = leg(active)) l->holdoff = {};
      if (suspectFrom(env, active, "probe", "the supervisor's probes through it got no reply", {}, {}) && sus) {
        sus->sup = true;
      }
      return;
    }
    if (phase == kPhaseStranded) {
      if (round) {
        // The round is marked over before its probes are cancelled, and the pool then blocks
        // without waiting for their results.
        round->over = true;
        stop(round->step);
        for (const auto& p : round->probes) cancelProbe(p);
        round.reset();
      }
      auto l = leg(active);
      // Keeps the leg's own cause when it has one and its state is known; otherwise the
      // supervisor's probe is named.
      std::string cause = l && !l->cause.empty() && l->st != kLegUnknown ? l->cause : "probe";
      blockAs(env, false, active, cause, {});
    }
  });
}

}  // namespace config
