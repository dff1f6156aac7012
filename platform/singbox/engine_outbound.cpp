// Platform outbounds as outbounds of our engine: one protocol stack, the
// platform's options in front of it.
#include <algorithm>
#include <chrono>
#include <tuple>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/singbox/groups.h"
#include "platform/singbox/instance.h"

namespace singbox {

using nlohmann::json;

namespace {

base::Result<json> sbEngineTLS(const TLSOptions& t, const std::string& path, json& stream) {
  if (!t.engine.empty() && t.engine != "go") return base::Errorf("{}.tls.engine: not supported", path);
  if (t.reality && t.reality->enabled) {
    json r = {{"publicKey", t.reality->publicKey}, {"shortId", t.reality->shortID}, {"serverName", t.serverName}};
    r["fingerprint"] = t.utls && !t.utls->fingerprint.empty() ? t.utls->fingerprint : "chrome";
    stream["security"] = "reality";
    stream["realitySettings"] = r;
    return stream;
  }
  json s = json::object();
  if (!t.serverName.empty()) s["serverName"] = t.serverName;
  if (!t.alpn.empty()) s["alpn"] = t.alpn;
  // The engine refuses "insecure" without a pin: verification is never
  // simply off.
  if (t.insecure) s["allowInsecure"] = true;
  if (!t.certificatePins.empty()) s["pinnedPeerCertificateChainSha256"] = t.certificatePins;
  if (!t.certificate.empty()) s["certificates"] = json::array({{{"usage", "verify"}, {"certificate", t.certificate}}});
  // A uTLS block without a fingerprint speaks as Chrome; its captured
  // hello, when it has one, is the outbound's own (Instance::New).
  if (t.utls && t.utls->enabled) s["fingerprint"] = t.utls->fingerprint.empty() ? "chrome" : t.utls->fingerprint;
  stream["security"] = "tls";
  stream["tlsSettings"] = s;
  return stream;
}

base::Error sbNeedServer(const ServerOptions& s, const std::string& path) {
  if (s.server.empty()) return base::Errorf("{}.server: missing", path);
  if (s.serverPort == 0) return base::Errorf("{}.server_port: missing", path);
  return {};
}

// The start of the first range (or single port) that reads as a port.
uint16_t sbFirstHopPort(const std::vector<std::string>& specs) {
  for (const auto& spec : specs) {
    std::string s = spec.substr(0, spec.find_first_of(":-"));
    s.erase(0, s.find_first_not_of(" \t"));
    s.erase(s.find_last_not_of(" \t") + 1);
    if (s.empty() || s.find_first_not_of("0123456789") != std::string::npos || s.size() > 5) continue;
    const int p = std::stoi(s);
    if (p >= 1 && p <= 65535) return static_cast<uint16_t>(p);
  }
  return 0;
}

// The port ranges a hysteria2 outbound hops over, in the engine's form
// ("20000-20100,443"): the specs that read as a port or a range, "a:b"
// written "a-b"; "" when none does.
std::string sbHopPorts(const std::vector<std::string>& specs) {
  std::string out;
  for (std::string s : specs) {
    s.erase(0, s.find_first_not_of(" \t"));
    s.erase(s.find_last_not_of(" \t") + 1);
    for (char& ch : s)
      if (ch == ':') ch = '-';
    const size_t dash = s.find('-');
    const std::string lo = s.substr(0, dash), hi = dash == std::string::npos ? lo : s.substr(dash + 1);
    auto port = [](const std::string& t) {
      return !t.empty() && t.size() <= 5 && t.find_first_not_of("0123456789") == std::string::npos &&
             std::stoi(t) >= 1 && std::stoi(t) <= 65535;
    };
    if (!port(lo) || !port(hi) || std::stoi(lo) > std::stoi(hi)) continue;
    out += (out.empty() ? "" : ",") + s;
  }
  return out;
}

// The QUIC receive windows the engine takes.
constexpr uint64_t kMinReceiveWindow = 16384;
constexpr uint64_t kMaxReceiveWindow = uint64_t{1} << 40;

// Whole seconds of a duration text, at least 1; 0 when empty or unreadable.
int64_t sbHopSeconds(const std::string& text) {
  auto d = ParseDurationText(text);
  if (!d || d->count() <= 0) return 0;
  return std::max<int64_t>(1, std::chrono::duration_cast<std::chrono::seconds>(*d).count());
}

}  // namespace

base::Result<json> EngineOutbound(const OutboundOptions& o, const std::string& path) {
  json out = {{"tag", o.tag}};
  json stream = {{"network", "tcp"}, {"security", "none"}};
  if (o.type == "direct") {
    out["protocol"] = "freedom";
  } else if (o.type == "vless") {
    const auto& v = *o.As<VLESSOutbound>();
    if (auto e = sbNeedServer(v.server, path)) return e;
    json user = {{"id", v.uuid}, {"encryption", "none"}};
    if (!v.flow.empty()) user["flow"] = v.flow;
    out["protocol"] = "vless";
    out["settings"] = {
      {"vnext", json::array({{{"address", v.server.server}, {"port", v.server.serverPort}, {"users", json::array({user})}}})}};
    if (v.tls && v.tls->enabled) {
      auto s = sbEngineTLS(*v.tls, path, stream);
      if (!s) return s.error();
    }
  } else if (o.type == "shadowsocks") {
    const auto& v = *o.As<ShadowsocksOutbound>();
    if (auto e = sbNeedServer(v.server, path)) return e;
    out["protocol"] = "shadowsocks";
    out["settings"] = {{"servers", json::array({{{"address", v.server.server},
                                                 {"port", v.server.serverPort},
                                                 {"method", v.method},
                                                 {"password", v.password}}})}};
  } else if (o.type == "socks") {
    const auto& v = *o.As<SocksOutbound>();
    if (auto e = sbNeedServer(v.server, path)) return e;
    json srv = {{"address", v.server.server}, {"port", v.server.serverPort}};
    if (!v.username.empty())
      srv["users"] = json::array({{{"user", v.username}, {"pass", v.password}}});
    out["protocol"] = "socks";
    out["settings"] = {{"servers", json::array({srv})}};
  } else if (o.type == "hysteria2") {
    const auto& v = *o.As<Hysteria2Outbound>();
    uint16_t port = v.server.serverPort ? v.server.serverPort : sbFirstHopPort(v.serverPorts);
    if (v.server.server.empty()) return base::Errorf("{}.server: missing", path);
    if (port == 0) return base::Errorf("{}.server_port: missing", path);
    out["protocol"] = "hysteria";
    out["settings"] = {{"address", v.server.server}, {"port", port}, {"version", 2}};
    stream["network"] = "hysteria";
    stream["hysteriaSettings"] = {{"auth", v.password}};
    if (v.obfs && !v.obfs->type.empty()) {
      stream["finalmask"] = {
        {"udp", json::array({{{"type", v.obfs->type}, {"settings", {{"password", v.obfs->password}}}}})}};
    }
    // Port hopping: every new socket of the connection goes to another
    // port of the ranges, each after the hop interval (30 s unless given).
    if (const std::string hop = sbHopPorts(v.serverPorts); !hop.empty()) {
      json udpHop = {{"ports", hop}};
      const int64_t lo = sbHopSeconds(v.hopInterval), hi = sbHopSeconds(v.hopIntervalMax);
      if (lo > 0) udpHop["interval"] = hi > lo ? fmt::format("{}-{}", lo, hi) : std::to_string(lo);
      stream["finalmask"]["quicParams"]["udpHop"] = std::move(udpHop);
    }
    // Brutal when the outbound names its rates: the client sends at the
    // lower of its own and what the server will take, and announces what it
    // takes itself.  Without them, BBR.
    if (v.upMbps < 0) return base::Errorf("{}.up_mbps: must not be negative", path);
    if (v.downMbps < 0) return base::Errorf("{}.down_mbps: must not be negative", path);
    json& qp = stream["finalmask"]["quicParams"];
    if (v.upMbps > 0) qp["brutalUp"] = fmt::format("{} mbps", v.upMbps);
    if (v.downMbps > 0) qp["brutalDown"] = fmt::format("{} mbps", v.downMbps);
    for (const auto& [key, value, engineKey] :
         {std::tuple{"stream_receive_window", v.streamReceiveWindow, "StreamReceiveWindow"},
          std::tuple{"connection_receive_window", v.connectionReceiveWindow, "ConnectionReceiveWindow"}}) {
      if (value == 0) continue;
      if (value < kMinReceiveWindow || value > kMaxReceiveWindow)
        return base::Errorf("{}.{}: must be from {} to {} bytes", path, key, kMinReceiveWindow, kMaxReceiveWindow);
      qp[std::string("init") + engineKey] = value;
      qp[std::string("max") + engineKey] = value;
    }
    if (qp.empty()) stream["finalmask"].erase("quicParams");
    if (stream["finalmask"].empty()) stream.erase("finalmask");
    if (!v.tls || !v.tls->enabled) return base::Errorf("{}.tls: hysteria2 needs TLS", path);
    TLSOptions t = *v.tls;
    t.utls.reset();  // QUIC runs the standard TLS stack
    t.reality.reset();
    auto s = sbEngineTLS(t, path, stream);
    if (!s) return s.error();
  } else {
    return base::Errorf("{}.type: {:?} is not an engine outbound", path, o.type);
  }
  out["streamSettings"] = stream;
  return out;
}

}  // namespace singbox
