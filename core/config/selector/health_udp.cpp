// The UDP stage and the UDP suspicion: each time the TCP side picked a leg,
// UDP evidence turned against a leg or the UDP re-check is due, the stage
// decides with UDP probes which leg each UDP balancer is pinned to (the
// blackhole when none carries UDP), settles the pool's UDP verdict once and
// tells the engine runtime where UDP goes.
#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <set>

#include "core/config/legsvc/leg_text.h"
#include "core/config/legsvc/udp_probe.h"
#include "core/config/liveness/memguard.h"
#include "core/config/liveness/memvalve.h"
#include "core/config/selector/health_rules.h"
#include "core/config/selector/health_types.h"
#include "core/config/selector/records.h"
#include "core/config/selector/registry.h"

namespace config {

namespace {

constexpr std::string_view kUDPNone = "no leg of the pool carries UDP now";

// A balancer that carries both UDP and TCP does not count here: it is judged with a light probe
// and left out of `udpBalancers`.
bool udIsUDPBal(const xrayLegBalancer& b) { return b.udp && !b.tcp; }

bool udMember(const xrayLegBalancer& b, const std::string& tag) {
  return std::find(b.members.begin(), b.members.end(), tag) != b.members.end();
}

std::string udJoin(const std::vector<std::string>& v, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < v.size(); i++) out += (i ? std::string(sep) : "") + v[i];
  return out;
}

bool udIn(const std::vector<std::string>& v, const std::string& t) { return std::find(v.begin(), v.end(), t) != v.end(); }

// The first step of the re-check ladder (15 s): the least time since a dead
// leg was last asked before a stage asks it again.
base::Duration udRecheckFirst() { return legRecheckLadder.empty() ? base::seconds(60) : legRecheckLadder.front(); }

// Reasons without a wording of their own, such as "failover", are printed as they stand.
std::string udReasonText(const std::string& r) {
  if (r == "udp") return "UDP evidence";
  if (r == "race") return "re-race";
  if (r == "switch") return "after the switch";
  if (r == "udpback") return "UDP re-check";
  return r;
}

}  // namespace

base::Duration selUDPAskAge() { return std::chrono::milliseconds(std::max<int64_t>(0, legUDPTryMs.load())); }

// A tries setting below 1 counts as one try. With 2000 ms per try and 2 tries this gives 2 * 2 s +
// 0.5 s = 4.5 s.
base::Duration selUDPAskTimeout() {
  return selUDPAskAge() * std::max(1, legUDPTries.load()) + std::chrono::milliseconds(500);
}

// For each leg the later of its own probe and its stale ask counts, and the smallest age wins.
// Legs asked 95 s and 40.7 s ago give 40 s, because the cast drops the fraction. Unknown tags are
// skipped, and with no known leg the age is zero.
std::string legStaleAge(base::TimePoint now, const std::map<std::string, selLegPtr>& legs,
                        const std::vector<std::string>& tags) {
  std::optional<base::Duration> least;
  for (const auto& t : tags) {
    auto it = legs.find(t);
    if (it == legs.end() || !it->second) continue;
    const auto& l = *it->second;
    const base::Duration age = now - std::max(l.staleAskAt, l.lastProbe);
    if (!least || age < *least) least = age;
  }
  const base::Duration d = std::max(least.value_or(base::Duration::zero()), base::Duration::zero());
  return legDur(std::chrono::duration_cast<std::chrono::seconds>(d));
}

void xrayLegSel::beginStage(selEnv& env, const std::string& reason, const std::string& winner) {
  beginStageWith(env, reason, winner, "", {});
}

// Tests membership, the broken state and a recent UDP verdict, but not whether the leg is dead or
// suspect; `beginStageWith` sorts those out itself. The leg being left is refused except for a
// "switch" stage. The wait after a failed UDP confirm applies to UDP balancers alone, so such a
// leg can still serve a TCP one.
bool xrayLegSel::stageCandidate(const xrayLegBalancer& b, const std::string& tag, const std::string& from,
                                const std::string& reason, base::TimePoint now) const {
  auto l = leg(tag);
  if (!l || l->st == kLegBroken || !udMember(b, tag)) return false;
  if (reason != "switch" && tag == from) return false;
  if (udIsUDPBal(b) && l->udpDeadAt != base::TimePoint{} && now - l->udpDeadAt < selFailbackLadder.at(0)) return false;
  return true;
}

// Tells whether a dead leg is worth another UDP ask. The death must come from the race alone or
// have the cause hello, rst or probe; a leg dead for another reason is refused. `stageProbe`
// stamps `staleAskAt`, so a leg asked this way has to wait out the first re-check step again
// before the next stage may ask it.
bool xrayLegSel::deadMayHaveLifted(const selEnv& env, const selLegPtr& l) const {
  if (!l || l->st != kLegDead) return false;
  if (!l->raceOnly && l->cause != "hello" && l->cause != "rst" && l->cause != "probe") return false;
  return env.now - std::max(l->staleAskAt, l->lastProbe) >= udRecheckFirst();
}

// Returns whether a "udpback" stage should ask the leg and whether it goes to the end of the
// queue. With a 15 s first re-check step and a longer failback step, a live leg whose UDP verdict
// is 10 s old is refused and one 20 s old is asked last. A live leg with an older verdict or none
// returns false twice, because `stageCandidate` already admits it in the normal order.
std::pair<bool, bool> xrayLegSel::udpBackAsk(const selEnv& env, const xrayLegBalancer& b, const std::string& reason,
                                             const selLegPtr& l, const std::string& from) const {
  if (reason != "udpback" || !udIsUDPBal(b) || !l || l->st == kLegBroken || l->tag == from || !udMember(b, l->tag)) {
    return {false, false};
  }
  if (l->st == kLegSuspect) return {false, false};
  const bool set = l->udpDeadAt != base::TimePoint{};
  const bool recent = set && env.now - l->udpDeadAt < selFailbackLadder.at(0);
  if (set && env.now - l->udpDeadAt < udRecheckFirst()) return {false, false};
  if (l->st != kLegDead) return {recent, recent};
  const bool liftable = l->raceOnly || l->cause == "hello" || l->cause == "rst" || l->cause == "probe";
  if (liftable && env.now - l->lastProbe >= udRecheckFirst()) return {true, recent};
  return {false, false};
}

// Replaces a running stage, picks the balancers this reason concerns, builds each one's ask order
// and starts the first asks. `to` is the leg the TCP side chose and `from` the leg being left;
// either may be empty. Balancers in `handed` keep their present pin while they are asked.
void xrayLegSel::beginStageWith(selEnv& env, const std::string& reason, const std::string& to, const std::string& from,
                                const std::vector<std::string>& handed) {
  std::vector<std::string> handOver = handed, redo;
  if (stage && !stage->over) {
    stage->over = true;
    stop(stage->tm);
    for (const auto& p : stage->probes) cancelProbe(p);
    // A failover or switch inherits the unfinished work of the stage it replaces. Handed-over
    // balancers go on keeping their pin, the ones that were to be pinned anew are redone, and
    // those merely kept are dropped, since their old pin still stands.
    if (reason == "failover" || reason == "switch") {
      for (const auto& b : stage->bals) {
        if (b.done) continue;
        if (b.taken) {
          handOver.push_back(b.tag);
        } else if (!b.keep) {
          redo.push_back(b.tag);
        }
      }
    }
  }
  // Redo wins over hand-over: a balancer in both lists must end up pinned to an answering leg or
  // the blackhole, so it may not be treated as kept.
  std::erase_if(handOver, [&](const std::string& t) { return std::find(redo.begin(), redo.end(), t) != redo.end(); });
  auto in = [](const std::vector<std::string>& v, const std::string& t) {
    return std::find(v.begin(), v.end(), t) != v.end();
  };
  const bool raceLike = reason == "connect" || reason == "race";
  // Stale dead legs are left out after a race, and "udpback" has its own rule for dead legs in
  // `udpBackAsk`.
  const bool staleAllowed = !raceLike && reason != "udpback" && required.empty();
  // Classes the race tried, servers that stayed silent in it, servers to
  // ask after the others.
  std::set<std::string> raced, silentSrv, avoidedSrv;
  auto serverOf = [this](const selLegPtr& l) { return fate(l); };
  // After a race, its findings shape the order: legs on a server that stayed silent are skipped in
  // the general list, and legs on a server remembered for a hello or rst failure are asked behind
  // the others.
  if (raceLike) {
    for (const auto& t : touched) {
      if (auto l = leg(t); l && l->x) raced.insert(l->x->klass);
    }
    for (const auto& l : served) {
      if (l->raceSilent && !serverOf(l).empty()) silentSrv.insert(serverOf(l));
      if (l->memCooled && (l->memCause == "hello" || l->memCause == "rst") && !serverOf(l).empty())
        avoidedSrv.insert(serverOf(l));
    }
  }
  if (reason != "switch") {
    if (auto fl = leg(from); fl && !serverOf(fl).empty()) avoidedSrv.insert(serverOf(fl));
  }
  auto st = std::make_shared<selStage>();
  st->reason = reason;
  st->t0 = env.now;
  // The stage becomes current before any pin or ask, because the answer and timer callbacks drop
  // their work when `stage` is not the one they hold.
  stage = st;
  for (const auto& b : bals) {
    const auto pin = pins.count(b.tag) ? pins.at(b.tag) : std::string();
    const bool ub = udIsUDPBal(b);
    // Which balancers join depends on the reason. "udp" takes the UDP balancers pinned to the leg
    // being left, and "udpback" the ones in the blackhole. A failover takes whatever was pinned to
    // the lost leg plus blackholed UDP balancers the new leg belongs to. Connect, race and recover
    // take every UDP balancer, and also a TCP balancer that does not contain the winner.
    bool take = in(handOver, b.tag) || in(redo, b.tag);
    if (!take) {
      if (reason == "udp") {
        take = ub && pin == from;
      } else if (reason == "udpback") {
        take = ub && pin == kHoleTag;
      } else if (reason == "failover") {
        take = pin == from || (ub && pin == kHoleTag && udMember(b, to) && !pol.blockUDP);
      } else if (reason == "switch") {
        take = ub && udMember(b, to) && (pin == from || pin == kHoleTag) && !pol.blockUDP;
      } else {
        take = ub || (b.tcp && !udMember(b, to));
      }
    }
    if (!take) continue;
    selStageBal sb;
    sb.tag = b.tag;
    sb.kind = ub ? kProbeUDP : kProbeLight;
    sb.prev = pin;
    // With UDP blocked by policy the balancer goes to the blackhole without a probe. It is stored
    // first because `stagePin` works on the stored element.
    if (ub && pol.blockUDP) {
      sb.done = true;
      st->bals.push_back(sb);
      stagePin(st->bals.back(), std::string(kHoleTag));
      continue;
    }
    if (ub && in(handOver, b.tag) && !in(redo, b.tag)) sb.keep = sb.taken = true;
    // A planned switch asks just the new leg and keeps the old pin if that ask fails, so a working
    // UDP leg is not lost to the move. If the new leg is no candidate, the balancer stays out of
    // the stage.
    if (reason == "switch" && !in(redo, b.tag) && !sb.taken) {
      if (!stageCandidate(b, to, from, reason, env.now)) continue;
      sb.cands = {to};
      sb.solo = sb.keep = true;
      st->bals.push_back(sb);
      continue;
    }
    if (stageCandidate(b, to, from, reason, env.now)) {
      sb.cands.push_back(to);
      sb.solo = true;
    }
    // After a race the balancer's previous leg comes right behind the winner, provided it is not
    // dead, or takes the solo place when the winner is no candidate.
    if (raceLike && !pin.empty() && pin != kHoleTag && pin != to && stageCandidate(b, pin, from, reason, env.now)) {
      if (auto pl = leg(pin); pl && pl->st != kLegDead) {
        sb.cands.push_back(pin);
        sb.solo = true;
      }
    }
    // With `follow` set, a UDP balancer asks no legs beyond those picked above. Otherwise the rest
    // are queued in groups: classes the race did not try, ordinary legs, legs on avoided servers,
    // legs with a recent UDP verdict, then stale dead ones. With winner A, untried class C,
    // ordinary B and D on an avoided server, the order is A, C, B, D.
    if (!(ub && follow)) {
      std::vector<std::string> first, main, avoided, last, staleOther, staleAvoided;
      for (const auto& l : served) {
        if (in(sb.cands, l->tag)) continue;
        const auto [ask, askLast] = udpBackAsk(env, b, reason, l, from);
        const std::string srv = serverOf(l);
        if (askLast) {
          last.push_back(l->tag);
        } else if ((stageCandidate(b, l->tag, from, reason, env.now) && l->st != kLegDead && l->st != kLegSuspect) ||
                   ask) {
          if (!srv.empty() && silentSrv.contains(srv)) continue;
          if (!srv.empty() && avoidedSrv.contains(srv)) {
            avoided.push_back(l->tag);
          } else if (ub && raceLike && l->x && !raced.contains(l->x->klass)) {
            first.push_back(l->tag);
          } else {
            main.push_back(l->tag);
          }
        } else if (ub && staleAllowed && stageCandidate(b, l->tag, from, reason, env.now) && l->kind() != "awg" &&
                   !(l->x && l->x->klass == "awg") && deadMayHaveLifted(env, l)) {
          (!srv.empty() && avoidedSrv.contains(srv) ? staleAvoided : staleOther).push_back(l->tag);
        }
      }
      for (const auto* list : {&first, &main, &avoided, &last}) sb.cands.insert(sb.cands.end(), list->begin(), list->end());
      sb.stale = staleOther;
      sb.stale.insert(sb.stale.end(), staleAvoided.begin(), staleAvoided.end());
      // The stale legs must form the tail of `cands`: `stageFill` and `stageProbe` rely on no live
      // candidate following the first stale one.
      sb.cands.insert(sb.cands.end(), sb.stale.begin(), sb.stale.end());
    }
    st->bals.push_back(sb);
    // With nobody to ask, the balancer is settled at once: a kept one holds its pin, the others go
    // to the blackhole.
    if (st->bals.back().cands.empty()) {
      st->bals.back().done = true;
      if (!sb.keep) stagePin(st->bals.back(), std::string(kHoleTag));
    }
  }
  bool any = false;
  size_t most = 0;
  for (size_t i = 0; i < st->bals.size(); i++) {
    most = std::max(most, st->bals[i].cands.size());
    if (st->bals[i].done) continue;
    any = true;
    stageFill(env, st, st->bals[i].tag);
  }
  if (stage != st || st->over) return;
  // This also holds for a stage that took no balancer, so waiters are still released and the UDP
  // verdict still settled.
  if (std::all_of(st->bals.begin(), st->bals.end(), [](const selStageBal& b) { return b.done; })) {
    stageOver(env, st, udpBalancers());
    return;
  }
  if (!any) return;
  base::Duration len = base::seconds(6);
  // A re-check may have many legs to ask, so its length follows the longest queue at two asks a
  // round. Five candidates make 3 rounds: 3 * 4.5 s + 1 s = 14.5 s. One candidate gives 5.5 s,
  // raised to 6 s; fourteen give 32.5 s, cut to 30 s.
  if (reason == "udpback") {
    len = selUDPAskTimeout() * static_cast<int64_t>((most + 1) / 2) + base::seconds(1);
    len = std::clamp(len, base::Duration(base::seconds(6)), base::Duration(base::seconds(30)));
  }
  st->end = st->t0 + len;
  // At the deadline each unsettled balancer is closed: kept ones hold their pin and the rest go to
  // the blackhole. UDP candidates that never got their turn are named in the log, so silence is
  // not mistaken for a failed ask.
  st->tm = after(st->end - env.now, kEnterPolicy | kEnterFlows, [this, st, len](selEnv& e) {
    if (st->over || stage != st) return;
    for (auto& b : st->bals) {
      if (b.done) continue;
      if (b.kind == kProbeUDP && b.next < b.cands.size()) {
        std::vector<std::string> never(b.cands.begin() + static_cast<long>(b.next), b.cands.end());
        logRepeatf(fmt::format("{}: the stage ended ({}) before asking {}", b.tag, legDur(len), udJoin(never, ", ")));
      }
      b.done = true;
      if (!b.keep) stagePin(b, std::string(kHoleTag));
    }
    stageOver(e, st, udpBalancers());
  });
}

// Counts the pool's UDP balancers, not those in the stage; `stageOver` uses it to tell whether
// pins can answer the UDP verdict at all.
int xrayLegSel::udpBalancers() const {
  int n = 0;
  for (const auto& b : bals) n += udIsUDPBal(b) ? 1 : 0;
  return n;
}

selStageBal* xrayLegSel::stageBalOf(const std::shared_ptr<selStage>& st, const std::string& tag) {
  for (auto& b : st->bals) {
    if (b.tag == tag) return &b;
  }
  return nullptr;
}

// Under the memory ceiling at most four UDP asks of a balancer may run, counting the solo and the
// aged ones. Two in flight plus two aged reach it. Light probes are not limited here.
bool xrayLegSel::atNECap(const selStageBal& b) const {
  if (b.kind != kProbeUDP || memValveCeiling() != kValveCeiling) return false;
  return b.inflight + b.aged + (b.soloBusy ? 1 : 0) >= 4;
}

// Advances one balancer's queue. It is called at the start, after a failed answer, when the solo
// window ends and when an ask ages, so it must cope with being called in any of these states. It
// marks the balancer done but does not end the stage; `beginStageWith` and `stageAnswer` check for
// that.
void xrayLegSel::stageFill(selEnv& env, const std::shared_ptr<selStage>& st, const std::string& balTag) {
  auto* b = stageBalOf(st, balTag);
  if (!b || st->over || b->done) return;
  if (b->solo && !b->soloStarted && b->next < b->cands.size()) {
    b->soloStarted = b->soloBusy = true;
    stageProbe(env, st, balTag, true);
    b = stageBalOf(st, balTag);
    // When the solo probe could not start, `stageProbe` has already closed the solo window, and
    // the code falls through to the next candidates without waiting. Otherwise the window's end
    // lets others be asked while the solo probe goes on and can still win.
    if (b->soloBusy) {
      after(selUDPAskAge(), kEnterPolicy | kEnterFlows, [this, st, balTag](selEnv& e) {
        auto* sb = stageBalOf(st, balTag);
        if (st->over || stage != st || !sb || sb->soloOver) return;
        sb->soloOver = true;
        stageFill(e, st, balTag);
      });
      return;
    }
  }
  if (b->solo && b->soloStarted && !b->soloOver) return;
  // Solo and aged asks do not use up the two parallel places, so a slow leg does not block the
  // queue.
  while (b->inflight < 2 && b->next < b->cands.size() && !atNECap(*b)) {
    const std::string& tag = b->cands[b->next];
    if (udIn(b->stale, tag)) {
      if (!b->staleBegun) {
        // Dead legs wait until no ask of this balancer is running, so a live leg that is merely
        // slow gets its full time first.
        if (b->inflight > 0 || b->aged > 0 || b->soloBusy) break;
        b->staleBegun = true;
        std::vector<std::string> lifted;
        for (size_t i = b->next; i < b->cands.size(); i++)
          if (deadMayHaveLifted(env, leg(b->cands[i]))) lifted.push_back(b->cands[i]);
        if (!lifted.empty()) {
          logRepeatf(fmt::format("{}: no live UDP leg left to ask — asking the dead {} too (not probed for {} or more: "
                                 "a dead mark may be stale)",
                                 b->tag, udJoin(lifted, ", "), legStaleAge(env.now, legs, lifted)));
        }
      }
      // Checked again at the moment of asking, since the leg may have been probed or revived after
      // the queue was built.
      if (!deadMayHaveLifted(env, leg(tag))) {
        b->next++;
        continue;
      }
    }
    stageProbe(env, st, balTag, false);
    b = stageBalOf(st, balTag);
  }
  // The blackhole is chosen when the queue is used up and no ask is still running; an aged or solo
  // ask may yet answer.
  if (!b->soloBusy && b->inflight == 0 && b->aged == 0 && b->next >= b->cands.size() && !b->done) {
    b->done = true;
    if (!b->keep) stagePin(*b, std::string(kHoleTag));
  }
}

// Asks the next candidate, which must exist. `next` and the counters move before the probe starts,
// so a leg is used up even if its probe cannot be started.
void xrayLegSel::stageProbe(selEnv& env, const std::shared_ptr<selStage>& st, const std::string& balTag, bool solo) {
  auto* b = stageBalOf(st, balTag);
  const std::string tag = b->cands[b->next++];
  if (!solo) b->inflight++;
  const bool staleAsk = udIn(b->stale, tag);
  bool onlyStaleLeft = b->next < b->cands.size();
  for (size_t i = b->next; i < b->cands.size() && onlyStaleLeft; i++) onlyStaleLeft = udIn(b->stale, b->cands[i]);
  // The final live candidate counts as last even when stale ones follow. With B live and C, D
  // stale, B is the last. `awgChance` may then grant it a timeout of at least 8 s.
  const bool last = b->next >= b->cands.size() || (!staleAsk && onlyStaleLeft);
  base::Duration timeout = b->kind == kProbeUDP ? selUDPAskTimeout() : base::seconds(5);
  auto l = leg(tag);
  if (l && awgChance(l, last)) timeout = std::max(timeout, base::Duration(base::seconds(8)));
  // Read before the probe starts, so that a stale ask can put the leg's own times back.
  const base::TimePoint probedAt = l ? l->lastProbe : base::TimePoint{};
  const int64_t seq = l ? l->seq : 0;
  auto p = probeAt(env, b->kind, tag, timeout, 0,
                   [this, st, balTag](selEnv& e, const selProbePtr& pr, const legProbeResult& r) {
                     stageAnswer(e, st, balTag, pr, r);
                   });
  b = stageBalOf(st, balTag);
  // No answer will come for a probe that did not start, so its place is given back here; otherwise
  // the balancer would wait for it until the deadline.
  if (!p) {
    if (solo) {
      b->soloBusy = false;
      b->soloOver = true;
    } else {
      b->inflight--;
    }
    return;
  }
  if (staleAsk && l) {
    // A stale ask is no probe of the leg's own: its times stay as they were.
    l->lastProbe = probedAt;
    l->seq = seq;
    l->staleAskAt = env.now;
    p->staleAsk = true;
  }
  st->probes.push_back(p);
  if (solo) b->soloProbe = p;
  // The aging timer is for live UDP asks outside the solo window. The solo ask has its own timer,
  // and stale asks keep their parallel place until they answer.
  if (solo || staleAsk || b->kind != kProbeUDP) return;
  std::weak_ptr<selProbe> wp = p;
  after(selUDPAskAge(), kEnterPolicy | kEnterFlows, [this, st, balTag, wp](selEnv& e) {
    auto pr = wp.lock();
    auto* sb = stageBalOf(st, balTag);
    if (!pr || !sb || st->over || stage != st || sb->done || pr->done || pr->stageAged) return;
    if (st->end != base::TimePoint{} && e.now >= st->end) return;
    // Aging would free a place and start another ask beyond the memory cap, so the ask stays
    // counted as in flight until `stageUnhold` finds room.
    if (atNECap(*sb)) {
      sb->capHeld.push_back(pr);
      return;
    }
    stageAge(e, st, balTag, pr);
  });
}

// Moves a slow ask from the parallel count to the aged count and fills the freed place. The ask is
// not cancelled, so its late answer can still win; `stageAged` tells `stageAnswer` which counter
// to lower.
void xrayLegSel::stageAge(selEnv& env, const std::shared_ptr<selStage>& st, const std::string& balTag,
                          const selProbePtr& p) {
  auto* b = stageBalOf(st, balTag);
  if (!b) return;
  p->stageAged = true;
  b->inflight--;
  b->aged++;
  const size_t before = st->probes.size();
  stageFill(env, st, balTag);
  std::vector<std::string> asked;
  for (size_t i = before; i < st->probes.size(); i++) asked.push_back(st->probes[i]->tag);
  if (!asked.empty()) {
    logRepeatf(fmt::format("{}: no UDP answer from {} in {} — asking {} beside it", balTag, p->tag,
                           legDur(selUDPAskAge()), udJoin(asked, ", ")));
  }
}

// Ages held asks, oldest first, while there is room under four. With two held and two aged, one
// aged failure leaves three running; the oldest held one ages, its place goes to a new candidate
// and the count is four again.
void xrayLegSel::stageUnhold(selEnv& env, const std::shared_ptr<selStage>& st, const std::string& balTag) {
  for (;;) {
    auto* b = stageBalOf(st, balTag);
    if (!b || b->capHeld.empty() || b->inflight + b->aged + (b->soloBusy ? 1 : 0) >= 4) return;
    if (st->end != base::TimePoint{} && env.now >= st->end) return;
    auto p = b->capHeld.front();
    b->capHeld.erase(b->capHeld.begin());
    if (!p->done && !p->stageAged) stageAge(env, st, balTag, p);
  }
}

// The first good answer settles the balancer, and later ones are dropped by the `done` check.
// Anything else, a cancelled result included, counts as a failed ask and moves the queue on.
void xrayLegSel::stageAnswer(selEnv& env, const std::shared_ptr<selStage>& st, const std::string& balTag,
                             const selProbePtr& p, const legProbeResult& r) {
  if (st->over || stage != st) return;
  auto* b = stageBalOf(st, balTag);
  if (!b || b->done) return;
  if (p == b->soloProbe) {
    b->soloBusy = false;
    b->soloOver = true;
  } else if (p->stageAged) {
    b->aged--;
  } else {
    b->inflight--;
  }
  std::erase(b->capHeld, p);
  if (r.ok) {
    b->done = true;
    if (udIn(b->stale, p->tag)) b->staleWon = p->tag;
    stagePin(*b, p->tag);
  } else {
    // Held asks come before the refill: filling first would take the room that just opened and
    // leave them held.
    stageUnhold(env, st, balTag);
    stageFill(env, st, balTag);
  }
  if (std::all_of(st->bals.begin(), st->bals.end(), [](const selStageBal& x) { return x.done; })) {
    stageOver(env, st, udpBalancers());
  }
}

// Changes the pin in the selector's state at once and queues the router update as an effect.
// Pinning the same leg again does nothing, so UDP flows on a leg that stays are not closed.
void xrayLegSel::stagePin(selStageBal& b, const std::string& tag) {
  const std::string old = pins.count(b.tag) ? pins.at(b.tag) : std::string();
  if (old == tag) return;
  pins[b.tag] = tag;
  pinsPending++;
  const std::string bt = b.tag;
  fxq([this, bt] { applyPins({bt}); });
  if (b.kind == kProbeUDP) {
    udpRouted = true;
    // The old leg's UDP flows are closed after the new pin is queued. A balancer that had no pin
    // or was in the blackhole has no old leg to close.
    if (!old.empty() && old != kHoleTag && d.flows) {
      auto flows = d.flows;
      fxq([flows, old] { flows->closeUDP(old); });
    }
  }
}

// Ends the stage: stops what still runs, settles the UDP verdict if it is open, reports where UDP
// goes and sets the re-check timer to match the pins.
void xrayLegSel::stageOver(selEnv& env, const std::shared_ptr<selStage>& st, int count) {
  if (!st) return;
  st->over = true;
  stop(st->tm);
  for (const auto& p : st->probes) cancelProbe(p);
  releaseWaiters([](const selWaiter& w) { return w.kind == 2 || (w.kind == 0 && w.udp); }, {});
  std::string udpLeg, anyLeg;
  for (const auto& b : bals) {
    if (!b.udp) continue;
    auto it = pins.find(b.tag);
    if (it == pins.end() || it->second.empty() || it->second == kHoleTag) continue;
    if (udIsUDPBal(b) && udpLeg.empty()) udpLeg = it->second;
    if (anyLeg.empty()) anyLeg = it->second;
  }
  // A leg pinned by a UDP balancer is preferred; the pin of a balancer carrying both UDP and TCP
  // serves as the fallback.
  if (udpLeg.empty()) udpLeg = anyLeg;
  // With UDP balancers the pins decide the verdict. Without them there is no pin to judge by, so a
  // blocked policy or a missing router means an error, and otherwise the router's own choice is
  // probed.
  if (!udpDone) {
    if (count > 0) {
      resolveUDP(udpLeg.empty() ? udpErr0() : base::Error());
    } else if (pol.blockUDP || !d.router) {
      resolveUDP(udpErr0());
    } else {
      verdictOnly();
    }
  }
  auto route = [this](const std::string& text) {
    if (!d.onUDPRoute) return;
    auto f = d.onUDPRoute;
    fxq([f, text] { f(text); });
  };
  if (st->reason == "connect") {
    if (count > 0) {
      if (!udpLeg.empty()) {
        logf("udp → " + udpLeg);
      } else {
        logf(fmt::format("udp → {} ({})", kHoleTag, kUDPNone));
        route(std::string(kUDPNone));
      }
    }
  } else if (udpRouted) {
    const std::string why = udReasonText(st->reason);
    if (!udpLeg.empty()) {
      const bool staleWon = std::any_of(st->bals.begin(), st->bals.end(),
                                        [&](const selStageBal& b) { return !b.staleWon.empty() && b.staleWon == udpLeg; });
      logf(fmt::format("udp → {} ({}{})", udpLeg, why,
                       staleWon ? "; its dead mark was stale: it answered the UDP probe" : ""));
      route("");
    } else {
      logf(fmt::format("udp → {} ({}: {})", kHoleTag, why, kUDPNone));
      route(std::string(kUDPNone));
    }
  }
  udpRouted = false;
  if (race && race->connect && d.handoff && !netKey.empty() && !active.empty()) putHandoff(env);
  if (!st->bals.empty()) afterUDPPins(false);
  udpBackSync();
}

// Asks the router which leg it would give UDP and probes that leg. The router is called from an
// effect, outside the selector's step, and the selector is held weakly meanwhile, so it may have
// gone by the time the pick returns.
void xrayLegSel::verdictOnly() {
  auto routerFn = d.router;
  std::weak_ptr<xrayLegSel> weak = weak_from_this();
  fxq([routerFn, weak] {
    std::string tag;
    if (auto r = routerFn ? routerFn() : nullptr) {
      auto pick = r->PickTag("udp", 53);
      if (pick.ok()) tag = pick.value();
    }
    auto self = weak.lock();
    if (!self) return;
    self->stepOwned(kEnterPolicy, [&](selEnv& env) {
      // The verdict may have been settled while the router was being asked, and it is settled
      // once.
      if (self->udpDone) return;
      auto l = self->leg(tag);
      if (!l || l->st == kLegBroken) {
        self->resolveUDP(udpErr0());
        return;
      }
      self->verdictVP = self->probe(env, kProbeUDP, tag, selUDPAskTimeout(),
                                    [self](selEnv&, const selProbePtr&, const legProbeResult& r) {
                                      self->verdictVP.reset();
                                      if (r.ok) {
                                        // A cancelled probe says nothing about the leg, so it
                                        // leaves the verdict open.
                                        self->resolveUDP({});
                                      } else if (!r.cancelled) {
                                        self->resolveUDP(udpErr0());
                                      }
                                    });
    });
  });
}

bool xrayLegSel::staleOn(const selStageBal& b) const { return b.staleBegun; }

// ---- UDP suspicion ----

bool xrayLegSel::pinsUDPBal(const std::string& tag) const {
  for (const auto& b : bals) {
    if (!udIsUDPBal(b)) continue;
    auto it = pins.find(b.tag);
    if (it != pins.end() && it->second == tag) return true;
  }
  return false;
}

void xrayLegSel::suspectUDP(selEnv& env, const std::string& tag, const std::string& why) {
  suspectUDPWith(env, false, tag, why, env.now);
}

// Opens a UDP suspicion and confirms it with one UDP probe. A good answer keeps UDP on the leg and
// sets a hold-off; a failure marks the leg and starts a "udp" stage to move its balancers. `any`
// marks alarms raised by general UDP silence, whose hold-off climbs a ladder.
void xrayLegSel::suspectUDPWith(selEnv& env, bool any, const std::string& tag, const std::string& why,
                                base::TimePoint at) {
  auto l = leg(tag);
  if (!l || phase != kPhaseSteady || udpSus || offline(env) || env.now < l->udpHoldoff || pol.blockUDP) return;
  // A running stage is already probing for a UDP leg, and a leg no UDP balancer is pinned to has
  // nothing to move.
  if (!pinsUDPBal(tag) || (stage && !stage->over)) return;
  auto s = std::make_shared<selSuspect>();
  s->tag = tag;
  s->cause = "udp";
  s->why = why;
  s->at = at;
  s->kind = kProbeUDP;
  udpSus = s;
  logRepeatf(fmt::format("{} SUSPECT for UDP ({}) — confirm", tag, why));
  if (l->x && l->x->carrierShared && d.carriers) retire(tag);
  s->confirm = probeAt(env, kProbeUDP, tag, selUDPAskTimeout(), 0,
                       [this, s, any](selEnv& e, const selProbePtr&, const legProbeResult& r) {
                         if (udpSus != s) return;
                         udpSus.reset();
                         // A cancelled or local failure is no evidence against the leg, so the
                         // suspicion closes without a verdict.
                         if (r.cancelled || r.local) return;
                         auto lg = leg(s->tag);
                         if (!lg) return;
                         const int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(r.ttfb).count();
                         if (r.ok) {
                           lg->udpHoldoff = e.now + selAlarmLadder.at(0);
                           base::Duration hold = selAlarmLadder.at(0);
                           if (any) {
                             // Silence alarms that prove false hold off longer by stepping the
                             // ladder: the first uses step 0, a second within 900 s uses step 1.
                             // After 900 s without one the count starts again.
                             if (lg->udpAnyAt != base::TimePoint{} && e.now - lg->udpAnyAt >= base::seconds(900)) {
                               lg->udpAnyAlarms = 0;
                             }
                             hold = selAlarmLadder.at(lg->udpAnyAlarms);
                             lg->udpAnyAlarms++;
                             lg->udpAnyAt = e.now;
                             lg->udpAnyHold = e.now + hold;
                           }
                           logRepeatf(fmt::format("{} answered its UDP confirm ({}ms) — UDP stays on it, hold-off {}",
                                                  s->tag, ms, legDur(hold)));
                           if (!any) dnsCarrierCheck(e, lg, s->why, s->at);
                           return;
                         }
                         if (phase != kPhaseSteady) return;
                         // Set before the stage begins, because `stageCandidate` reads it to keep
                         // this leg out of UDP balancers for the first failback step.
                         lg->udpDeadAt = e.now;
                         lg->udpAnyAlarms = 0;
                         lg->udpAnyHold = {};
                         lg->udpAnyAt = {};
                         logf(fmt::format("{} carries no UDP now ({}) — moving UDP", s->tag, legShortErr(r.err)));
                         noteSwitch(e, s->tag, "", "udp");
                         beginStageWith(e, "udp", active, s->tag, {});
                       });
  // Without a confirm probe nothing would ever close the suspicion, and it would block later ones
  // and the UDP re-check.
  if (!s->confirm) udpSus.reset();
}

// Handles silence of UDP as a whole. It is judged only if TCP on the active leg was heard lately,
// since silence on both points away from a UDP fault. A zero `at` means there is no evidence.
void xrayLegSel::suspectUDPAny(selEnv& env, const std::string& tag, const std::string& why, base::TimePoint at) {
  auto l = leg(tag);
  if (!l || at == base::TimePoint{} || env.now < l->udpAnyHold || stallVoided(env, at) || phase != kPhaseSteady ||
      sus) {
    return;
  }
  if (!pinsUDPBal(tag)) return;
  if (!d.flows) {
    logRepeatf(fmt::format("{}: UDP silent ({}) — not judged: TCP on {} heard nothing since either", tag, why, active));
    return;
  }
  {
    auto flows = d.flows;
    const std::string act = active;
    std::weak_ptr<xrayLegSel> weak = weak_from_this();
    fxq([flows, act, weak, tag, why, at] {
      const auto rx = flows->tcpRxAt(act);
      auto self = weak.lock();
      if (!self) return;
      self->stepPublic(kEnterNet | kEnterPolicy, [&](selEnv& e) {
        // TCP heard 3 s ago opens the suspicion; 5 s ago, or not at all, leaves UDP unjudged. The
        // receive time comes from an effect, so `suspectUDPWith` checks the selector's state
        // afresh.
        if (rx != base::TimePoint{} && !(rx < e.now - base::seconds(4))) {
          self->suspectUDPWith(e, true, tag, why, at);
        } else {
          self->logRepeatf(fmt::format("{}: UDP silent ({}) — not judged: TCP on {} heard nothing since either", tag,
                                       why, act));
        }
      });
    });
  }
}

// ---- UDP re-check ----

std::vector<std::string> xrayLegSel::parkedUDP() const {
  std::vector<std::string> out;
  // Under a blocking policy the blackhole is the intended pin, so nothing counts as parked and
  // `udpBackSync` drops the re-check.
  if (pol.blockUDP) return out;
  for (const auto& b : bals) {
    auto it = pins.find(b.tag);
    if (udIsUDPBal(b) && it != pins.end() && it->second == kHoleTag) out.push_back(b.tag);
  }
  return out;
}

// Keeps a re-check pending while a UDP balancer is in the blackhole, and resets the ladder once
// none is. A timer already set, or a re-check already due, is left alone, so repeated calls do not
// push it back.
void xrayLegSel::udpBackSync() {
  if (!parkedUDP().empty()) {
    if (udpBackTm || udpBackDue) return;
    armUDPBack(selUDPBackLadder.at(udpBackStep));
    return;
  }
  stop(udpBackTm);
  udpBackTm.reset();
  udpBackStep = 0;
  udpBackDue = false;
}

void xrayLegSel::armUDPBack(base::Duration delay) {
  stop(udpBackTm);
  udpBackTm = after(delay, kEnterPolicy | kEnterFlows, [this](selEnv& e) {
    // Cleared before firing, so that the stage it starts can arm the next timer through
    // `udpBackSync` when it ends.
    udpBackTm.reset();
    udpBackFire(e, false);
  });
}

// Starts the re-check if UDP is still parked and nothing else is being decided. Without `force` or
// activity it is only marked due, and no timer runs while it is.
void xrayLegSel::udpBackFire(selEnv& env, bool force) {
  const auto parked = parkedUDP();
  if (parked.empty()) {
    udpBackStep = 0;
    udpBackDue = false;
    return;
  }
  if (phase != kPhaseSteady) return;
  if (!offline(env) && !sus && !sw && !udpSus && !(stage && !stage->over)) {
    if (force || env.active) {
      udpBackDue = false;
      // Stepped before the stage starts, so if the legs fail again `udpBackSync` takes the next
      // ladder step: a re-check fired from step 0 is followed by the wait of step 1.
      udpBackStep++;
      logRepeatf(fmt::format("UDP re-check: {} in {} — asking its legs again", udJoin(parked, ","), kHoleTag));
      beginStageWith(env, "udpback", active, "", {});
    } else {
      udpBackDue = true;
    }
    return;
  }
  // While the selector is offline or busy with a suspicion, a switch or a stage, the re-check is
  // tried again in 30 s without moving up the ladder.
  armUDPBack(base::seconds(30));
}

}  // namespace config
