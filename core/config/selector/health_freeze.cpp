// Staying on a frozen leg: when no other leg passes the bulk probe that
// found the freeze, the frozen leg stays active for up to 600 s while looks
// on the re-check ladder ask the other legs (light probe, then the same
// bulk probe); a leg that passes is confirmed against the kept leg's own
// bulk re-check before the pool switches.  A bulk endpoint that answers
// nobody is a slow backend, not a frozen leg.
#include <fmt/format.h>

#include <algorithm>

#include "core/config/legsvc/leg_text.h"
#include "core/config/liveness/waits.h"
#include "core/config/selector/race_settings.h"
#include "platform/base/task.h"
#include "core/config/selector/health_rules.h"
#include "core/config/selector/health_types.h"
#include "core/config/selector/records.h"
#include "core/config/selector/registry.h"

namespace config {

namespace {

// Steps past either end use the nearest entry, so the last wait repeats for as long as the step
// keeps growing. An empty ladder gives 60 s.
base::Duration fzLadder(int step) {
  if (legRecheckLadder.empty()) return base::seconds(60);
  step = std::clamp(step, 0, static_cast<int>(legRecheckLadder.size()) - 1);
  return legRecheckLadder[step];
}

std::string fzJoin(const std::vector<std::string>& v, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < v.size(); i++) out += (i ? std::string(sep) : "") + v[i];
  return out;
}

}  // namespace

// Opens the record of a stay and arms its first look. It ends without a stay when the leg's
// candidate set holds no other leg that is not broken, since a look would have nobody to ask.
void xrayLegSel::stayBegin(selEnv& env, const selSwitch& w) {
  stayOver(env.now);
  // The step survives from one stay to the next, so a leg that freezes again soon does not go back
  // to the shortest wait. It restarts when 600 s have passed since the last stay ended, which is
  // why `stayOver` has to run first.
  if (stayEnd != base::TimePoint{} && env.now - stayEnd >= base::seconds(600)) stayStep = 0;
  auto from = leg(w.from);
  if (!from) return;
  bool somewhere = false;
  for (const auto& t : candidateSet(from)) {
    auto l = leg(t);
    if (l && l != from && l->st != kLegBroken) somewhere = true;
  }
  if (!somewhere) return;
  auto s = std::make_shared<selStay>();
  s->tag = w.from;
  s->why = w.why;
  s->since = w.since;
  s->unanswered = w.unanswered;
  s->at = env.now;
  s->until = env.now + base::seconds(600);
  s->end = s->until;
  stay = s;
  auto [dl, armed] = stayNext(env, s);
  if (armed) {
    logf(fmt::format(
        "{} kept frozen: the next look for a way out in {} (a light probe; a leg that answers takes the same bulk "
        "probe)",
        s->tag, legDur(dl)));
  }
}

// Arms the next look only if it falls before the end of the stay. With a wait of 60 s, a look is
// armed 500 s into a stay of 600 s, but at 550 s the stay is closed and false returned.
std::pair<base::Duration, bool> xrayLegSel::stayNext(selEnv& env, const std::shared_ptr<selStay>& s) {
  const auto dl = fzLadder(stayStep);
  if (env.now + dl < s->until) {
    stayIn(s, dl);
    return {dl, true};
  }
  stayOver(env.now);
  return {dl, false};
}

// Replaces the pending look timer. The identity test in the callback drops a timer that belongs to
// a stay which has been replaced.
void xrayLegSel::stayIn(const std::shared_ptr<selStay>& s, base::Duration delay) {
  if (!s) return;
  stop(s->tm);
  s->tm = after(delay, kEnterNet | kEnterPolicy | kEnterFlows, [this, s](selEnv& e) {
    if (stay != s) return;
    s->tm.reset();
    stayLook(e, s, false);
  });
}

void xrayLegSel::stayOver(base::TimePoint now) {
  if (!stay) return;
  // The record is taken out of `stay` before probes are cancelled, so late callbacks see that `s`
  // is no longer current and return. They hold their own references, which keeps the record alive
  // for that test.
  auto s = std::move(stay);
  stay.reset();
  // A stay closed late counts as ended at its planned end, so the 600 s rule in `stayBegin` is not
  // stretched.
  stayEnd = std::min(now, s->until);
  stop(s->tm);
  if (auto lk = s->look) {
    stop(lk->step);
    s->look.reset();
    for (const auto& p : lk->probes) cancelProbe(p);
  }
}

// Lists the ordinary candidates first, then the two last-resort groups, and drops legs that are
// cooling. `rec` is filled along the way so that `freezeNotAsked` can explain who was left out.
std::vector<std::string> xrayLegSel::stayCands(selEnv& env, const std::shared_ptr<selStay>& s, selSwitch& rec) {
  rec.from = s->tag;
  rec.judged = env.now;
  auto kept = leg(s->tag);
  std::vector<std::string> list = candidates(env, kept);
  auto [ro, earlier] = selLastResort(legView(kept), servedViews(candidateSet(kept)), list, fzLadder(0), env.now);
  list.insert(list.end(), ro.begin(), ro.end());
  list.insert(list.end(), earlier.begin(), earlier.end());
  std::vector<std::string> out;
  for (const auto& t : list) {
    auto l = leg(t);
    if (l && !cooling(l, env.now)) out.push_back(t);
  }
  rec.cands = out;
  return out;
}

// Starts one look, or ends or postpones it. Being offline or under suspicion postpones without
// moving the step; having nobody to ask, or no room under the bulk cap, moves it.
void xrayLegSel::stayLook(selEnv& env, const std::shared_ptr<selStay>& s, bool force) {
  if (!s || stay != s) return;
  auto kept = leg(s->tag);
  // The stay has lost its ground once another leg is active, the phase has changed, bulk probing
  // is off or the time is up.
  if (!kept || s->tag != active || phase != kPhaseSteady || !pol.bulk || !(env.now < s->until)) {
    stayOver(env.now);
    return;
  }
  if (offline(env)) {
    // Waits out the offline period but at least 10 s: with 25 s left it waits 25 s, with 3 s left
    // it waits 10 s.
    stayIn(s, std::max(base::Duration(base::seconds(10)), offlineUntil - env.now));
    return;
  }
  if (sus) {
    stayIn(s, base::seconds(1));
    return;
  }
  // Without `env.active` the look is just marked due and no timer is armed; `force` goes past
  // this.
  if (!force && !env.active) {
    s->due = true;
    return;
  }
  s->due = false;
  // Asks whether there is room without taking a slot. Slots are taken in `lookBulk`, once a leg
  // has passed the light probe.
  if (legStayBulkRoom(env.now, false)) {
    selSwitch rec;
    auto cands = stayCands(env, s, rec);
    if (!cands.empty()) {
      auto lk = std::make_shared<selLook>();
      lk->t0 = env.now;
      lk->cands = std::move(cands);
      s->look = lk;
      s->looks++;
      lookLight(env, s, lk, 2);
      lookArm(s, lk);
      return;
    }
    // Said once per stay, though later looks may come to the same end.
    if (!s->saidNone) {
      s->saidNone = true;
      logf(fmt::format("{} kept frozen: no other leg could be asked: {}", s->tag, fzJoin(freezeNotAsked(rec), ", ")));
    }
  } else if (!s->saidCap) {
    s->saidCap = true;
    logf(fmt::format("{} kept frozen: {} bulk asks of kept legs within {} — nobody more is asked, next check in {}",
                     s->tag, kLegStayBulkMax, "1h0m0s",
                     legDur(std::chrono::round<std::chrono::seconds>(s->until - env.now))));
  }
  stayStep++;
  stayNext(env, s);
}

namespace {

// Keeps an ask of a look (a standby probe), or counts it back when none
// could be started.
void fzKeep(const std::shared_ptr<selLook>& lk, const selProbePtr& p, int& inflight) {
  if (!p) {
    inflight--;
    return;
  }
  // The mark goes on after the start, so a probe that could not be started leaves no entry in the
  // look.
  p->standby = true;
  lk->probes.push_back(p);
}

}  // namespace

// Starts two more legs every 1.2 s until the list is used up or the look is replaced. `lookGoOn`
// refills as well, when results come in sooner.
void xrayLegSel::lookArm(const std::shared_ptr<selStay>& s, const std::shared_ptr<selLook>& lk) {
  if (stay != s || s->look != lk || lk->next >= lk->cands.size()) return;
  lk->step = after(base::milliseconds(1200), kEnterPolicy | kEnterFlows, [this, s, lk](selEnv& e) {
    if (stay != s || s->look != lk) return;
    lk->step.reset();
    lookLight(e, s, lk, 2);
    lookArm(s, lk);
  });
}

// Asks up to `n` legs with the light probe. It starts no new ones while a leg is queued for the
// bulk probe or taking it, so a promising leg is settled before others are bothered.
void xrayLegSel::lookLight(selEnv& env, const std::shared_ptr<selStay>& s, const std::shared_ptr<selLook>& lk, int n) {
  for (int i = 0; i < n && lk->next < lk->cands.size() && lk->bulkIn == 0 && lk->bulkQ.empty(); i++) {
    const std::string tag = lk->cands[lk->next++];
    lk->lightIn++;
    auto l = leg(tag);
    if (l && l->x && l->x->carrierShared && d.carriers) retire(tag);
    base::Duration timeout = base::seconds(5);
    if (l && awgChance(l, lk->next == lk->cands.size())) timeout = base::seconds(8);
    auto p = probeAt(env, kProbeLight, tag, timeout, 0,
                     [this, s, lk](selEnv& e, const selProbePtr& pr, const legProbeResult& r) {
                       if (stay != s || s->look != lk) return;
                       lk->lightIn--;
                       if (r.ok) {
                         lk->bulkQ.push_back(pr->tag);
                       } else if (!r.cancelled && !r.local) {
                         if (auto lg = leg(pr->tag)) lg->raceOnly = false;
                       }
                       lookGoOn(e, s, lk);
                     });
    fzKeep(lk, p, lk->lightIn);
  }
}

// Called after results that did not settle the look. Bulk asks go first, then light ones are
// topped up to two, and the look ends when nothing is running, queued or left to ask.
void xrayLegSel::lookGoOn(selEnv& env, const std::shared_ptr<selStay>& s, const std::shared_ptr<selLook>& lk) {
  lookBulk(env, s, lk);
  // `lookBulk` runs first and the look may have been ended or replaced by then; going on would
  // work on a dead record.
  if (stay != s || s->look != lk) return;
  if (lk->lightIn < 2) lookLight(env, s, lk, 2 - lk->lightIn);
  if (lk->lightIn == 0 && lk->bulkIn == 0 && lk->bulkQ.empty() && lk->next >= lk->cands.size()) lookOver(env, s, lk);
}

// Runs at most two bulk probes at a time, in the order in which the legs passed the light one, and
// takes a slot for each.
void xrayLegSel::lookBulk(selEnv& env, const std::shared_ptr<selStay>& s, const std::shared_ptr<selLook>& lk) {
  while (lk->bulkIn < 2 && !lk->bulkQ.empty()) {
    // With the cap reached, the queue is emptied and `next` jumps to the end. No leg is asked
    // after that, and the look ends when the probes in flight have reported.
    if (!legStayBulkRoom(env.now, true)) {
      lk->capped = true;
      lk->bulkQ.clear();
      lk->next = lk->cands.size();
      return;
    }
    // Remembered so that `stayWon` can give the slots back if the look leads to a switch.
    lk->slots.push_back(env.now);
    const std::string tag = lk->bulkQ.front();
    lk->bulkQ.erase(lk->bulkQ.begin());
    lk->bulkIn++;
    auto p = probeAt(env, kProbeBulk, tag, base::seconds(9), 0,
                     [this, s, lk](selEnv& e, const selProbePtr& pr, const legProbeResult& r) {
                       if (stay != s || s->look != lk) return;
                       lk->bulkIn--;
                       if (r.ok) {
                         lookPassed(e, s, lk, pr->tag, r.ttfb);
                         return;
                       }
                       auto [word, detail] = legBulkVerdict(selRulesOf(r));
                       pr->outcome = word;
                       pr->stage = detail;
                       // The same rule as in `candidateResult`: if the first probe got no answer,
                       // silence through another server means a slow backend and ends the stay,
                       // while silence through the same server is only noted.
                       if (s->unanswered && r.noResp && !r.cut && !r.cancelled && !r.local) {
                         const std::string text = fmt::format("{}: {}", pr->tag, legShortErr(r.err));
                         if (!sameServer(pr->tag, s->tag)) {
                           staySlowBackend(e, s, text, false);
                           return;
                         }
                         if (lk->sameIPSlow.empty()) lk->sameIPSlow = text;
                       }
                       if (!r.cancelled && !r.local) {
                         if (auto lg = leg(pr->tag)) lg->raceOnly = false;
                       }
                       lookGoOn(e, s, lk);
                     });
    fzKeep(lk, p, lk->bulkIn);
  }
}

// A leg passed, but that alone does not prove the kept leg is still frozen. The other probes are
// cancelled and the kept leg takes the same bulk probe; `lookChecked` decides from its result.
void xrayLegSel::lookPassed(selEnv& env, const std::shared_ptr<selStay>& s, const std::shared_ptr<selLook>& lk,
                            const std::string& winner, base::Duration ttfb) {
  lk->winner = winner;
  lk->ttfb = ttfb;
  stop(lk->step);
  lk->step.reset();
  for (const auto& p : lk->probes) cancelProbe(p);
  if (auto w = leg(winner)) {
    legBulkNotePass(w->id(), netKey, env.now);
    w->bulkAt = env.now;
  }
  // The confirming probe is sent even when no slot is free; a slot is noted only if one could be
  // taken.
  if (legStayBulkRoom(env.now, true)) lk->slots.push_back(env.now);
  auto kept = leg(s->tag);
  if (kept && kept->x && kept->x->carrierShared && d.carriers) retire(s->tag);
  lk->check = probeAt(env, kProbeBulk, s->tag, base::seconds(9), 0,
                      [this, s, lk](selEnv& e, const selProbePtr&, const legProbeResult& r) {
                        if (stay != s || s->look != lk) return;
                        lookChecked(e, s, lk, r);
                      });
  // Without the confirming probe there is no proof for a switch, so the stay ends and the kept leg
  // remains active.
  if (!lk->check) {
    stayOver(env.now);
    return;
  }
  lk->probes.push_back(lk->check);
}

// A pass means the freeze is over and no switch happens. A cancelled or local result tells
// nothing, so the look ends without a way out. A real failure, next to the winner's pass, confirms
// the freeze and leads to the switch.
void xrayLegSel::lookChecked(selEnv& env, const std::shared_ptr<selStay>& s, const std::shared_ptr<selLook>& lk,
                             const legProbeResult& r) {
  auto kept = leg(s->tag);
  if (!kept) {
    stayOver(env.now);
    return;
  }
  if (r.ok) {
    legBulkNotePass(kept->id(), netKey, env.now);
    kept->bulkAt = env.now;
    memBulk(kept);
    // Bulk checks of the leg are back after 30 s, in place of the long hold set when the stay
    // began.
    for (int f = 0; f < kFamilies; f++) kept->fam(f).hold = env.now + base::seconds(30);
    logf(fmt::format(
        "{} passes the same bulk probe again ({}ms; {} passed it too) — the freeze is over: no switch, no more looks, "
        "its bulk checks back in {}",
        s->tag, std::chrono::duration_cast<std::chrono::milliseconds>(r.ttfb).count(), lk->winner, "30s"));
    stayOver(env.now);
    stayStep = 0;
    return;
  }
  if (r.cancelled || r.local) {
    lookOver(env, s, lk);
    return;
  }
  stayWon(env, s, lk, r);
}

// Turns the look's finding into an ordinary failover: it clears what the stay had left on the leg,
// marks it dead, and passes a finished switch record to `switchWon`.
void xrayLegSel::stayWon(selEnv& env, const std::shared_ptr<selStay>& s, const std::shared_ptr<selLook>& lk,
                         const legProbeResult& r) {
  std::string fail = legShortErr(r.err);
  if (r.frozen || (r.noResp && !r.cancelled && !r.local)) fail = bulkStallText(selRulesOf(r));
  const std::string text = fmt::format("{}; kept {}, then {}", s->why,
                                       legDur(std::chrono::floor<std::chrono::seconds>(env.now - s->at)), fail);
  // The asks led to a switch, so they do not count against the hourly cap.
  for (const auto& slot : lk->slots) legStayBulkRefund(slot);
  stayOver(env.now);
  // A suspicion still open would go on judging a leg that is about to be declared dead.
  if (sus) {
    stop(sus->tm);
    sus.reset();
  }
  auto kept = leg(s->tag);
  if (!kept) return;
  kept->alarms = 0;
  kept->stallAlarms = 0;
  for (int f = 0; f < kFamilies; f++) kept->fam(f).hold = {};
  if (fresh) {
    stop(fresh->tm);
    fresh.reset();
  }
  // Has to come before `switchWon`, whose later re-checks in `freshPass` give up on a leg that is
  // not dead.
  markDead(env, kept, "freeze", text);
  auto w = std::make_shared<selSwitch>();
  w->from = s->tag;
  w->cause = "freeze";
  w->why = text;
  // Keeps the start of the original freeze, so connections opened during the whole stay fall
  // within the range that `switchWon` closes.
  w->since = s->since;
  w->t0 = env.now;
  w->kind = kProbeBulk;
  w->unanswered = s->unanswered;
  w->probed = static_cast<int>(lk->next);
  // Installed as the current switch so that `switchEnd` finds and clears it. Its probe list is
  // empty, since `stayOver` has dealt with the look's probes.
  sw = w;
  phase = kPhaseSwitching;
  switchWon(env, w, lk->winner, lk->ttfb);
}

// Closes a look that did not lead to a switch, moves one step up the ladder and arms the next look
// if there is time for one.
void xrayLegSel::lookOver(selEnv& env, const std::shared_ptr<selStay>& s, const std::shared_ptr<selLook>& lk) {
  stop(lk->step);
  lk->step.reset();
  if (s->look == lk) s->look.reset();
  // No leg on another server was silent, yet one on the same server was, so the stay ends as a
  // possible slow backend.
  if (s->unanswered && !lk->sameIPSlow.empty()) {
    staySlowBackend(env, s, lk->sameIPSlow, true);
    return;
  }
  stayStep++;
  const auto dl = fzLadder(stayStep);
  // Repeats the test that `stayNext` makes below, with the step already raised, so the log
  // announces what will then happen.
  std::string outlook = env.now + dl < s->until
                            ? "next look in " + legDur(dl)
                            : "no more looks, next check in " +
                                  legDur(std::max(base::Duration::zero(),
                                                  base::Duration(std::chrono::round<std::chrono::seconds>(s->until - env.now))));
  if (lk->capped) outlook = fmt::format("{} bulk asks of kept legs within {}; {}", kLegStayBulkMax, "1h0m0s", outlook);
  // A winner at this point means that the kept leg's own check was cancelled or local, so the pass
  // could not be used.
  const std::string finding = lk->winner.empty()
                                  ? "found no way out"
                                  : lk->winner + " passed, but the kept leg's own bulk probe told nothing: no switch on that";
  logf(fmt::format("{} kept frozen: look {} {} ({}){}", s->tag, s->looks, finding, outlook, lookLegs(env, lk)));
  stayNext(env, s);
}

std::string xrayLegSel::lookLegs(selEnv& env, const std::shared_ptr<selLook>& lk) {
  try {
    std::vector<std::string> entries;
    // Walks the legs the look has reached. One without a probe is left out, as when its start
    // failed or the cap made `next` jump to the end.
    for (size_t i = 0; i < lk->next && i < lk->cands.size(); i++) {
      std::vector<selProbePtr> mine;
      for (const auto& p : lk->probes) {
        if (p->tag == lk->cands[i]) mine.push_back(p);
      }
      if (mine.empty()) continue;
      // A leg may have a light and a bulk probe, added in that order, so the last one holds the
      // finding to show.
      const std::string word = mine.back()->outcome.empty() ? "silent" : mine.back()->outcome;
      entries.push_back(legStageEntry(lk->cands[i], word, mine, lk->t0, env.now).first);
    }
    return legStageList(entries);
  } catch (...) {
    logContainedPanic("look legs line", base::currentExceptionText());
    return "";
  }
}

// Ends the stay before the new hold is set. The step goes back to 0, since a slow endpoint is no
// sign of a lasting freeze.
void xrayLegSel::staySlowBackend(selEnv& env, const std::shared_ptr<selStay>& s, const std::string& text, bool same) {
  stayOver(env.now);
  stayStep = 0;
  if (auto l = leg(s->tag)) slowBackendKeep(env, l, s->tag, text, same);
}

void xrayLegSel::slowBackendKeep(selEnv& env, const selLegPtr& l, const std::string& tag, const std::string& text,
                                 bool same) {
  // Both counters are brought to the same value, from the higher one: with 2 and 0, the hold is
  // the ladder's entry 2 and both become 3. The next silence thus waits by the following entry.
  const int c = std::max(l->freeze.passes, l->deep.passes);
  const auto h = selBulkLadder.at(c);
  l->freeze.passes = c + 1;
  l->deep.passes = c + 1;
  for (int f = 0; f < kFamilies; f++) l->fam(f).hold = env.now + h;
  if (same) {
    logf(fmt::format(
        "{}: the bulk endpoint did not answer through a leg on its own server either ({}), and no other leg passed — "
        "a slow backend or a freeze of its IP; staying on it, next check in {}",
        tag, text, legDur(h)));
  } else {
    logf(fmt::format(
        "{}: the bulk endpoint did not answer through another leg either ({}) — a slow backend, not a frozen leg; "
        "staying on it, next check in {}",
        tag, text, legDur(h)));
  }
}

// Explains the legs of the candidate set that are missing from `w.cands`. The tests run from the
// strongest reason down and the first match is given, so their order matters.
std::vector<std::string> xrayLegSel::freezeNotAsked(const selSwitch& w) {
  std::vector<std::string> out;
  auto from = leg(w.from);
  if (!from) return out;
  const auto set = candidateSet(from);
  for (const auto& l : served) {
    if (l == from || std::find(set.begin(), set.end(), l->tag) == set.end()) continue;
    if (std::find(w.cands.begin(), w.cands.end(), l->tag) != w.cands.end()) continue;
    std::string why;
    if (l->st == kLegBroken || (l->st == kLegDead && l->cause == "build")) {
      why = "not usable";
    } else if (cooling(l, w.judged)) {
      why = "cooling on this network";
    } else if (l->st != kLegDead) {
      // A leg that is neither dead nor cooling is shown with its plain state as the reason.
      why = l->st;
    } else if (l->cause == "freeze") {
      why = "dead of a freeze";
    } else if (l->cause == "memory") {
      why = "cooling on this network";
    } else if (l->cause == "udp") {
      why = "UDP evidence";
    } else {
      // What remains is a leg probed too recently. The age is cut to whole seconds, so 12.8 s
      // gives 12, and a probe later than `judged` gives zero and not a negative age.
      why = "asked " +
            legDur(std::max(base::Duration::zero(),
                            base::Duration(std::chrono::floor<std::chrono::seconds>(w.judged - l->lastProbe)))) +
            " ago";
    }
    out.push_back(legStageTag(l->tag) + " (" + why + ")");
  }
  return out;
}

}  // namespace config
