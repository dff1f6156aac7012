// Blocking when no leg works, reviving the first leg that answers again,
// the re-check ladder with its rounds and sweeps, the gate's waiters, and
// the end of every running procedure.
#include <algorithm>

#include <fmt/format.h>

#include "core/config/legsvc/leg_text.h"
#include "core/config/legsvc/publication.h"
#include "core/config/selector/health_types.h"
#include "core/config/selector/records.h"

namespace config {

namespace {
constexpr size_t kRoundLegs = 3;
// Used twice: between the probes of one round, and as the pause before the next round of a sweep
// after one that really failed.
constexpr base::Duration kRoundStagger = base::milliseconds(500);
constexpr base::Duration kRecheckProbe = base::seconds(5);
constexpr base::Duration kRecheckProbeAWG = base::seconds(8);
constexpr base::Duration kQuietRound = base::seconds(10);
constexpr base::Duration kConfirmWait = base::seconds(2);
constexpr base::Duration kStampAfter = base::seconds(20);
// How far back flows are aborted when the start of the outage is not known.
constexpr base::Duration kAbortReach = base::seconds(6);

// Wait before the re-check of a given step. Steps past the end stay on the last entry, so the
// ladder never runs out; an empty ladder gives 60 s.
base::Duration ladderAt(int step) {
  const auto& l = legRecheckLadder;
  if (l.empty()) return base::seconds(60);
  step = std::clamp(step, 0, static_cast<int>(l.size()) - 1);
  return l[step];
}
}  // namespace

// The closed check sits inside the effect because the selector can close between the step that
// queues the verdict and the moment it runs.
void xrayLegSel::publishVerdict(bool alive, bool req, const std::string& tag, const std::string& cause) {
  auto self = shared_from_this();
  fxq([self, alive, req, tag, cause] {
    if (self->isClosed()) return;
    legVerdictPublish(self->d.epoch, alive, req, tag, cause);
  });
}

// Ends whatever runs so that a re-race or a fresh plan starts from a quiet state. Objects that
// callbacks may still hold, such as the stage and the round, are marked over before they are
// dropped, so a late callback can tell that it is stale. The ladder step and the down state are
// left alone.
void xrayLegSel::cancelProcedures() {
  if (raceRunning()) {
    race->err = base::NewError("xray: the leg race was superseded");
    // Set before raceEnd, so that whoever waits for the race finds the cut already recorded;
    // reRace reads it once done fires.
    race->cut = true;
    raceEnd(race);
  }
  // Iterates over a copy, so the loop stays valid if cancelling a probe takes it out of the set.
  for (auto p : std::vector<selProbePtr>(probes.begin(), probes.end())) cancelProbe(p);
  if (sus) {
    stop(sus->tm);
    // The procedure that would have judged the leg ends without a result, so the leg gets back the
    // state it had before the suspicion.
    if (auto l = leg(sus->tag); l && l->st == kLegSuspect && !sus->prevSt.empty()) l->st = sus->prevSt;
    sus.reset();
  }
  if (udpSus) {
    stop(udpSus->tm);
    udpSus.reset();
  }
  if (sw) {
    stop(sw->step);
    sw.reset();
  }
  if (stay && stay->look) {
    stop(stay->look->step);
    stay->look.reset();
    stayIn(stay, base::seconds(1));
  }
  if (fresh) {
    stop(fresh->tm);
    fresh.reset();
  }
  if (stage && !stage->over) {
    stage->over = true;
    stop(stage->tm);
  }
  stage.reset();
  if (round) {
    round->over = true;
    stop(round->step);
    round.reset();
  }
  stop(recheckTm);
  recheckTm.reset();
  sweepAt = {};
  stop(rankTm);
  rankTm.reset();
  stop(rankConfirmTm);
  rankConfirmTm.reset();
  stop(dwellTm);
  dwellTm.reset();
  if (rankNext == base::TimePoint{}) rankFirst = false;
  rankBusy = false;
  rankQueue.clear();
  deg.reset();
  reqConfirm.reset();
  demand.reset();
  verdictVP.reset();
  for (auto& l : served) {
    l->early.reset();
    l->earlyRes.reset();
    l->fbBusy = false;
    // A dead leg whose failback attempt was just cancelled has neither a timer nor a due mark;
    // without a new timer nothing here would bring it back to a retry.
    if (l->st == kLegDead && !l->fbTimer && !l->fbDue) armFailback(l);
  }
}

// Enters the blocked state or renews it, answers the waiters and starts the ladder from its first
// step. With quiet set, flows are not aborted and no verdict is published.
void xrayLegSel::blockAs(selEnv& env, bool quiet, const std::string& tag, const std::string& cause,
                         base::TimePoint since) {
  std::string was = phase;
  phase = required.empty() ? std::string(kPhaseNoLeg) : std::string(kPhaseRequiredDown);
  // A renewed block keeps its start time and failure count. If a race fails 12 s into a block, the
  // 20 s for the stamp still count from the first block, not from this one.
  bool repeated = downAt != base::TimePoint{} && (was == kPhaseNoLeg || was == kPhaseRequiredDown);
  if (!repeated) {
    downAt = env.now;
    reqFails = 0;
    refAns = false;
    reqStamped = false;
  }
  downTag = tag;
  downCause = cause;
  bool reqDown = phase == kPhaseRequiredDown;
  releaseWaiters([](const selWaiter&) { return true; }, reqDown ? legReqDownErr() : legNoLegErr());
  if (!quiet && d.flows && !tag.empty() && !lastPinned.empty()) {
    auto f = d.flows;
    // Without a given start the abort reaches back 6 s: a block at second 100 covers flows waiting
    // since second 94.
    auto from = since == base::TimePoint{} ? env.now - kAbortReach : since;
    fxq([f, tag, from] {
      f->abortWaiting(tag, from);
      f->markDead(tag);
      f->closeUDP(tag);
    });
  }
  bool stamped = false;
  // A new requiredDown block is stamped at once only for the cause "build", which no re-check has
  // to prove. A renewed one keeps the stamp it has, and noLeg is not stamped.
  if (reqDown) stamped = repeated ? reqStamped : cause == "build";
  if (stamped) reqStamped = true;
  if (!quiet) {
    // Remembered so that clearDown publishes the matching "alive" verdict only after a dead one
    // went out.
    deadPublished = true;
    publishVerdict(false, stamped, tag, cause);
  }
  if (reqDown) {
    stop(reqTm);
    reqTm.reset();
    if (!stamped) {
      // One look after 20 s. If no failure counts by then it does nothing, and the next round that
      // really fails calls maybeStamp itself.
      reqTm = after(kStampAfter, kEnterNet, [this](selEnv& e) {
        reqTm.reset();
        maybeStamp(e);
      });
    }
  }
  std::string first = legDur(ladderAt(0));
  if (!reqDown) {
    logf(fmt::format("NO LEG — refusing new connections, re-check in {}", first));
  } else if (cause == "build") {
    std::string why = "no usable leg";
    for (const auto& l : served)
      if (l->st == kLegBroken && l->required() && !l->why.empty()) {
        why = l->why;
        break;
      }
    logf(fmt::format("REQUIRED leg {} cannot be used (build: {}) — tunnel blocks", selJoin(required, ","), why));
  } else {
    logf(fmt::format("REQUIRED leg {} unavailable ({}) — tunnel kept up and blocking, re-check in {}",
                     selJoin(required, ","), cause, first));
  }
  recheckStep = 0;
  sweepAt = {};
  armRecheck();
  syncHold();
}

// Stamps a required block at most once. It needs either refAns, or 20 s of block together with at
// least one failed round or confirm. While there is no route or the device counts as offline
// nothing is stamped, since failures then say little about the leg.
void xrayLegSel::maybeStamp(selEnv& env) {
  if (phase != kPhaseRequiredDown || reqStamped) return;
  if (noRoute || env.now < offlineUntil) return;
  if (!(refAns || (env.now - downAt >= kStampAfter && reqFails > 0))) return;
  reqStamped = true;
  publishVerdict(false, true, downTag, downCause);
}

void xrayLegSel::clearDown(selEnv& /*env*/, const std::string& tag) {
  stop(recheckTm);
  recheckTm.reset();
  if (round) {
    round->over = true;
    stop(round->step);
    round.reset();
  }
  stop(reqTm);
  reqTm.reset();
  recheckStep = 0;
  sweepAt = {};
  sweepEnd = {};
  downAt = {};
  reqFails = 0;
  refAns = false;
  reqStamped = false;
  downTag.clear();
  downCause.clear();
  if (deadPublished) {
    deadPublished = false;
    publishVerdict(true, false, tag, "");
  }
}

// Brings the pool back to steady on a leg that answered. The old phase and active leg are saved
// first because the rest depends on them: whether this is a switch, which line is logged and what
// the route decision says. The waiters are released only after the leg is pinned and the phase has
// changed, so a caller let through meets a working pool.
void xrayLegSel::revive(selEnv& env, base::Duration rtt, const std::string& tag, const std::string& how) {
  auto l = leg(tag);
  if (!l) return;
  std::string was = phase, wasActive = active;
  bool wasDead = l->st == kLegDead;
  l->st = kLegGood;
  l->cause.clear();
  l->why.clear();
  stop(l->fbTimer);
  l->fbTimer.reset();
  l->fbDue = false;
  cancelProbe(demand);
  cancelProbe(reqConfirm);
  if (round)
    for (auto& p : round->probes) cancelProbe(p);
  reqConfirm.reset();
  demand.reset();
  active = tag;
  lastPinned = tag;
  pinnedAt = env.now;
  pinLeg(tag, nullptr);
  phase = kPhaseSteady;
  supDead = false;
  verdictErr = {};
  memLight(l, rtt);
  if (wasDead)
    pending.clear();
  else
    commitPending(tag);
  if (!wasActive.empty() && wasActive != tag) {
    stayStep = 0;
    noteSwitch(env, wasActive, tag, how);
    // blockAs has its own abort for the old leg's flows; a stranded pool did not block, so they
    // are ended here.
    if (was == kPhaseStranded && d.flows) {
      auto f = d.flows;
      auto from = env.now - kAbortReach;
      fxq([f, wasActive, from] {
        f->abortWaiting(wasActive, from);
        f->markDead(wasActive);
      });
    }
    release(wasActive);
  }
  int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(rtt).count();
  if (was == kPhaseRequiredDown)
    logf(fmt::format("REQUIRED leg {} answers again — traffic resumed", tag));
  else if (how == "demand")
    logf(fmt::format("demand probe of {}: answered ({}ms) — traffic resumed", tag, ms));
  else
    logf(fmt::format("{} answers again ({}ms) — traffic resumed", tag, ms));
  clearDown(env, tag);
  // An empty error lets the waiters through; those of kind 2 keep waiting.
  releaseWaiters([](const selWaiter& w) { return w.kind != 2; }, {});
  beginStage(env, "recover", tag);
  routeOwed = true;
  routeDec = {};
  // The reason is given only when the same leg came back or none was active; after a switch it
  // stays empty.
  if (wasActive.empty() || wasActive == tag) routeDec.why = "answered again after the outage (" + how + ")";
  // An answer in 0.4 ms rounds down to 0 and is reported as 1, so that 0 is left for an unmeasured
  // time.
  routeDec.ms = rtt > base::Duration::zero() ? std::max<int64_t>(1, ms) : 0;
  afterUDPPins(false);
}

void xrayLegSel::armRecheck() {
  stop(recheckTm);
  recheckTm = after(ladderAt(recheckStep), kEnterNet | kEnterPolicy | kEnterFlows, [this](selEnv& e) {
    recheckTm.reset();
    runRecheck(e);
  });
}

// Same timer as armRecheck but with a given delay, for the cases where the sweep goes on and the
// ladder must not move.
void xrayLegSel::recheckIn(base::Duration dly) {
  stop(recheckTm);
  recheckTm = after(dly, kEnterNet | kEnterPolicy | kEnterFlows, [this](selEnv& e) {
    recheckTm.reset();
    runRecheck(e);
  });
}

// Order matters, as rounds are filled from the front: the leg pinned last comes first, then the
// race set without repeats.
std::vector<std::string> xrayLegSel::recheckPool() const {
  std::vector<std::string> pool;
  auto add = [&pool](const std::string& t) {
    if (std::find(pool.begin(), pool.end(), t) == pool.end()) pool.push_back(t);
  };
  if (auto l = leg(lastPinned); l && l->st != kLegBroken) add(lastPinned);
  for (const auto& l : raceSet()) add(l->tag);
  return pool;
}

// Legs not heard since the sweep began. A leg heard through some other probe in the meantime
// counts as covered and is not asked again.
std::vector<std::string> xrayLegSel::uncovered(const std::vector<std::string>& pool) const {
  std::vector<std::string> out;
  for (const auto& t : pool) {
    auto l = leg(t);
    if (l && l->heardAt < sweepAt) out.push_back(t);
  }
  return out;
}

// True when each known leg was heard or refused locally since the sweep began, and at least one
// was heard. With a start at second 100, A heard at 101 and B refused locally at 102 end the
// sweep; two local refusals do not, because no server was reached at all.
bool xrayLegSel::sweepSpent(const std::vector<std::string>& pool) const {
  if (sweepAt == base::TimePoint{}) return false;
  bool heard = false;
  for (const auto& t : pool) {
    auto l = leg(t);
    if (!l) continue;
    bool h = l->heardAt >= sweepAt, loc = l->localAt >= sweepAt;
    if (!h && !loc) return false;
    if (h) heard = true;
  }
  return heard;
}

void xrayLegSel::sweepOver(selEnv& env, const std::vector<std::string>& pool) {
  // Must come before sweepAt is cleared, since uncovered compares against it.
  auto left = uncovered(pool);
  sweepAt = {};
  sweepEnd = env.now;
  // The callers raise recheckStep right after this call, so the wait to announce is that of the
  // next step.
  std::string next = legDur(ladderAt(recheckStep + 1));
  if (!left.empty())
    logRepeatf(fmt::format(
        "re-check: none of {} legs answered ({} asked by the sweep; {} refused by the device's own network) — next in {}",
        pool.size(), sweepAsked, selJoin(left, ", "), next));
  else
    logRepeatf(fmt::format("re-check: none of {} legs answered ({} asked by the sweep) — next in {}", pool.size(),
                           sweepAsked, next));
}

// Runs when the re-check timer fires and starts at most one round. If no round starts, because
// there is no route, the pool is empty or the sweep is over, the ladder moves on one step.
void xrayLegSel::runRecheck(selEnv& env) {
  bool blockedOrStranded = phase == kPhaseNoLeg || phase == kPhaseRequiredDown || phase == kPhaseStranded;
  if (!blockedOrStranded || raceRunning() || round) return;
  if (noRoute) {
    sweepAt = {};
  } else {
    if (phase != kPhaseRequiredDown && env.now < offlineUntil) {
      // Probing waits for the offline time to end, and the ladder keeps its step. A requiredDown
      // pool is asked regardless.
      recheckIn(offlineUntil - env.now);
      return;
    }
    auto pool = recheckPool();
    if (pool.empty()) {
      sweepAt = {};
    } else {
      bool spent = sweepSpent(pool);
      bool runs = sweepAt != base::TimePoint{};
      bool done = runs && (spent || uncovered(pool).empty());
      bool roundEmpty = false;
      // In requiredDown a round runs at each step of the ladder, so a finished sweep is replaced
      // by a new one at once.
      if (!done || phase == kPhaseRequiredDown) {
        if (!runs || uncovered(pool).empty() || spent) {
          sweepAt = env.now;
          sweepAsked = 0;
        }
        auto r = std::make_shared<selRound>();
        std::set<std::string> fates;
        for (const auto& t : uncovered(pool)) {
          auto f = fate(leg(t));
          // Legs that share a fate would tell the same thing, so a round takes one of them and
          // leaves the rest uncovered for a later round. With a and b on one server, legs a, b, c,
          // d give the rounds a, c, d and then b.
          if (fates.count(f)) continue;
          fates.insert(f);
          r->tags.push_back(t);
          if (r->tags.size() >= kRoundLegs) break;
        }
        if (!r->tags.empty()) {
          // Stored before the first probe starts, because the probe callbacks ignore a round that
          // is not the current one.
          round = r;
          roundNext(env, r);
          return;
        }
        roundEmpty = true;
      }
      if (done || roundEmpty) sweepOver(env, pool);
    }
  }
  ++recheckStep;
  armRecheck();
}

// Asks the next leg of the round and arms a timer for the one after it. With silent legs a, c, d
// the probes start at 0, 0.5 and 1 s; if a fails at 0.2 s with nothing else in flight, c is asked
// right then.
void xrayLegSel::roundNext(selEnv& env, const selRoundPtr& r) {
  if (r->over || r->next >= r->tags.size()) return;
  std::string tag = r->tags[r->next++];
  ++r->inflight;
  auto l = leg(tag);
  if (l && l->x && l->x->carrierShared) retire(tag);
  auto limit = awgChance(l, r->next == r->tags.size()) ? kRecheckProbeAWG : kRecheckProbe;
  auto p = probeAt(env, kProbeLight, tag, limit, 0,
                   [this, r](selEnv& e, const selProbePtr& pr, const legProbeResult& res) {
                     if (r->over || round != r) return;
                     --r->inflight;
                     if (res.ok) {
                       roundPass(e, r, pr->tag, res.ttfb);
                       return;
                     }
                     // A refusal by the device's own network or a cancelled probe says nothing
                     // about the leg, so it neither fails the round nor counts as asked.
                     if (!res.local && !res.cancelled) {
                       r->failed = true;
                       ++sweepAsked;
                     }
                     if (r->inflight > 0) return;
                     if (r->next < r->tags.size()) {
                       stop(r->step);
                       roundNext(e, r);
                     } else {
                       roundOver(e, r);
                     }
                   });
  if (p) {
    r->probes.push_back(p);
  } else {
    --r->inflight;
  }
  if (r->next < r->tags.size()) {
    stop(r->step);
    r->step = after(kRoundStagger, 0, [this, r](selEnv& e) { roundNext(e, r); });
  }
}

void xrayLegSel::roundOver(selEnv& env, const selRoundPtr& r) {
  r->over = true;
  stop(r->step);
  round.reset();
  if (r->failed) {
    // Counts rounds, not legs: three refusals in one round add one.
    ++reqFails;
    maybeStamp(env);
  }
  if (phase != kPhaseRequiredDown && sweepAt != base::TimePoint{}) {
    auto pool = recheckPool();
    if (!uncovered(pool).empty() && !sweepSpent(pool)) {
      // The sweep goes on without moving the ladder. After a real failure the next round follows
      // in 0.5 s; after a quiet one it waits 10 s, or longer if the offline time still has more to
      // run, so 25 s left means 25 s.
      recheckIn(r->failed ? kRoundStagger : std::max(kQuietRound, offlineUntil - env.now));
      return;
    }
    sweepOver(env, pool);
  }
  ++recheckStep;
  armRecheck();
}

// The first leg that answers ends the round. Without required legs the pool revives at once; in
// requiredDown a second probe 2 s later has to confirm it.
void xrayLegSel::roundPass(selEnv& env, const selRoundPtr& r, const std::string& tag, base::Duration rtt) {
  r->over = true;
  stop(r->step);
  for (auto& p : r->probes) cancelProbe(p);
  if (phase != kPhaseRequiredDown) {
    round.reset();
    revive(env, rtt, tag, "re-check");
    return;
  }
  // The round stays set during the wait, which keeps runRecheck from starting another. This timer
  // is not stored and so cannot be stopped; the check for the same round is what voids it when the
  // block was lifted or the procedures were cancelled.
  after(kConfirmWait, kEnterPolicy | kEnterFlows, [this, r, tag](selEnv& e) {
    if (round != r || phase != kPhaseRequiredDown) return;
    reqConfirm = probe(e, kProbeLight, tag, kRecheckProbe,
                       [this, r, tag](selEnv& e2, const selProbePtr& pr, const legProbeResult& res) {
                         if (round != r) return;
                         round.reset();
                         reqConfirm.reset();
                         if (res.ok && phase == kPhaseRequiredDown) {
                           revive(e2, res.ttfb, tag, "re-check");
                           return;
                         }
                         (void)pr;
                         if (!res.local && !res.cancelled) {
                           ++reqFails;
                           maybeStamp(e2);
                         }
                         // A failed confirm costs a step: a pass at 15 s and a failed confirm at
                         // 17 s put the next re-check 30 s later, at 47 s.
                         ++recheckStep;
                         armRecheck();
                       });
  });
}

// Registers a caller that waits for an answer on a channel with room for one, so that sending does
// not depend on the caller already listening. The timer holds only a weak pointer, as a strong one
// would form a cycle with the waiter that owns the timer.
selWaiterPtr xrayLegSel::addWaiter(bool udp, int kind, base::Duration wait, base::Error onTimeout) {
  auto w = std::make_shared<selWaiter>();
  w->ch = std::make_shared<base::Channel<base::Error>>(1);
  w->udp = udp;
  w->kind = kind;
  waiters.insert(w);
  std::weak_ptr<selWaiter> ww = w;
  w->tm = after(wait, 0, [this, ww, onTimeout](selEnv&) {
    auto w2 = ww.lock();
    // Whoever takes the waiter out of the set answers it, so a timeout and a release cannot both
    // send.
    if (!w2 || !waiters.erase(w2)) return;
    w2->ch->TrySend(onTimeout);
  });
  return w;
}

// Takes the matching waiters out within the step but answers them in an effect, so that a woken
// caller sees the finished state of the step and not a half-made one.
void xrayLegSel::releaseWaiters(const std::function<bool(const selWaiter&)>& filter, base::Error err) {
  std::vector<std::shared_ptr<base::Channel<base::Error>>> out;
  for (auto it = waiters.begin(); it != waiters.end();) {
    if (!filter(**it)) {
      ++it;
      continue;
    }
    stop((*it)->tm);
    out.push_back((*it)->ch);
    it = waiters.erase(it);
  }
  if (out.empty()) return;
  fxq([out = std::move(out), err] {
    for (const auto& ch : out) ch->TrySend(err);
  });
}

}  // namespace config
