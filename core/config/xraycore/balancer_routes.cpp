/*
 * Reads the balancers out of an engine configuration, ranks the observatory's verdicts and turns a
 * slow-route report into temporary override targets on the router. Control enters at
 * maybeSwitchRoute, which gathers balancers, members and current picks, lets the pure
 * xrayPlanRouteSwitch decide, sets the overrides, records them in `sw` and arms a timer that ends
 * in releaseRouteSwitch. The generation in `sw` ties a timer to the pin it was armed for, so an
 * older timer leaves a newer pin alone. `mu` is held just long enough to copy the instance or
 * configuration out, and the router is called with neither lock held.
 */
#include "core/config/xraycore/balancer_routes.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include <nlohmann/json.hpp>

#include "core/config/gofmt/gofmt.h"
#include "core/config/supervision/reconnect_log.h"
#include "core/config/xray/values.h"
#include "core/config/xraycore/xray_transport.h"
#include "platform/engine/observatory.h"
#include "platform/engine/router.h"

namespace config {

using nlohmann::json;

// Milliseconds. A change reaches the next pin, not the one running, whose timer already has its
// length.
std::atomic<int64_t> xraySwitchPinMs{300000};

namespace {

// The member under `key`, exact first, else equal under letter-case folding.
const json* balGetFold(const json& obj, std::string_view key) {
  // The result points into `obj`, so it lives no longer than the document it was read from.
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(std::string(key));
  if (it != obj.end()) return &*it;
  // Keys are walked in the object's sorted order, so with both "ROUTING" and "Routing" present and
  // no exact match, the upper-case one wins.
  const std::string want = xrayLower(std::string(key));
  for (auto i = obj.begin(); i != obj.end(); ++i) {
    if (xrayLower(i.key()) == want) return &i.value();
  }
  return nullptr;
}

}  // namespace

bool xrayBalancer::selects(std::string_view member) const {
  // An empty selector string is a prefix of any tag and so selects every member; an empty selector
  // list selects none.
  for (const auto& p : selector) {
    if (member.starts_with(p)) return true;
  }
  return false;
}

std::vector<xrayMember> xraySortMembers(std::vector<xrayMember> members) {
  // Dead members are ordered by delay among themselves as well. An alive member with delay 0,
  // meaning not measured, sorts ahead of the measured ones, so callers can't take the first entry
  // as the fastest.
  std::stable_sort(members.begin(), members.end(), [](const xrayMember& a, const xrayMember& b) {
    if (a.alive != b.alive) return a.alive;
    return a.delayMs < b.delayMs;
  });
  return members;
}

// Entries of the wrong shape are skipped one by one, so one bad balancer doesn't hide the others.
std::vector<xrayBalancer> xrayBalancers(std::string_view text) {
  std::vector<xrayBalancer> out;
  // Exceptions are switched off here: text that does not parse gives a discarded value, which is
  // read as having no routing section.
  json j = json::parse(text, nullptr, false);
  const json* routing = j.is_discarded() ? nullptr : balGetFold(j, "routing");
  if (!routing || !routing->is_object()) return out;
  const json* rules = balGetFold(*routing, "rules");
  const json* bals = balGetFold(*routing, "balancers");
  std::set<std::string> referenced;
  if (rules && rules->is_array()) {
    for (const auto& r : *rules) {
      if (!r.is_object()) continue;
      // This key is matched exactly, unlike the section names: a rule with "balancertag" does not
      // make its balancer referenced, and the planner then leaves that balancer alone.
      auto it = r.find("balancerTag");
      if (it != r.end() && it->is_string() && !it->get<std::string>().empty()) referenced.insert(it->get<std::string>());
    }
  }
  if (!bals || !bals->is_array()) return out;
  for (const auto& bj : *bals) {
    if (!bj.is_object()) continue;
    xrayBalancer b;
    auto tag = bj.find("tag");
    // The tag is the handle for picks, pins and router calls, so a balancer without one is
    // dropped.
    if (tag == bj.end() || !tag->is_string() || tag->get<std::string>().empty()) continue;
    b.tag = tag->get<std::string>();
    b.referenced = referenced.count(b.tag) > 0;
    if (const json* st = balGetFold(bj, "strategy"); st && st->is_object()) {
      if (const json* ty = balGetFold(*st, "type"); ty && ty->is_string()) b.strategy = xrayLower(ty->get<std::string>());
    }
    if (const json* fb = balGetFold(bj, "fallbackTag"); fb && fb->is_string()) b.fallbackTag = fb->get<std::string>();
    // A lone string counts as a list of one. Elements that aren't strings are dropped, but empty
    // strings stay and select everything.
    if (auto sel = bj.find("selector"); sel != bj.end()) {
      if (sel->is_array()) {
        for (const auto& e : *sel) {
          if (e.is_string()) b.selector.push_back(e.get<std::string>());
        }
      } else if (sel->is_string()) {
        b.selector.push_back(sel->get<std::string>());
      }
    }
    out.push_back(std::move(b));
  }
  return out;
}

std::vector<std::string> xrayBalancerTags(std::string_view text) {
  std::vector<std::string> tags;
  for (const auto& b : xrayBalancers(text)) tags.push_back(b.tag);
  return tags;
}

std::vector<std::string> xrayCurrentPicks(const std::vector<xrayMember>& members,
                                          const std::optional<std::string>& overrideTarget,
                                          const std::vector<std::string>& principal, const xrayBalancer& b) {
  // An override decides alone; an empty one counts as not set.
  if (overrideTarget && !overrideTarget->empty()) return {*overrideTarget};
  std::vector<std::string> picks;
  for (const auto& p : principal) {
    // Duplicates must go, because the next check counts distinct targets.
    if (!p.empty() && std::find(picks.begin(), picks.end(), p) == picks.end()) picks.push_back(p);
  }
  // A single target is the current pick even when it is the only alive member, so the planner
  // won't offer it as its own alternative.
  if (picks.size() < 2) return picks;
  // One alive, selected member left out means the targets are a real choice. With targets px-a and
  // px-b, an alive px-c returns both; without px-c the result is empty, and the planner may then
  // pin the faster of the two.
  for (const auto& m : members) {
    if (m.alive && b.selects(m.tag) && std::find(picks.begin(), picks.end(), m.tag) == picks.end()) return picks;
  }
  return {};  // spreading over every alive member it selects
}

// Expects `members` in member order, since the first one that qualifies is taken without looking
// further. Each balancer ends up with either one pin or one note saying why it has none.
std::pair<std::vector<xrayRoutePin>, std::vector<std::string>> xrayPlanRouteSwitch(
    const std::vector<xrayBalancer>& balancers, const std::vector<xrayMember>& members,
    const std::map<std::string, std::vector<std::string>>& picks, int64_t rttMs) {
  std::vector<xrayRoutePin> pins;
  std::vector<std::string> notes;
  for (const auto& b : balancers) {
    if (!b.referenced) {
      notes.push_back(fmt::format("{}: no routing rule selects it", b.tag));
      continue;
    }
    auto it = picks.find(b.tag);
    // Declared outside the conditional because `current` refers to it when the balancer has no
    // entry in `picks`.
    const std::vector<std::string> none;
    const auto& current = it == picks.end() ? none : it->second;
    const xrayMember* best = nullptr;
    const xrayMember* pick = nullptr;
    // The first walk takes members without failed probes only; the second admits the others if
    // nothing qualified. A clean member at 100 ms therefore beats one at 50 ms with a failure.
    for (int walk = 0; walk < 2 && !pick; ++walk) {
      for (const auto& m : members) {
        if (!m.alive || !b.selects(m.tag) || std::find(current.begin(), current.end(), m.tag) != current.end()) continue;
        if (walk == 0 && m.fails >= 1) continue;
        // Set once and kept across both walks, so the note names the first clean candidate if
        // there is one.
        if (!best) best = &m;
        // Clearly better means known, under half the measured time and under 1200 ms. For a route
        // at 500 ms, 240 passes (480 < 500) and 250 does not (500 < 500 is false).
        if (m.delayMs > 0 && 2 * m.delayMs < rttMs && m.delayMs < 1200) {
          pick = &m;
          break;
        }
      }
    }
    if (pick) {
      pins.push_back({b.tag, pick->tag, pick->delayMs});
    } else if (!best) {
      notes.push_back(fmt::format("{}: no ALIVE alternative it selects", b.tag));
    } else {
      notes.push_back(fmt::format("{}: best alternative {} ({}ms) is not clearly better", b.tag, best->tag, best->delayMs));
    }
  }
  return {std::move(pins), std::move(notes)};
}

std::string xrayPoolHealthLine(const std::vector<xrayMember>& members) {
  if (members.empty()) return "";
  std::vector<std::string> parts;
  for (const auto& m : members) {
    if (!m.alive) {
      parts.push_back(m.tag + " DEAD");
    } else if (m.delayMs > 0) {
      parts.push_back(m.tag + " alive " + goDuration(std::chrono::milliseconds(m.delayMs)));
    } else {
      parts.push_back(m.tag + " alive");
    }
  }
  return "[xray] pool health: " + xrayJoin(parts, ", ");
}

// ---- The leg selector's router handle ----

namespace {
base::Error noRouter() { return base::NewError("xray: the instance has no router"); }
}  // namespace

base::Result<std::string> xrayLegRouter::GetOverrideTarget(const std::string& balancer) const {
  if (!inst_) return noRouter();
  // An absent value means the router doesn't know the balancer; a known one without an override
  // gives "" as a success.
  auto t = inst_->router().GetOverrideTarget(balancer);
  if (!t) return base::NewError(fmt::format("xray: no balancer \"{}\"", balancer));
  return *t;
}

base::Result<std::string> xrayLegRouter::PickTag(std::string_view network, uint16_t port) const {
  if (!inst_) return noRouter();
  // A public address no rule singles out (the normaliser strips address-
  // and host-selecting rule fields): the network and port decide.
  engine::Destination d{network == "udp" ? engine::Network::kUDP : engine::Network::kTCP, "151.101.1.1", port};
  return inst_->router().PickRoute(base::Context::Background(), d);
}

base::Error xrayLegRouter::SetOverrideTarget(const std::string& balancer, const std::string& member) const {
  if (!inst_) return noRouter();
  if (!inst_->router().SetOverrideTarget(balancer, member)) {
    return base::NewError(fmt::format("xray: no balancer \"{}\"", balancer));
  }
  return {};
}

// ---- The transport's balancer operations ----

std::vector<xrayMember> xrayTransport::members() {
  // The replacement serves the callers of members(); maybeSwitchRoute reads xrayAliveMembers
  // directly and does not see it.
  if (membersFn) return membersFn();
  return xrayAliveMembers();
}

// Returns dead members too, sorted last, despite the name.
std::vector<xrayMember> xrayTransport::xrayAliveMembers() {
  xrayInstancePtr i;
  {
    // The handle is copied under the lock and the observatory read after it, so a reader of the
    // results does not hold up a change of instance.
    std::shared_lock lk(mu);
    i = inst;
  }
  if (!i || !i->engine()) return {};
  engine::Observatory* obs = i->engine()->observatory();
  if (!obs) return {};
  std::vector<xrayMember> out;
  for (const auto& st : obs->Results()) {
    if (st.tag.empty()) continue;
    // Fractions of a millisecond are cut off: 0.9 ms becomes 0, which the planner reads as unknown
    // and never pins.
    out.push_back({st.tag, st.alive, std::chrono::duration_cast<std::chrono::milliseconds>(st.delay).count(),
                   st.failures});
  }
  return xraySortMembers(std::move(out));
}

// Hands out the instance itself, so the caller's copy keeps the router alive while it is used.
// Null when there is no instance.
std::shared_ptr<engine::Instance> xrayTransport::xrayRouter() {
  std::shared_lock lk(mu);
  return inst ? inst->engine() : nullptr;
}

std::string xrayTransport::runningConfigJSON() {
  std::shared_lock lk(mu);
  return rebuildJSON;
}

std::string xrayTransport::avoided() {
  // A pool on the leg selector has no pin of the transport's own.
  if (legSel()) return "";
  std::lock_guard lk(sw.mu);
  // The time is checked as well as the name, so a pin past its end is no longer reported even if
  // its timer runs late.
  if (!sw.pinned.empty() && base::Now() <= sw.until) return sw.pinned;
  return "";
}

// True only when at least one override was set; false means the route stays as it was or the
// selector took over the report.
bool xrayTransport::maybeSwitchRoute(int64_t rtt) {
  // A pool on the leg selector: the selector weighs the slow route itself.
  if (auto s = legSel()) {
    s->onDegraded(s->activeTCP(), rtt);
    return false;
  }
  auto eng = xrayRouter();
  if (!eng) return false;
  auto balancers = xrayBalancers(runningConfigJSON());
  if (balancers.empty()) return false;
  auto mem = xrayAliveMembers();
  // Empty means no results at all. A pool with results but no alive member goes on to the planner
  // and ends in its notes.
  if (mem.empty()) {
    logReconnectGated(
        "route degraded ({}ms) but the observatory has no verdict yet — staying (a full re-dial escalates if it dies)",
        rtt);
    return false;
  }
  engine::Router& router = eng->router();
  std::map<std::string, std::vector<std::string>> picks;
  for (const auto& b : balancers) {
    picks[b.tag] = xrayCurrentPicks(mem, router.GetOverrideTarget(b.tag), router.PrincipalTargets(b.tag), b);
  }
  {
    // Members this core pinned earlier count as current too, so a repeated report looks for
    // another member instead of choosing the slow one again.
    std::lock_guard lk(sw.mu);
    for (const auto& [bal, member] : sw.pins) picks[bal].push_back(member);
  }
  auto [plan, notes] = xrayPlanRouteSwitch(balancers, mem, picks, rtt);
  if (plan.empty()) {
    logReconnectGated(
        "route degraded ({}ms) but no balancer has an ALIVE, clearly better alternative it selects — staying ({})", rtt,
        xrayJoin(notes, "; "));
    return false;
  }
  std::map<std::string, std::string> table;
  std::vector<std::string> order, descs;
  std::set<std::string> members;
  for (const auto& p : plan) {
    // A balancer the router doesn't know stays out of the table, and so out of the recorded state
    // and the later release.
    if (!router.SetOverrideTarget(p.balancer, p.member)) continue;
    table[p.balancer] = p.member;
    order.push_back(p.balancer);
    members.insert(p.member);
    descs.push_back(fmt::format("{} -> {} ({}ms)", p.balancer, p.member, p.delayMs));
  }
  if (table.empty()) return false;
  // Read once, so the end time, the timer and the log line agree even if the setting changes
  // meanwhile.
  const int64_t pinMs = xraySwitchPinMs.load();
  uint64_t gen = 0;
  {
    std::lock_guard lk(sw.mu);
    sw.pins = table;
    sw.pinned = xrayJoin(std::vector<std::string>(members.begin(), members.end()), ",");
    sw.balancer = xrayJoin(order, ",");
    sw.until = base::Now() + std::chrono::milliseconds(pinMs);
    // The timer carries this number. Any later pin or release advances it, which makes an outdated
    // callback return without effect.
    gen = ++sw.gen;
    // A weak reference keeps the pending timer from holding the transport alive for the length of
    // the pin.
    std::weak_ptr<xrayTransport> weak = weak_from_this();
    sw.releaseTimer.Stop();
    sw.releaseTimer = base::Timer::After(std::chrono::milliseconds(pinMs), [weak, table, gen] {
      if (auto t = weak.lock()) t->releaseRouteSwitch(table, gen);
    });
  }
  if (!notes.empty()) descs.push_back("left on their own strategy: " + xrayJoin(notes, "; "));
  // The length is shown in whole seconds, so a 300 ms pin reads as 0s.
  logReconnect(
      "route severely degraded ({}ms) → SEAMLESS switch: new connections pinned {} for {}s, tunnel + open connections "
      "untouched",
      rtt, xrayJoin(descs, ", "), pinMs / 1000);
  return true;
}

void xrayTransport::releaseRouteSwitch(const std::map<std::string, std::string>& table, uint64_t gen) {
  std::string was;
  {
    std::lock_guard lk(sw.mu);
    // Another pin or release came in between, and the state now belongs to it.
    if (sw.gen != gen) return;
    was = sw.pinned;
    sw.pins.clear();
    sw.pinned.clear();
    sw.balancer.clear();
    sw.until = {};
    ++sw.gen;
  }
  if (was.empty()) return;
  // Looked up anew because the instance may have gone since the pin was set; without one there is
  // no override to clear.
  auto eng = xrayRouter();
  if (!eng) return;
  // An empty member clears the override, which hands the choice back to the balancer's strategy.
  for (const auto& [bal, member] : table) eng->router().SetOverrideTarget(bal, "");
  logReconnect("route pin on {} released — the balancer's own strategy decides again", was);
}

std::string xrayTransport::xrayRouteSummaryLine() { return xrayPoolHealthLine(members()); }

}  // namespace config
