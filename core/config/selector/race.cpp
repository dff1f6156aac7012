// The connect race: the legs of the pool are asked one after another (leg
// memory's order for this network first), the first to answer wins and is
// pinned; silent and refusing legs are marked dead on the way; a race that
// nobody wins within its deadline is lost and the selector blocks, unless
// the fault lies with the device itself.
#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "core/config/legs/meta.h"
#include "core/config/legsvc/handoff.h"
#include "core/config/legsvc/leg_text.h"
#include "core/config/legsvc/legmem.h"
#include "core/config/selector/health_types.h"
#include "core/config/selector/race_settings.h"
#include "core/config/selector/records.h"
#include "core/config/selector/registry.h"
#include "core/platerrors/platform_error.h"

namespace config {

base::Duration legRaceProbeTimeout = base::seconds(8);
base::Duration legRaceStep = base::milliseconds(500);
int legRaceRetryLegs = 2;
// Half of the probe time-out, so the second ask overlaps the first for 4 s instead of replacing
// it.
base::Duration legRaceSilentRetry = base::seconds(4);
base::Duration legRaceRefusedRetry = base::milliseconds(500);
base::Duration legRaceDeadline = base::seconds(20);
std::vector<base::Duration> legRaceLocalRetries = {base::milliseconds(300), base::milliseconds(700),
                                                   base::milliseconds(1500), base::milliseconds(2000)};
double legRaceSilentFactor = 2.0;
base::Duration legNearLocalWindow = base::seconds(1);
base::Duration legRaceUDPHold = base::milliseconds(6500);

namespace {

int64_t wholeMs(base::Duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

}  // namespace

// True when t lies within the window of any listed time, before or after it. With a local fault at
// 3.0 s, 4.0 s still counts and 4.1 s does not.
bool legNearLocal(const std::vector<base::TimePoint>& times, base::TimePoint t) {
  for (auto a : times) {
    auto d = t - a;
    if (d < base::Duration::zero()) d = -d;
    if (d <= legNearLocalWindow) return true;
  }
  return false;
}

// Tells a leg that was really too slow from one that merely had little time. A winner that
// answered in 150 ms sets the limit at 300 ms: a silent leg asked 700 ms ago has timed out, one
// asked 250 ms ago has not. A leg whose own probe ran out counts at once.
bool raceTimedOut(const raceLeg* rl, base::TimePoint now, base::Duration answer) {
  if (!rl || rl->ok) return false;
  if (rl->timedOut) return true;
  if (!rl->silent) return false;
  auto lim = base::Duration(static_cast<base::Duration::rep>(static_cast<double>(answer.count()) * legRaceSilentFactor));
  return now - rl->t0 >= lim;
}

// ---- start, announce ----

void xrayLegSel::start() {
  stepPublic(kEnterNet | kEnterPolicy, [this](selEnv& env) {
    // Repeated calls do nothing once started is set. The t0 taken below is the zero point for the
    // switch record.
    if (started) return;
    started = true;
    t0 = env.now;
    announce();
    beginRace(env, false, "connect");
  });
}

std::string xrayLegSel::mode() const {
  legPolicy p = polSeen ? pol : legPolicy{};
  return xrayLegsProbeModeIn(plan->meta, p) == "rank" ? "glue/rank" : "glue/lazy";
}

std::string xrayLegSel::servers() const {
  std::vector<std::string> s;
  for (const auto& l : served)
    if (l->x && !l->x->addr.empty()) s.push_back(l->tag + "=" + l->x->addr);
  return s.empty() ? "" : ", servers " + selJoin(s, " ");
}

void xrayLegSel::announce() {
  std::vector<std::string> kinds, tags;
  for (const auto& l : served) {
    kinds.push_back(l->kind());
    tags.push_back(l->tag);
  }
  logf(fmt::format("pool: {} legs ({}), engine {}, order {}, net {}{}", served.size(), selJoin(kinds, " "), mode(),
                   selJoin(tags, " > "), selNetHead(netKey), servers()));
  if (!required.empty())
    for (const auto& l : served)
      if (l->required() && l->st == kLegBroken)
        logf(fmt::format("REQUIRED leg {} cannot be used (build: {}) — tunnel blocks", l->tag, l->why));
}

// ---- The order ----

std::pair<std::vector<std::string>, base::Duration> xrayLegSel::raceOrder(base::TimePoint now) {
  auto set = raceSet();
  // Cooling marks of an earlier race go first, so a leg that memory no longer cools cannot be shut
  // out by raceWon.
  for (auto& l : set) {
    l->memCooled = false;
    l->memCause.clear();
    l->memUntil = {};
  }
  std::vector<std::string> order;
  base::Duration head = base::milliseconds(legRaceHeadStartMs.load());
  if (d.mem && !netKey.empty() && !set.empty()) {
    std::vector<std::shared_ptr<xrayLeg>> xs;
    for (const auto& l : set) xs.push_back(std::const_pointer_cast<xrayLeg>(l->x));
    auto mo = d.mem->order(netKey, xs);
    std::set<std::string> inSet, taken;
    for (const auto& l : set) inSet.insert(l->tag);
    // Memory may name a tag twice or one outside this race; both are skipped. Legs it does not
    // name follow in pool order, so the result holds each raced leg once.
    for (const auto& t : mo.tags)
      if (inSet.count(t) && taken.insert(t).second) order.push_back(t);
    for (const auto& l : set)
      if (taken.insert(l->tag).second) order.push_back(l->tag);
    for (const auto& c : mo.cooled) {
      for (auto& l : set) {
        if (l->id() != c.id) continue;
        l->memCooled = true;
        l->memCause = c.cause;
        l->memAt = now;
        l->memUntil = c.until;
        break;
      }
    }
    if (mo.headStart > base::Duration::zero()) head = mo.headStart;
    head = std::clamp(head, base::Duration(base::milliseconds(legRaceHeadStartMinMs.load())),
                      base::Duration(base::milliseconds(legRaceHeadStartMaxMs.load())));
  } else {
    for (const auto& l : set) order.push_back(l->tag);
  }
  return {order, head};
}

// ---- The race ----

selRacePtr xrayLegSel::beginRace(selEnv& env, bool refuse, const std::string& reason) {
  cancelProcedures();
  stayOver(env.now);
  stayStep = 0;
  auto r = std::make_shared<selRace>();
  r->reason = reason;
  r->t0 = env.now;
  r->refuse = refuse;
  r->connect = reason == "connect" || reason == "connect retry";
  // Taken over and cleared, so it serves this race alone; raceLost goes back to this phase when
  // nothing could be judged.
  r->prev = racePrev;
  racePrev.clear();
  race = r;
  verdictErr = {};
  verdictTaken = false;
  touched.clear();
  for (auto& l : served) {
    l->raceSilent = false;
    l->raceHard = false;
  }
  auto [order, head] = raceOrder(env.now);
  if (order.empty()) {
    raceLost(env, r);
    return r;
  }
  if (r->connect && d.handoff && !netKey.empty()) {
    auto [rec, found] = d.handoff->take(plan->poolHash, netKey);
    auto tl = found ? leg(rec.Tag) : nullptr;
    // The check's leg is put in front and pinned before it has answered. It still has to win like
    // any other; a hand-off that names a broken leg or one outside the order is ignored.
    if (tl && tl->st != kLegBroken && std::find(order.begin(), order.end(), rec.Tag) != order.end()) {
      r->handoff = rec.Tag;
      order.erase(std::find(order.begin(), order.end(), rec.Tag));
      order.insert(order.begin(), rec.Tag);
      pinLeg(rec.Tag, nullptr);
      auto ul = leg(rec.UDPTag);
      if (ul && ul->st != kLegBroken && rec.UDPTag != rec.Tag)
        pinLeg(rec.UDPTag, [](const xrayLegBalancer& b) { return b.udp && !b.tcp; });
    }
  }
  r->queue = order;
  for (size_t i = 0; i < order.size(); ++i)
    if (!required.empty() || static_cast<int>(i) < legRaceRetryLegs) r->retry.insert(order[i]);
  r->deadline = after(legRaceDeadline, kEnterPolicy | kEnterFlows, [this, r](selEnv& e) {
    if (!r->over) raceLost(e, r);
  });
  r->head = head;
  raceNext(env, r);
  if (r->over) return r;
  // The first leg runs alone for the head start; after that raceStep brings in another every 500
  // ms, so legs start at 0, head, head + 500 ms and so on, sooner when no ordinary attempt is left
  // open.
  r->step = after(head, 0, [this, r](selEnv& e) { raceStep(e, r); });
  return r;
}

// Moves the front leg from the queue to the started list and asks it, with a fresh record. An
// empty queue is a quiet no-op, which raceStep counts on.
void xrayLegSel::raceNext(selEnv& env, const selRacePtr& r) {
  if (r->over || r->queue.empty()) return;
  std::string tag = r->queue.front();
  r->queue.erase(r->queue.begin());
  r->started.push_back(tag);
  touched.insert(tag);
  auto& rl = r->legs[tag];
  rl = raceLeg{};
  rl.t0 = env.now;
  rl.last = r->queue.empty();
  raceAttempt(env, r, tag, false);
  if (r->retry.count(tag)) {
    r->legs[tag].retryTm = after(legRaceSilentRetry, 0, [this, r, tag](selEnv& e) {
      auto& l2 = r->legs[tag];
      l2.retryTm.reset();
      // A second ask is for a leg that has not replied yet. One whose attempts have all ended, or
      // that used its retry after a refusal, gets none here.
      if (r->over || l2.retried || l2.inflight <= 0) return;
      l2.retried = true;
      raceAttempt(e, r, tag, false);
    });
  }
}

// Counts the attempt on the leg and on the race before probing. Attempts that retry a local fault
// are counted in both totals and again in the local ones, so inflight minus localInflight is the
// number of ordinary asks still open.
void xrayLegSel::raceAttempt(selEnv& env, const selRacePtr& r, const std::string& tag, bool local) {
  auto& rl = r->legs[tag];
  ++rl.attempts;
  ++rl.inflight;
  ++r->inflight;
  if (local) {
    ++rl.localInflight;
    ++r->localInflight;
  }
  bool last = local ? rl.last : r->queue.empty();
  auto l = leg(tag);
  awgChance(l, last);
  auto p = probeAt(env, kProbeLight, tag, legRaceProbeTimeout, rl.attempts,
                   [this, r, local](selEnv& e, const selProbePtr& pr, const legProbeResult& res) {
                     raceResult(e, r, pr, res, local);
                   });
  if (!p) return;
  p->localRetry = local;
  r->probes.push_back(p);
}

// Runs while the race is open: marks the legs that have not answered, moves likely companions in
// failure to the end of the queue, and asks the next leg.
void xrayLegSel::raceStep(selEnv& env, const selRacePtr& r) {
  if (r->over) return;
  std::set<std::string> fates;
  bool quicAwg = false, anySilent = false;
  for (const auto& tag : r->started) {
    auto& rl = r->legs[tag];
    if (rl.localInflight < rl.inflight && !rl.ok) {
      rl.silent = true;
      anySilent = true;
      auto l = leg(tag);
      fates.insert(fate(l));
      if (l && l->x && (l->x->klass == "quic" || l->x->klass == "awg")) quicAwg = true;
    }
  }
  // If the silent leg shares its fate with A, a queue of A, B, C becomes B, C, A. Silence on one
  // quic or awg leg moves back all queued legs of both classes. Order within each half is kept.
  if (r->queue.size() > 1 && anySilent) {
    std::vector<std::string> front, back;
    for (const auto& t : r->queue) {
      auto l = leg(t);
      bool move = fates.count(fate(l)) || (quicAwg && l && l->x && (l->x->klass == "quic" || l->x->klass == "awg"));
      (move ? back : front).push_back(t);
    }
    front.insert(front.end(), back.begin(), back.end());
    r->queue = std::move(front);
  }
  raceNext(env, r);
  // Ticks go on after the queue has emptied, as the last legs started still have to be marked
  // silent. They stop once no ordinary attempt is open.
  if (r->over || (r->queue.empty() && r->localInflight >= r->inflight)) return;
  r->step = after(legRaceStep, 0, [this, r](selEnv& e) { raceStep(e, r); });
}

void xrayLegSel::raceResult(selEnv& env, const selRacePtr& r, const selProbePtr& p, const legProbeResult& res,
                            bool local) {
  if (r->over || race != r) return;
  auto it = r->legs.find(p->tag);
  if (it == r->legs.end()) return;
  const std::string tag = p->tag;
  auto& rl = it->second;
  --rl.inflight;
  --r->inflight;
  if (local) {
    --rl.localInflight;
    --r->localInflight;
  }
  if (res.ok) {
    rl.ok = true;
    raceWon(env, r, tag, res.ttfb);
    return;
  }
  // Cancelled probes leave results untouched; raceLost relies on that to see that nothing was
  // judged.
  if (!res.cancelled) {
    ++r->results;
    if (res.err) {
      rl.err = res.err;
      r->lastErr = res.err;
    }
    if (res.local) {
      ++r->locals;
      r->lastLocal = res.err;
      r->localAts.push_back(env.now);
      // The fault was on the device, so silence seen so far is withdrawn, unless a probe already
      // ran its full time or another attempt is still open.
      if (rl.inflight == 0 && !rl.timedOut) rl.silent = false;
      // One local retry waits at a time, after 300, 700, 1500 and then 2000 ms, each counted from
      // the fault that set it.
      if (rl.localTries < static_cast<int>(legRaceLocalRetries.size()) && !rl.localTm) {
        auto delay = legRaceLocalRetries[rl.localTries];
        ++rl.localTries;
        ++r->pending;
        ++r->localPending;
        rl.localTm = after(delay, 0, [this, r, tag](selEnv& e) {
          auto& l2 = r->legs[tag];
          l2.localTm.reset();
          --r->pending;
          --r->localPending;
          if (r->over) return;
          if (l2.inflight == 0) {
            // The clock for this leg starts afresh, so time lost to the device's own fault does
            // not make it look slow in raceTimedOut.
            l2.t0 = e.now;
            if (!l2.timedOut) l2.silent = false;
          }
          raceAttempt(e, r, tag, true);
        });
      }
    } else if (res.hard) {
      rl.hard = true;
      rl.blank = legBlankErr(res.err);
      // A blank error is kept apart with its time, because raceLost may put it down to the device
      // if a local fault happened within a second of it.
      if (rl.blank) {
        rl.blankAt = env.now;
        r->blankAts.push_back(env.now);
        r->lastBlank = res.err;
      } else {
        r->lastRemote = res.err;
      }
      // A refusal earns one more try after 500 ms, sharing the retried flag with the 4 s timer: a
      // leg gets one or the other.
      if (r->retry.count(tag) && !rl.retried && !local) {
        rl.retried = true;
        stop(rl.retryTm);
        ++r->pending;
        after(legRaceRefusedRetry, 0, [this, r, tag](selEnv& e) {
          --r->pending;
          if (!r->over) raceAttempt(e, r, tag, false);
        });
      }
    } else {
      rl.silent = true;
      rl.timedOut = true;
      rl.blank = false;
      r->lastRemote = res.err;
    }
  }
  if (rl.inflight == 0) stop(rl.retryTm);
  // Ordinary asks are still open: wait for them or for the next step. When none is open, the code
  // below starts the next leg at once rather than sit out the 500 ms.
  if (r->localInflight < r->inflight) return;
  if (!r->queue.empty()) {
    stop(r->step);
    raceNext(env, r);
    if (!r->over) r->step = after(legRaceStep, 0, [this, r](selEnv& e) { raceStep(e, r); });
    return;
  }
  // Pending local retries do not keep the race alive, a refusal retry does. With pending 2 and
  // localPending 1 the race goes on; with 1 and 1 it is lost.
  if (r->pending == r->localPending) raceLost(env, r);
}

// Sets over first, then stops the timers and cancels the open probes. cancelProbe runs no
// callbacks, so the in-flight counts stay as they were and raceWon can still read them.
void xrayLegSel::raceEnd(const selRacePtr& r) {
  r->over = true;
  stop(r->step);
  stop(r->deadline);
  for (auto& [tag, rl] : r->legs) {
    stop(rl.retryTm);
    stop(rl.localTm);
  }
  for (auto& p : r->probes) cancelProbe(p);
  r->done->Fire();
}

void xrayLegSel::raceWon(selEnv& env, const selRacePtr& r, const std::string& winner, base::Duration ttfb) {
  raceEnd(r);
  r->win = true;
  auto w = leg(winner);
  if (w) {
    w->st = kLegGood;
    w->cause.clear();
    w->why.clear();
    stop(w->fbTimer);
    w->fbTimer.reset();
  }
  std::vector<std::string> silentTags, losers;
  for (const auto& tag : r->started) {
    if (tag == winner) continue;
    auto& rl = r->legs[tag];
    auto l = leg(tag);
    if (!l) continue;
    if (raceTimedOut(&rl, env.now, ttfb)) {
      l->raceSilent = true;
      markDead(env, l, "hello", "silent in the race");
      l->raceOnly = true;
      silentTags.push_back(tag);
      // Dead for now but not remembered: with a head start of 800 ms and an answer in 200 ms, a
      // leg silent for 600 ms is past the 400 ms limit, yet its mark is withdrawn before
      // commitPending writes it.
      if (!rl.timedOut && env.now - rl.t0 < r->head) pending.erase(tag);
    } else if (rl.hard && rl.inflight == 0 && !(rl.blank && legNearLocal(r->localAts, rl.blankAt))) {
      l->raceHard = true;
      markDead(env, l, "rst", legShortErr(rl.err));
    }
  }
  if (w) {
    for (auto& l : served) {
      // Cooled legs with a lower order number than the winner that are still unknown were not
      // judged by this race; they are set dead so that failback gets armed for them.
      if (!l->memCooled || l->tag == winner || !l->x || !w->x || l->x->order >= w->x->order || l->st != kLegUnknown)
        continue;
      l->st = kLegDead;
      l->cause = "memory";
      l->why = "cooling on this network (" + l->memCause + ")";
      l->deadAt = env.now;
      l->fbStep = 0;
      l->raceOnly = false;
      armFailback(l);
    }
  }
  active = winner;
  lastPinned = winner;
  pinnedAt = env.now;
  pinLeg(winner, nullptr);
  phase = kPhaseSteady;
  supDead = false;
  verdictErr = {};
  raceMs = wholeMs(env.now - r->t0);
  memLight(w, ttfb);
  // A leg has answered on this network, so the dead marks collected on the way may now go to leg
  // memory.
  commitPending(winner);
  clearDown(env, winner);
  int64_t ms = wholeMs(ttfb);
  if (!r->handoff.empty() && winner == r->handoff) {
    logf(fmt::format("hand-off from the check: {} verified ({}ms)", winner, ms));
  } else if (r->reason == "re-dial") {
    logf(fmt::format("same-config re-dial: carriers released, re-race → {}", winner));
  } else {
    std::vector<std::string> parts;
    for (const auto& tag : r->started) {
      if (tag == winner) continue;
      auto l = leg(tag);
      if (!l || l->st != kLegDead || !l->raceHard) continue;
      parts.push_back(l->why.empty() ? tag + " refused" : tag + " refused (" + l->why + ")");
    }
    if (!silentTags.empty()) parts.push_back(selJoin(silentTags, ", ") + " silent");
    std::string lost = parts.empty() ? "" : selJoin(parts, ", ") + " → ";
    std::string spare = r->queue.empty() ? "" : fmt::format(", {} spare not tried", r->queue.size());
    logf(fmt::format("race: {}winner {} {}ms ({} touched{})", lost, winner, ms, touched.size(), spare));
  }
  releaseWaiters([](const selWaiter& wt) { return (wt.kind == 0 && !wt.udp) || wt.kind == 1 || wt.kind == 3; }, {});
  if (r->connect && d.handoff && !netKey.empty()) putHandoff(env);
  beginStage(env, r->reason == "connect" ? "connect" : "race", winner);
  std::string note;
  if (!r->handoff.empty() && winner == r->handoff) {
    note = "the connectivity check's winner, verified (hand-off)";
  } else {
    note = touched.size() > 1 ? fmt::format("race winner after {} other leg(s) were tried", touched.size() - 1)
                              : "race winner";
    if (r->reason != "connect") note += " (" + r->reason + ")";
  }
  // UDP waiters of kind 0 were not let go above; they become kind 2 and wait up to 6.5 s more. The
  // loop runs over a copy, and a waiter already gone from the set is not signalled.
  for (auto& wt : std::vector<selWaiterPtr>(waiters.begin(), waiters.end())) {
    if (wt->kind != 0 || !wt->udp) continue;
    stop(wt->tm);
    wt->kind = 2;
    std::weak_ptr<selWaiter> ww = wt;
    wt->tm = after(legRaceUDPHold, 0, [this, ww](selEnv&) {
      auto w2 = ww.lock();
      if (!w2 || !waiters.erase(w2)) return;
      w2->ch->TrySend({});
    });
  }
  // Must be set before afterUDPPins, whose queued publication takes the decision with it.
  routeOwed = true;
  routeDec = {};
  routeDec.why = note;
  routeDec.ms = ttfb > base::Duration::zero() ? std::max<int64_t>(1, ms) : 0;
  routeDec.race = true;
  afterUDPPins(false);
  if (polSeen && pol.bulk && !postBulk) {
    postBulk = true;
    if (!legInCheckRole() && w && !legBulkPassedRecently(w->id(), netKey, env.now) &&
        !legBulkUnjudgedRecently(w->id(), netKey, env.now) && bulkTake(env))
      bulkCheck(env, true, winner);
  }
}

// Picks the leg that carries UDP: a UDP-only balancer with a real pin settles it, otherwise the
// first pinned one that carries both. UDPTag stays empty when neither exists.
void xrayLegSel::putHandoff(selEnv& env) {
  std::string udpTag, both;
  for (const auto& b : bals) {
    if (!b.udp) continue;
    auto it = pins.find(b.tag);
    if (it == pins.end() || it->second.empty() || it->second == kHoleTag) continue;
    if (!b.tcp) {
      udpTag = it->second;
      break;
    }
    if (both.empty()) both = it->second;
  }
  if (udpTag.empty()) udpTag = both;
  legHandoffRec rec;
  rec.Pool = plan->poolHash;
  rec.Tag = active;
  rec.UDPTag = udpTag;
  rec.NetKey = netKey;
  (void)env;
  rec.TS = std::chrono::duration_cast<std::chrono::seconds>(d.clock->Wall().time_since_epoch()).count();
  d.handoff->put(rec);
}

void xrayLegSel::raceLost(selEnv& env, const selRacePtr& r) {
  cutProbes(env, r->probes);
  raceEnd(r);
  int nearLocalBlanks = 0;
  for (auto b : r->blankAts)
    if (legNearLocal(r->localAts, b)) ++nearLocalBlanks;
  int tried = static_cast<int>(r->started.size());
  // Every result has to come from the device: 3 results with 2 local faults and 1 blank error
  // close to one of them pass, as 3 = 2 + 1.
  bool allLocal = r->results >= 1 && r->locals >= 1 && r->results == r->locals + nearLocalBlanks;
  bool allCancelled = r->results == 0 && tried > 0;
  bool noRouteNow = noRoute && !allCancelled;
  bool nothingJudged = allLocal || allCancelled || noRouteNow;
  base::Error cause;
  if (allLocal)
    cause = r->lastLocal ? r->lastLocal : r->lastErr;
  else
    cause = r->lastRemote ? r->lastRemote : r->lastBlank ? r->lastBlank : r->lastErr;
  if (allCancelled && !cause) cause = base::NewError("every probe of the race was cancelled (transport closed)");
  if (noRouteNow && !allLocal)
    cause = base::NewError("the device has no route toward the first hop: connect: network is unreachable");
  std::string word = "hello";
  // Legs are marked dead only when the fault may be theirs; a device without a route must not
  // spoil their standing.
  if (!nothingJudged) {
    bool anySilent = false, anyHard = false;
    for (const auto& tag : r->started) {
      auto& rl = r->legs[tag];
      auto l = leg(tag);
      if (!l) continue;
      // Silence outweighs refusal: a leg that did both is marked as silent.
      if (rl.hard && !rl.silent) {
        l->raceHard = true;
        markDead(env, l, "rst", legShortErr(rl.err));
        anyHard = true;
      } else if (rl.silent) {
        l->raceSilent = true;
        markDead(env, l, "hello", "silent in the race");
        l->raceOnly = true;
        anySilent = true;
      }
    }
    word = anySilent ? "hello" : anyHard ? "rst" : "hello";
  }
  raceMs = wholeMs(env.now - r->t0);
  platerrors::PlatformErrorPtr pe;
  if (required.empty() || nothingJudged) {
    pe = platerrors::NewPlatformError("ERR_PROXY_SERVER_UNREACHABLE",
                                      fmt::format("no leg of the pool answered ({} tried)", tried));
  } else {
    std::string what = word;
    // No leg was even started, so the message gives the build error of the first broken required
    // leg that has one.
    if (tried == 0) {
      std::string why = "no usable leg";
      for (const auto& l : served)
        if (l->required() && l->st == kLegBroken && !l->why.empty()) {
          why = l->why;
          break;
        }
      what = "build: " + why;
      word = "build";
    }
    pe = platerrors::NewPlatformError("ERR_REQUIRED_ROUTE_UNAVAILABLE",
                                      fmt::format("required leg {} unavailable ({})", selJoin(required, ","), what));
  }
  pe->Cause = platerrors::ToPlatformError(cause);
  verdictErr = platerrors::AsError(pe);
  r->err = verdictErr;
  // A re-race that judged nothing puts the selector back in its former phase and clears the
  // verdict; r->err still keeps it on the race itself.
  if (nothingJudged && (r->prev == kPhaseSteady || r->prev == kPhaseStranded)) {
    phase = r->prev;
    verdictErr = {};
    releaseWaiters([](const selWaiter& w) { return w.kind == 1; }, {});
    if (phase == kPhaseStranded) armRecheck();
    logf(allCancelled ? "re-race: every probe was cancelled — nothing is judged"
                      : "re-race: the device has no route — nothing is judged");
    return;
  }
  // The leg to name as down: the last pinned, else the first asked, else the first required.
  std::string downT = lastPinned;
  if (downT.empty() && !r->started.empty()) downT = r->started.front();
  if (downT.empty() && !required.empty()) downT = required.front();
  if (allCancelled) {
    logf(fmt::format("race: every probe was cancelled ({} tried) — no leg verified, nothing judged", tried));
    blockAs(env, true, downT, word, {});
    return;
  }
  double secs = std::chrono::duration<double>(env.now - r->t0).count();
  if (noRouteNow) {
    logf(fmt::format("race: the device has no route ({} tried, {:.1f}s) — no leg verified, nothing judged", tried,
                     secs));
  } else if (allLocal) {
    logf(fmt::format(
        "race: the device refused every leg's connection ({}; {} tried, {:.1f}s) — no leg verified, nothing judged",
        legLocalMark(cause), tried, secs));
  } else {
    int hard = 0, silent = 0;
    for (const auto& tag : r->started) {
      const auto& rl = r->legs[tag];
      if (rl.hard)
        ++hard;
      else if (rl.silent)
        ++silent;
    }
    logf(fmt::format("race: no leg answered ({} tried, {:.1f}s; local {}, hard {}, silent {}){}", tried, secs, r->locals,
                     hard, silent, raceLegsSuffix(env, r)));
  }
  blockAs(env, false, downT, word, {});
}

}  // namespace config
