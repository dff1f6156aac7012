/*
 * Turns the "routing" JSON into rules and balancers, then answers which outbound tag a destination
 * gets. Build parses the balancers before the rules, because a rule may only name a balancer that
 * exists. buildRule reads each JSON rule through textList and parsePort into a Rule and refuses
 * bad input with the rule's index in the message. PickRoute walks the rules in order and stops at
 * the first whose Match succeeds. The rule and balancer lists are filled only in Build; the
 * override and observatory calls go through to the balancers.
 */
#include "platform/engine/router.h"

#include <re2/re2.h>

#include <algorithm>
#include <charconv>
#include <nlohmann/json.hpp>
#include <random>

#include "platform/engine/balancer.h"
#include "platform/engine/observatory.h"
#include "platform/engine/outbound.h"

namespace engine {

using nlohmann::json;

const base::ContextKey kRouteHintsKey{"engine.routeHints"};

namespace {

base::Error ruleErr(size_t i, std::string_view key, std::string_view what) {
  return base::Errorf("routing.rules[{}].{}: {}", i, key, what);
}

// A missing key, null or an empty list gives an empty vector, which Match reads as "condition not
// given". List elements are kept as written, neither split nor trimmed, so a regexp that contains
// a comma has to come in a list.
base::Result<std::vector<std::string>> textList(const json& rule, const char* key, size_t i) {
  std::vector<std::string> out;
  auto it = rule.find(key);
  if (it == rule.end() || it->is_null()) return out;
  if (it->is_string()) {
    // "tcp,udp" style texts.
    std::string s = it->get<std::string>();
    size_t start = 0;
    // The last part sets end to s.size(), so start becomes size + 1 and the loop ends. "tcp, udp,"
    // yields "tcp" and "udp"; the blank part after the last comma is dropped.
    while (start <= s.size()) {
      size_t end = s.find(',', start);
      if (end == std::string::npos) end = s.size();
      std::string part = s.substr(start, end - start);
      // For an all-blank part find_first_not_of gives npos and everything is erased; the next line
      // then gets npos + 1 == 0, which is valid on the empty string.
      part.erase(0, part.find_first_not_of(" \t"));
      part.erase(part.find_last_not_of(" \t") + 1);
      if (!part.empty()) out.push_back(part);
      start = end + 1;
    }
    return out;
  }
  if (!it->is_array()) return ruleErr(i, key, "must be a text or a list of texts");
  for (const auto& e : *it) {
    if (!e.is_string()) return ruleErr(i, key, "must be a list of texts");
    out.push_back(e.get<std::string>());
  }
  return out;
}

// Accepts digits only, and the whole text: "443x" stops before the end and "" has no number, so
// both fail. The range test comes before the cast, which would turn 65536 into 0.
bool parsePort(std::string_view s, uint16_t* out) {
  unsigned v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || v > 65535) return false;
  *out = static_cast<uint16_t>(v);
  return true;
}

}  // namespace

// Conditions are ANDed, the entries within one are ORed, and an empty vector means no condition; a
// rule with none matches every connection.
struct Rule {
  std::vector<Network> networks;
  // Inclusive ranges with first <= second; the single port 443 is stored as {443, 443}.
  std::vector<std::pair<uint16_t, uint16_t>> ports;
  std::vector<base::Prefix> ips;
  struct DomainMatch {
    enum Kind { kFull, kSub, kKeyword, kRegexp } kind;
    std::string value;
    // Set only for kRegexp, where buildRule has checked that it compiled; null for the other
    // kinds.
    std::shared_ptr<RE2> re;
  };
  std::vector<DomainMatch> domains;
  std::vector<std::string> protocols;
  std::vector<std::string> inboundTags;
  std::string outboundTag;
  std::string balancerTag;

  bool Match(const Destination& d, const RouteHints* hints) const {
    if (!networks.empty() && std::find(networks.begin(), networks.end(), d.network) == networks.end()) return false;
    if (!ports.empty() && std::none_of(ports.begin(), ports.end(),
                                       [&](auto r) { return d.port >= r.first && d.port <= r.second; })) {
      return false;
    }
    if (!ips.empty()) {
      auto ip = d.IP();
      // Tests both the unmapped and the original form, so an IPv4-mapped IPv6 destination can
      // match a prefix written either way.
      if (!ip || std::none_of(ips.begin(), ips.end(), [&](const base::Prefix& p) { return p.Contains(ip->Unmap()) || p.Contains(*ip); })) {
        return false;
      }
    }
    if (!domains.empty()) {
      // Domain conditions apply only to destinations without an IP, whereas the ip condition above
      // requires one.
      if (d.IP()) return false;
      std::string host = d.host;
      std::transform(host.begin(), host.end(), host.begin(), [](unsigned char c) { return std::tolower(c); });
      bool any = std::any_of(domains.begin(), domains.end(), [&](const DomainMatch& m) {
        switch (m.kind) {
          case DomainMatch::kFull: return host == m.value;
          case DomainMatch::kSub:
            return host == m.value ||
                   (host.size() > m.value.size() && host.ends_with(m.value) &&
                    host[host.size() - m.value.size() - 1] == '.');
          case DomainMatch::kKeyword: return host.find(m.value) != std::string::npos;
          case DomainMatch::kRegexp: return RE2::PartialMatch(host, *m.re);
        }
        return false;
      });
      if (!any) return false;
    }
    if (!protocols.empty()) {
      // Without hints in the context a protocol or inbound tag condition cannot be met, so the
      // rule is skipped.
      if (!hints || std::find(protocols.begin(), protocols.end(), hints->protocol) == protocols.end()) return false;
    }
    if (!inboundTags.empty()) {
      if (!hints || std::find(inboundTags.begin(), inboundTags.end(), hints->inboundTag) == inboundTags.end()) {
        return false;
      }
    }
    return true;
  }
};

namespace {

base::Result<std::unique_ptr<Rule>> buildRule(const json& j, size_t i) {
  if (!j.is_object()) return base::Errorf("routing.rules[{}]: must be an object", i);
  auto r = std::make_unique<Rule>();
  auto nets = textList(j, "network", i);
  if (!nets) return nets.error();
  for (auto& n : *nets) {
    if (n == "tcp") r->networks.push_back(Network::kTCP);
    else if (n == "udp") r->networks.push_back(Network::kUDP);
    else return ruleErr(i, "network", "must be tcp and/or udp");
  }
  if (auto it = j.find("port"); it != j.end() && !it->is_null()) {
    std::vector<std::string> parts;
    if (it->is_number_unsigned() || it->is_number_integer()) {
      // A JSON number takes the same path as text: -1 becomes "-1", whose empty part before the
      // dash fails in parsePort.
      parts.push_back(std::to_string(it->get<int64_t>()));
    } else {
      auto t = textList(j, "port", i);
      if (!t) return t.error();
      parts = *t;
    }
    for (auto& p : parts) {
      uint16_t a = 0, b = 0;
      size_t dash = p.find('-');
      // "1000-2000" gives a = 1000 and b = 2000; without a dash b copies a. A reversed range is
      // refused below, since Match could never satisfy it.
      bool ok = dash == std::string::npos ? (parsePort(p, &a) && (b = a, true))
                                          : parsePort(p.substr(0, dash), &a) && parsePort(p.substr(dash + 1), &b);
      if (!ok || a > b) return ruleErr(i, "port", "must be ports or port ranges");
      r->ports.push_back({a, b});
    }
  }
  auto ips = textList(j, "ip", i);
  if (!ips) return ips.error();
  for (auto& s : *ips) {
    std::optional<base::Prefix> p = base::Prefix::Parse(s);
    if (!p) {
      // A bare address becomes a prefix that covers just that address.
      if (auto ip = base::IPAddr::Parse(s)) p = base::Prefix{*ip, ip->Is4() ? 32 : 128};
    }
    if (!p) return ruleErr(i, "ip", "only IP addresses and CIDR prefixes are supported");
    r->ips.push_back(p->Masked());
  }
  auto doms = textList(j, "domain", i);
  if (!doms) return doms.error();
  auto more = textList(j, "domains", i);
  if (!more) return more.error();
  doms->insert(doms->end(), more->begin(), more->end());
  for (auto& s : *doms) {
    // Starts as a keyword holding the whole text; the first prefix that fits replaces kind and
    // value, so "domain:example.com" becomes kSub with "example.com".
    Rule::DomainMatch m{Rule::DomainMatch::kKeyword, s, nullptr};
    auto take = [&](std::string_view prefix, Rule::DomainMatch::Kind k) {
      if (!s.starts_with(prefix)) return false;
      m.kind = k;
      m.value = s.substr(prefix.size());
      return true;
    };
    if (!take("full:", Rule::DomainMatch::kFull) && !take("domain:", Rule::DomainMatch::kSub) &&
        !take("keyword:", Rule::DomainMatch::kKeyword) && !take("regexp:", Rule::DomainMatch::kRegexp) &&
        (s.starts_with("geosite:") || s.starts_with("ext:"))) {
      return ruleErr(i, "domain", "site lists are not supported");
    }
    // Match lowercases the host, so plain values are lowercased here too. A pattern keeps its
    // case, because lowercasing would change its meaning, as with \S and \s.
    if (m.kind == Rule::DomainMatch::kRegexp) {
      m.re = std::make_shared<RE2>(m.value, RE2::Quiet);
      if (!m.re->ok()) return ruleErr(i, "domain", "invalid regular expression");
    } else {
      std::transform(m.value.begin(), m.value.end(), m.value.begin(), [](unsigned char c) { return std::tolower(c); });
    }
    r->domains.push_back(std::move(m));
  }
  auto protos = textList(j, "protocol", i);
  if (!protos) return protos.error();
  r->protocols = *protos;
  auto inb = textList(j, "inboundTag", i);
  if (!inb) return inb.error();
  r->inboundTags = *inb;
  auto str = [&](const char* key, std::string* out) -> base::Error {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return {};
    if (!it->is_string()) return ruleErr(i, key, "must be a text");
    *out = it->get<std::string>();
    return {};
  };
  if (auto e = str("outboundTag", &r->outboundTag)) return e;
  if (auto e = str("balancerTag", &r->balancerTag)) return e;
  // PickRoute relies on this: a rule without an outboundTag must have a balancer to ask.
  if (r->outboundTag.empty() && r->balancerTag.empty()) {
    return base::Errorf("routing.rules[{}]: names neither an outboundTag nor a balancerTag", i);
  }
  return r;
}

}  // namespace

// Defined here because Rule and Balancer are incomplete types in the header, and unique_ptr needs
// the full types to delete them.
Router::~Router() = default;

base::Result<std::shared_ptr<Router>> Router::Build(const json* routing, std::shared_ptr<OutboundManager> om) {
  // The constructor is private, so make_shared cannot be used.
  std::shared_ptr<Router> r(new Router());
  if (!routing || routing->is_null()) return r;
  if (!routing->is_object()) return base::NewError("routing: must be an object");
  if (auto it = routing->find("balancers"); it != routing->end() && !it->is_null()) {
    if (!it->is_array()) return base::NewError("routing.balancers: must be a list");
    for (size_t i = 0; i < it->size(); ++i) {
      auto b = Balancer::Build((*it)[i], i, om);
      if (!b) return b.error();
      r->balancers_.push_back(std::move(*b));
    }
  }
  if (auto it = routing->find("rules"); it != routing->end() && !it->is_null()) {
    if (!it->is_array()) return base::NewError("routing.rules: must be a list");
    for (size_t i = 0; i < it->size(); ++i) {
      auto rule = buildRule((*it)[i], i);
      if (!rule) return rule.error();
      // Lets PickRoute use the findBalancer result without a null check. It also applies when the
      // rule has an outboundTag.
      if (!(*rule)->balancerTag.empty() && !r->findBalancer((*rule)->balancerTag)) {
        return base::Errorf("routing.rules[{}].balancerTag: no balancer \"{}\"", i, (*rule)->balancerTag);
      }
      r->rules_.push_back(std::move(*rule));
    }
  }
  return r;
}

Balancer* Router::findBalancer(const std::string& tag) const {
  // With duplicate tags the first balancer wins. The returned pointer is borrowed; the router
  // keeps ownership.
  for (auto& b : balancers_) {
    if (b->Tag() == tag) return b.get();
  }
  return nullptr;
}

base::Result<std::string> Router::PickRoute(const base::Context& ctx, const Destination& dest) const {
  const RouteHints* hints = ctx.ValueAs<RouteHints>(&kRouteHintsKey);
  for (const auto& rule : rules_) {
    if (!rule->Match(dest, hints)) continue;
    // outboundTag wins when a rule has both. A matched balancer's result is final, even an error:
    // later rules are not tried.
    if (!rule->outboundTag.empty()) return rule->outboundTag;
    Balancer* b = findBalancer(rule->balancerTag);
    return b->PickOutbound();
  }
  return std::string();
}

bool Router::SetOverrideTarget(const std::string& balancerTag, const std::string& target) {
  Balancer* b = findBalancer(balancerTag);
  if (!b) return false;
  b->SetOverride(target);
  return true;
}

std::optional<std::string> Router::GetOverrideTarget(const std::string& balancerTag) const {
  Balancer* b = findBalancer(balancerTag);
  // nullopt means the balancer does not exist, as distinct from an existing one with an empty
  // override.
  if (!b) return std::nullopt;
  return b->Override();
}

std::vector<std::string> Router::PrincipalTargets(const std::string& balancerTag) const {
  Balancer* b = findBalancer(balancerTag);
  return b ? b->PrincipalTargets() : std::vector<std::string>{};
}

void Router::SetObservatory(std::shared_ptr<Observatory> obs) {
  for (auto& b : balancers_) b->SetObservatory(obs);
}

}  // namespace engine
