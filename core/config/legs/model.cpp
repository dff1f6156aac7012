/*
 * Derives facts about outbounds from their configuration: transport, leg kind, wire class, server
 * host, a short id, and which tags traffic can reach. The small readers for stream settings, flow
 * and mux feed the classifiers, while the host functions bring addresses to a comparable form. The
 * set builders at the end join this with the tag index, the routing rules and the balancers.
 * Missing settings generally read as empty text or false, so partial outbounds still get an
 * answer.
 */
#include "core/config/legs/model.h"

#include <arpa/inet.h>

#include <cstring>

#include <fmt/format.h>

#include "core/config/xray/intake.h"

namespace config {

std::string xrayLegsStreamNetwork(const ConfigNode& ob) {
  const ConfigNode* ss = xrayMap(ob, "streamSettings");
  return ss ? xrayLower(xrayText(*ss, "network")) : "";
}

std::string xrayLegsSecurity(const ConfigNode& ob) {
  const ConfigNode* ss = xrayMap(ob, "streamSettings");
  return ss ? xrayLower(xrayText(*ss, "security")) : "";
}

bool xrayLegsVisionFlow(const ConfigNode& ob) {
  const ConfigNode* s = xrayMap(ob, "settings");
  if (!s) return false;
  // The prefix also takes in longer flow names such as "xtls-rprx-vision-udp443". The flow may sit
  // directly in settings or with a user under vnext, and one matching user is enough.
  if (xrayHasPrefix(xrayLower(xrayText(*s, "flow")), "xtls-rprx-vision")) return true;
  if (const ConfigNode* vnext = xrayList(*s, "vnext")) {
    for (const auto& server : vnext->AsList()) {
      const ConfigNode* users = server.IsMap() ? xrayList(server, "users") : nullptr;
      if (!users) continue;
      for (const auto& u : users->AsList()) {
        if (u.IsMap() && xrayHasPrefix(xrayLower(xrayText(u, "flow")), "xtls-rprx-vision")) return true;
      }
    }
  }
  return false;
}

bool xrayLegsMuxTCP(const ConfigNode& ob) {
  const ConfigNode* mux = xrayMap(ob, "mux");
  if (!mux) return false;
  const ConfigNode* en = mux->Find("enabled");
  if (!en || !en->IsBool() || !en->AsBool()) return false;
  const ConfigNode* c = mux->Find("concurrency");
  // A negative concurrency switches off mux for TCP even though mux is enabled. A missing or
  // non-numeric value counts as on, and so does 0.
  return !c || !c->IsNumber() || c->AsNumber() >= 0;
}

bool xrayLegsRefusesUDP443(const ConfigNode& ob) {
  if (const ConfigNode* mux = xrayMap(ob, "mux")) {
    const ConfigNode* en = mux->Find("enabled");
    if (en && en->IsBool() && en->AsBool()) {
      const ConfigNode* x = mux->Find("xudpProxyUDP443");
      // With mux enabled, a missing or empty value means reject, as in Xray itself. Any other
      // word, such as "skip", leaves the decision to the VLESS flow below.
      if (!x || !x->IsString() || x->AsString().empty()) return true;
      if (x->AsString() == "allow") return false;
      if (x->AsString() == "reject") return true;
    }
  }
  if (xrayLower(xrayText(ob, "protocol")) != "vless") return false;
  const ConfigNode* s = xrayMap(ob, "settings");
  if (!s) return false;
  // The exact comparison matters here, unlike in xrayLegsVisionFlow: the "-udp443" variant of the
  // flow lets UDP port 443 through. Settings with an address are the flat form, so vnext is not
  // looked at.
  if (s->Has("address")) return xrayText(*s, "flow") == "xtls-rprx-vision";
  if (const ConfigNode* vnext = xrayList(*s, "vnext")) {
    for (const auto& server : vnext->AsList()) {
      const ConfigNode* users = server.IsMap() ? xrayList(server, "users") : nullptr;
      if (!users) continue;
      for (const auto& u : users->AsList()) {
        if (u.IsMap() && xrayText(u, "flow") == "xtls-rprx-vision") return true;
      }
    }
  }
  return false;
}

std::string xrayLegsKind(const ConfigNode& ob) {
  if (xrayLegsIsAWG(ob)) return "awg";
  std::string p = xrayLower(xrayText(ob, "protocol"));
  if (p == "hysteria") return "hy2";
  if (p == "shadowsocks") return "ss";
  if (p == "vless") {
    // The order decides when several features are set: a VLESS outbound over xhttp with mux
    // enabled is "xhttp", and one with both vision and mux is "vision".
    std::string net = xrayLegsStreamNetwork(ob);
    if (net == "xhttp" || net == "splithttp") return "xhttp";
    if (xrayLegsVisionFlow(ob)) return "vision";
    if (xrayLegsMuxTCP(ob)) return "mux";
    return "vless";
  }
  return "other";
}

std::string xrayLegsWireClass(const ConfigNode& ob) {
  if (xrayLegsIsAWG(ob)) return "awg";
  if (xrayLower(xrayText(ob, "protocol")) == "hysteria") return "quic";
  std::string net = xrayLegsStreamNetwork(ob);
  // Checked before the security setting, because a QUIC transport that also names tls would
  // otherwise be classed as "tls". The kcp transports fall in the same class.
  if (net == "kcp" || net == "mkcp" || net == "quic" || net == "hysteria") return "quic";
  std::string sec = xrayLegsSecurity(ob);
  if (sec == "tls" || sec == "reality") return "tls";
  return "tcp";
}

bool xrayLegsCarrierShared(const ConfigNode& ob) {
  // Mux makes the carrier shared whatever the transport is, so this test has to stand apart from
  // the network names below.
  if (xrayLegsIsAWG(ob) || xrayLower(xrayText(ob, "protocol")) == "hysteria" || xrayLegsMuxTCP(ob)) return true;
  std::string net = xrayLegsStreamNetwork(ob);
  return net == "xhttp" || net == "splithttp" || net == "grpc" || net == "gun" || net == "hysteria";
}

std::string xrayLegsServer(const ConfigNode& ob) {
  if (!ob.IsMap()) return "";
  // AmneziaWG outbounds read their first peer's endpoint there too.
  return xrayServerHostPort(ob);
}

std::string xrayLegsHost(std::string_view addr) {
  std::string a(addr);
  // host:port with a bracketed IPv6 host, or a plain host and a port.
  std::string host;
  bool split = false;
  if (!a.empty() && a[0] == '[') {
    size_t close = a.find(']');
    // A port is split off only when a colon follows the bracket directly and no further colon
    // comes after it: "[::1]:443" gives "::1".
    if (close != std::string::npos && close + 1 < a.size() && a[close + 1] == ':' &&
        a.find(':', close + 2) == std::string::npos) {
      host = a.substr(1, close - 1);
      split = true;
    }
  } else {
    size_t colon = a.find(':');
    // Exactly one colon means host and port, so "Example:443" gives "example". Two or more colons
    // mean a bare IPv6 address, which must not be cut.
    if (colon != std::string::npos && a.find(':', colon + 1) == std::string::npos) {
      host = a.substr(0, colon);
      split = true;
    }
  }
  if (!split) {
    size_t b = 0, e = a.size();
    while (b < e && (a[b] == '[' || a[b] == ']')) ++b;
    while (e > b && (a[e - 1] == '[' || a[e - 1] == ']')) --e;
    // Without a port, only the brackets around the text are removed: "[::1]" becomes "::1".
    host = a.substr(b, e - b);
  }
  return xrayLower(host);
}

namespace {

// The 16 bytes of an IP address (IPv4 as IPv4-mapped IPv6), or false.
bool ip16(const std::string& s, unsigned char out[16]) {
  in_addr a4;
  if (inet_pton(AF_INET, s.c_str(), &a4) == 1) {
    // Ten zero bytes, two 0xff bytes and the four IPv4 bytes make up the mapped form, so an IPv4
    // address equals its "::ffff:" spelling.
    std::memset(out, 0, 10);
    out[10] = out[11] = 0xff;
    std::memcpy(out + 12, &a4, 4);
    return true;
  }
  in6_addr a6;
  if (inet_pton(AF_INET6, s.c_str(), &a6) == 1) {
    std::memcpy(out, &a6, 16);
    return true;
  }
  return false;
}

}  // namespace

bool xrayLegsSameHost(std::string_view a, std::string_view b) {
  std::string ha = xrayLegsHost(a), hb = xrayLegsHost(b);
  // An unknown host matches nothing, not even another unknown one.
  if (ha.empty() || hb.empty()) return false;
  unsigned char x[16], y[16];
  // Comparing bytes makes different spellings of one IPv6 address equal. Names are compared as
  // text and never resolved, so a name does not match its own IP address.
  if (ip16(ha, x) && ip16(hb, y)) return std::memcmp(x, y, 16) == 0;
  return ha == hb;
}

std::string xrayLegsID(std::string_view tag, std::string_view addr) {
  uint32_t h = 0x811C9DC5u;
  for (unsigned char c : addr) {
    // This is 32-bit FNV-1a: xor first, then multiply, wrapping modulo 2^32. An empty address
    // leaves the start value, giving "tag@811c9dc5". Changing either step would change the ids of
    // all outbounds with a non-empty address.
    h ^= c;
    h *= 16777619u;
  }
  return fmt::format("{}@{:x}", tag, h);
}

std::string xrayLegsFirstHop(const ConfigNode& outbounds, const xrayTagIndex& idx) {
  const ConfigNode* start = xrayFirstHopStart(outbounds);
  if (!start) return "";
  auto chain = xrayLegsChainOf(idx, *start);
  // The last hop is the one whose server is contacted first. Its tag must be in idx, since at()
  // throws otherwise.
  if (!chain.hops.empty()) start = idx.at(chain.hops.back());
  return xrayLegsServer(*start);
}

std::set<std::string> xrayLegsRoutable(ConfigNode& cfg, const ConfigNode& outbounds, bool engine,
                                       const std::vector<std::string>& required) {
  std::set<std::string> out;
  // The first outbound is reachable without any rule, because Xray uses it as the default.
  if (outbounds.IsList() && outbounds.size() > 0 && outbounds.AsList()[0].IsMap()) {
    const std::string& t = xrayText(outbounds.AsList()[0], "tag");
    if (!t.empty()) out.insert(t);
  }
  if (const ConfigNode* rules = xrayPath(cfg, {"routing", "rules"}); rules && rules->IsList()) {
    for (const auto& r : rules->AsList()) {
      if (r.IsMap() && !xrayText(r, "outboundTag").empty()) out.insert(xrayText(r, "outboundTag"));
    }
  }
  out.insert(required.begin(), required.end());
  const std::set<std::string> req(required.begin(), required.end());
  std::vector<std::string> order;
  ConfigNode obsCopy = outbounds;
  // Only the tag order is needed. The returned index points into the local copy and is dropped.
  xrayLegsTagMap(obsCopy, &order);
  for (const auto& b : xrayLegsBalancers(cfg)) {
    // A balancer that is not referenced adds nothing, whatever its selector matches.
    if (!b.referenced) continue;
    for (const auto& t : order) {
      if (!xrayLegsMatchesAny(t, b.selector)) continue;
      // When required legs are named, the other members a selector matches are left out; with none
      // named, all matches count.
      if (!req.empty() && !req.count(t)) continue;
      out.insert(t);
    }
    if (!engine && !b.fallback.empty()) out.insert(b.fallback);
  }
  return out;
}

std::set<std::string> xrayLegsLegSet(const xrayTagIndex& idx, const std::vector<std::string>& tags,
                                     const std::map<std::string, qxLegsDrop>& dropped) {
  std::set<std::string> out;
  for (const auto& t : tags) {
    auto it = idx.find(t);
    // A dropped tag counts as a leg even though its outbound may no longer be in the index. Other
    // tags must be found there and be proxies, which leaves out direct, blackhole and dns
    // outbounds.
    if (dropped.count(t) || (it != idx.end() && xrayLegsIsProxy(it->second))) out.insert(t);
  }
  return out;
}

legEscape legEscapeOK(const xrayLeg&, std::string_view) { return {}; }

}  // namespace config
