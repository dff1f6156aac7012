/*
 * Edits a parsed Xray config in place, taking out parts this client must not or cannot run: rules
 * and DNS entries that need geo files, host-based routing, rule webhooks, VLESS reverse bridges
 * and TLS key logging. Each strip pass looks up its own section, does nothing when that is absent,
 * and returns readable notes, so an empty result means nothing was removed. The passes share no
 * state beyond the config itself. The fingerprint check at the end differs: it only reads the
 * outbounds and reports.
 */
#include "core/config/xray/strip.h"

#include <fmt/format.h>

#include "core/config/gofmt/gofmt.h"
#include "core/config/xray/fold.h"

namespace config {

namespace {

// Looks at the entry's direct values and at the elements of its list values, no deeper.
// {"domain":["geosite:cn"]} matches; an entry that is not an object, such as a DNS server given as
// a plain string, does not.
bool geoReferencing(const ConfigNode& entry) {
  if (!entry.IsMap()) return false;
  for (const auto& [k, v] : entry.AsMap()) {
    if (xrayIsGeoToken(v)) return true;
    if (v.IsList()) {
      for (const auto& e : v.AsList()) {
        if (xrayIsGeoToken(e)) return true;
      }
    }
  }
  return false;
}

bool selectsByHost(const ConfigNode& rule) {
  static constexpr std::string_view kHostKeys[] = {"domain", "ip",         "domains",    "source",
                                                   "sourceIP", "sourcePort", "inboundTag", "user"};
  for (auto k : kHostKeys) {
    const ConfigNode* v = rule.Find(k);
    if (!v) continue;
    if (v->IsList() && v->size() == 0) continue;
    if (v->IsString() && v->AsString().empty()) continue;
    return true;
  }
  return false;
}

// Removes the elements of a list that `pred` picks; returns how many.
template <typename Pred>
int dropWhere(ConfigNode& list, Pred pred) {
  auto& items = list.AsList();
  auto before = items.size();
  // The survivors keep their relative order, which routing depends on because the first matching
  // rule wins.
  std::erase_if(items, pred);
  return static_cast<int>(before - items.size());
}

int deleteDeep(ConfigNode& v, std::string_view key, int depth) {
  // Bounds the recursion, and with it the stack used on deeply nested input.
  if (depth > kXrayWalkDepth) return 0;
  int n = 0;
  if (v.IsMap()) {
    // Erasing before descending means a removed value is not walked, so matches inside it are not
    // counted.
    n += xrayEraseFold(v, key);
    for (auto& e : v.AsMap()) n += deleteDeep(e.second, key, depth + 1);
  } else if (v.IsList()) {
    for (auto& e : v.AsList()) n += deleteDeep(e, key, depth + 1);
  }
  return n;
}

}  // namespace

// The test runs on a lower-cased copy with one leading "!" removed, so "!GeoSite:cn" becomes
// "geosite:cn" and matches, while "example.com" does not. Empty strings and values that are not
// strings are never geo tokens.
bool xrayIsGeoToken(const ConfigNode& v) {
  if (!v.IsString() || v.AsString().empty()) return false;
  std::string s = xrayLower(v.AsString());
  if (!s.empty() && s[0] == '!') s.erase(0, 1);
  // "ext:" does not cover "ext-domain:" or "ext-ip:", since a hyphen follows "ext" there, so they
  // are listed separately.
  for (auto p : {"geoip:", "geosite:", "ext:", "ext-domain:", "ext-ip:"}) {
    if (xrayHasPrefix(s, p)) return true;
  }
  return false;
}

std::vector<std::string> xrayStripGeoAssets(ConfigNode& cfg) {
  std::vector<std::string> notes;
  if (ConfigNode* routing = xrayMap(cfg, "routing")) {
    ConfigNode* rules = xrayList(*routing, "rules");
    if (rules && rules->size() > 0) {
      // The whole rule goes, not just the token: taking one condition out would change what the
      // rest of the rule matches.
      int dropped = dropWhere(*rules, geoReferencing);
      if (dropped > 0) {
        notes.push_back(fmt::format("dropped {} routing rule(s) referencing geoip/geosite/ext files (the client does "
                                    "not ship the geo databases; such a rule fails the whole config parse)",
                                    dropped));
      }
    }
  }
  ConfigNode* dns = xrayMap(cfg, "dns");
  if (!dns) return notes;
  if (ConfigNode* hosts = xrayMap(*dns, "hosts"); hosts && hosts->size() > 0) {
    int deleted = 0;
    auto& m = hosts->AsMap();
    for (auto it = m.begin(); it != m.end();) {
      // In dns.hosts the pattern is the map key, so the key is wrapped in a node to reuse the
      // token test.
      if (xrayIsGeoToken(ConfigNode(it->first))) {
        it = m.erase(it);
        ++deleted;
      } else {
        ++it;
      }
    }
    if (deleted > 0) {
      notes.push_back(fmt::format("dropped {} dns.hosts entr(ies) keyed by geosite/ext lists", deleted));
      // Frees the node that `hosts` points to, so the pointer must not be used afterwards. The
      // check for a leftover hosts block further down relies on the key being gone.
      if (hosts->size() == 0) dns->Erase("hosts");
    }
  }
  if (ConfigNode* servers = xrayList(*dns, "servers"); servers && servers->size() > 0) {
    int dropped = dropWhere(*servers, geoReferencing);
    if (dropped > 0) {
      notes.push_back(fmt::format("dropped {} dns server(s) referencing geosite/geoip lists", dropped));
      // The dns block goes only if this pass emptied the server list and no hosts entry is left; a
      // list that was empty from the start never gets here. `dns` and `servers` dangle after the
      // erase, so nothing may touch them later.
      if (servers->size() == 0 && !dns->Has("hosts")) {
        cfg.Erase("dns");
        notes.push_back("removed the now-empty dns block (system resolver is used)");
      }
    }
  }
  return notes;
}

std::vector<std::string> xrayStripHostRouting(ConfigNode& cfg) {
  ConfigNode* routing = xrayMap(cfg, "routing");
  ConfigNode* rules = routing ? xrayList(*routing, "rules") : nullptr;
  if (!rules || rules->size() == 0) return {};
  int dropped = 0, withBalancer = 0;
  ConfigNode::ListType kept;
  for (auto& r : rules->AsList()) {
    if (r.IsMap() && selectsByHost(r)) {
      ++dropped;
      // Counted only for the second note; the balancer definition itself is left in place.
      if (!xrayText(r, "balancerTag").empty()) ++withBalancer;
    } else if (r.IsMap()) {
      // Copied rather than moved, because the original list must stay intact for the early return
      // below.
      kept.push_back(r);
    }
  }
  // With no host rule found the list stays exactly as it was. Past this point it is replaced by
  // `kept`, which holds objects only.
  if (dropped == 0) return {};
  rules->AsList() = std::move(kept);
  std::vector<std::string> notes{fmt::format(
      "dropped {} routing rule(s) that select by host (domain/ip/source): in-tunnel host routing is the app's "
      "split-tunnel job, not the core's — balancers, domainStrategy and network/port/protocol rules are kept",
      dropped)};
  if (withBalancer > 0) {
    notes.push_back(fmt::format("{} of them selected a balancerTag — that balancer now has no rule pointing at it; "
                                "select it with a network/port rule instead",
                                withBalancer));
  }
  return notes;
}

std::vector<std::string> xrayStripRuleWebhooks(ConfigNode& cfg) {
  ConfigNode* routing = xrayMap(cfg, "routing");
  ConfigNode* rules = routing ? xrayList(*routing, "rules") : nullptr;
  if (!rules) return {};
  int n = 0;
  for (auto& r : rules->AsList()) {
    // Only the webhook key is erased; the rule stays and goes on routing.
    n += xrayEraseFold(r, "webhook");
  }
  if (n == 0) return {};
  return {fmt::format("removed {} routing-rule webhook(s): a webhook POSTs every matched connection's destination to "
                      "a config-chosen URL or local socket from outside the tunnel",
                      n)};
}

// Clears "reverse" in both places a VLESS outbound can carry it: directly in settings, and on each
// user under settings.vnext. An outbound is listed once however many entries it loses, so the
// number of tags is the number of outbounds changed.
std::vector<std::string> xrayStripVLESSReverse(ConfigNode& cfg) {
  ConfigNode* obs = xrayOutbounds(cfg);
  if (!obs) return {};
  std::vector<std::string> tags;
  for (auto& ob : obs->AsList()) {
    if (!ob.IsMap() || !xrayEqualFoldASCII(xrayText(ob, "protocol"), "vless")) continue;
    ConfigNode* settings = xrayMap(ob, "settings");
    if (!settings) continue;
    bool removed = xrayTakeFold(*settings, "reverse").has_value();
    if (ConfigNode* vnext = xrayList(*settings, "vnext")) {
      for (auto& server : vnext->AsList()) {
        ConfigNode* users = server.IsMap() ? xrayList(server, "users") : nullptr;
        if (!users) continue;
        for (auto& u : users->AsList()) {
          if (u.IsMap() && xrayTakeFold(u, "reverse")) removed = true;
        }
      }
    }
    // Quoting keeps an outbound without a tag visible in the joined list.
    if (removed) tags.push_back(goQuote(xrayText(ob, "tag")));
  }
  if (tags.empty()) return {};
  return {fmt::format("removed VLESS settings.reverse from {} outbound(s) ({}): a reverse bridge lets the config's "
                      "operator open connections into the device and out of the user's network",
                      tags.size(), xrayJoin(tags, ", "))};
}

int xrayDeleteKeyDeep(ConfigNode& v, std::string_view key) { return deleteDeep(v, key, 0); }

std::vector<std::string> xrayStripMasterKeyLog(ConfigNode& cfg) {
  // Walks the tree from the root instead of visiting fixed paths, because TLS settings also occur
  // nested, for example inside XHTTP downloadSettings.
  int n = xrayDeleteKeyDeep(cfg, "masterKeyLog");
  if (n == 0) return {};
  return {fmt::format("removed {} masterKeyLog entr(ies): a served config may not name a file for this client to "
                      "create, append to, or write TLS master secrets into",
                      n)};
}

// True for exactly one entry: ["h3"] passes, ["h3","h2"] does not, because another protocol could
// then be negotiated.
bool isH3ALPNOnly(const ConfigNode& v) {
  return v.IsList() && v.size() == 1 && v.AsList()[0].IsString() && xrayEqualFoldASCII(v.AsList()[0].AsString(), "h3");
}

std::vector<std::string> xrayFingerprintNotes(const ConfigNode& cfg) {
  std::vector<std::string> notes;
  const ConfigNode* obs = xrayOutbounds(cfg);
  if (!obs) return notes;
  for (const auto& ob : obs->AsList()) {
    const ConfigNode* ss = ob.IsMap() ? xrayMap(ob, "streamSettings") : nullptr;
    // Outbounds with REALITY or no security are skipped; both notes concern tlsSettings.
    if (!ss || !xrayEqualFoldASCII(xrayText(*ss, "security"), "tls")) continue;
    const ConfigNode* tls = xrayMap(*ss, "tlsSettings");
    if (!tls) continue;
    std::string tag = xrayText(ob, "tag");
    if (tag.empty()) tag = "(default)";
    const std::string& net = xrayText(*ss, "network");
    const ConfigNode* alpn = tls->Find("alpn");
    // "xhttp" and "splithttp" are two names for the same transport, so either one qualifies.
    if (alpn && isH3ALPNOnly(*alpn) && (xrayEqualFoldASCII(net, "xhttp") || xrayEqualFoldASCII(net, "splithttp"))) {
      notes.push_back(fmt::format(
          "outbound {} is XHTTP over h3 (alpn=[\"h3\"]): QUIC runs on the platform's standard TLS stack, so "
          "fingerprint, clientHelloRaw and allowPQ do not apply to it and its ClientHello does not have the "
          "browser's shape",
          goQuote(tag)));
    }
    const std::string& fp = xrayText(*tls, "fingerprint");
    // Independent of the h3 check, so one outbound can produce both notes. A concrete name such as
    // "chrome" produces none here.
    if (xrayEqualFoldASCII(fp, "random") || xrayEqualFoldASCII(fp, "randomized")) {
      notes.push_back(fmt::format(
          "outbound {} uses fingerprint:{} — the engine's random choice picks an old (2021-2023) browser imitation "
          "whose JA4 fingerprint no real browser population shares; name a concrete modern one (firefox, safari or "
          "chrome)",
          goQuote(tag), goQuote(fp)));
    }
  }
  return notes;
}

}  // namespace config
