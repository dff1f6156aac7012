#include "core/config/awg/awg_uapi.h"

#include <re2/re2.h>

#include <algorithm>

#include "core/config/routelog/routelog.h"
#include "platform/base/text.h"

namespace config {
namespace {


void line(std::string& out, std::string_view k, std::string_view v) {
  out.append(k);
  out.push_back('=');
  out.append(v);
  out.push_back('\n');
}

// The passthrough keys of one map, sorted: (kept, shadowed).
std::pair<std::vector<std::pair<std::string, std::string>>, std::vector<std::string>> splitUAPI(const ConfigNode& m) {
  std::vector<std::pair<std::string, std::string>> kept;
  std::vector<std::string> shadowed;
  if (!m.IsMap()) return {kept, shadowed};
  for (const auto& [k, v] : m.AsMap()) {
    std::string name(base::TrimASCIISpace(k));
    if (name.empty()) continue;
    if (awgIsReservedUAPIKey(name)) {
      shadowed.push_back(name);
      continue;
    }
    kept.emplace_back(k, awgUAPIValue(v));
  }
  // Sorting makes the text independent of the map's order: {"b":1,"a":"x"} gives a=x, then b=1.
  // The shadowed names stay unsorted here, as awgShadowedUAPIKeys sorts them once they carry their
  // prefixes.
  std::sort(kept.begin(), kept.end());
  return {kept, shadowed};
}

}  // namespace

base::Result<std::string> awgIPC(const awgConfig& c, std::string_view endpointOverride) {
  std::string out;
  // A key that does not convert ends the call with its error, so the caller gets no half-written
  // document.
  auto priv = awgKeyHex(c.PrivateKey);
  if (!priv) return priv.error();
  line(out, "private_key", *priv);
  const std::pair<std::string_view, const std::optional<int64_t>*> ints[] = {
      {"jc", &c.Jc}, {"jmin", &c.Jmin}, {"jmax", &c.Jmax}, {"s1", &c.S1},
      {"s2", &c.S2}, {"s3", &c.S3},     {"s4", &c.S4}};
  for (const auto& [k, v] : ints) {
    // An absent number writes no line, while an explicit zero does: jc set to 0 gives jc=0.
    if (v->has_value()) line(out, k, std::to_string(**v));
  }
  const std::pair<std::string_view, const std::string*> texts[] = {
      {"h1", &c.H1}, {"h2", &c.H2}, {"h3", &c.H3}, {"h4", &c.H4}, {"i1", &c.I1},
      {"i2", &c.I2}, {"i3", &c.I3}, {"i4", &c.I4}, {"i5", &c.I5}};
  for (const auto& [k, v] : texts) {
    if (!base::TrimASCIISpace(*v).empty()) line(out, k, base::TrimASCIISpace(*v));
  }
  if (!c.HeaderProtectionKey.empty()) {
    auto h = awgKeyHex(c.HeaderProtectionKey);
    if (!h) return h.error();
    line(out, "header_protection_key", *h);
  }
  const std::pair<std::string_view, const std::string*> timings[] = {
      {"content_padding_addition", &c.ContentPaddingAddition},
      {"rekey_after_time", &c.RekeyAfterTime},
      {"rekey_timeout", &c.RekeyTimeout},
      {"reject_after_time", &c.RejectAfterTime},
      {"keepalive_timeout", &c.KeepaliveTimeout},
      {"max_handshake_attempts", &c.MaxHandshakeAttempts}};
  for (const auto& [k, v] : timings) {
    if (!base::TrimASCIISpace(*v).empty()) line(out, k, base::TrimASCIISpace(*v));
  }
  // The condition tests presence, not truth, so an explicit false is still sent as false.
  if (c.RandomTrailers) line(out, "random_trailers", *c.RandomTrailers ? "true" : "false");
  if (c.DisableCookies) line(out, "disable_cookies", *c.DisableCookies ? "true" : "false");
  for (size_t i = 0; i < c.Peers.size(); i++) {
    const awgPeer& p = c.Peers[i];
    auto pub = awgKeyHex(p.PublicKey);
    if (!pub) return pub.error();
    // public_key opens a peer section, and the lines after it belong to that peer until the next
    // public_key, so it has to come first.
    line(out, "public_key", *pub);
    if (!p.PresharedKey.empty()) {
      auto psk = awgKeyHex(p.PresharedKey);
      if (!psk) return psk.error();
      line(out, "preshared_key", *psk);
    }
    line(out, "endpoint", i == 0 && !endpointOverride.empty() ? endpointOverride : std::string_view(p.Endpoint));
    // A peer without a list is given the whole IPv4 and IPv6 ranges. A list with one blank entry
    // is not empty, so it skips this default and yields allowed_ip= with no value.
    if (p.AllowedIPs.empty()) {
      line(out, "allowed_ip", "0.0.0.0/0");
      line(out, "allowed_ip", "::/0");
    }
    for (const auto& a : p.AllowedIPs) line(out, "allowed_ip", base::TrimASCIISpace(a));
    if (!base::TrimASCIISpace(p.PersistentKeepalive).empty()) {
      line(out, "persistent_keepalive_interval", base::TrimASCIISpace(p.PersistentKeepalive));
    }
  }
  return out;
}

std::string awgExtraUAPI(const awgConfig& c) {
  std::string out;
  for (const auto& [k, v] : splitUAPI(c.UAPI).first) line(out, k, v);
  for (const auto& p : c.Peers) {
    auto kept = splitUAPI(p.UAPI).first;
    if (kept.empty()) continue;
    auto pub = awgKeyHex(p.PublicKey);
    // awgIPC reports such a key as an error; here the peer's section is left out.
    if (!pub) continue;
    line(out, "public_key", *pub);
    // Makes the section apply to an existing peer and do nothing when the device lacks it, instead
    // of adding a peer without an endpoint or addresses.
    line(out, "update_only", "true");
    for (const auto& [k, v] : kept) line(out, k, v);
  }
  return out;
}

std::vector<std::string> awgShadowedUAPIKeys(const awgConfig& c) {
  std::vector<std::string> out;
  for (const auto& k : splitUAPI(c.UAPI).second) out.push_back("uapi." + k);
  for (size_t i = 0; i < c.Peers.size(); i++) {
    for (const auto& k : splitUAPI(c.Peers[i].UAPI).second) out.push_back(fmt::format("peers[{}].uapi.{}", i, k));
  }
  std::sort(out.begin(), out.end());
  return out;
}

int awgPassthroughKeyCount(std::string_view doc) {
  while (!doc.empty() && doc.back() == '\n') doc.remove_suffix(1);
  int n = 0;
  size_t pos = 0;
  while (pos <= doc.size() && !doc.empty()) {
    size_t nl = doc.find('\n', pos);
    std::string_view l = doc.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    // The numbers 11 and 12 are the lengths of the two prefixes. For a=x, b=1, public_key=…,
    // update_only=true, k1=true, k2=1.5 the count is 4.
    if (!l.empty() && l.substr(0, 11) != "public_key=" && l.substr(0, 12) != "update_only=") n++;
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return n;
}

// Logs the ignored keys before anything else, so they are reported even when no key is left to
// apply and the set operation is not called.
void awgApplyExtraUAPI(const awgUAPISetFunc& set, const awgConfig& c) {
  auto shadowed = awgShadowedUAPIKeys(c);
  if (!shadowed.empty()) {
    appendRouteLog(fmt::format(
        "[awg] passthrough `uapi` keys IGNORED (a typed config field owns them; set that field instead): {}",
        fmt::join(shadowed, ", ")));
  }
  std::string doc = awgExtraUAPI(c);
  if (base::TrimASCIISpace(doc).empty()) return;
  // A refusal is logged and goes no further: the typed settings are not undone and the caller is
  // not told.
  if (base::Error e = set(doc)) {
    appendRouteLog(fmt::format(
        "[awg] passthrough `uapi` REJECTED by the core ({}) — the tunnel is up WITHOUT those keys; check the "
        "parameter name against this client's amneziawg version",
        e.Text()));
    return;
  }
  appendRouteLog(fmt::format("[awg] passthrough `uapi`: {} key(s) applied verbatim", awgPassthroughKeyCount(doc)));
}

awgFirstHop AWGFirstHopForParse(const ConfigNode& node) {
  const ConfigNode& t = node["$type"];
  // The type is compared exactly, so "AWG" yields the default result with isAWG false.
  if (!node.IsMap() || !t.IsString() || t.AsString() != "awg") return {};
  auto cfg = parseAWGConfig(node);
  if (!cfg) return {"", true, awgMaskErr(cfg.error())};
  return {cfg->Peers[0].Endpoint, true, {}};
}

std::string awgMaskedErr::Text() const { return awgMaskObfsValues(err_.Text()); }

base::Error awgMaskErr(const base::Error& err) {
  // No error stays no error; wrapping it would make a success test as a failure.
  if (!err) return {};
  return base::Error(std::make_shared<awgMaskedErr>(err));
}

std::string awgMaskObfsValues(std::string_view text) {
  // Never destroyed, as tasks may still mask errors while the process exits.
  static const RE2& kv = *new RE2(R"re(\b(s[1-4]|jc|jmin|jmax|h[1-4]|i[1-5])=(?:"(?:[^"\\]|\\.)*"|-?[0-9]+))re");
  // Hides the number after the equals sign and keeps the one before: "148 message bytes = 65548"
  // becomes "148 message bytes = …".
  static const RE2& msg = *new RE2(R"re((message bytes = )-?[0-9]+)re");
  static const RE2& sig = *new RE2(R"re(\b(i[1-5]): <[^>\n]*>)re");
  // Matches in either letter case and keeps the wording up to the first quote, so the message
  // still names the parameter and the reason.
  static const RE2& parse = *new RE2(R"re((?i)(failed to parse (?:jc|jmin|jmax|s[1-4]|h[1-4]|i[1-5]): [^\n"]*)"(?:[^"\\\n]|\\.)*")re");
  std::string s(text);
  RE2::GlobalReplace(&s, kv, "\\1=…");
  RE2::GlobalReplace(&s, msg, "\\1…");
  RE2::GlobalReplace(&s, sig, "\\1: <…>");
  RE2::GlobalReplace(&s, parse, "\\1\"…\"");
  return s;
}

}  // namespace config
