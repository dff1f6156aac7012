// The options document a singbox core starts: taken from the node, made
// from a vless or hysteria2 node, and its first hop.
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <set>

#include "core/config/controlplane/doh.h"
#include "core/config/routelog/routelog.h"
#include "core/config/singbox/sb_core.h"
#include "core/configyaml/json.h"
#include "core/configyaml/yaml.h"
#include "platform/singbox/groups.h"

namespace config {

using nlohmann::json;

namespace {

const std::set<std::string, std::less<>> kSbTopLevelKeys = {
  "log",      "dns",      "ntp",          "certificate", "endpoints",           "inbounds",     "outbounds",
  "route",    "experimental", "services", "$schema",     "certificate_providers", "http_clients", "network_namespaces"};

std::string sbTrim(std::string_view s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return "";
  size_t e = s.find_last_not_of(" \t\r\n");
  return std::string(s.substr(b, e - b + 1));
}

std::string sbHostPort(const std::string& host, uint64_t port) {
  if (host.find(':') != std::string::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

}  // namespace

base::Result<std::string> singboxConfigToJSON(const ConfigNode& node) {
  if (const ConfigNode* c = node.Find("config"); c && c->IsString()) {
    std::string text = sbTrim(c->AsString());
    if (!text.empty() && (text.front() == '{' || text.front() == '[')) return text;
    auto y = configyaml::ParseConfigYAML(text);
    if (!y) return base::Wrap("parse singbox YAML string", y.error());
    return configyaml::WriteJSON(*y);
  }
  ConfigNode doc = ConfigNode::Map();
  if (node.IsMap()) {
    for (const auto& [k, v] : node.AsMap())
      if (kSbTopLevelKeys.count(k)) doc.Set(k, v);
  }
  return configyaml::WriteJSON(doc);
}

std::string singboxFirstHop(std::string_view document) {
  json doc = json::parse(document, nullptr, false);
  if (!doc.is_object() || !doc.contains("outbounds") || !doc["outbounds"].is_array()) return "";
  const json& outs = doc["outbounds"];
  auto byTag = [&](const std::string& tag) -> const json* {
    for (const auto& o : outs)
      if (o.is_object() && o.value("tag", "") == tag) return &o;
    return nullptr;
  };
  const json* o = nullptr;
  if (doc.contains("route") && doc["route"].is_object() && doc["route"].value("final", "") != "")
    o = byTag(doc["route"]["final"].get<std::string>());
  if (!o && !outs.empty()) o = &outs[0];
  // Through groups to their first member and through detours to the
  // outbound that dials first.
  for (int hops = 0; o && o->is_object() && hops < 16; ++hops) {
    const std::string type = o->value("type", "");
    if ((type == "selector" || type == "urltest") && o->contains("outbounds") && (*o)["outbounds"].is_array() &&
        !(*o)["outbounds"].empty() && (*o)["outbounds"][0].is_string()) {
      std::string first = (*o)["outbounds"][0].get<std::string>();
      if (type == "selector" && o->value("default", "") != "") first = (*o)["default"].get<std::string>();
      o = byTag(first);
      continue;
    }
    if (o->value("detour", "") != "") {
      o = byTag((*o)["detour"].get<std::string>());
      continue;
    }
    if (!o->contains("server") || !(*o)["server"].is_string()) return "";
    uint64_t port = o->contains("server_port") && (*o)["server_port"].is_number_unsigned()
                        ? (*o)["server_port"].get<uint64_t>()
                        : 0;
    if (port == 0 && o->contains("server_ports") && (*o)["server_ports"].is_array()) {
      for (const auto& spec : (*o)["server_ports"]) {
        if (!spec.is_string()) break;
        std::string s = sbTrim(spec.get<std::string>());
        s = s.substr(0, s.find_first_of(":-"));
        try {
          int p = std::stoi(s);
          if (p >= 1 && p <= 65535) port = static_cast<uint64_t>(p);
        } catch (...) {
        }
        break;
      }
    }
    return sbHostPort((*o)["server"].get<std::string>(), port);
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
    if (!known.count(k)) return base::Errorf("{}{}: unknown key", path.empty() ? "" : path + ".", k);
  }
  return {};
}

base::Result<json> sbNodeJSON(const ConfigNode& node) {
  auto text = configyaml::WriteJSON(node);
  if (!text) return text.error();
  json j = json::parse(*text, nullptr, false);
  if (j.is_discarded()) return base::NewError("node: not representable as JSON");
  return j;
}

template <typename T>
base::Error sbNodeField(const json& j, const char* key, T* out, const std::string& path) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  try {
    *out = it->get<T>();
  } catch (...) {
    return base::Errorf("{}{}: wrong type", path, key);
  }
  return {};
}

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
  if ((e = sbNodeField(*j, "enabled", &enabled, "tls.")) || (e = sbNodeField(*j, "sni", &sni, "tls.")) ||
      (e = sbNodeField(*j, "insecure", &insecure, "tls.")) || (e = sbNodeField(*j, "alpn", &alpn, "tls.")) ||
      (e = sbNodeField(*j, "fingerprint", &fp, "tls.")) || (e = sbNodeField(*j, "client_hello_raw", &raw, "tls.")) ||
      (e = sbNodeField(*j, "disable_pq", &disablePQ, "tls.")))
    return e;
  if (!enabled) return json();
  json t = {{"enabled", true}};
  if (!sni.empty()) t["server_name"] = sni;
  if (insecure) t["insecure"] = true;
  if (!alpn.empty()) t["alpn"] = alpn;
  if (!fp.empty() || !raw.empty() || disablePQ) {
    json u = {{"enabled", true}};
    if (!fp.empty()) u["fingerprint"] = fp;
    if (!raw.empty()) u["client_hello_raw"] = raw;
    if (disablePQ) u["disable_pq"] = true;
    t["utls"] = u;
  }
  if (j->contains("reality") && (*j)["reality"].is_object() && (*j)["reality"].value("enabled", false)) {
    t["reality"] = {{"enabled", true},
                    {"public_key", (*j)["reality"].value("public_key", "")},
                    {"short_id", (*j)["reality"].value("short_id", "")}};
  }
  return t;
}

}  // namespace

base::Result<std::string> singleOutboundDocument(std::string_view type, const ConfigNode& node, std::string* firstHop) {
  const bool hy = type == "hysteria2";
  const std::string what = hy ? "invalid hysteria2 config" : "invalid vless config";
  std::set<std::string, std::less<>> keys = {"server", "port", "tls"};
  if (hy) {
    keys.insert({"password", "server_ports", "hop_interval", "obfs", "disable_chrome_parrot"});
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
  if (port > 65535) return base::Wrap(what, base::NewError("port: out of range"));
  auto tls = sbNodeTLS(node.Find("tls"));
  if (!tls) return base::Wrap(what, tls.error());
  json out = {{"type", std::string(type)}, {"tag", "proxy"}};
  if (hy) {
    std::string password, hop;
    std::vector<std::string> ports;
    bool parrotOff = true;
    if ((e = sbNodeField(*j, "password", &password, "")) || (e = sbNodeField(*j, "server_ports", &ports, "")) ||
        (e = sbNodeField(*j, "hop_interval", &hop, "")) || (e = sbNodeField(*j, "disable_chrome_parrot", &parrotOff, "")))
      return base::Wrap(what, e);
    if (!parrotOff) {
      appendRouteLog(
        "[hysteria2] Chrome parrot opt-in ignored: the opt-in is broken with the fingerprint library this client uses "
        "(served disable_chrome_parrot: false); the platform's older handshake is used");
    }
    out["password"] = password;
    out["disable_chrome_parrot"] = true;
    if (!ports.empty()) out["server_ports"] = ports;
    // A port-hop interval below the platform's 5 s floor is raised; one
    // that does not read as a duration is left out.
    if (auto d = hop.empty() ? std::nullopt : singbox::ParseDurationText(hop)) {
      if (d->count() >= 1 && *d < std::chrono::seconds(5)) {
        appendRouteLog(fmt::format("[hysteria2] hop_interval {} raised to 5s: the platform refuses a port-hop interval "
                                   "shorter than 5s",
                                   hop));
        hop = "5s";
      }
      out["hop_interval"] = hop;
    }
    if (j->contains("obfs") && (*j)["obfs"].is_object() && (*j)["obfs"].value("type", "") != "")
      out["obfs"] = {{"type", (*j)["obfs"]["type"]}, {"password", (*j)["obfs"].value("password", "")}};
    if (tls->is_object() && (tls->contains("utls") || tls->contains("reality"))) {
      appendRouteLog(
        "[hysteria2] tls.fingerprint/client_hello_raw/reality ignored: QUIC runs the standard TLS stack");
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
  std::string resolved = resolveServerDomainIfNeeded(server);
  if (!resolved.empty() && resolved != server) {
    if (tls->is_object() && !tls->contains("server_name")) (*tls)["server_name"] = server;
    server = resolved;
  }
  out["server"] = server;
  out["server_port"] = port;
  if (tls->is_object()) out["tls"] = *tls;
  if (firstHop) {
    json tmp = {{"outbounds", json::array({out})}};
    *firstHop = singboxFirstHop(tmp.dump());
  }
  json doc = {{"log", {{"disabled", true}, {"level", "warn"}, {"timestamp", true}}},
              {"outbounds", json::array({out})},
              {"dns", {{"servers", json::array({{{"type", "udp"}, {"tag", "dns-default"}, {"server", "1.1.1.1"}}})}}},
              {"route", {{"default_domain_resolver", {{"server", "dns-default"}}}}}};
  return doc.dump();
}

}  // namespace config
