// Dialing through the main outbound with fallback over the group's alive
// members, route avoidance, and the switch away from a degraded route.
#include <algorithm>
#include <chrono>

#include "core/config/liveness/supervisor.h"
#include "core/config/liveness/waits.h"
#include "core/config/singbox/sb_core.h"
#include "core/config/supervision/reconnect_log.h"
#include "platform/base/task.h"

namespace config {

namespace {
// Dials go first to the route the URL-test group selected, and to its other alive members when
// that route fails or is being avoided. What counts as alive is read from the test history, so
// deleting a member's result takes it off the fallback list until a new result is stored. The
// avoided tag with its expiry and the failure streak are state shared between dials, each under
// its own mutex. dialOutbound feeds the streak, maybeSwitchRoute compares a slow route with one
// alternative, and both steer traffic by setting the avoided tag while the group's own selection
// stays as it is.
constexpr auto kSbFailAvoid = std::chrono::seconds(45);
// Longer than the avoidance after failed dials, because this one is set only after an alternative
// was probed and found clearly faster.
constexpr auto kSbDegradedAvoid = std::chrono::seconds(300);
// Failures in a row on one selected tag before new connections are routed around it.
constexpr int kSbFailStreak = 3;
// A test result younger than this counts as fresh for a background dial.
constexpr auto kSbFreshHistory = std::chrono::seconds(180);

// Without a stored result a member no longer appears in aliveMembersSorted. The fallback dials
// call this only after some other member connected, so an outage that fails every member does not
// empty the alive list.
void sbDeleteHistory(const std::shared_ptr<singbox::HistoryStore>& h, const std::vector<std::string>& tags) {
  if (!h) return;
  for (const auto& t : tags) h->Delete(t);
}

// Fresh results first, each part in its order.
std::vector<singbox::OutboundPtr> sbFreshHistoryFirst(std::vector<singbox::OutboundPtr> candidates,
                                                      const singbox::OutboundManager* mgr,
                                                      const std::shared_ptr<singbox::HistoryStore>& history) {
  if (!history || candidates.size() < 2) return candidates;
  const auto now = std::chrono::system_clock::now();
  // The partition must be stable to keep the delay order inside both halves. With B (50 ms, tested
  // 400 s ago), A (80 ms, 60 s ago) and C (120 ms, 100 s ago) coming in as B, A, C, the result is
  // A, C, B.
  std::stable_partition(candidates.begin(), candidates.end(), [&](const singbox::OutboundPtr& m) {
    auto h = history->Load(sbRealTag(mgr, *m));
    return h && now - h->time < kSbFreshHistory;
  });
  return candidates;
}
}  // namespace

std::string singBoxTransport::avoided() { return avoidedNow(); }

std::string singBoxTransport::avoidedNow() const {
  std::lock_guard<std::mutex> l(avoidMu);
  // Expiry is judged on reading: nothing clears the tag when its time runs out, it just stops
  // being reported.
  if (avoidTag.empty() || avoidClock() > avoidUntil) return "";
  return avoidTag;
}

// One route is avoided at a time: a new call replaces the earlier tag and its expiry together,
// under the lock, so a reader cannot pair one tag with the other's time.
void singBoxTransport::setAvoid(const std::string& tag, base::Duration d) {
  std::lock_guard<std::mutex> l(avoidMu);
  avoidTag = tag;
  avoidUntil = avoidClock() + d;
}

// The supervisor saw the route fail or slow down: the group tests its
// members again now, not at its next interval.
void singBoxTransport::nudgeRoutes() {
  if (auto g = std::dynamic_pointer_cast<singbox::URLTestGroup>(snap().out)) g->Nudge();
}

// Takes the group's current pick and resolves it with sbRealTag, the same form the avoided tag and
// the test history use, so the results can be compared directly. It is empty when the transport is
// closed, the outbound is not a URL-test group, or nothing is selected yet.
std::string singBoxTransport::selectedRealTag() const {
  auto s = snap();
  if (!s.out || !s.inst) return "";
  auto group = std::dynamic_pointer_cast<singbox::URLTestGroup>(s.out);
  if (!group) return "";
  const std::string sel = group->Now();
  if (sel.empty()) return "";
  auto m = s.inst->inst->Outbounds().Get(sel);
  if (!m) return sel;
  std::string real = sbRealTag(&s.inst->inst->Outbounds(), *m);
  return real.empty() ? sel : real;
}

// Names the route new connections are expected to take. That is the selection unless it is being
// avoided; then it is the lowest-delay alive member with another real tag, which matches the order
// the fallback dials in. With no such member the selection is reported after all.
std::string singBoxTransport::carryingRealTag() const {
  const std::string selected = selectedRealTag();
  const std::string avoid = avoidedNow();
  if (selected.empty() || avoid != selected) return selected;
  auto s = snap();
  if (!s.inst) return selected;
  for (const auto& m : aliveMembersSorted()) {
    std::string real = sbRealTag(&s.inst->inst->Outbounds(), *m);
    if (!real.empty() && real != avoid) return real;
  }
  return selected;
}

// Alive means that the history holds a result for the member's real tag. Members without one are
// left out rather than put last, so the list can be empty while the group has members.
std::vector<singbox::OutboundPtr> singBoxTransport::aliveMembersSorted() const {
  auto s = snap();
  auto group = std::dynamic_pointer_cast<singbox::URLTestGroup>(s.out);
  if (!group || !s.inst || !s.inst->inst->History()) return {};
  auto& mgr = s.inst->inst->Outbounds();
  std::vector<std::pair<singbox::OutboundPtr, uint16_t>> alive;
  for (const auto& tag : group->All()) {
    auto m = mgr.Get(tag);
    if (!m) continue;
    if (auto h = s.inst->inst->History()->Load(sbRealTag(&mgr, *m))) alive.emplace_back(m, h->delayMs);
  }
  // Lowest delay first; members with equal delays keep the group's order.
  std::stable_sort(alive.begin(), alive.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
  std::vector<singbox::OutboundPtr> out;
  for (auto& [m, d] : alive) out.push_back(m);
  return out;
}

// Foreground dials try the candidates one after another in delay order, while background dials
// branch off to a fallback that may overlap its attempts. The real tag in except is skipped,
// usually because the caller has just tried it or wants to go around it; an empty string skips
// nothing.
base::Result<base::StreamConnPtr> singBoxTransport::dialAliveMembersExcept(const base::Context& ctx,
                                                                           const std::string& address,
                                                                           const std::string& except) {
  auto s = snap();
  if (!s.inst) return base::NewError("singbox: transport closed");
  auto& mgr = s.inst->inst->Outbounds();
  const auto& history = s.inst->inst->History();
  auto candidates = aliveMembersSorted();
  const std::string avoid = avoided();
  if (!avoid.empty()) {
    std::vector<singbox::OutboundPtr> kept;
    for (const auto& m : candidates)
      if (sbRealTag(&mgr, *m) != avoid) kept.push_back(m);
    // The avoided route is dropped only if something else remains. When it is the sole alive
    // member, it stays a candidate.
    if (!kept.empty()) candidates = std::move(kept);
  }
  if (sbMarked(ctx, sbBackgroundDialKey)) return dialBackgroundFallback(ctx, address, std::move(candidates), except);
  std::vector<std::string> failed;
  for (const auto& m : candidates) {
    std::string real = sbRealTag(&mgr, *m);
    if (!except.empty() && real == except) continue;
    auto c = m->DialContext(ctx, address);
    if (c) {
      // A success elsewhere shows that the network works, so the members that failed before it
      // lose their results. If all fail, the error return below leaves the history untouched.
      sbDeleteHistory(history, failed);
      return c;
    }
    failed.push_back(real);
  }
  return base::NewError("singbox: no alive member carried the connection");
}

base::Result<base::StreamConnPtr> singBoxTransport::dialBackgroundFallback(const base::Context& ctx,
                                                                           const std::string& address,
                                                                           std::vector<singbox::OutboundPtr> candidates,
                                                                           const std::string& except) {
  auto s = snap();
  if (!s.inst) return base::NewError("singbox: transport closed");
  const singbox::OutboundManager* mgr = &s.inst->inst->Outbounds();
  const auto& history = s.inst->inst->History();
  if (!except.empty()) {
    candidates.erase(std::remove_if(candidates.begin(), candidates.end(),
                                    [&](const singbox::OutboundPtr& m) { return sbRealTag(mgr, *m) == except; }),
                     candidates.end());
  }
  // Recently tested members go first, since a background dial should not spend its time on a stale
  // result that merely looks fast.
  candidates = sbFreshHistoryFirst(std::move(candidates), mgr, history);
  sbStaggerResult r;
  // The stagger divides the time left until the deadline, so without a deadline there is nothing
  // to divide and the members are tried in turn. A single candidate needs no stagger either.
  if (ctx.GetDeadline() && candidates.size() > 1) {
    r = dialStaggered(ctx, address, candidates, mgr, curLivenessTiming().dialStagger);
  } else {
    for (const auto& m : candidates) {
      auto c = m->DialContext(ctx, address);
      if (c) {
        r.conn = *c;
        break;
      }
      r.failed.push_back(sbRealTag(mgr, *m));
    }
  }
  if (!r.conn) return base::NewError("singbox: no alive member carried the connection");
  sbDeleteHistory(history, r.failed);
  return r.conn;
}

// Shares the remaining time evenly among the remaining attempts, but not below the floor and not
// beyond the time left. With 9 s left and 3 attempts the gap is 3 s; a floor of 4 s makes it 4 s;
// with only 2 s left and that floor it is 2 s.
base::Duration sbStaggerGap(base::Duration left, size_t remaining, base::Duration floor) {
  if (left < base::Duration::zero()) left = base::Duration::zero();
  base::Duration gap = remaining ? left / static_cast<int64_t>(remaining) : left;
  return std::min(std::max(gap, floor), left);
}

// Starts the candidates in order, the next one when the gap runs out or as soon as an attempt
// fails, and returns the first connection made. Slow attempts keep running beside the later ones.
// The returned failed list names only members that answered with an error before the winner, not
// those still dialing.
sbStaggerResult dialStaggered(const base::Context& ctx, const std::string& address,
                              const std::vector<singbox::OutboundPtr>& candidates, const singbox::OutboundManager* mgr,
                              base::Duration floor) {
  struct Answer {
    size_t i = 0;
    base::StreamConnPtr conn;
    base::Error err;
  };
  const size_t n = candidates.size();
  sbStaggerResult out;
  if (n == 0) return out;
  // Room for every answer: no attempt ever waits to hand its answer in.
  auto answers = std::make_shared<base::Channel<Answer>>(n);
  std::vector<base::CancelFunc> cancels;
  base::Deadline timer;
  const base::Deadline deadline = ctx.GetDeadline();
  auto launch = [&] {
    // One cancel function is stored per launch, so the size of the vector is both the number
    // started and the index of the next candidate.
    const size_t k = cancels.size();
    auto [actx, cancel] = base::WithCancel(ctx);
    cancels.push_back(cancel);
    base::spawn("sb-fallback-dial", [answers, actx = actx, m = candidates[k], k, address] {
      Answer a;
      a.i = k;
      // The error is set beforehand so that a dial that panics still hands in an answer. Without
      // that answer inFlight would not reach zero and the loop would wait on.
      a.err = base::NewError("background fallback dial panicked (contained)");
      containPanic("background fallback dial", [&] {
        auto c = m->DialContext(actx, address);
        if (c) {
          a.conn = *c;
          a.err = {};
        } else {
          a.err = c.error();
        }
      });
      answers->TrySend(std::move(a));
    }).Detach();
    timer.reset();
    // No timer is set for the last candidate: nothing is left to start, so the loop then waits for
    // answers alone.
    if (n - k - 1 > 0 && deadline) timer = base::Now() + sbStaggerGap(*deadline - base::Now(), n - k, floor);
  };
  launch();
  size_t inFlight = 1;
  while (inFlight > 0) {
    auto a = answers->RecvUntil(timer);
    if (!a) {
      if (timer && cancels.size() < n) {
        launch();
        ++inFlight;
      }
      continue;
    }
    if (a->conn) {
      // Only the losers are cancelled; the winner's context is left alone because its connection
      // is about to be handed out.
      for (size_t k = 0; k < cancels.size(); ++k)
        if (k != a->i) cancels[k]();
      // A loser may have connected before its cancel reached it. The drain collects exactly the
      // answers still due, and shares ownership of the channel, which must outlive this call.
      if (--inFlight > 0) {
        // Late winners are closed, never handed out.
        base::spawn("sb-fallback-drain", [answers, inFlight] {
          containPanic("background fallback drain", [&] {
            for (size_t left = inFlight; left > 0; --left) {
              auto late = answers->RecvUntil(std::nullopt);
              if (!late) return;
              if (late->conn) late->conn->Close();
            }
          });
        }).Detach();
      }
      out.conn = a->conn;
      return out;
    }
    cancels[a->i]();
    // Once the caller's context has ended, an error says nothing about the member, so it is not
    // counted as failed.
    if (!ctx.Err()) out.failed.push_back(sbRealTag(mgr, *candidates[a->i]));
    if (cancels.size() < n) {
      // The next attempt takes the place of the failed one, so inFlight stays the same.
      launch();
    } else {
      --inFlight;
    }
  }
  return out;
}

// Counts consecutive failures of one tag; a different tag starts again at 1. Failures on A, A, B
// leave B at 1, while A, A, A returns true on the third. It goes on returning true for further
// failures until a success or a change of tag.
bool singBoxTransport::noteSelectedDialFailure(const std::string& tag) {
  if (tag.empty()) return false;
  std::lock_guard<std::mutex> l(dialFailMu);
  if (tag != dialFailTag) {
    dialFailTag = tag;
    dialFailCount = 0;
  }
  return ++dialFailCount >= kSbFailStreak;
}

void singBoxTransport::noteDialSuccess() {
  std::lock_guard<std::mutex> l(dialFailMu);
  dialFailTag.clear();
  dialFailCount = 0;
}

// Tries in turn the way around an avoided selection, a spread member for unmarked foreground
// dials, the selected route, and finally the other alive members. When the fallback fails too, the
// caller gets the first route's error, which tells more than the general one.
base::Result<base::StreamConnPtr> singBoxTransport::dialOutbound(const base::Context& ctx, std::string_view address) {
  auto s = snap();
  if (!s.out || !s.inst) return base::NewError("singbox: transport closed");
  const std::string addr(address);
  auto group = std::dynamic_pointer_cast<singbox::URLTestGroup>(s.out);
  if (!group) return s.out->DialContext(ctx, addr);
  auto& mgr = s.inst->inst->Outbounds();
  const auto& history = s.inst->inst->History();
  const bool background = sbMarked(ctx, sbBackgroundDialKey);

  // New connections go around an avoided selection.
  const std::string avoid = avoided();
  if (!avoid.empty() && avoid == selectedRealTag()) {
    if (!background) group->Touch();
    // A failure here is not final: the dial goes on to the normal path, which may still use the
    // avoided route.
    if (auto c = dialAliveMembersExcept(ctx, addr, avoid)) return c;
  }
  if (!background && !sbMarked(ctx, sbNoSpreadKey)) {
    if (auto m = pickSpreadMember(address, false)) {
      auto c = m->DialContext(ctx, addr);
      if (c) {
        noteDialSuccess();
        return c;
      }
      const std::string real = sbRealTag(&mgr, *m);
      auto alt = dialAliveMembersExcept(ctx, addr, real);
      if (!alt) return c.error();
      // The spread member loses its result only because another member carried the same
      // connection.
      if (history) history->Delete(real);
      return alt;
    }
  }
  if (group->Now().empty()) {
    if (!background) group->Touch();
    if (auto c = dialAliveMembersExcept(ctx, addr, "")) return c;
    return group->DialContext(ctx, addr);
  }
  // A background dial goes straight to the selected leaf: a probe through
  // it says whether that route lives.
  base::Result<base::StreamConnPtr> c = base::NewError("singbox: no dial");
  singbox::OutboundPtr leaf;
  if (background) {
    if (auto sel = mgr.Get(group->Now())) {
      auto l = mgr.Get(sbRealTag(&mgr, *sel));
      // The tag must resolve to a real outbound and not to another group; otherwise leaf stays
      // empty and the group dials.
      if (l && !dynamic_cast<singbox::Group*>(l.get())) leaf = l;
    }
  }
  if (leaf) {
    bool touched = false;
    if (history && !history->Load(leaf->Tag())) {
      group->Touch();
      touched = true;
    }
    c = leaf->DialContext(ctx, addr);
    if (!c) {
      // The result goes at once, even before an alternative has connected, so the fallback below
      // no longer lists this leaf.
      if (history) history->Delete(leaf->Tag());
      if (!touched) group->Touch();
    }
  } else {
    c = group->DialContext(ctx, addr);
  }
  if (c) {
    noteDialSuccess();
    return c;
  }
  auto alt = dialAliveMembersExcept(ctx, addr, "");
  // Returning here keeps the streak from growing when nothing got through: a failure counts
  // against the selected route only if an alternative carried the connection.
  if (!alt) return c.error();
  const std::string selected = selectedRealTag();
  // The failure is counted before the avoidance is checked, so the streak grows even while a route
  // is already avoided, but a running avoidance is not extended.
  if (noteSelectedDialFailure(selected) && avoided().empty()) {
    setAvoid(selected, kSbFailAvoid);
    logReconnect(
      "selected route {} failed {} dials in a row (a live alternative carried them) → routing NEW connections around it "
      "for {}s (seamless; open connections untouched)",
      selected, kSbFailStreak, std::chrono::duration_cast<std::chrono::seconds>(kSbFailAvoid).count());
  }
  return alt;
}

// Probes the fastest alive member other than the selection and returns true only if new
// connections were steered away. Every other outcome leaves the routing alone.
bool singBoxTransport::maybeSwitchRoute(int64_t degradedRttMs) {
  const std::string selected = selectedRealTag();
  if (selected.empty()) return false;
  auto s = snap();
  if (!s.inst) return false;
  auto& mgr = s.inst->inst->Outbounds();
  singbox::OutboundPtr alt;
  std::string altTag;
  for (const auto& m : aliveMembersSorted()) {
    std::string real = sbRealTag(&mgr, *m);
    if (!real.empty() && real != selected) {
      alt = m;
      altTag = real;
      break;
    }
  }
  if (!alt) {
    logReconnectGated("route {} degraded ({}ms) but no ALIVE alternative — staying (a full re-dial escalates if it dies)",
                      selected, degradedRttMs);
    return false;
  }
  const auto start = base::Now();
  // A probeVia that is set takes the place of the standard liveness probe. Either way the probe
  // dials through the alternative itself, not through the group.
  const bool ok = (probeVia ? probeVia : [](const streamDialFn& d) { return probeLiveness(d); })(
    [alt](const base::Context& ctx, std::string_view a) { return alt->DialContext(ctx, std::string(a)); });
  const int64_t took = std::chrono::duration_cast<std::chrono::milliseconds>(base::Now() - start).count();
  if (!ok) {
    logReconnectGated("route {} degraded ({}ms) but alternative {} ALSO failed its probe — staying", selected,
                      degradedRttMs, altTag);
    return false;
  }
  // The alternative must take less than half the degraded time and less than 1200 ms. Against 3000
  // ms, 1100 passes but 1500 does not, as 3000 is not below 3000; against 5000 ms, 1300 is still
  // refused by the fixed limit.
  if (took * 2 < degradedRttMs && took < 1200) {
    setAvoid(selected, kSbDegradedAvoid);
    logReconnect(
      "route {} severely degraded ({}ms) → SEAMLESS switch: new connections via {} ({}ms), tunnel + open connections "
      "untouched",
      selected, degradedRttMs, altTag, took);
    return true;
  }
  logReconnectGated("route {} degraded ({}ms) but alternative {} ({}ms) not clearly better — staying", selected,
                    degradedRttMs, altTag, took);
  return false;
}

}  // namespace config
