/*
 * Turns a platform options document and the live URL-test state into a readable route block for
 * the route log and a matching decision record. The options are parsed once into a map by tag, and
 * the label, server and description helpers read that map. The main report polls the source until
 * its groups have a current member or time runs out, joins members with their recorded delays,
 * then appends the block before storing the decision. A check begins with the reset at the end,
 * since the Shadowsocks note writes nothing while the shared flag is set.
 */
#include "core/config/supervision/route_report.h"

#include <charconv>
#include <cmath>
#include <memory>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "core/config/routelog/corelog.h"
#include "core/config/routelog/routelog.h"
#include "core/config/supervision/route_decision.h"
#include "core/config/supervision/supervision_clock.h"
#include "platform/base/text.h"
#include "platform/base/timer.h"

namespace config {

std::atomic<bool> coreRouteLogged{false};

const std::string_view kShadowsocksRouteReason =
    "Vestrel (Shadowsocks) core — single server, one fixed route; the universal proxy platform's multi-route "
    "selection does not apply";

namespace {

using nlohmann::json;


// A missing key, a value that is not a string and an outbound that is not an object all give the
// empty string, so callers need a single emptiness test and no type checks. A key that holds ""
// looks the same as an absent one.
std::string textMember(const sbOutbound& o, const char* key) {
  if (!o.is_object()) return "";
  auto it = o.find(key);
  if (it == o.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

// Guards the hook below, which is set and read through it. The function object is allocated once
// and never freed, so a late call during static destruction still finds it intact.
std::mutex singleServerMu;
std::function<void(bool)>& singleServerHook() {
  static auto* h = new std::function<void(bool)>();
  return *h;
}

const sbOutbound* lookup(const sbOutboundMap& outbounds, const std::string& tag) {
  auto it = outbounds.find(tag);
  return it == outbounds.end() ? nullptr : &it->second;
}

// An unknown tag is labelled through a null outbound, which comes out as "unknown".
std::string labelOf(const sbOutboundMap& outbounds, const std::string& tag) {
  const sbOutbound* o = lookup(outbounds, tag);
  return sbProtocolLabel(o ? *o : sbOutbound());
}

void addLine(std::string& block, std::string_view line) {
  block += line;
  block += '\n';
}

// What the history says about one group member. A delay of 0 stands for no measurement, so live is
// set exactly when delay is above 0.
struct MemberState {
  std::string tag;
  bool live = false;
  uint16_t delay = 0;
};

}  // namespace

std::string sbProtocolLabel(const sbOutbound& outbound) {
  std::string type = textMember(outbound, "type");
  if (type.empty()) return "unknown";
  static const std::map<std::string, std::string, std::less<>> kLabels = {
      {"socks", "SOCKS"},         {"vless", "VLESS"},          {"vmess", "VMess"},
      {"direct", "Direct"},       {"trojan", "Trojan"},        {"urltest", "URLTest group"},
      {"selector", "Selector group"}, {"hysteria2", "Hysteria2"}, {"shadowsocks", "Shadowsocks"},
  };
  auto it = kLabels.find(type);
  // A type without an entry is shown as written: "tuic" stays "tuic".
  return it == kLabels.end() ? type : it->second;
}

std::pair<sbOutboundMap, std::string> sbOutboundsByTag(std::string_view options) {
  // With exceptions turned off, malformed text comes back as a discarded value, so bad input ends
  // in an empty result and not in a throw.
  auto doc = json::parse(options, nullptr, false);
  if (doc.is_discarded() || !(doc.is_object() || doc.is_null())) return {};
  sbOutboundMap out;
  std::string final;
  if (doc.is_null()) return {};
  if (auto it = doc.find("outbounds"); it != doc.end() && !it->is_null()) {
    if (!it->is_array()) return {};
    for (const auto& o : *it) {
      if (o.is_null()) continue;
      // Null entries are skipped, but any other entry that is not an object rejects the whole
      // document, including outbounds already collected.
      if (!o.is_object()) return {};
      std::string tag = textMember(o, "tag");
      auto t = o.find("tag");
      // textMember cannot tell a missing tag from an empty one, so the member is looked up again:
      // no tag skips the outbound, while "" is kept under the empty key. When two outbounds share
      // a tag, the later one replaces the earlier.
      if (t == o.end() || !t->is_string()) continue;
      out[tag] = o;
    }
  }
  if (auto it = doc.find("route"); it != doc.end() && !it->is_null()) {
    if (!it->is_object()) return {};
    if (auto f = it->find("final"); f != it->end() && !f->is_null()) {
      if (!f->is_string()) return {};
      final = f->get<std::string>();
    }
  }
  return {std::move(out), std::move(final)};
}

std::string sbHopPortFromSpecs(const std::vector<std::string>& specs) {
  for (const auto& spec : specs) {
    std::string_view s = base::TrimASCIISpace(spec);
    // A range counts by its lower end: "443:450" and "2000-3000" are cut to "443" and "2000". The
    // second trim allows for blanks before the separator.
    size_t cut = s.find_first_of(":-");
    if (cut != std::string_view::npos) s = base::TrimASCIISpace(s.substr(0, cut));
    std::string_view digits = s;
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    // Ten digits always fit in 64 bits, so the conversion below cannot overflow and its result
    // needs no check; the range test then turns away values such as 0 or 70000 and the loop tries
    // the next spec.
    if (digits.empty() || digits.size() > 10) continue;
    bool ok = true;
    for (char c : digits) ok = ok && c >= '0' && c <= '9';
    if (!ok) continue;
    uint64_t v = 0;
    std::from_chars(digits.data(), digits.data() + digits.size(), v);
    // Printing the parsed number normalises the text, so "+0443" becomes "443".
    if (v >= 1 && v <= 65535) return std::to_string(v);
  }
  return "";
}

std::string sbHopPort(const sbOutbound& outbound) {
  if (!outbound.is_object()) return "";
  auto it = outbound.find("server_ports");
  if (it == outbound.end() || !it->is_array()) return "";
  std::vector<std::string> specs;
  for (const auto& e : *it) {
    if (e.is_string()) specs.push_back(e.get<std::string>());
  }
  return sbHopPortFromSpecs(specs);
}

std::string sbServerHostPort(const sbOutbound& outbound) {
  std::string server = textMember(outbound, "server");
  if (server.empty()) return "";
  std::string port;
  auto it = outbound.find("server_port");
  if (it != outbound.end() && it->is_number()) {
    // JSON may carry the port as 443.0, which is a floating value; truncating it gives "443",
    // where a plain dump would keep the fraction.
    double v = it->get<double>();
    port = it->is_number_integer() ? it->dump() : std::to_string(static_cast<int64_t>(std::trunc(v)));
  } else if (it != outbound.end() && it->is_string() && !it->get<std::string>().empty()) {
    port = it->get<std::string>();
  } else {
    // Reached when server_port is absent, an empty string or of another type; the port-hopping
    // list then supplies the port, if it has a usable one.
    port = sbHopPort(outbound);
  }
  if (port.empty()) return server;
  // A colon in the server is taken as a sign of an IPv6 literal; without brackets, 2001:db8::1 and
  // port 443 would run together as one address.
  if (server.find(':') != std::string::npos) return "[" + server + "]:" + port;
  return server + ":" + port;
}

std::string sbRouteServer(const sbOutboundMap& outbounds, const std::string& tag) {
  const sbOutbound* o = lookup(outbounds, tag);
  if (!o) return "";
  std::string out = sbServerHostPort(*o);
  std::string detour = textMember(*o, "detour");
  if (!detour.empty()) {
    // One level of detour is followed: a detour of the detour does not appear. A detour tag that
    // is not in the map, or an outbound without a server such as a direct one, adds nothing.
    if (const sbOutbound* d = lookup(outbounds, detour)) {
      std::string via = sbServerHostPort(*d);
      if (!via.empty()) out += " via " + via;
    }
  }
  return out;
}

std::string sbDescribeRoute(const sbOutboundMap& outbounds, const std::string& tag) {
  const sbOutbound* o = lookup(outbounds, tag);
  // Keeps a route readable when the options could not be parsed, because the map is then empty and
  // the tag is all that is known.
  if (!o) return tag;
  std::string out = sbProtocolLabel(*o);
  std::string hp = sbServerHostPort(*o);
  if (!hp.empty()) out += " → " + hp;
  std::string detour = textMember(*o, "detour");
  if (!detour.empty()) {
    if (const sbOutbound* d = lookup(outbounds, detour)) {
      std::string via = sbServerHostPort(*d);
      if (!via.empty()) out += " via " + via;
    }
  }
  if (!tag.empty()) out += "  [" + tag + "]";
  return out;
}

namespace {

// Appends to the caller's block without the opening and closing lines, so a report on several
// groups can put one section after another inside a single frame.
void renderSection(std::string& block, std::string_view connected, std::string_view reason, bool live,
                   const std::vector<std::string>& notes, const std::vector<routeAlt>& alts) {
  addLine(block, fmt::format("{}{}", live ? "✓ Connected via: " : "⚠ Fallback (no live route): ", connected));
  addLine(block, fmt::format("  reason: {}", reason));
  for (const auto& n : notes) addLine(block, "  " + n);
  if (alts.empty()) {
    addLine(block, "  (no other routes were offered)");
    return;
  }
  addLine(block, fmt::format("  Other routes offered ({}):", alts.size()));
  for (const auto& a : alts) addLine(block, fmt::format("   • {} — {}", a.desc, a.reason));
}

}  // namespace

std::string renderPoolRouteBlockNotes(std::string_view connected, std::string_view reason, bool live,
                                      const std::vector<std::string>& notes, const std::vector<routeAlt>& alts) {
  std::string block;
  addLine(block, kRouteBlockOpen);
  renderSection(block, connected, reason, live, notes, alts);
  addLine(block, kRouteBlockClose);
  return block;
}

void reportRouteDecision(std::string_view options, RouteOutboundSource* src, RouteHistorySource* history,
                         const RouteReportWait& wait) {
  if (!src) return;
  try {
    auto groups = src->urlTestGroups();
    auto [outbounds, finalTag] = sbOutboundsByTag(options);

    if (!groups.empty()) {
      const auto& g = groups.front();
      // A provisional choice from the first group: its current member, or its first member while
      // there is none.
      std::string pick = !g.now.empty() ? g.now : (g.members.empty() ? std::string() : g.members.front());
      if (!pick.empty()) {
        routeDecision pre;
        pre.chosen = {labelOf(outbounds, pick), pick, sbRouteServer(outbounds, pick),
                      "selected route (measuring alternatives)", 0};
        // Stored before the wait, which may take seconds, so a reader of the decision finds the
        // likely route meanwhile. The final store at the end supersedes it; if the report faults
        // in between, this one stays.
        SetLastRouteDecision(pre);
      }
      // Wait for the URL tests to give every group a current member.
      auto deadline = supervisionSteadyNow() + wait.total;
      // The groups are checked before the clock, so a round in which each has a current member
      // ends the wait at once, and time running out simply leaves the last answer in use. With the
      // defaults, 140 sleeps of 50 ms fill the 7 s.
      while (true) {
        bool allSet = true;
        for (const auto& cur : groups) allSet = allSet && !cur.now.empty();
        if (allSet || supervisionSteadyNow() >= deadline) break;
        if (wait.sleep) {
          wait.sleep(wait.poll);
        } else {
          base::SleepFor(wait.poll);
        }
        groups = src->urlTestGroups();
      }
    }

    std::string block;
    addLine(block, kRouteBlockOpen);

    if (groups.empty()) {
      std::string tag = finalTag;
      const sbOutbound* o = lookup(outbounds, tag);
      // The final tag may name an outbound with no server, such as a direct one. The first
      // outbound in tag order that has a server is shown instead; if there is none, the final tag
      // stands.
      if (!o || sbServerHostPort(*o).empty()) {
        for (const auto& [t, ob] : outbounds) {
          if (!sbServerHostPort(ob).empty()) {
            tag = t;
            break;
          }
        }
      }
      constexpr std::string_view kSingle = "single configured route (no alternatives offered)";
      addLine(block, "✓ Connected via: " + sbDescribeRoute(outbounds, tag));
      addLine(block, fmt::format("  reason: {}", kSingle));
      addLine(block, kRouteBlockClose);
      appendRouteLog(block);
      routeDecision d;
      d.chosen = {labelOf(outbounds, tag), tag, sbRouteServer(outbounds, tag), std::string(kSingle), 0};
      SetLastRouteDecision(d);
      return;
    }

    routeDecision d;
    for (const auto& g : groups) {
      std::vector<MemberState> members;
      int liveCount = 0;
      const MemberState* fastest = nullptr;
      for (const auto& m : g.members) {
        MemberState st{m, false, 0};
        std::string key = src->realTag(m);
        // Delays may be recorded under another tag than the member's own, as for a nested group;
        // an empty answer falls back to the member itself. Without a history source no member
        // counts as live.
        if (key.empty()) key = m;
        if (history) {
          if (auto delay = history->delay(key); delay && *delay != 0) {
            st.live = true;
            st.delay = *delay;
          }
        }
        members.push_back(st);
      }
      // A separate pass, because fastest points into the vector and another push_back could move
      // its elements. On equal delays the earlier member stays.
      for (const auto& st : members) {
        if (!st.live) continue;
        ++liveCount;
        if (!fastest || st.delay < fastest->delay) fastest = &st;
      }
      // The group's own current member comes first, then the lowest measured delay, then the first
      // configured member. The chosen tag stays empty just when the group has neither a current
      // member nor any members.
      std::string chosen = g.now;
      if (chosen.empty() && fastest) chosen = fastest->tag;
      if (chosen.empty() && !g.members.empty()) chosen = g.members.front();

      bool chosenLive = false;
      uint16_t chosenDelay = 0;
      for (const auto& st : members) {
        if (st.tag == chosen) {
          chosenLive = st.live;
          chosenDelay = st.delay;
          break;
        }
      }

      std::string reason;
      if (chosenLive && liveCount > 1) {
        reason = fmt::format("fastest responding path — RTT {}ms (lowest of {} live routes)", chosenDelay, liveCount);
      } else if (chosenLive) {
        reason = fmt::format("only responding path — RTT {}ms", chosenDelay);
      } else {
        reason =
            "no route passed its liveness probe in time — the exit is likely DOWN; using the first configured "
            "route as a placeholder (NOT a verified-live path)";
      }
      d.chosen = {labelOf(outbounds, chosen), chosen, sbRouteServer(outbounds, chosen), reason, chosenDelay};

      std::vector<routeAlt> alts;
      for (const auto& st : members) {
        if (st.tag == chosen) continue;
        std::string state;
        // The comparison is made only against a live choice. With the choice at 120 ms, a member
        // at 200 ms is called slower, while one at 80 ms just shows its delay.
        if (st.live && chosenLive && chosenDelay <= st.delay) {
          state = fmt::format("live, RTT {}ms (slower than the selected route)", st.delay);
        } else if (st.live) {
          state = fmt::format("live, RTT {}ms", st.delay);
        } else {
          state = "no response within the probe window (not selected)";
        }
        alts.push_back({sbDescribeRoute(outbounds, st.tag), state});
        d.alternatives.push_back(
            {labelOf(outbounds, st.tag), st.tag, sbRouteServer(outbounds, st.tag), state, st.delay});
      }
      renderSection(block, sbDescribeRoute(outbounds, chosen), reason, chosenLive, {}, alts);
    }
    addLine(block, kRouteBlockClose);
    appendRouteLog(block);
    SetLastRouteDecision(d);
  } catch (...) {
    // A fault in the report ends it; the tunnel is not affected.
  }
}

void setSingleServerRouteHook(std::function<void(bool)> hook) {
  std::lock_guard lk(singleServerMu);
  singleServerHook() = std::move(hook);
}

void noteSingleServerRoute(bool single) {
  std::function<void(bool)> hook;
  {
    std::lock_guard lk(singleServerMu);
    // The hook is copied under the lock and called after it is released, so a hook may itself
    // replace the hook without deadlock. A copy already taken can still run after a replacement,
    // so whatever it captures must live long enough.
    hook = singleServerHook();
  }
  if (hook) hook(single);
}

void LogShadowsocksRoute(std::string_view server) {
  // The flag is read but not set here, so a second call in the same check would write a second
  // block. Both early exits also leave the hook uncalled.
  if (coreRouteLogged.load() || server.empty()) return;
  noteSingleServerRoute(true);
  std::string block;
  addLine(block, kRouteBlockOpen);
  addLine(block, fmt::format("✓ Connected via: Shadowsocks → {}", server));
  addLine(block, fmt::format("  reason: {}", kShadowsocksRouteReason));
  addLine(block, kRouteBlockClose);
  appendRouteLog(block);
  routeDecision d;
  d.chosen = {"Shadowsocks", "", std::string(server), std::string(kShadowsocksRouteReason), 0};
  SetLastRouteDecision(d);
}

void BeginParseRoute() {
  // Flag and decision are cleared along with the new generation, so nothing from the previous
  // check passes for a result of this one. The log mutex is held for the rotation alone.
  bumpRouteLogGeneration();
  coreRouteLogged.store(false);
  ClearRouteDecision();
  if (!routeLogFile().empty()) {
    std::lock_guard lk(routeLogMu());
    rotateSingboxLog(true);
  } else {
    resetRouteLog();
  }
}

std::vector<std::string> singboxWin7DialerPins(std::string_view, bool) { return {}; }

}  // namespace config
