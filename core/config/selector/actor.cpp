// The selector record, its construction and the actor: steps under opMu,
// effects after it in order, timers, log lines.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <random>

#include <fmt/format.h>

#include "core/config/legsvc/leg_text.h"
#include "core/config/liveness/waits.h"
#include "core/config/selector/health_types.h"
#include "core/config/selector/records.h"
#include "core/config/selector/registry.h"
#include "platform/base/task.h"
#include "platform/base/text.h"

namespace config {

// ---- Package values ----

std::function<int64_t(int64_t, int64_t)> legJitter = [](int64_t a, int64_t b) -> int64_t {
  // The distribution needs its lower bound not above the upper one, so an empty or reversed range
  // gives `a`: (5, 3) returns 5.
  if (b <= a) return a;
  // One generator per thread, so concurrent callers need no lock.
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  return std::uniform_int_distribution<int64_t>(a, b)(rng);
};

base::Duration legClockSkew(base::TimePoint earlier, legWallTime earlierWall, base::TimePoint later,
                            legWallTime laterWall) {
  // Positive when wall time ran further than the monotonic clock: 70 s of wall time against 10 s
  // monotonic gives 60 s.
  auto wall = std::chrono::duration_cast<base::Duration>(laterWall - earlierWall);
  return wall - (later - earlier);
}

base::Error legSelClosedErr() {
  static const base::Error e = base::NewError("xray: the leg selector is closed");
  return e;
}
base::Error legNoLegErr() {
  static const base::Error e = base::NewError("xray: no leg of the pool is available");
  return e;
}
base::Error legReqDownErr() {
  static const base::Error e = base::NewError("xray: the required leg is unavailable");
  return e;
}

std::vector<base::Duration> legRecheckLadder = {base::seconds(15), base::seconds(30), base::seconds(60),
                                                base::seconds(120), base::seconds(300)};

// ---- selLeg ----

selBulkFam& selLeg::fam(int family) {
  // Any number outside 1 to 6 falls to `freeze`.
  switch (family) {
    case 1: return deep;
    case 2: return fresh;
    case 3: return one;
    case 4: return wd;
    case 5: return pair;
    case 6: return dns;
    default: return freeze;
  }
}

namespace {
// The accessors below return references, so the empty answer for a leg without a plan entry must
// outlive the call.
const std::string kSelEmptyText;
}

const std::string& selLeg::id() const { return x ? x->id : kSelEmptyText; }
const std::string& selLeg::kind() const { return x ? x->kind : kSelEmptyText; }
bool selLeg::required() const { return x && x->required; }

// ---- Construction ----

std::shared_ptr<xrayLegSel> newXrayLegSel(std::shared_ptr<const xrayLegPlan> plan, legSelDeps deps) {
  return std::make_shared<xrayLegSel>(std::move(plan), std::move(deps));
}

namespace {
legSelDeps selDepsWithClock(legSelDeps d) {
  if (!d.clock) d.clock = legSysClock();
  // Every line of the selector goes out here: tags and error texts are
  // served, so a line break in one would start a line of its own in the
  // route log.  Each line is folded onto one line on its way out.
  if (d.log) {
    d.log = [log = std::move(d.log)](const std::string& line) {
      if (line.find_first_of("\r\n") == std::string::npos) return log(line);
      log(legOneLine(line));
    };
  }
  return d;
}
}  // namespace

xrayLegSel::xrayLegSel(std::shared_ptr<const xrayLegPlan> p, legSelDeps deps) : d(selDepsWithClock(std::move(deps))) {
  t0 = d.clock->Now();
  auto clock = d.clock;
  // The gate's window counts on the selector's clock: wall time moved by
  // the monotonic distance from construction.
  auto baseMono = t0;
  auto baseWall = std::chrono::system_clock::now();
  repeatGate = std::make_unique<logGate>(std::chrono::seconds(600), 1, [clock, baseMono, baseWall]() -> LogTime {
    return baseWall + std::chrono::duration_cast<std::chrono::system_clock::duration>(clock->Now() - baseMono);
  });
  loadPlan(std::move(p), nullptr);
}

xrayLegSel::~xrayLegSel() = default;

void xrayLegSel::loadPlan(std::shared_ptr<const xrayLegPlan> p, const std::map<std::string, selLegPtr>* old) {
  if (!p) p = std::make_shared<xrayLegPlan>();
  plan = p;
  std::map<std::string, selLegPtr> byID;
  if (old) {
    // State is carried over by id, not by tag, so a leg whose tag changed keeps its health. Legs
    // without an id start afresh.
    for (const auto& [tag, l] : *old)
      if (l && !l->id().empty()) byID[l->id()] = l;
  }
  legs.clear();
  served.clear();
  for (const auto& x : plan->legs) {
    if (!x || x->tag.empty() || x->tag == kHoleTag) continue;
    auto l = std::make_shared<selLeg>();
    if (!x->id.empty()) {
      if (auto it = byID.find(x->id); it != byID.end()) {
        *l = *it->second;
        // The copy brought along work in flight that belongs to the old record; the new one must
        // start without it.
        l->early.reset();
        l->earlyRes.reset();
        l->fbBusy = false;
        // A bad verdict is not inherited: the leg returns to good if it ever had a good time, else
        // to unknown.
        if (l->st == kLegSuspect || l->st == kLegBroken) l->st = l->lastGood != base::TimePoint{} ? kLegGood : kLegUnknown;
      }
    }
    // Set after the copy above, which would otherwise leave the old plan entry and tag in place.
    l->x = x;
    l->tag = x->tag;
    // A leg the plan marks as broken stays broken whatever state it inherited.
    if (x->broken) {
      l->st = kLegBroken;
      l->cause = "build";
      l->why = x->brokenWhy;
    }
    legs[l->tag] = l;
    served.push_back(l);
  }
  // Stable, so legs of equal order keep their order in the plan.
  std::stable_sort(served.begin(), served.end(),
                   [](const selLegPtr& a, const selLegPtr& b) { return a->x->order < b->x->order; });
  bals = plan->balancers;
  required = plan->meta.Required;
  std::sort(required.begin(), required.end());
  follow = base::LowerASCII(base::TrimASCIISpace(plan->meta.UDP)) == "follow";
}

selLegPtr xrayLegSel::leg(const std::string& tag) const {
  auto it = legs.find(tag);
  return it == legs.end() ? nullptr : it->second;
}

bool xrayLegSel::raceRunning() const { return race && !race->over; }

// ---- Steps ----

std::optional<selEnv> xrayLegSel::enter(int flags) {
  // A quick refusal without the lock; `closed` is tested again under opMu because the selector may
  // close in between.
  if (closedSeen.load(std::memory_order_acquire)) return std::nullopt;
  selEnv env;
  std::optional<legPolicy> pol0;
  bool epochMoved = false;
  // The outside callbacks are asked before opMu is taken, so none of them runs under the
  // selector's lock.
  if ((flags & kEnterNet) && d.netKey) {
    env.netKey = d.netKey();
    env.hasNet = true;
  }
  if ((flags & kEnterPolicy) && d.policy) pol0 = d.policy();
  if ((flags & kEnterFlows) && d.flows) env.active = d.flows->active();
  if (d.epochNow) epochMoved = d.epochNow() != d.epoch;

  bool locked = false;
  try {
    opMu.lock();
    locked = true;
    if (closed) {
      opMu.unlock();
      return std::nullopt;
    }
    if (epochMoved) {
      // leaveAsync unlocks opMu and hands over the effects of the close, so the caller has nothing
      // to end.
      closeLocked("the connection epoch moved");
      leaveAsync();
      return std::nullopt;
    }
    env.now = d.clock->Now();
    auto wall = d.clock->Wall();
    // Wall time running over a second ahead of the monotonic clock between two steps marks a
    // stall: 30 s against 1 s is a skew of 29 s. The first step has no earlier reading and is not
    // measured.
    if (lastNow != base::TimePoint{} && legClockSkew(lastNow, lastWall, env.now, wall) > base::seconds(1))
      stallVoid = env.now;
    lastNow = env.now;
    lastWall = wall;
    if (pol0) {
      pol = *pol0;
      polSeen = true;
    }
    if (env.hasNet) netSeen(env);
    // opMu stays locked on this return, and the caller must end the step with leave or leaveAsync.
    // An empty result means the caller does not hold it.
    return env;
  } catch (...) {
    logContainedPanic("leg selector", base::currentExceptionText());
    // If taking the lock itself failed, there is nothing to undo or unlock.
    if (locked) {
      dropEffects();
      if (!closed) closeLocked("internal error");
      leaveAsync();
    }
    return std::nullopt;
  }
}

void xrayLegSel::leave() {
  // Runs first, while opMu is held, so the releases it queues go out with this step's effects.
  settle();
  // Someone is already draining, perhaps this very thread from inside an effect. Its loop locks
  // again and finds what this step queued, which keeps the effects in order and avoids nesting.
  if (draining) {
    opMu.unlock();
    return;
  }
  draining = true;
  for (;;) {
    if (fx.empty()) {
      draining = false;
      opMu.unlock();
      return;
    }
    // The batch is taken out and run with opMu free, so an effect may enter a step of its own.
    // What that step queues lands in `fx` and runs after this batch.
    auto run = std::move(fx);
    fx.clear();
    opMu.unlock();
    for (auto& e : run) {
      try {
        e();
      } catch (...) {
        // One failing effect is logged and the rest of the batch still runs.
        logContainedPanic("leg selector effect", base::currentExceptionText());
      }
    }
    opMu.lock();
  }
}

void xrayLegSel::leaveAsync() {
  settle();
  // With a drain running or a task on its way, the queued effects will be picked up there; a
  // second task could only compete with it.
  if (fx.empty() || draining || drainer) {
    opMu.unlock();
    return;
  }
  drainer = true;
  opMu.unlock();
  // A selector closed just before the process ends leaves its last effects
  // (the close line, the unregistering) to this detached task: the
  // process's end waits for it (base::EndTasks), and once the end has
  // begun no task starts and they run here.
  auto self = shared_from_this();
  // The task holds a strong reference, so the selector lives until its effects are done. `drainer`
  // is cleared under opMu before leave, so later steps can ask for a new task.
  auto t = base::spawn("sel-drain", [self]() mutable {
    self->opMu.lock();
    self->drainer = false;
    self->leave();
  });
  if (!t.Joinable()) {
    // No task could start: drain here rather than lose the effects.
    opMu.lock();
    drainer = false;
    leave();
    return;
  }
  t.Detach();
}

void xrayLegSel::panicked(std::exception_ptr p) {
  std::string text;
  try {
    std::rethrow_exception(p);
  } catch (...) {
    text = base::currentExceptionText();
  }
  logContainedPanic("leg selector", text);
  // Dropping comes before closing: the failed step's effects go, while those queued by the close
  // itself survive.
  dropEffects();
  if (!closed) closeLocked("internal error");
}

void xrayLegSel::dropEffects() {
  fx.clear();
  // The timers stopped in the dropped step still stop (the effect that
  // would have done it is gone).
  for (const auto& lt : stopBatch) lt->Stop();
  stopBatch.clear();
}

void xrayLegSel::leaveContained(std::exception_ptr p) {
  if (p) {
    try {
      panicked(p);
    } catch (...) {
      // Handling the failure can itself throw; what is queued is then dropped, and control still
      // reaches leave, which unlocks opMu.
      dropEffects();
    }
  }
  leave();
}

bool xrayLegSel::leaveForeign(std::exception_ptr p) {
  if (p) {
    try {
      panicked(p);
    } catch (...) {
      dropEffects();
    }
  }
  // Like leaveContained, but the effects normally go to a task, so the caller's thread does not
  // run them.
  leaveAsync();
  return p != nullptr;
}

bool xrayLegSel::stepPublic(int flags, const std::function<void(selEnv&)>& body) {
  auto env = enter(flags);
  if (!env) return false;
  std::exception_ptr p;
  try {
    body(*env);
  } catch (...) {
    p = std::current_exception();
  }
  // False covers both a step that was refused and a body that threw.
  return !leaveForeign(p);
}

bool xrayLegSel::stepOwned(int flags, const std::function<void(selEnv&)>& body) {
  auto env = enter(flags);
  if (!env) return false;
  std::exception_ptr p;
  try {
    body(*env);
  } catch (...) {
    p = std::current_exception();
  }
  // Effects run on the calling thread before this returns, unless another drain is under way and
  // takes them.
  leaveContained(p);
  return p == nullptr;
}

void xrayLegSel::settle() {
  // After a close nothing is released from here.
  if (closed || probed.empty()) return;
  std::set<std::string> busy;
  for (const auto& p : probes) busy.insert(p->tag);
  for (auto it = probed.begin(); it != probed.end();) {
    // A tag with a probe still running stays in the set and is looked at again when a later step
    // ends.
    if (busy.count(*it)) {
      ++it;
      continue;
    }
    std::string tag = *it;
    // The tag leaves the set before the tests below, so a leg kept now for being active or pinned
    // is not reconsidered until it is put in again.
    it = probed.erase(it);
    if (!legs.count(tag) || tag == active || !d.carriers) continue;
    bool pinned = false;
    for (const auto& [b, t] : pins)
      if (t == tag) pinned = true;
    if (pinned) continue;
    auto c = d.carriers;
    // Queued rather than called, so the carriers are not entered under opMu.
    fxq([c, tag] { c->release(tag); });
  }
}

// ---- Logging ----

void xrayLegSel::logf(std::string line) {
  if (!d.log) return;
  auto log = d.log;
  // The line is written after opMu is released, in its place among the step's other effects. The
  // log function is copied so the effect does not depend on the selector.
  fxq([log, l = "[sel] " + std::move(line)] { log(l); });
}

void xrayLegSel::logRepeatf(std::string line) {
  if (!d.log) return;
  std::string l = "[sel] " + std::move(line);
  // The gate is asked now, under opMu, and only the writing waits. A line held back queues no
  // effect.
  auto [suffix, pass] = repeatGate->passOpt(gateKey(l), l, false);
  if (!pass) return;
  auto log = d.log;
  fxq([log, l = l + suffix] { log(l); });
}

// ---- Timers ----

selTimerPtr xrayLegSel::after(base::Duration delay, int flags, std::function<void(selEnv&)> cb) {
  auto t = std::make_shared<selTimer>();
  timers.insert(t);
  // A deadline already past fires as soon as the clock allows.
  if (delay < base::Duration::zero()) delay = base::Duration::zero();
  // Weak references, so a pending timer does not keep the selector alive and the timer does not
  // own itself through its own callback.
  std::weak_ptr<xrayLegSel> weak = weak_from_this();
  std::weak_ptr<selTimer> wt = t;
  t->t = d.clock->AfterFunc(delay, [weak, wt, flags, cb = std::move(cb)] {
    auto self = weak.lock();
    if (!self) return;
    auto env = self->enter(flags);
    if (!env) return;
    auto tm = wt.lock();
    std::exception_ptr p;
    // The timer may have been stopped while this callback waited for opMu; `dead` then keeps `cb`
    // from running.
    if (tm && !tm->dead) {
      tm->dead = true;
      self->timers.erase(tm);
      try {
        cb(*env);
      } catch (...) {
        p = std::current_exception();
      }
    }
    // Needed for a dead timer too, since enter has locked opMu.
    self->leaveContained(p);
  });
  return t;
}

void xrayLegSel::stop(const selTimerPtr& t) {
  if (!t || t->dead) return;
  // Marked at once, although the clock's timer is stopped later: a callback that fires in between
  // finds the mark and does nothing.
  t->dead = true;
  timers.erase(t);
  if (!t->t) return;
  // The clock's own stop may take its lock per timer: a step that ends many
  // waiters leaves that work to one effect.
  if (stopBatch.empty()) {
    // Only the first stop of a batch queues the effect; stopping three timers gives one effect
    // that stops three. It holds opMu just for the swap and calls the clock without it.
    fxq([self = shared_from_this()] {
      std::vector<legTimerPtr> batch;
      {
        std::lock_guard lk(self->opMu);
        batch.swap(self->stopBatch);
      }
      for (const auto& lt : batch) lt->Stop();
    });
  }
  // Added after the effect is queued, which works because effects run only once the step has
  // released opMu.
  stopBatch.push_back(std::move(t->t));
}

}  // namespace config
