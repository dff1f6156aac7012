// The options document a singbox core starts: taken from the node, made
// from a vless or hysteria2 node, and its first hop.
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <limits>
#include <map>
#include <set>
#include <type_traits>

#include "core/config/controlplane/doh.h"
#include "core/config/routelog/routelog.h"
#include "core/config/singbox/sb_core.h"
#include "core/config/supervision/route_report.h"
#include "core/configyaml/json.h"
#include "core/configyaml/yaml.h"
#include "platform/singbox/groups.h"

namespace config {

using nlohmann::json;

namespace {

// Produces the JSON options document for a core, either from a node that already carries singbox
// options or from the fields of a single vless or hysteria2 node. The second way checks keys and
// types strictly and stops at the first error, so a misspelt key is reported instead of ignored.
// It then builds one outbound, with the server name resolved beforehand, and wraps it in a small
// fixed document. The first hop is found by following a finished document from its final route
// through detours and groups to an outbound with a server.
const std::set<std::string, std::less<>> kSbTopLevelKeys = {
  "log",      "dns",      "ntp",          "certificate", "endpoints",           "inbounds",     "outbounds",
  "route",    "experimental", "services", "$schema",     "certificate_providers", "http_clients", "network_namespaces"};

std::string sbTrim(std::string_view s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return "";
  size_t e = s.find_last_not_of(" \t\r\n");
  return std::string(s.substr(b, e - b + 1));
}

}  // namespace

// A non-blank "config" string wins over the node's own keys. Text that starts like JSON is passed
// on as it is, without being parsed here; other text is read as YAML and rewritten as JSON.
base::Result<std::string> singboxConfigToJSON(const ConfigNode& node) {
  // A blank "config" text carries nothing: the node's own keys are the
  // document then.
  if (const ConfigNode* c = node.Find("config"); c && c->IsString() && !sbTrim(c->AsString()).empty()) {
    std::string text = sbTrim(c->AsString());
    if (text.front() == '{' || text.front() == '[') return text;
    auto y = configyaml::ParseConfigYAML(text);
    if (!y) return base::Wrap("parse singbox YAML string", y.error());
    return configyaml::WriteJSON(*y);
  }
  ConfigNode doc = ConfigNode::Map();
  if (node.IsMap()) {
    // Only known top-level keys are copied, and others are dropped without an error. A node that
    // is not a mapping gives an empty document.
    for (const auto& [k, v] : node.AsMap())
      if (kSbTopLevelKeys.count(k)) doc.Set(k, v);
  }
  return configyaml::WriteJSON(doc);
}

// Returns the host and port that the document's traffic reaches first, or an empty string if none
// can be told. For example, a final route "auto" that is a group of "a" and "b", with "a"
// detouring through "relay", gives the server of "relay".
std::string singboxFirstHop(std::string_view document) {
  // Exceptions are turned off, so invalid text gives a discarded value, which fails the object
  // check below.
  json doc = json::parse(document, nullptr, false);
  if (!doc.is_object() || !doc.contains("outbounds") || !doc["outbounds"].is_array()) return "";
  // The map points into doc, so doc must not be changed while the walk runs.
  std::map<std::string, const json*> byTag;  // a later duplicate wins
  for (const auto& o : doc["outbounds"]) {
    if (!o.is_object()) return "";
    if (auto t = o.find("tag"); t != o.end() && t->is_string() && !t->get<std::string>().empty())
      byTag[t->get<std::string>()] = &o;
  }
  auto named = [&](const json& o, const char* key) -> const json* {
    auto v = o.find(key);
    if (v == o.end() || !v->is_string()) return nullptr;
    auto it = byTag.find(v->get<std::string>());
    return it == byTag.end() ? nullptr : it->second;
  };
  const json* cur = nullptr;
  // The walk starts at the outbound that route.final names. If that is missing or unknown, it
  // starts at the first outbound that has a server of its own.
  if (auto r = doc.find("route"); r != doc.end() && r->is_object()) cur = named(*r, "final");
  if (!cur) {
    for (const auto& o : doc["outbounds"]) {
      if (!sbServerHostPort(o).empty()) {
        cur = &o;
        break;
      }
    }
  }
  // Through detours and groups (a group's first member) to the outbound
  // that dials first; a loop or a chain of more than 64 has none.
  std::set<std::string> seen;
  for (int steps = 0; cur && steps < 64; ++steps) {
    if (auto t = cur->find("tag"); t != cur->end() && t->is_string() && !t->get<std::string>().empty()) {
      // A tag met twice means the chain loops back on itself, so there is no first hop.
      if (!seen.insert(t->get<std::string>()).second) return "";
    }
    // A detour is followed before the outbound's own server is considered, because the detour is
    // what gets dialed first.
    if (const json* next = named(*cur, "detour")) {
      cur = next;
      continue;
    }
    if (auto m = cur->find("outbounds"); m != cur->end() && m->is_array() && !m->empty() && (*m)[0].is_string()) {
      // If the first member's tag is unknown, the walk ends here and the group's own server, if it
      // has one, is the answer.
      if (auto it = byTag.find((*m)[0].get<std::string>()); it != byTag.end()) {
        cur = it->second;
        continue;
      }
    }
    return sbServerHostPort(*cur);
  }
  return "";
}

namespace {

// Reads a node's mapping strictly: keys beginning with "$" are skipped,
// every other must be known.
base::Error sbNodeKeys(const ConfigNode& node, const std::set<std::string, std::less<>>& known,
                       const std::string& path) {
  if (!node.IsMap()) return base::Errorf("{}: want a mapping", path.empty() ? "node" : path);
  for (const auto& [k, v] : node.AsMap()) {
    if (!k.empty() && k.front() == '$') continue;
    // The path is given without a trailing dot here, and the dot is added in the message: an
    // unknown key "foo" under "tls" reads "tls.foo: unknown key". sbNodeField, in contrast,
    // expects the dot to be part of its path.
    if (!known.count(k)) return base::Errorf("{}{}: unknown key", path.empty() ? "" : path + ".", k);
  }
  return {};
}

// Goes through JSON text so that the fields can be read with the JSON library's typed getters.
base::Result<json> sbNodeJSON(const ConfigNode& node) {
  auto text = configyaml::WriteJSON(node);
  if (!text) return text.error();
  json j = json::parse(*text, nullptr, false);
  if (j.is_discarded()) return base::NewError("node: not representable as JSON");
  return j;
}

// An absent or null key leaves *out as it was, so the value the caller initialised it with is the
// default. A value of the wrong type becomes an error naming the full key, and the getter's
// exception does not escape.
template <typename T>
base::Error sbNodeField(const json& j, const char* key, T* out, const std::string& path) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  // A number field takes a whole number only (the JSON reader would take
  // true as 1 and cut 443.7 to 443).
  if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>) {
    if (!it->is_number_integer()) return base::Errorf("{}{}: wrong type", path, key);
  }
  try {
    *out = it->get<T>();
  } catch (...) {
    return base::Errorf("{}{}: wrong type", path, key);
  }
  return {};
}

// Turns the node's TLS block into the outbound's form. A null result means no TLS, either because
// the block is absent or because it is not enabled, and the caller then writes no "tls" key.
base::Result<json> sbNodeTLS(const ConfigNode* tlsNode) {
  if (!tlsNode) return json();
  if (auto e = sbNodeKeys(*tlsNode,
                          {"enabled", "sni", "insecure", "alpn", "fingerprint", "client_hello_raw", "disable_pq", "reality"},
                          "tls"))
    return e;
  if (const ConfigNode* r = tlsNode->Find("reality"))
    if (auto e = sbNodeKeys(*r, {"enabled", "public_key", "short_id"}, "tls.reality")) return e;
  auto j = sbNodeJSON(*tlsNode);
  if (!j) return j.error();
  bool enabled = false, insecure = false, disablePQ = false;
  std::string sni, fp, raw;
  std::vector<std::string> alpn;
  base::Error e;
  // Each assignment is also the test, so the chain stops at the first bad field and e holds its
  // error.
  if ((e = sbNodeField(*j, "enabled", &enabled, "tls.")) || (e = sbNodeField(*j, "sni", &sni, "tls.")) ||
      (e = sbNodeField(*j, "insecure", &insecure, "tls.")) || (e = sbNodeField(*j, "alpn", &alpn, "tls.")) ||
      (e = sbNodeField(*j, "fingerprint", &fp, "tls.")) || (e = sbNodeField(*j, "client_hello_raw", &raw, "tls.")) ||
      (e = sbNodeField(*j, "disable_pq", &disablePQ, "tls.")))
    return e;
  // This comes after the checks above, so a misspelt key or wrong type is reported even in a block
  // that is switched off.
  if (!enabled) return json();
  json t = {{"enabled", true}};
  if (!sni.empty()) t["server_name"] = sni;
  if (insecure) t["insecure"] = true;
  if (!alpn.empty()) t["alpn"] = alpn;
  // The utls block is written if any one of its three settings is present, and holds only those
  // that are.
  if (!fp.empty() || !raw.empty() || disablePQ) {
    json u = {{"enabled", true}};
    if (!fp.empty()) u["fingerprint"] = fp;
    if (!raw.empty()) u["client_hello_raw"] = raw;
    if (disablePQ) u["disable_pq"] = true;
    t["utls"] = u;
  }
  if (auto r = j->find("reality"); r != j->end() && !r->is_null()) {
    bool on = false;
    std::string publicKey, shortID;
    if ((e = sbNodeField(*r, "enabled", &on, "tls.reality.")) ||
        (e = sbNodeField(*r, "public_key", &publicKey, "tls.reality.")) ||
        (e = sbNodeField(*r, "short_id", &shortID, "tls.reality.")))
      return e;
    if (on) t["reality"] = {{"enabled", true}, {"public_key", publicKey}, {"short_id", shortID}};
  }
  return t;
}

}  // namespace

// Checks the node, builds its outbound and returns the whole document as text. Every error is
// wrapped with the protocol's name. If firstHop is given, it receives the host and port reached
// first; resolve, if given, replaces the standard name lookup.
base::Result<std::string> singleOutboundDocument(std::string_view type, const ConfigNode& node, std::string* firstHop,
                                                 const std::function<std::string(const std::string&)>& resolve) {
  // Any type other than hysteria2 is checked and built with the vless rules.
  const bool hy = type == "hysteria2";
  const std::string what = hy ? "invalid hysteria2 config" : "invalid vless config";
  std::set<std::string, std::less<>> keys = {"server", "port", "tls"};
  if (hy) {
    keys.insert({"password", "server_ports", "hop_interval", "obfs", "disable_chrome_parrot", "up_mbps", "down_mbps"});
  } else {
    keys.insert({"uuid", "flow"});
  }
  if (auto e = sbNodeKeys(node, keys, "")) return base::Wrap(what, e);
  auto j = sbNodeJSON(node);
  if (!j) return base::Wrap(what, j.error());
  std::string server;
  uint64_t port = 0;
  base::Error e;
  if ((e = sbNodeField(*j, "server", &server, "")) || (e = sbNodeField(*j, "port", &port, ""))) return base::Wrap(what, e);
  // This also catches negative ports: -1 read into an unsigned 64-bit number becomes a huge value,
  // far above 65535.
  if (port > 65535) return base::Wrap(what, base::NewError("port: out of range"));
  auto tls = sbNodeTLS(node.Find("tls"));
  if (!tls) return base::Wrap(what, tls.error());
  json out = {{"type", std::string(type)}, {"tag", "proxy"}};
  if (hy) {
    std::string password, hop;
    std::vector<std::string> ports;
    // The default is true so that the notice below is logged only for a node that sets the key to
    // false.
    bool parrotOff = true;
    if ((e = sbNodeField(*j, "password", &password, "")) || (e = sbNodeField(*j, "server_ports", &ports, "")) ||
        (e = sbNodeField(*j, "hop_interval", &hop, "")) || (e = sbNodeField(*j, "disable_chrome_parrot", &parrotOff, "")))
      return base::Wrap(what, e);
    if (!parrotOff) {
      appendRouteLog(
        "[hysteria2] Chrome parrot opt-in ignored: the opt-in is broken with the fingerprint library this client uses "
        "(served disable_chrome_parrot: false); the platform's older handshake is used");
    }
    // The rates that make the connection run Brutal (none: BBR).
    for (const char* key : {"up_mbps", "down_mbps"}) {
      const ConfigNode* n = node.Find(key);
      if (n && !n->IsNull() && !n->IsInt())
        return base::Wrap(what, base::Errorf("{}: want a whole number of Mbps", key));
      int64_t mbps = 0;
      if ((e = sbNodeField(*j, key, &mbps, ""))) return base::Wrap(what, e);
      // The value must fit a signed 32-bit integer. Zero is accepted but not written, so it means
      // the same as leaving the key out.
      if (mbps < 0 || mbps > std::numeric_limits<int32_t>::max())
        return base::Wrap(what, base::Errorf("{}: out of range", key));
      if (mbps > 0) out[key] = mbps;
    }
    out["password"] = password;
    // Written as true whatever the node says, since the opt-in is not honoured.
    out["disable_chrome_parrot"] = true;
    if (!ports.empty()) out["server_ports"] = ports;
    // A port-hop interval below the platform's 5 s floor is raised; one
    // that does not read as a duration is left out, one too long for the
    // clock refused.
    if (auto err = singbox::CheckHopIntervalText(hop)) return base::Wrap(what, base::Wrap("hop_interval", err));
    // Text that does not parse gives no duration here, and the key is then not written. An
    // interval of "3s" becomes "5s", while "30s" is written as given.
    if (auto d = hop.empty() ? std::nullopt : singbox::ParseDurationText(hop)) {
      if (d->count() >= 1 && *d < std::chrono::seconds(5)) {
        appendRouteLog(fmt::format("[hysteria2] hop_interval {} raised to 5s: the platform refuses a port-hop interval "
                                   "shorter than 5s",
                                   hop));
        hop = "5s";
      }
      out["hop_interval"] = hop;
    }
    if (const ConfigNode* ob = node.Find("obfs"); ob && !ob->IsNull()) {
      if (auto err = sbNodeKeys(*ob, {"type", "password"}, "obfs")) return base::Wrap(what, err);
      std::string obType, obPassword;
      if ((e = sbNodeField((*j)["obfs"], "type", &obType, "obfs.")) ||
          (e = sbNodeField((*j)["obfs"], "password", &obPassword, "obfs.")))
        return base::Wrap(what, e);
      // Without a type the obfs block is left out, even if it has a password.
      if (!obType.empty()) out["obfs"] = {{"type", obType}, {"password", obPassword}};
    }
    if (tls->is_object() && (tls->contains("utls") || tls->contains("reality"))) {
      appendRouteLog(
        "[hysteria2] tls.fingerprint/client_hello_raw/reality ignored: QUIC runs the standard TLS stack");
      // Both are removed after the notice; the rest of the TLS block, such as the server name,
      // ALPN and the insecure flag, is kept.
      tls->erase("utls");
      tls->erase("reality");
    }
  } else {
    std::string uuid, flow;
    if ((e = sbNodeField(*j, "uuid", &uuid, "")) || (e = sbNodeField(*j, "flow", &flow, "")))
      return base::Wrap(what, e);
    out["uuid"] = uuid;
    if (!flow.empty()) out["flow"] = flow;
  }
  // The server's name is resolved before the tunnel exists; the handshake
  // still names the host.
  std::string resolved = resolve ? resolve(server) : resolveServerDomainIfNeeded(server);
  if (!resolved.empty() && resolved != server) {
    // Once server holds the resolved address, the name would be lost to the handshake, so it is
    // kept as server_name. A name the node set through sni is not overwritten.
    if (tls->is_object() && !tls->contains("server_name")) (*tls)["server_name"] = server;
    server = resolved;
  }
  out["server"] = server;
  out["server_port"] = port;
  if (tls->is_object()) out["tls"] = *tls;
  if (firstHop) {
    // A hopping hysteria2 server is first reached on its first port.
    json hop = out;
    // Port 0 is also what an absent port reads as. The key is removed only from this copy; the
    // outbound in the real document keeps it.
    if (port == 0) hop.erase("server_port");
    json tmp = {{"outbounds", json::array({hop})}};
    *firstHop = singboxFirstHop(tmp.dump());
  }
  // The fixed frame around the single outbound: logging is disabled, and one UDP DNS server is
  // declared and named as the default resolver for domains. The tag in default_domain_resolver
  // must match that server's tag.
  json doc = {{"log", {{"disabled", true}, {"level", "warn"}, {"timestamp", true}}},
              {"outbounds", json::array({out})},
              {"dns", {{"servers", json::array({{{"type", "udp"}, {"tag", "dns-default"}, {"server", "1.1.1.1"}}})}}},
              {"route", {{"default_domain_resolver", {{"server", "dns-default"}}}}}};
  return doc.dump();
}

}  // namespace config
