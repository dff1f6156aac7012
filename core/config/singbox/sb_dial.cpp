// Dialing through the main outbound with fallback over the group's alive
// members, route avoidance, and the switch away from a degraded route.
#include <algorithm>
#include <chrono>

#include "core/config/singbox/sb_core.h"
#include "core/config/supervision/reconnect_log.h"

namespace config {

namespace {
constexpr auto kSbFailAvoid = std::chrono::seconds(45);
constexpr auto kSbDegradedAvoid = std::chrono::seconds(300);
constexpr int kSbFailStreak = 3;
}  // namespace

std::string singBoxTransport::avoided() {
  std::lock_guard<std::mutex> l(avoidMu);
  if (avoidTag.empty() || base::Now() >= avoidUntil) return "";
  return avoidTag;
}

void singBoxTransport::setAvoid(const std::string& tag, base::Duration d) {
  std::lock_guard<std::mutex> l(avoidMu);
  avoidTag = tag;
  avoidUntil = base::Now() + d;
}

std::string singBoxTransport::selectedRealTag() const {
  auto s = snap();
  if (!s.out || !s.inst) return "";
  if (!dynamic_cast<singbox::Group*>(s.out.get())) return "";
  return sbRealTag(&s.inst->inst->Outbounds(), *s.out);
}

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
  std::stable_sort(alive.begin(), alive.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
  std::vector<singbox::OutboundPtr> out;
  for (auto& [m, d] : alive) out.push_back(m);
  return out;
}

base::Result<base::StreamConnPtr> singBoxTransport::dialAliveMembersExcept(const base::Context& ctx,
                                                                           const std::string& address,
                                                                           const std::string& except) {
  auto s = snap();
  if (!s.inst) return base::NewError("singbox: transport closed");
  auto& mgr = s.inst->inst->Outbounds();
  auto candidates = aliveMembersSorted();
  const std::string avoid = avoided();
  if (!avoid.empty()) {
    std::vector<singbox::OutboundPtr> kept;
    for (const auto& m : candidates)
      if (sbRealTag(&mgr, *m) != avoid) kept.push_back(m);
    if (!kept.empty()) candidates = std::move(kept);
  }
  std::vector<std::string> failed;
  for (const auto& m : candidates) {
    std::string real = sbRealTag(&mgr, *m);
    if (!except.empty() && real == except) continue;
    auto c = m->DialContext(ctx, address);
    if (c) {
      for (const auto& f : failed) s.inst->inst->History()->Delete(f);
      return c;
    }
    failed.push_back(real);
  }
  return base::NewError("singbox: no alive member carried the connection");
}

bool singBoxTransport::noteSelectedDialFailure() {
  std::lock_guard<std::mutex> l(dialFailMu);
  if (++failStreak < kSbFailStreak) return false;
  failStreak = 0;
  return true;
}

void singBoxTransport::noteDialSuccess() {
  std::lock_guard<std::mutex> l(dialFailMu);
  failStreak = 0;
}

base::Result<base::StreamConnPtr> singBoxTransport::dialOutbound(const base::Context& ctx, std::string_view address,
                                                                 bool background) {
  auto s = snap();
  if (!s.out || !s.inst) return base::NewError("singbox: transport closed");
  const std::string addr(address);
  auto group = std::dynamic_pointer_cast<singbox::URLTestGroup>(s.out);
  if (!group) return s.out->DialContext(ctx, addr);
  const auto& history = s.inst->inst->History();

  // New connections go around an avoided selection.
  const std::string selected = selectedRealTag();
  const std::string avoid = avoided();
  if (!avoid.empty() && avoid == selected) {
    if (!background) group->Touch();
    if (auto c = dialAliveMembersExcept(ctx, addr, avoid)) return c;
  }
  if (!background) {
    if (auto m = pickSpreadMember(address, false)) {
      auto c = m->DialContext(ctx, addr);
      if (c) {
        noteDialSuccess();
        return c;
      }
      const std::string real = sbRealTag(&s.inst->inst->Outbounds(), *m);
      auto alt = dialAliveMembersExcept(ctx, addr, real);
      if (!alt) return c.error();
      history->Delete(real);
      return alt;
    }
  }
  if (group->Now().empty()) {
    if (!background) group->Touch();
    if (auto c = dialAliveMembersExcept(ctx, addr, "")) return c;
    return group->DialContext(ctx, addr);
  }
  auto c = group->DialContext(ctx, addr);
  if (c) {
    noteDialSuccess();
    return c;
  }
  auto alt = dialAliveMembersExcept(ctx, addr, "");
  if (!alt) return c.error();
  if (noteSelectedDialFailure() && avoided().empty() && !selected.empty()) {
    setAvoid(selected, kSbFailAvoid);
    logReconnect(
      "selected route {} failed {} dials in a row (a live alternative carried them) → routing NEW connections around it "
      "for {}s (seamless; open connections untouched)",
      selected, kSbFailStreak, std::chrono::duration_cast<std::chrono::seconds>(kSbFailAvoid).count());
  }
  return alt;
}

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
  const bool ok = (probeVia ? probeVia : [](const streamDialFn& d) { return probeLiveness(d); })(
    [alt](const base::Context& ctx, std::string_view a) { return alt->DialContext(ctx, std::string(a)); });
  const int64_t took = std::chrono::duration_cast<std::chrono::milliseconds>(base::Now() - start).count();
  if (!ok) {
    logReconnectGated("route {} degraded ({}ms) but alternative {} ALSO failed its probe — staying", selected,
                      degradedRttMs, altTag);
    return false;
  }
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
