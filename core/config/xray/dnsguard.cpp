/*
 * Rewrites the routing rules of a configuration so that DNS is not sent to outbounds that would
 * carry it outside the tunnel. Two passes, one for rules naming an outbound and one for rules
 * naming a balancer, share xrayCarveDNSRoutes and differ in the callback that says whether a
 * rule's target leaks. For each such rule xrayCarveDNSRule decides to keep, narrow or drop it,
 * with port specifications cut up by xrayPortSpecCarve53. A pass returns one message when it
 * changed something and an empty list otherwise.
 */
#include "core/config/xray/dnsguard.h"

#include <charconv>
#include <unordered_map>

#include <fmt/format.h>

#include "core/config/xray/fold.h"

namespace config {

bool xrayIsDNSLeakOutbound(const ConfigNode& outbound) {
  if (!outbound.IsMap()) return false;
  std::string p = xrayLower(xrayText(outbound, "protocol"));
  return p == "dns" || p == "direct" || p == "freedom";
}

namespace {

// The pointers refer to nodes inside cfg, so the index is good only while the outbounds are not
// changed; the carving edits just the routing rules. When two outbounds share a tag, the later one
// wins.
std::unordered_map<std::string, const ConfigNode*> tagIndex(const ConfigNode& cfg) {
  std::unordered_map<std::string, const ConfigNode*> idx;
  if (const ConfigNode* obs = xrayOutbounds(cfg)) {
    for (const auto& ob : obs->AsList()) {
      if (ob.IsMap() && !xrayText(ob, "tag").empty()) idx[xrayText(ob, "tag")] = &ob;
    }
  }
  return idx;
}

std::optional<uint32_t> decimalPort(std::string_view s) {
  // Five digits are enough for 65535, and the limit keeps the parse from overflowing.
  if (s.empty() || s.size() > 5) return std::nullopt;
  uint32_t v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole text must be consumed, so "53x" is refused, as are signs and inner spaces; 65535
  // passes and 65536 does not.
  if (r.ec != std::errc() || r.ptr != s.data() + s.size() || v > 65535) return std::nullopt;
  return v;
}

// A range of one port is written as a single number: cutting 53 out of "52-53" leaves "52", not
// "52-52".
std::string rangeText(uint32_t a, uint32_t b) { return a == b ? std::to_string(a) : fmt::format("{}-{}", a, b); }

}  // namespace

std::optional<std::vector<std::string>> xrayStringListOf(const ConfigNode& v) {
  std::vector<std::string> out;
  if (v.IsList()) {
    for (const auto& e : v.AsList()) {
      // One entry that is not text makes the whole list unreadable; returning the rest would hide
      // a part of the rule from the caller. Empty entries are not filtered out here.
      if (!e.IsString()) return std::nullopt;
      out.push_back(xrayTrim(e.AsString()));
    }
    return out;
  }
  if (v.IsString()) {
    for (const auto& part : xraySplit(v.AsString(), ',')) out.push_back(xrayTrim(part));
    return out;
  }
  return std::nullopt;
}

// Removes port 53 from a port value and reports what is left. For "50-60,443" the range splits
// into "50-52" and "54-60", so carved is "50-52,54-60,443" and touches53 is set. For "53" alone
// carved is empty, which tells the caller that nothing else was matched. An entry that cannot be
// parsed discards all progress and returns a result with readable false.
xrayPortCarve xrayPortSpecCarve53(const ConfigNode& port) {
  xrayPortCarve r;
  if (port.IsNumber()) {
    auto n = xrayWhole(port, 0, 4294967295.0);
    if (!n) return r;
    r.readable = true;
    if (*n == 53) {
      r.touches53 = true;
    } else {
      r.carved = std::to_string(*n);
    }
    return r;
  }
  if (!port.IsString()) return r;
  std::vector<std::string> kept;
  for (const auto& raw : xraySplit(port.AsString(), ',')) {
    std::string e = xrayTrim(raw);
    if (e.empty()) continue;
    // The variable's value is not known here, so the entry is taken as one that may include 53;
    // the variable flag makes xrayCarveDNSRule drop the rule instead of narrowing it.
    if (xrayHasPrefix(e, "env:")) {
      r.variable = true;
      r.touches53 = true;
      kept.push_back(e);
      continue;
    }
    if (e.find('-') != std::string::npos || e.find("env:") != std::string::npos) {
      size_t dash = e.find('-');
      if (dash == std::string::npos) return xrayPortCarve{};
      auto lo = decimalPort(e.substr(0, dash));
      auto hi = decimalPort(e.substr(dash + 1));
      if (!lo || !hi) return xrayPortCarve{};
      // The range lies wholly on one side of 53 and is kept as written.
      if (*lo > 53 || *hi < 53) {
        kept.push_back(e);
        continue;
      }
      r.touches53 = true;
      // Each side is added only if it has ports: "53-60" leaves just "54-60", and "53-53" leaves
      // nothing.
      if (*lo < 53) kept.push_back(rangeText(*lo, 52));
      if (*hi > 53) kept.push_back(rangeText(54, *hi));
      continue;
    }
    auto p = decimalPort(e);
    if (!p) return xrayPortCarve{};
    if (*p == 53) {
      r.touches53 = true;
    } else {
      kept.push_back(e);
    }
  }
  // Set only once all entries have been understood, so a half-read specification is not used.
  r.readable = true;
  r.carved = xrayJoin(kept, ",");
  return r;
}

// Decides what happens to one rule already known to lead to a leaking target, editing it in place
// when it is narrowed. The fields are looked at in the order network, protocol, port, and the
// first that settles the matter ends the check. A null field counts as absent, and a field that
// cannot be read leaves the rule as it is.
xrayCarveVerdict xrayCarveDNSRule(ConfigNode& rule) {
  if (const ConfigNode* net = rule.Find("network"); net && !net->IsNull()) {
    auto list = xrayStringListOf(*net);
    if (!list) return xrayCarveVerdict::keep;
    if (!list->empty()) {
      bool carries = false;
      for (const auto& e : *list) {
        std::string l = xrayLower(e);
        carries = carries || l == "tcp" || l == "udp";
      }
      // A rule whose networks include neither tcp nor udp is left alone.
      if (!carries) return xrayCarveVerdict::keep;
    }
  }
  if (const ConfigNode* proto = rule.Find("protocol"); proto && !proto->IsNull()) {
    auto list = xrayStringListOf(*proto);
    if (!list) return xrayCarveVerdict::keep;
    std::vector<std::string> others;
    size_t dns = 0;
    for (const auto& e : *list) {
      if (e.empty()) continue;
      if (xrayLower(e) == "dns") {
        ++dns;
      } else {
        others.push_back(e);
      }
    }
    // A protocol list with real entries settles the rule without looking at the port: "http" is
    // kept, "dns" is dropped, and "http, dns" becomes the list ["http"]. A list of nothing but
    // empty entries falls through to the port check.
    if (dns > 0 || !others.empty()) {
      if (dns == 0) return xrayCarveVerdict::keep;
      if (others.empty()) return xrayCarveVerdict::drop;
      ConfigNode l = ConfigNode::List();
      for (auto& o : others) l.Append(o);
      rule.Set("protocol", std::move(l));
      return xrayCarveVerdict::narrowed;
    }
  }
  if (const ConfigNode* port = rule.Find("port"); port && !port->IsNull()) {
    xrayPortCarve c = xrayPortSpecCarve53(*port);
    if (!c.readable || !c.touches53) return xrayCarveVerdict::keep;
    if (c.variable || c.carved.empty()) return xrayCarveVerdict::drop;
    rule.Set("port", c.carved);
    return xrayCarveVerdict::narrowed;
  }
  // With no protocol or port limit the rule matches DNS along with everything else, so it gets a
  // port condition covering all ports but 53.
  rule.Set("port", std::string(kXrayDNSFreePorts));
  return xrayCarveVerdict::narrowed;
}

// Rebuilds the rule list in its original order, passing each rule's target to the callback; an
// empty description means the target does not matter and the rule stays untouched. Order has to be
// preserved because DNS taken out of one rule falls to the next that matches.
std::vector<std::string> xrayCarveDNSRoutes(ConfigNode& cfg, const xrayDNSTargetFn& target, std::string_view suffix) {
  ConfigNode* routing = xrayMap(cfg, "routing");
  ConfigNode* rules = routing ? xrayList(*routing, "rules") : nullptr;
  if (!rules || rules->size() == 0) return {};
  ConfigNode::ListType next;
  std::vector<std::string> targets;
  int dropped = 0, narrowed = 0;
  for (auto& rule : rules->AsList()) {
    if (!rule.IsMap()) {
      next.push_back(std::move(rule));
      continue;
    }
    const std::string& ot = xrayText(rule, "outboundTag");
    // The balancer tag is passed only when there is no outbound tag, so a rule with both is judged
    // by its outbound.
    std::string desc = target(ot, ot.empty() ? xrayText(rule, "balancerTag") : std::string());
    if (desc.empty()) {
      next.push_back(std::move(rule));
      continue;
    }
    xrayCarveVerdict v = xrayCarveDNSRule(rule);
    if (v == xrayCarveVerdict::keep) {
      next.push_back(std::move(rule));
      continue;
    }
    if (v == xrayCarveVerdict::narrowed) {
      ++narrowed;
      next.push_back(std::move(rule));
    } else {
      ++dropped;
    }
    bool seen = false;
    // Several rules to the same target name it once in the message.
    for (const auto& t : targets) seen = seen || t == desc;
    if (!seen) targets.push_back(desc);
  }
  // Needed even when nothing was dropped or narrowed, since the rules were moved out of the old
  // list.
  rules->AsList() = std::move(next);
  if (dropped + narrowed == 0) return {};
  return {fmt::format("DNS guard{}: dropped {} and narrowed {} routing rule(s) that could send DNS (port 53 / protocol "
                      "dns) outside the tunnel to {} — DNS follows the next rule or the default route now; everything "
                      "else such a rule matched still goes where it was sent",
                      suffix, dropped, narrowed, xrayJoin(targets, ", "))};
}

std::vector<std::string> xrayGuardDNSDirect(ConfigNode& cfg) {
  auto idx = tagIndex(cfg);
  return xrayCarveDNSRoutes(
      cfg,
      [&](const std::string& ot, const std::string&) -> std::string {
        // Rules that name a balancer are left to xrayGuardDNSBalancers.
        if (ot.empty()) return "";
        auto it = idx.find(ot);
        return it != idx.end() && xrayIsDNSLeakOutbound(*it->second) ? ot : "";
      },
      "");
}

// Finds the balancers that could choose a leaking outbound. Selector entries are tag prefixes, so
// "dir" matches an outbound tagged "direct-1"; the first leaking match in outbound order is
// recorded, and one is enough.
std::map<std::string, std::string> xrayDNSLeakBalancers(const ConfigNode& routing, const ConfigNode& outbounds) {
  std::map<std::string, std::string> out;
  const ConfigNode* bals = xrayList(routing, "balancers");
  if (!bals || bals->size() == 0 || !outbounds.IsList()) return out;
  std::unordered_map<std::string, const ConfigNode*> idx;
  for (const auto& ob : outbounds.AsList()) {
    if (ob.IsMap() && !xrayText(ob, "tag").empty()) idx[xrayText(ob, "tag")] = &ob;
  }
  for (const auto& b : bals->AsList()) {
    if (!b.IsMap() || xrayText(b, "tag").empty()) continue;
    const ConfigNode* sel = b.Find("selector");
    auto entries = sel ? xrayStringListOf(*sel) : std::nullopt;
    if (!entries || entries->empty()) continue;
    std::string pick;
    for (const auto& ob : outbounds.AsList()) {
      const std::string& tag = xrayText(ob, "tag");
      if (!ob.IsMap() || tag.empty() || !xrayIsDNSLeakOutbound(ob)) continue;
      for (const auto& e : *entries) {
        if (xrayHasPrefix(tag, e)) {
          pick = tag;
          break;
        }
      }
      if (!pick.empty()) break;
    }
    // The fallback matters only if no selected outbound leaks. It is looked up as an exact tag,
    // not as a prefix.
    if (pick.empty()) {
      const ConfigNode* fb = xrayGetFold(b, "fallbackTag");
      if (fb && fb->IsString() && !fb->AsString().empty()) {
        auto it = idx.find(fb->AsString());
        if (it != idx.end() && xrayIsDNSLeakOutbound(*it->second)) pick = fb->AsString() + " as its fallbackTag";
      }
    }
    if (!pick.empty()) out[xrayText(b, "tag")] = pick;
  }
  return out;
}

std::vector<std::string> xrayGuardDNSBalancers(ConfigNode& cfg) {
  const ConfigNode* routing = xrayMap(cfg, "routing");
  if (!routing) return {};
  const ConfigNode* obs = xrayOutbounds(cfg);
  // Without outbounds a null node is passed, which is not a list, so no balancer is reported. The
  // result holds copies of the tags and does not depend on the rules edited afterwards.
  auto leaking = xrayDNSLeakBalancers(*routing, obs ? *obs : configyaml::NullNode());
  if (leaking.empty()) return {};
  return xrayCarveDNSRoutes(
      cfg,
      [&](const std::string& ot, const std::string& bt) -> std::string {
        if (!ot.empty() || bt.empty()) return "";
        auto it = leaking.find(bt);
        // Gives a text such as "balancer b1 (it can pick direct-1)", which goes into the message
        // as the target's name.
        return it == leaking.end() ? "" : "balancer " + bt + " (it can pick " + it->second + ")";
      },
      " (legacy leg selection)");
}

}  // namespace config
