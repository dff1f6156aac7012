// Pins and their application to the engine's routers, AmneziaWG holds,
// carrier release and retire, leg memory notes, the switch record and the
// pins publication.
#include <algorithm>

#include <fmt/format.h>

#include "core/config/legsvc/handoff.h"
#include "core/config/legsvc/publication.h"
#include "core/config/selector/health_types.h"
#include "core/config/selector/records.h"

namespace config {

namespace {
bool selHasMember(const xrayLegBalancer& b, const std::string& tag) {
  return std::find(b.members.begin(), b.members.end(), tag) != b.members.end();
}
}  // namespace

// Points every balancer that holds tag and passes the filter at that leg. The pins map changes at
// once, while the routers follow through a queued applyPins. The second result is true only when a
// UDP-only balancer moved; one carrying both protocols counts as a TCP move.
std::pair<std::vector<std::string>, bool> xrayLegSel::pinLeg(
    const std::string& tag, const std::function<bool(const xrayLegBalancer&)>& filter) {
  std::vector<std::string> changed;
  bool udpMoved = false, tcpMoved = false;
  for (const auto& b : bals) {
    if (!selHasMember(b, tag) || (filter && !filter(b))) continue;
    auto& pin = pins[b.tag];
    if (pin == tag) continue;
    std::string old = pin;
    pin = tag;
    // Matched by the decrement in applyPins, so the count covers pins set in the map but not yet
    // handed to the routers.
    ++pinsPending;
    fxq([self = shared_from_this(), bt = b.tag] { self->applyPins({bt}); });
    changed.push_back(b.tag);
    if (b.tcp) tcpMoved = true;
    if (b.udp && !b.tcp) {
      udpMoved = true;
      udpRouted = true;
      // A first pin, or a move off kHoleTag, leaves no former leg whose UDP flows need closing.
      if (!old.empty() && old != kHoleTag && old != tag && d.flows) {
        auto f = d.flows;
        fxq([f, old] { f->closeUDP(old); });
      }
    }
  }
  if (tcpMoved && d.flows) {
    auto f = d.flows;
    fxq([f, tag] { f->unmark(tag); });
  }
  return {changed, udpMoved};
}

// Gets balancer names rather than targets and reads the targets under opMu when it runs, so after
// two quick re-pins a late call still sets the newest leg. The routers are called with the lock
// released.
void xrayLegSel::applyPins(const std::vector<std::string>& balancers) {
  std::vector<std::pair<std::string, std::string>> want;
  legRouterPtr extra;
  bool wasClosed;
  {
    std::lock_guard lk(opMu);
    for (const auto& b : balancers)
      if (auto it = pins.find(b); it != pins.end()) want.emplace_back(b, it->second);
    extra = adopted;
    wasClosed = closed;
  }
  // Stands before the closed check so that pinsPending also drops when a closed selector returns
  // early.
  struct doneGuard {
    xrayLegSel* s;
    ~doneGuard() {
      std::lock_guard lk(s->opMu);
      --s->pinsPending;
    }
  } guard{this};
  if (wasClosed) return;
  std::vector<legRouterPtr> routers;
  if (d.router)
    if (auto r = d.router()) routers.push_back(r);
  // The adopted router may be the one d.router already returned; it is then not set twice.
  if (extra && (routers.empty() || routers.front() != extra)) routers.push_back(extra);
  for (const auto& r : routers) {
    for (const auto& [b, l] : want) {
      if (auto err = r->SetOverrideTarget(b, l); err && d.log)
        d.log(fmt::format("[sel] pin {} → {} failed: {}", b, l, err.Text()));
    }
  }
}

// Works out which AmneziaWG legs should be held and queues a call only where that differs from
// held, so repeated calls with nothing changed queue no effects.
void xrayLegSel::syncHold() {
  if (!d.awg) return;
  std::set<std::string> want;
  for (const auto& l : served)
    if (l->kind() == "awg" && l->st != kLegBroken && l->required()) want.insert(l->tag);
  // A pinned leg is held even if it is broken or not required.
  for (const auto& [b, t] : pins)
    if (auto l = leg(t); l && l->kind() == "awg") want.insert(t);
  auto a = d.awg;
  for (auto it = held.begin(); it != held.end();) {
    if (want.count(it->first)) {
      ++it;
      continue;
    }
    fxq([a, t = it->first] { a->hold(t, false); });
    it = held.erase(it);
  }
  for (const auto& t : want) {
    if (held.count(t)) continue;
    held[t] = true;
    fxq([a, t] { a->hold(t, true); });
  }
}

void xrayLegSel::release(const std::string& tag) {
  if (!d.carriers || tag.empty()) return;
  fxq([c = d.carriers, tag] { c->release(tag); });
}

void xrayLegSel::retire(const std::string& tag) {
  if (!d.carriers || tag.empty()) return;
  fxq([c = d.carriers, tag] { c->retire(tag); });
}

// Tells the AmneziaWG side whether this leg gets a second chance, and sends a refusal as well as a
// grant. It is granted when forced, when the leg is required, or when fewer than two legs could
// race.
bool xrayLegSel::awgChance(const selLegPtr& l, bool force) {
  if (!l || l->kind() != "awg" || !d.awg) return false;
  bool chance = force || l->required() || raceSet().size() < 2;
  fxq([a = d.awg, t = l->tag, chance] { a->secondChance(t, chance); });
  return chance;
}

namespace {
// A leg memory note, made now in the checking process, else as an effect.
template <class F>
void selMemNote(xrayLegSel& s, F note) {
  if (legInCheckRole())
    note();
  else
    s.fxq(std::move(note));
}
}  // namespace

void xrayLegSel::memGood(const selLegPtr& l, base::Duration ttfb) {
  if (!d.mem || netKey.empty() || !l || l->id().empty()) return;
  selMemNote(*this, [m = d.mem, k = netKey, id = l->id(), ttfb] { m->noteGood(k, id, ttfb); });
}

void xrayLegSel::memLight(const selLegPtr& l, base::Duration ttfb) {
  if (polSeen && pol.bulk) {
    if (!d.mem || netKey.empty() || !l || l->id().empty()) return;
    selMemNote(*this, [m = d.mem, k = netKey, id = l->id(), ttfb] { m->noteLight(k, id, ttfb); });
    return;
  }
  memGood(l, ttfb);
}

void xrayLegSel::memBulk(const selLegPtr& l) {
  if (!d.mem || netKey.empty() || !l || l->id().empty()) return;
  auto took = std::chrono::duration_cast<base::Duration>(std::chrono::duration<double, std::milli>(l->scoreMs));
  selMemNote(*this, [m = d.mem, k = netKey, id = l->id(), took] { m->noteBulk(k, id, took); });
}

// Clears raceOnly along with the failback state, so a caller that wants the flag must set it after
// this call, as raceWon and raceLost do.
void xrayLegSel::markDead(selEnv& env, const selLegPtr& l, const std::string& cause, const std::string& why) {
  if (!l) return;
  l->st = kLegDead;
  l->cause = cause;
  l->why = why;
  l->deadAt = env.now;
  l->fbStep = 0;
  l->fbPassAt = {};
  l->fbDue = false;
  l->fbBusy = false;
  l->raceOnly = false;
  ++l->fbGen;
  // Held back from leg memory until commitPending, so that a good answer can still withdraw it.
  if (cause != "memory" && cause != "build") pending[l->tag] = cause;
  armFailback(l);
}

// Writes the waiting dead marks to leg memory, once each: the map is emptied first, and marks for
// the excepted leg or for legs no longer dead are dropped.
void xrayLegSel::commitPending(const std::string& except) {
  if (pending.empty()) return;
  auto marks = std::move(pending);
  pending.clear();
  for (const auto& [tag, cause] : marks) {
    auto l = leg(tag);
    if (tag == except || !l || l->st != kLegDead || !d.mem || netKey.empty() || l->id().empty()) continue;
    selMemNote(*this, [m = d.mem, k = netKey, id = l->id(), c = cause] { m->noteDead(k, id, c); });
  }
}

void xrayLegSel::noteSwitch(selEnv& env, const std::string& from, const std::string& to, const std::string& why) {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(env.now - t0).count();
  switches.push_back({secs, from, to, why});
  // Keeps the newest eight: a ninth switch pushes out the first.
  if (switches.size() > 8) switches.erase(switches.begin(), switches.end() - 8);
}

void xrayLegSel::afterUDPPins(bool died) {
  syncHold();
  auto self = shared_from_this();
  fxq([self] { self->selfCheck(); });
  fxq([self, died] { self->publishPins(died); });
}

void xrayLegSel::publishPins(bool died) {
  auto s = pinsSnapshot();
  if (isClosed()) return;
  legPinsPublish(d.epoch, d.transport.lock(), died, s);
}

// Hands out the owed route decision once. While a stage with balancers is still running it stays
// owed, and a later snapshot can carry it.
legSelSnapshot xrayLegSel::pinsSnapshot() {
  std::lock_guard lk(opMu);
  auto s = snapshotLocked();
  bool stageRuns = stage && !stage->over && !stage->bals.empty();
  if (routeOwed && !closed && !stageRuns) {
    s.Report = true;
    s.Decision = routeDec.why;
    s.DecisionMs = routeDec.ms;
    s.DecisionNote = routeDec.note;
    s.DecisionRace = routeDec.race;
    routeOwed = false;
    routeDec = {};
  }
  return s;
}

bool xrayLegSel::isClosed() {
  std::lock_guard lk(opMu);
  return closed;
}

}  // namespace config
