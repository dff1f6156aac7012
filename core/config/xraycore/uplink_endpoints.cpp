/*
 * Finds the IPv4 addresses a configuration's tunnel may dial, and which addresses and names may be
 * reached on port 53. UplinkEndpoints parses the text and uplinkWalk descends through it,
 * converting typed nodes and embedded JSON text on the way. Addresses found by uplinkObject and
 * uplinkSSLink all end in uplinkSet::add, which does the filtering. A "may reach 53" flag travels
 * down the walk and, once true, stays true for everything below. Doubtful ports count as 53, so
 * the result errs towards listing too much.
 */
#include "core/config/xraycore/uplink_endpoints.h"

#include <algorithm>
#include <charconv>

#include <nlohmann/json.hpp>

#include "core/config/awg/awg_config.h"
#include "core/config/xray/intake.h"
#include "core/config/xray/values.h"
#include "core/configyaml/json.h"
#include "core/methods/methods.h"
#include "platform/base/netaddr.h"
#include "platform/base/base64.h"
#include "platform/http/url.h"

namespace config {

namespace {

// Counts every nested value, including documents embedded as text, so nesting JSON inside JSON
// does not restart the count.
constexpr int kUplinkMaxDepth = 40;
// A separate limit for the port search in uplinkHop53, which starts at 0 for each object it is
// called on.
constexpr int kUplinkHopDepth = 12;
// Caps only the list made by uplinkSet::sorted; the port 53 lists are not cut.
constexpr size_t kUplinkMax = 64;

// Returns a view into the caller's text, which must outlive it. The casts are needed because
// isspace is undefined for negative char values.
std::string_view upTrim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// Sections that never hold the tunnel's own servers.
const std::set<std::string, std::less<>>& upSkipped() {
  // Entries must be lower case, as keys are lowered before the lookup; a mixed-case entry would
  // never match.
  static const std::set<std::string, std::less<>> s = {
      "dns",     "routing", "route",  "rules", "rule_set", "inbounds", "inbound", "log",     "experimental", "observatory",
      "burstobservatory", "fakedns", "policy", "stats", "api", "metrics", "reverse", "ntp", "certificate"};
  return s;
}

bool upIsSkipped(std::string_view key) { return upSkipped().count(xrayLower(key)) > 0; }

// Treats a value that is not text as absent. The pointer belongs to the node and is valid only
// while the node lives.
const std::string* upText(const ConfigNode& obj, std::string_view key) {
  const ConfigNode* v = obj.Find(key);
  return v && v->IsString() ? &v->AsString() : nullptr;
}

// A decimal whole number (optionally signed) filling the text.
std::optional<int64_t> upDecimal(std::string_view s) {
  if (s.empty()) return std::nullopt;
  // from_chars accepts a minus sign but not a plus, so the plus is removed first.
  if (s.front() == '+') s.remove_prefix(1);
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Requires the whole text to be consumed: "443x" stops at the x and is refused, as is a number
  // too large for 64 bits.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// The keys of the engine configuration the normaliser keeps.
bool upXrayKept(std::string_view key) {
  for (std::string_view k : {"log", "dns", "routing", "policy", "outbounds", "observatory", "burstObservatory"}) {
    if (key == k) return true;
  }
  return false;
}

// The top-level keys of a universal-platform options document.
bool upSingboxKey(std::string_view key) {
  for (std::string_view k :
       {"log", "dns", "ntp", "certificate", "endpoints", "inbounds", "outbounds", "route", "experimental", "services"}) {
    if (key == k) return true;
  }
  return false;
}

// The options document of a "singbox" node: its "config" text, else its
// own top-level option keys.
std::optional<ConfigNode> upSingboxOptions(const ConfigNode& node) {
  // Once a "config" text is present it decides alone: if it does not decode, the node's own option
  // keys are not tried instead.
  if (const std::string* cfg = upText(node, "config")) {
    auto stripped = xrayStripJSONComments(*cfg);
    if (!stripped) return std::nullopt;
    auto v = configyaml::ParseJSON(*stripped);
    if (!v) return std::nullopt;
    return *v;
  }
  ConfigNode out = ConfigNode::Map();
  for (const auto& [k, v] : node.AsMap()) {
    if (upSingboxKey(k)) out.Set(k, v);
  }
  return out;
}

// Folds a failed conversion and unparsable output into one empty result, which lets the walk go on
// with the node's remaining keys.
std::optional<ConfigNode> upDecodeText(const base::Result<std::string>& text) {
  if (!text) return std::nullopt;
  auto v = configyaml::ParseJSON(*text);
  if (!v) return std::nullopt;
  return *v;
}

}  // namespace

// ---- The set ----

void uplinkSet::add(std::string_view hostIn, int port, bool reaches53) {
  // Takes a host with or without brackets. A port of -1 means unknown and counts as 53. For
  // example, "Example.com" with port 443 and no flag stores nothing, but with -1 it stores
  // "example.com:53".
  std::string_view host = upTrim(hostIn);
  while (!host.empty() && (host.front() == '[' || host.front() == ']')) host.remove_prefix(1);
  while (!host.empty() && (host.back() == '[' || host.back() == ']')) host.remove_suffix(1);
  // Trims again because removing the brackets can expose blanks inside them.
  host = upTrim(host);
  if (host.empty()) return;
  if (port == 53 || port == -1) reaches53 = true;
  if (auto ip = base::IPAddr::Parse(host)) {
    if (!ip->Is4()) return;  // IPv6, IPv4-mapped included
    const uint32_t v = ip->V4Value();
    if (v == 0 || (v >> 24) >= 224) return;
    const std::string text = ip->String();
    ips.insert(text);
    if (reaches53) port53.insert(text + ":53");
    return;
  }
  // A name is recorded only if it may be reached on port 53; otherwise it is dropped, since the
  // uplink list holds addresses only.
  if (reaches53 && uplinkLooksLikeName(host)) names53.insert(xrayLower(host) + ":53");
}

void uplinkSet::addHostPort(std::string_view text, bool reaches53) {
  text = upTrim(text);
  if (text.empty()) return;
  auto hp = base::SplitHostPort(text);
  // Text that does not split into host and port is taken as a bare host with an unknown port.
  if (!hp) {
    add(text, -1, reaches53);
    return;
  }
  auto p = upDecimal(hp->second);
  add(hp->first, p && *p >= 1 && *p <= 65535 ? static_cast<int>(*p) : -1, reaches53);
}

std::vector<std::string> uplinkSet::sorted() const {
  std::vector<std::string> first, rest;
  // Addresses that may use port 53 go first, so that the cut to 64 drops the others before them.
  for (const auto& ip : ips) (port53.count(ip + ":53") ? first : rest).push_back(ip);
  std::sort(first.begin(), first.end(), uplinkLess);
  std::sort(rest.begin(), rest.end(), uplinkLess);
  first.insert(first.end(), rest.begin(), rest.end());
  if (first.size() > kUplinkMax) first.resize(kUplinkMax);
  return first;
}

bool uplinkLess(const std::string& a, const std::string& b) {
  auto ia = base::IPAddr::Parse(a), ib = base::IPAddr::Parse(b);
  if (ia && ib) return *ia < *ib;
  return a < b;
}

// Asks for a dot and at least one ASCII letter, so "localhost" and "1.2.3" are both refused.
bool uplinkLooksLikeName(std::string_view s) {
  if (s.find_first_of(" /\\@:") != std::string_view::npos || s.find('.') == std::string_view::npos) return false;
  return std::any_of(s.begin(), s.end(), [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); });
}

// ---- Ports ----

std::pair<int, bool> uplinkPort(const ConfigNode& v) {
  if (v.IsInt()) {
    const int64_t p = v.AsInt();
    return p >= 1 && p <= 65535 ? std::make_pair(static_cast<int>(p), true) : std::make_pair(0, false);
  }
  if (v.IsFloat()) {
    const double d = v.AsFloat();
    // Accepts 443.0, which JSON writers may emit for a whole number, but not 443.5.
    if (d == static_cast<double>(static_cast<int64_t>(d)) && d >= 1 && d <= 65535) return {static_cast<int>(d), true};
    return {0, false};
  }
  if (v.IsString()) {
    std::string_view t = upTrim(v.AsString());
    // Digits only, so a range such as "443-450" is not a single port. The caller then treats the
    // port as unknown, and so as possibly 53.
    if (t.empty() || !std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; })) return {0, false};
    auto p = upDecimal(t);
    if (p && *p >= 1 && *p <= 65535) return {static_cast<int>(*p), true};
  }
  return {0, false};
}

bool uplinkIsRangeSpec(const ConfigNode& v) {
  if (v.IsList()) return true;
  return v.IsString() && v.AsString().find_first_of("-:,") != std::string::npos;
}

bool uplinkSpecReaches53(const ConfigNode& v) {
  std::vector<std::string> parts;
  // Splits at commas and keeps empty pieces, which the loop below skips.
  auto split = [&parts](std::string_view s) {
    size_t start = 0;
    for (;;) {
      size_t comma = s.find(',', start);
      parts.emplace_back(s.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
      if (comma == std::string_view::npos) break;
      start = comma + 1;
    }
  };
  if (v.IsNumber()) return v.AsNumber() == 53;
  if (v.IsString()) {
    split(v.AsString());
  } else if (v.IsList()) {
    for (const auto& e : v.AsList()) {
      if (e.IsNumber()) {
        if (e.AsNumber() == 53) return true;
      } else if (e.IsString()) {
        split(e.AsString());
      }
    }
  } else {
    return false;
  }
  for (const auto& raw : parts) {
    std::string_view part = upTrim(raw);
    if (part.empty()) continue;
    // The search starts at the second character so that a leading minus is read as a sign and not
    // as a range separator.
    size_t sep = part.size() > 1 ? part.find_first_of("-:", 1) : std::string_view::npos;
    std::string_view lo = part, hi = part;
    if (sep != std::string_view::npos) {
      lo = upTrim(part.substr(0, sep));
      hi = upTrim(part.substr(sep + 1));
    }
    auto l = upDecimal(lo), h = upDecimal(hi);
    if (!l || !h) return true;  // an unreadable port may be 53
    // Taking the smaller and larger end makes a reversed range work too: "60-50" covers 53 just as
    // "50-60" does.
    if (std::min(*l, *h) <= 53 && 53 <= std::max(*l, *h)) return true;
  }
  return false;
}

// Searches a whole subtree for a port range or list that covers 53, because such a setting can sit
// far from the address it applies to.
bool uplinkHop53(const ConfigNode& v, int depth) {
  if (depth > kUplinkHopDepth || v.IsNull()) return false;
  if (v.IsMap()) {
    for (const auto& [k, val] : v.AsMap()) {
      const std::string key = xrayLower(k);
      if (upSkipped().count(key)) continue;
      // A plain single "port" is not judged here; uplinkSet::add checks it together with its own
      // address.
      if (key == "server_ports" || key == "ports" || (key == "port" && uplinkIsRangeSpec(val))) {
        if (uplinkSpecReaches53(val)) return true;
        continue;
      }
      if (uplinkHop53(val, depth + 1)) return true;
    }
    return false;
  }
  if (v.IsList()) {
    for (const auto& e : v.AsList()) {
      if (uplinkHop53(e, depth + 1)) return true;
    }
  }
  return false;
}

// ---- Links ----

uplinkLink uplinkSSLink(std::string_view textIn) {
  std::string_view text = upTrim(textIn);
  uplinkLink out;
  // The form with a readable host. If there is no host or no user part, the whole body is tried as
  // base64 below.
  if (auto u = http::ParseURL(text); u && !u->host.empty() && !u->userinfo.empty()) {
    out.host = u->Hostname();
    auto p = upDecimal(u->Port());
    out.port = p && *p >= 1 && *p <= 65535 ? static_cast<int>(*p) : -1;
    out.ok = !out.host.empty();
    return out;
  }
  // Guards the substr call, which throws when its start lies past the end of the text.
  if (text.size() < 5) return out;
  std::string_view body = text.substr(5);
  body = body.substr(0, body.find_first_of("#/?"));
  auto decoded = base::DecodeBase64Any(body);
  if (!decoded) return out;
  std::string_view hostPort = *decoded;
  if (size_t at = hostPort.rfind('@'); at != std::string_view::npos) hostPort = hostPort.substr(at + 1);
  auto hp = base::SplitHostPort(hostPort);
  if (!hp) return out;
  out.host = hp->first;
  auto p = upDecimal(hp->second);
  out.port = p && *p >= 1 && *p <= 65535 ? static_cast<int>(*p) : -1;
  out.ok = true;
  return out;
}

// ---- The walk ----

bool uplinkSkipObject(const ConfigNode& obj) {
  if (const std::string* p = upText(obj, "protocol")) {
    const std::string v = xrayLower(upTrim(*p));
    for (std::string_view local : {"freedom", "blackhole", "block", "dns", "loopback", "direct"}) {
      if (v == local) return true;
    }
  }
  if (const std::string* t = upText(obj, "type")) {
    const std::string v = xrayLower(upTrim(*t));
    for (std::string_view local : {"direct", "block", "dns"}) {
      if (v == local) return true;
    }
  }
  return false;
}

void uplinkObject(const ConfigNode& obj, bool h, uplinkSet& set) {
  if (const std::string* addr = upText(obj, "address")) {
    auto [port, ok] = uplinkPort(obj["port"]);
    if (ok) {
      set.add(*addr, port, h);
    } else {
      set.addHostPort(*addr, h);
    }
  }
  if (const std::string* server = upText(obj, "server")) {
    int port = -1;
    // "server_port" wins over "port"; if neither is usable the port stays -1 and counts as
    // possibly 53.
    if (auto [p, ok] = uplinkPort(obj["server_port"]); ok) {
      port = p;
    } else if (auto [p2, ok2] = uplinkPort(obj["port"]); ok2) {
      port = p2;
    }
    set.add(*server, port, h);
  }
  if (const std::string* ep = upText(obj, "endpoint")) set.addHostPort(*ep, h);
  const std::string* type = upText(obj, "$type");
  const std::string* url = upText(obj, "url");
  if (type && url && xrayLower(*type) == "websocket") {
    auto u = http::ParseURL(*url);
    if (u && !u->Hostname().empty()) {
      int port = -1;
      if (!u->Port().empty()) {
        auto p = upDecimal(u->Port());
        // An unreadable or out-of-range port in the URL becomes 0, which does not count as 53,
        // unlike the -1 left for a scheme with no known default.
        port = p && *p >= 0 && *p <= 65535 ? static_cast<int>(*p) : 0;
      } else if (u->scheme == "wss" || u->scheme == "https") {
        port = 443;
      } else if (u->scheme == "ws" || u->scheme == "http") {
        port = 80;
      }
      set.add(u->Hostname(), port, h);
    }
  }
}

void uplinkWalk(const ConfigNode& v, int depth, bool r53, uplinkSet& set) {
  if (depth > kUplinkMaxDepth || v.IsNull()) return;
  const int next = depth + 1;
  if (v.IsList()) {
    for (const auto& e : v.AsList()) uplinkWalk(e, next, r53, set);
    return;
  }
  if (v.IsString()) {
    std::string_view t = upTrim(v.AsString());
    // Other strings are ignored here, since a bare string gives no hint whether it is an address
    // to dial.
    if (t.size() >= 5 && xrayLower(t.substr(0, 5)) == "ss://") {
      auto link = uplinkSSLink(t);
      if (link.ok) set.add(link.host, link.port, r53);
    }
    return;
  }
  if (!v.IsMap() || uplinkSkipObject(v)) return;
  const std::string* type = upText(v, "$type");
  // Typed nodes are read in their converted form first, then through the keys the conversion does
  // not cover. If the conversion fails, those remaining keys are still walked.
  if (type && (*type == "xray" || *type == "singbox" || *type == "awg")) {
    std::optional<ConfigNode> converted;
    if (*type == "xray") {
      converted = upDecodeText(xrayConfigToJSON(v));
    } else if (*type == "singbox") {
      converted = upSingboxOptions(v);
    } else {
      converted = upDecodeText(awgConfigToJSON(v));
    }
    if (converted) {
      if (*type == "awg") {
        // Only the peers are walked in a converted AmneziaWG document, so its other fields never
        // reach the set.
        if (const ConfigNode* peers = converted->Find("peers")) uplinkWalk(*peers, next, r53, set);
      } else {
        uplinkWalk(*converted, next, r53, set);
      }
    }
    std::vector<std::string> awgUnknown;
    if (*type == "awg") awgUnknown = awgUnknownKeys(v);
    for (const auto& [k, val] : v.AsMap()) {
      // Configuration text is left to the conversion above and not read a second time as a plain
      // value.
      if (k == "config" && val.IsString()) continue;
      if (upIsSkipped(k)) continue;
      if (*type == "singbox" && upSingboxKey(k)) continue;
      if (*type == "xray" && upXrayKept(k)) continue;
      if (*type == "awg" && k != "$type" &&
          std::find(awgUnknown.begin(), awgUnknown.end(), k) == awgUnknown.end()) {
        continue;  // a key the AmneziaWG reader knows
      }
      uplinkWalk(val, next, r53, set);
    }
    return;
  }
  bool h = r53;
  if (!h) {
    // An object with a protocol is searched as a whole before its addresses are read. If a "ports"
    // of "50-60" lies deep in its stream settings, an address with port 443 in another branch is
    // still entered as reachable on 53.
    if (upText(v, "protocol")) {
      h = uplinkHop53(v, 0);
    } else if (const ConfigNode* sp = v.Find("server_ports")) {
      h = uplinkSpecReaches53(*sp);
    }
  }
  uplinkObject(v, h, set);
  for (const auto& [k, val] : v.AsMap()) {
    if (upIsSkipped(k)) continue;
    if (xrayLower(k) == "config" && val.IsString()) {
      std::string_view t = upTrim(val.AsString());
      // Only text that starts like JSON or a comment is parsed. Any other "config" text is
      // dropped, even a link.
      if (t.starts_with("{") || t.starts_with("//") || t.starts_with("/*")) {
        auto stripped = xrayStripJSONComments(t);
        if (stripped) {
          if (auto inner = configyaml::ParseJSON(*stripped)) uplinkWalk(*inner, next, h, set);
        }
      }
      continue;
    }
    // Passes on h and not r53, so nested objects inherit what was found at this level.
    uplinkWalk(val, next, h, set);
  }
}

// Text that does not parse gives an empty set rather than an error.
uplinkSet uplinkCollectBytes(std::string_view bytes) {
  uplinkSet set;
  auto v = configyaml::ParseJSON(bytes);
  if (v) uplinkWalk(*v, 0, false, set);
  return set;
}

std::string UplinkEndpoints(std::string_view text) {
  try {
    uplinkSet set = uplinkCollectBytes(text);
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["names53"] = std::vector<std::string>(set.names53.begin(), set.names53.end());
    out["port53"] = std::vector<std::string>(set.port53.begin(), set.port53.end());
    out["uplinks"] = set.sorted();
    // Strict handling throws on invalid UTF-8, which a name taken from the input may contain. The
    // catch below then gives the fixed empty answer, so callers always receive valid JSON.
    return out.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::strict);
  } catch (...) {
    return R"({"uplinks":[],"port53":[],"names53":[]})";
  }
}

void uplinkAnnounceConfig(std::string_view /*bytes*/) {
  // No host installs an announce hook in this system: nothing to hand on.
}

// Must run before anyone calls the method by name, as nothing here registers it on its own.
void installUplinkEndpoints() {
  vestrel::SetMethodHandler("UplinkEndpoints",
                            [](std::string_view in) -> base::Result<std::string> { return UplinkEndpoints(in); });
}

}  // namespace config
