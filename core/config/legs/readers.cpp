/*
 * Turns the outbounds, routing rules and balancers of a parsed configuration tree into plain
 * values the leg code can work with. The tag index underlies both the chain walk and the prefix
 * notes, and it points into the tree, so the tree must stay in place while the index is used. Rule
 * networks are read in one helper, which the catch-all test and the balancer reader share. Nodes
 * of an unexpected kind are skipped or read as a default and raise no error.
 */
#include "core/config/legs/readers.h"

#include <set>

#include <fmt/format.h>

#include "core/config/gofmt/gofmt.h"
#include "core/config/xray/fold.h"

namespace config {

xrayTagIndex xrayLegsTagMap(ConfigNode& outbounds, std::vector<std::string>* order) {
  xrayTagIndex idx;
  if (!outbounds.IsList()) return idx;
  for (auto& ob : outbounds.AsList()) {
    if (!ob.IsMap()) continue;
    const std::string& tag = xrayText(ob, "tag");
    // Checking the index before either write keeps `order` free of duplicates and lets a later
    // outbound with the same tag never replace the first.
    if (tag.empty() || idx.count(tag)) continue;
    idx[tag] = &ob;
    if (order) order->push_back(tag);
  }
  return idx;
}

const std::string& xrayLegsNextHop(const ConfigNode& ob) {
  // dialerProxy wins when both are set: "b" there and "z" in proxySettings.tag give "b".
  const std::string& dp = xrayPathText(ob, {"streamSettings", "sockopt", "dialerProxy"});
  if (!dp.empty()) return dp;
  return xrayPathText(ob, {"proxySettings", "tag"});
}

// The walk ends at an outbound that names no hop, at a tag already met, at a tag missing from the
// index, or after 64 steps. Hops found before a missing one are kept.
xrayLegsChain xrayLegsChainOf(const xrayTagIndex& idx, const ConfigNode& outbound) {
  xrayLegsChain c;
  std::set<std::string> seen;
  // Seeding the starting tag keeps a loop from listing the start as its own hop: a to b to a gives
  // just "b".
  if (!xrayText(outbound, "tag").empty()) seen.insert(xrayText(outbound, "tag"));
  const ConfigNode* cur = &outbound;
  for (int step = 0; step < 64 && cur; ++step) {
    std::string next = xrayLegsNextHop(*cur);
    if (next.empty() || seen.count(next)) break;
    seen.insert(next);
    auto it = idx.find(next);
    if (it == idx.end()) {
      c.missing = next;
      return c;
    }
    c.hops.push_back(next);
    cur = it->second;
  }
  return c;
}

namespace {

// The networks of a "network" value as the engine reads them; nullopt when
// the value is null, an empty list, holds a non-text or is of another kind
// (all of which the engine takes as both networks).
std::optional<std::vector<std::string>> networkEntries(const ConfigNode* v) {
  // nullopt and an empty vector differ: callers read the first as both networks, the second as
  // neither.
  if (!v || v->IsNull()) return std::nullopt;
  std::vector<std::string> out;
  if (v->IsString()) {
    for (const auto& p : xraySplit(v->AsString(), ',')) out.push_back(xrayLower(xrayTrim(p)));
    return out;
  }
  if (!v->IsList() || v->size() == 0) return std::nullopt;
  for (const auto& e : v->AsList()) {
    // One non-text element discards the entries already gathered, so ["tcp",1] means both networks
    // and not just tcp.
    if (!e.IsString()) return std::nullopt;
    out.push_back(xrayLower(xrayTrim(e.AsString())));
  }
  return out;
}

bool hasEntry(const std::vector<std::string>& l, std::string_view x) {
  for (const auto& e : l) {
    if (e == x) return true;
  }
  return false;
}

}  // namespace

bool xrayRuleNetworkHasUDP(const ConfigNode* network) {
  auto e = networkEntries(network);
  return !e || hasEntry(*e, "udp");
}

// The pair is {tcp, udp}; "udp" alone gives {false, true}, and a rule without the key gives {true,
// true}.
std::pair<bool, bool> xrayLegsRuleNetworks(const ConfigNode& rule) {
  const ConfigNode* net = rule.Find("network");
  if (!net) return {true, true};
  auto e = networkEntries(net);
  bool tcp = !e || hasEntry(*e, "tcp");
  return {tcp, xrayRuleNetworkHasUDP(net)};
}

bool xrayLegsIsCatchAll(const ConfigNode& rule, std::string_view tag) {
  if (!rule.IsMap()) return false;
  for (const auto& [k, v] : rule.AsMap()) {
    // Any other key may narrow the rule, so its mere presence rules out a catch-all, whatever its
    // value.
    if (k != "type" && k != "network" && k != "outboundTag") return false;
  }
  auto [tcp, udp] = xrayLegsRuleNetworks(rule);
  if (!tcp || !udp) return false;
  const ConfigNode* ot = rule.Find("outboundTag");
  return ot && ot->IsString() && ot->AsString() == tag;
}

std::vector<std::string> xrayLegsSelectorEntries(const ConfigNode* v) {
  std::vector<std::string> out;
  if (!v) return out;
  if (v->IsString()) out.push_back(v->AsString());
  if (v->IsList()) {
    for (const auto& e : v->AsList()) {
      if (e.IsString()) out.push_back(e.AsString());
    }
  }
  return out;
}

bool xrayLegsMatchesAny(std::string_view tag, const std::vector<std::string>& entries) {
  for (const auto& e : entries) {
    if (xrayHasPrefix(tag, e)) return true;
  }
  return false;
}

// Works in two passes: rules first, to gather the networks sent to each balancer tag, then the
// balancers, which look their tag up. Each result's `m` points into `cfg`.
std::vector<xrayLegsBal> xrayLegsBalancers(ConfigNode& cfg) {
  std::vector<xrayLegsBal> out;
  ConfigNode* routing = xrayMap(cfg, "routing");
  ConfigNode* bals = routing ? xrayList(*routing, "balancers") : nullptr;
  if (!bals || bals->size() == 0) return out;
  struct Nets {
    bool tcp = false, udp = false;
  };
  std::unordered_map<std::string, Nets> nets;
  if (const ConfigNode* rules = xrayList(*routing, "rules")) {
    for (const auto& r : rules->AsList()) {
      // A rule with a non-empty outboundTag does not count towards the balancer it also names.
      if (!r.IsMap() || !xrayText(r, "outboundTag").empty()) continue;
      const std::string& bt = xrayText(r, "balancerTag");
      if (bt.empty()) continue;
      auto [tcp, udp] = xrayLegsRuleNetworks(r);
      Nets& n = nets[bt];
      // Networks add up over rules: one tcp rule and one udp rule for the same balancer give both.
      n.tcp = n.tcp || tcp;
      n.udp = n.udp || udp;
    }
  }
  for (auto& b : bals->AsList()) {
    if (!b.IsMap() || xrayText(b, "tag").empty()) continue;
    xrayLegsBal lb;
    lb.m = &b;
    lb.tag = xrayText(b, "tag");
    lb.selector = xrayLegsSelectorEntries(b.Find("selector"));
    if (const ConfigNode* fb = xrayGetFold(b, "fallbackTag"); fb && fb->IsString()) lb.fallback = fb->AsString();
    auto it = nets.find(lb.tag);
    if (it != nets.end()) {
      lb.referenced = true;
      lb.tcp = it->second.tcp;
      lb.udp = it->second.udp;
    }
    out.push_back(std::move(lb));
  }
  return out;
}

// An empty result covers a missing strategy, one that is no mapping, and a type that is not text.
std::string xrayLegsStrategyType(const ConfigNode& balancer) {
  const ConfigNode* s = xrayGetFold(balancer, "strategy");
  if (!s || !s->IsMap()) return "";
  const ConfigNode* t = xrayGetFold(*s, "type");
  return t && t->IsString() ? xrayLower(t->AsString()) : "";
}

// Entries come from the balancers first and the two observatories after, each kept once, so a
// selector shared by both yields its notes a single time.
std::vector<std::string> xrayLegsPrefixNotes(ConfigNode& cfg) {
  std::vector<std::string> tags;
  if (ConfigNode* obs = xrayOutbounds(cfg)) xrayLegsTagMap(*obs, &tags);
  std::vector<std::string> entries;
  auto add = [&](const std::string& e) {
    if (e.empty() || hasEntry(entries, e)) return;
    entries.push_back(e);
  };
  for (const auto& b : xrayLegsBalancers(cfg)) {
    for (const auto& e : b.selector) add(e);
  }
  for (auto key : {"observatory", "burstObservatory"}) {
    if (const ConfigNode* o = xrayMap(cfg, key)) {
      for (const auto& e : xrayLegsSelectorEntries(o->Find("subjectSelector"))) add(e);
    }
  }
  std::vector<std::string> notes;
  for (const auto& e : entries) {
    // Just an entry equal to an existing tag is reported. With tags "px" and "px-a", entry "px"
    // gives a note, while "px-" gives none.
    if (!hasEntry(tags, e)) continue;
    for (const auto& t : tags) {
      if (t != e && xrayHasPrefix(t, e)) {
        notes.push_back(fmt::format("selector entry {} also selects {}", goQuote(e), goQuote(t)));
      }
    }
  }
  return notes;
}

}  // namespace config
