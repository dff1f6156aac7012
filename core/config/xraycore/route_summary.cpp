/*
 * Turns an engine configuration into short descriptions for people and into flags about how its
 * outbounds carry connections. Functions that take the JSON text decode it afresh on each call,
 * and a text that does not decode gives an empty or false result where they return data. The
 * summary of a single outbound is the common base: the connect line, the route description and the
 * reported decision are all built from its fields. The selection block joins these descriptions
 * with the observatory's members, whose order decides which route is shown as chosen.
 */
#include "core/config/xraycore/route_summary.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "core/config/legs/meta.h"
#include "core/config/legs/model.h"
#include "core/config/legs/readers.h"
#include "core/config/supervision/route_decision.h"
#include "core/config/supervision/route_report.h"
#include "core/config/xray/fold.h"
#include "core/config/xray/intake.h"
#include "core/config/xraycore/xray_transport.h"

namespace config {

namespace {

// The "outbounds" list (key in any letter case) of a decoded configuration.
const ConfigNode* sumOutbounds(const ConfigNode& cfg) {
  // The result points into `cfg`, so the decoded configuration must outlive it.
  const ConfigNode* obs = xrayGetFold(cfg, "outbounds");
  return obs && obs->IsList() ? obs : nullptr;
}

// The hop an outbound dials through: sockopt.dialerProxy, else
// proxySettings.tag.
std::string sumHopTag(const ConfigNode& ob) {
  // When both are set, dialerProxy wins. An empty text counts as not set, and an empty result
  // means the outbound has no hop.
  const ConfigNode& ss = ob["streamSettings"];
  if (ss.IsMap()) {
    const ConfigNode& so = ss["sockopt"];
    if (so.IsMap() && !xrayText(so, "dialerProxy").empty()) return xrayText(so, "dialerProxy");
  }
  const ConfigNode& ps = ob["proxySettings"];
  if (ps.IsMap() && !xrayText(ps, "tag").empty()) return xrayText(ps, "tag");
  return "";
}

// Multiplexing counts unless the concurrency is negative (UDP only).
bool sumMuxed(const ConfigNode& ob) {
  const ConfigNode& mux = ob["mux"];
  // Only a real boolean switches multiplexing on; a text such as "true" does not.
  if (!mux.IsMap() || !mux["enabled"].IsBool() || !mux["enabled"].AsBool()) return false;
  const ConfigNode& c = mux["concurrency"];
  // A missing concurrency, or one that is not a number, still counts as multiplexed, and so does
  // 0; -1 does not.
  return !c.IsNumber() || c.AsNumber() >= 0;
}

}  // namespace

xrayRouteSummary xraySummarizeOutbound(const ConfigNode* ob) {
  xrayRouteSummary s;
  if (!ob || !ob->IsMap()) return s;
  s.tag = xrayText(*ob, "tag");
  s.protocol = xrayText(*ob, "protocol");
  const ConfigNode& ss = (*ob)["streamSettings"];
  if (ss.IsMap()) {
    s.network = xrayText(ss, "network");
    s.security = xrayText(ss, "security");
  }
  // The network is filled in when not configured, so later code can print it without a check of
  // its own.
  if (s.network.empty()) s.network = xrayLegsIsAWG(*ob) ? "udp" : "tcp";
  if (const ConfigNode* entry = xrayServerEntry(*ob)) {
    const ConfigNode& users = (*entry)["users"];
    // The flow is taken from the first user of the server entry; further users are not looked at.
    if (users.IsList() && !users.AsList().empty() && users.AsList()[0].IsMap()) {
      s.flow = xrayText(users.AsList()[0], "flow");
    }
  }
  const ConfigNode& mux = (*ob)["mux"];
  if (mux.IsMap() && mux["enabled"].IsBool() && mux["enabled"].AsBool()) {
    // 8 stands when the concurrency is missing or truncates to 0. Otherwise the truncated value is
    // kept with its sign: 16.9 gives 16, and -1 stays -1, which line() uses to show UDP
    // multiplexing alone.
    s.mux = 8;
    const ConfigNode& c = mux["concurrency"];
    if (c.IsNumber() && std::trunc(c.AsNumber()) != 0) s.mux = static_cast<int64_t>(std::trunc(c.AsNumber()));
    const ConfigNode& x = mux["xudpConcurrency"];
    if (x.IsNumber() && x.AsNumber() > 0) s.xudp = static_cast<int64_t>(std::trunc(x.AsNumber()));
  }
  s.chained = !sumHopTag(*ob).empty();
  return s;
}

xrayRouteSummary xraySummarize(std::string_view json) {
  auto cfg = xrayDecodeObject(json);
  if (!cfg) return {};
  const ConfigNode* obs = sumOutbounds(*cfg);
  if (!obs || obs->AsList().empty()) return {};
  // The first outbound is the engine's default route, used for traffic that no routing rule
  // matches.
  return xraySummarizeOutbound(&obs->AsList()[0]);
}

// With vless, tcp, tls, mux 8, xudp 16 and tag a, the text is "Connected via xray: vless (tcp+tls,
// mux=8/xudp=16) [a]". With mux -1 the same xudp appears alone as "xudp=16", and with mux 0
// neither appears.
std::string xrayRouteSummary::line(std::string_view server) const {
  std::string out = "Connected via xray: ";
  out += protocol.empty() ? "?" : protocol;
  out += " (" + network;
  if (!security.empty() && security != "none") out += "+" + security;
  if (!flow.empty()) out += ", flow=" + flow;
  if (mux > 0) {
    out += fmt::format(", mux={}", mux);
    if (xudp > 0) out += fmt::format("/xudp={}", xudp);
  } else if (mux < 0 && xudp > 0) {
    out += fmt::format(", xudp={}", xudp);
  }
  if (chained) out += ", chained";
  out += ")";
  if (!tag.empty()) out += " [" + tag + "]";
  if (!server.empty()) out += " → " + std::string(server);
  return out;
}

std::string xrayProtoLabel(std::string_view protocol) {
  static const std::map<std::string, std::string, std::less<>> labels = {
      {"", "unknown"},        {"vless", "VLESS"},  {"vmess", "VMess"},         {"trojan", "Trojan"},
      {"shadowsocks", "Shadowsocks"}, {"socks", "SOCKS"}, {"http", "HTTP"}, {"hysteria", "Hysteria2"},
      {"freedom", "Direct"},  {"blackhole", "Block"},
  };
  auto it = labels.find(xrayLower(xrayTrim(protocol)));
  // The lookup ignores case and outer spaces, but an unknown protocol is returned exactly as it
  // was given.
  return it == labels.end() ? std::string(protocol) : it->second;
}

std::map<std::string, ConfigNode> xrayOutboundsByTagMap(std::string_view json) {
  std::map<std::string, ConfigNode> out;
  auto cfg = xrayDecodeObject(json);
  if (!cfg) return out;
  const ConfigNode* obs = sumOutbounds(*cfg);
  if (!obs) return out;
  for (const auto& ob : obs->AsList()) {
    // Outbounds without a tag are left out, and with duplicate tags the last one stays. The nodes
    // are copied, so the map remains valid after the decoded configuration is gone.
    if (ob.IsMap() && !xrayText(ob, "tag").empty()) out[xrayText(ob, "tag")] = ob;
  }
  return out;
}

std::string xrayDescribeRoute(const std::map<std::string, ConfigNode>& outbounds, const std::string& tag) {
  auto it = outbounds.find(tag);
  // A tag that is not in the map is returned bare, so the caller still has something to show.
  if (it == outbounds.end()) return tag;
  const ConfigNode& ob = it->second;
  xrayRouteSummary s = xraySummarizeOutbound(&ob);
  std::string out = xrayProtoLabel(s.protocol);
  if (std::string hp = xrayServerHostPort(ob); !hp.empty()) out += " → " + hp;
  // Only the first hop is named. If it is not in the map or has no server address, the "via" part
  // is dropped.
  if (std::string hop = sumHopTag(ob); !hop.empty()) {
    auto h = outbounds.find(hop);
    if (h != outbounds.end()) {
      if (std::string hp = xrayServerHostPort(h->second); !hp.empty()) out += " via " + hp;
    }
  }
  if (!tag.empty()) out += "  [" + tag + "]";
  std::vector<std::string> details;
  if (!s.network.empty()) {
    details.push_back(s.network + (!s.security.empty() && s.security != "none" ? "+" + s.security : ""));
  }
  if (!s.flow.empty()) details.push_back("flow=" + s.flow);
  // A negative mux prints nothing here, not even the xudp value, unlike line().
  if (s.mux > 0) details.push_back(fmt::format("mux={}", s.mux) + (s.xudp > 0 ? fmt::format("/xudp={}", s.xudp) : ""));
  if (!details.empty()) out += "  (" + xrayJoin(details, ", ") + ")";
  return out;
}

std::string xrayBalancerStrategy(std::string_view json) {
  auto cfg = xrayDecodeObject(json);
  if (!cfg) return "";
  const ConfigNode* routing = xrayGetFold(*cfg, "routing");
  if (!routing || !routing->IsMap()) return "";
  const ConfigNode* bals = xrayGetFold(*routing, "balancers");
  if (!bals || !bals->IsList() || bals->AsList().empty()) return "";
  // Only the first balancer is read. The type is returned in lower case, so callers must compare
  // with "leastping"; an empty text means no strategy could be read.
  const ConfigNode* st = xrayGetFold(bals->AsList()[0], "strategy");
  if (!st || !st->IsMap()) return "";
  const ConfigNode* ty = xrayGetFold(*st, "type");
  return ty && ty->IsString() ? xrayLower(xrayTrim(ty->AsString())) : "";
}

std::string xrayRenderSelection(std::string_view json, const std::vector<xrayMember>& members) {
  auto outbounds = xrayOutboundsByTagMap(json);
  // Without members there was no choice to explain, so the block describes the default outbound
  // and says so.
  if (members.empty()) {
    std::string block;
    block += std::string(kRouteBlockOpen) + "\n";
    block += "✓ Connected via: " + xrayDescribeRoute(outbounds, xraySummarize(json).tag) + "\n";
    block += "  reason: single configured route (no alternatives offered)\n";
    block += std::string(kRouteBlockClose) + "\n";
    return block;
  }
  // The front member is taken as the chosen route, so the caller must pass the list best first.
  const xrayMember& chosen = members.front();
  const int64_t live = std::count_if(members.begin(), members.end(), [](const xrayMember& m) { return m.alive; });
  const std::string strategy = xrayBalancerStrategy(json);
  std::string reason;
  // This case is tested first because the texts below quote the chosen route's delay, which means
  // nothing when its probe did not succeed.
  if (!chosen.alive) {
    reason =
        "no route passed the observatory probe in time — the exit is likely DOWN; showing the first configured route "
        "as a placeholder (NOT a verified-live path)";
  } else if (strategy == "leastping" && live > 1) {
    reason = fmt::format("fastest responding path — RTT {}ms (lowest of {} live routes, balancer strategy leastPing)",
                         chosen.delayMs, live);
  } else if (live > 1) {
    reason = fmt::format(
        "{} live routes; the balancer's {} strategy picks per connection, so this is the fastest one (RTT {}ms), not "
        "necessarily the one carrying a given connection",
        live, strategy.empty() ? "random" : strategy, chosen.delayMs);
  } else {
    // The chosen route is alive here and `live` is not above 1, so it is the only one that
    // answered.
    reason = fmt::format("only responding path — RTT {}ms", chosen.delayMs);
  }
  std::vector<routeAlt> alts;
  for (size_t i = 1; i < members.size(); ++i) {
    const xrayMember& m = members[i];
    std::string why;
    if (!m.alive) {
      why = "no response within the probe window (not selected)";
    } else if (!chosen.alive || chosen.delayMs > m.delayMs) {
      why = fmt::format("live, RTT {}ms", m.delayMs);
    } else {
      why = fmt::format("live, RTT {}ms (slower than the selected route)", m.delayMs);
    }
    alts.push_back({xrayDescribeRoute(outbounds, m.tag), why});
  }
  return renderPoolRouteBlockNotes(xrayDescribeRoute(outbounds, chosen.tag), reason, chosen.alive, {}, alts);
}

std::string xrayTransport::xrayRouteSelectionBlock(std::string_view json) {
  return xrayRenderSelection(json, xrayAliveMembers());
}

void xrayReportRouteDecision(std::string_view json, std::string_view firstHop) {
  xrayRouteSummary s = xraySummarize(json);
  std::string reason = "xray: configured default route";
  // Multiplexing is mentioned only for a positive value, so an outbound that multiplexes UDP alone
  // gets the plain reason.
  if (s.mux > 0) {
    reason += fmt::format(" (mux={}", s.mux);
    if (s.xudp > 0) reason += fmt::format(", xudp={}", s.xudp);
    reason += ")";
  }
  routeDecision d;
  d.chosen.protocol = (s.protocol.empty() ? "unknown" : s.protocol) + "/" + s.network + "/xray";
  d.chosen.name = s.tag;
  d.chosen.server = std::string(firstHop);
  d.chosen.reason = reason;
  // No delay is measured on this path, so none is reported.
  d.chosen.rttMs = 0;
  SetLastRouteDecision(d);
}

// Asks about the mux setting alone, while xrayAnySharedCarrier asks whether connections share a
// carrier. Both answer false for a text that does not decode.
bool xrayAnyMuxEnabled(std::string_view json) {
  auto cfg = xrayDecodeObject(json);
  const ConfigNode* obs = cfg ? sumOutbounds(*cfg) : nullptr;
  if (!obs) return false;
  return std::any_of(obs->AsList().begin(), obs->AsList().end(),
                     [](const ConfigNode& ob) { return ob.IsMap() && sumMuxed(ob); });
}

bool xrayAnySharedCarrier(std::string_view json) {
  auto cfg = xrayDecodeObject(json);
  const ConfigNode* obs = cfg ? sumOutbounds(*cfg) : nullptr;
  if (!obs) return false;
  return std::any_of(obs->AsList().begin(), obs->AsList().end(),
                     [](const ConfigNode& ob) { return ob.IsMap() && xrayLegsCarrierShared(ob); });
}

std::map<std::string, xrayObShape> xrayOutboundShapes(std::string_view json, const std::vector<std::string>& awgLegs,
                                                      bool* ok) {
  std::map<std::string, xrayObShape> out;
  // `ok` separates a text that cannot be decoded from one without outbounds, as both can give an
  // empty map. It may be null.
  if (ok) *ok = false;
  auto cfg = xrayDecodeObject(json);
  if (!cfg) return out;
  if (ok) *ok = true;
  ConfigNode* obs = xrayGetFold(*cfg, "outbounds");
  if (obs && obs->IsList()) {
    // The index holds pointers to outbounds, so the decoded configuration must stay in place while
    // it is used.
    xrayTagIndex idx = xrayLegsTagMap(*obs);
    for (const auto& ob : obs->AsList()) {
      if (!ob.IsMap() || xrayText(ob, "tag").empty()) continue;
      xrayObShape sh;
      sh.muxed = sumMuxed(ob);
      sh.shared = xrayLegsCarrierShared(ob);
      // An outbound with a carrier of its own still counts as shared when a hop of its chain is:
      // if a dials through b and b's carrier is shared, a is marked shared too. One such hop
      // settles it.
      if (!sh.shared) {
        for (const auto& hop : xrayLegsChainOf(idx, ob).hops) {
          auto h = idx.find(hop);
          // A hop may name a tag that the configuration does not have, so the lookup is checked
          // before its node is used.
          if (h != idx.end() && h->second && xrayLegsCarrierShared(*h->second)) {
            sh.shared = true;
            break;
          }
        }
      }
      out[xrayText(ob, "tag")] = sh;
    }
  }
  // These entries are written last, so they replace what was worked out above for the same tag,
  // and they are added even when the configuration has no such outbound.
  for (const auto& tag : awgLegs) out[tag] = {false, true};
  return out;
}

}  // namespace config
