/*
 * Turns an AmneziaWG configuration, given either as keys of a node or as JSON or YAML text under
 * its "config" key, into a checked awgConfig. The path through parseAWGConfig is: obtain JSON
 * text, rename snake_case keys, coerce numbers and booleans written as strings, fill the record,
 * validate. The order matters, because coercion looks up camelCase names and the integer and
 * boolean fillers refuse strings. Beside that path, other functions list unread keys and warn
 * about oversized packets without failing the parse. The key tables are constant and shared by the
 * reading and the reporting side.
 */
#include "core/config/awg/awg_config.h"

#include <sodium.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <functional>
#include <limits>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "core/configyaml/json.h"
#include "core/configyaml/yaml.h"
#include "platform/base/quote.h"
#include "platform/base/text.h"

namespace config {
namespace {

using base::Error;
using base::Errorf;
using base::Quote;

// Top-level keys in both spellings. awgConfigToJSON uses this set as a filter on inline nodes, so
// a new setting must be added here as well as in fillConfig; otherwise it is dropped before it can
// be read.
const std::unordered_set<std::string_view>& knownKeys() {
  static const std::unordered_set<std::string_view> k = {
      "privateKey", "private_key", "address", "dns", "mtu", "jc", "jmin", "jmax", "s1", "s2", "s3", "s4",
      "h1", "h2", "h3", "h4", "i1", "i2", "i3", "i4", "i5", "headerProtectionKey", "header_protection_key",
      "contentPaddingAddition", "content_padding_addition", "rekeyAfterTime", "rekey_after_time", "rekeyTimeout",
      "rekey_timeout", "rejectAfterTime", "reject_after_time", "keepaliveTimeout", "keepalive_timeout",
      "maxHandshakeAttempts", "max_handshake_attempts", "randomTrailers", "random_trailers", "disableCookies",
      "disable_cookies", "uapi", "peers"};
  return k;
}

// Keys that belong to the node around the configuration. They are excused from the unknown-key
// report for inline nodes, but not inside the "config" text.
const std::unordered_set<std::string_view>& wrapperKeys() {
  static const std::unordered_set<std::string_view> k = {
      "$type", "config", "location", "blockUDP", "blockQUIC", "bittorrentDirect", "clientHelloRaw",
      "allowPQ", "disablePQ", "spread", "exitIP"};
  return k;
}

// Holds the camelCase names; the snake_case spellings are recognised through keyAliases.
const std::unordered_set<std::string_view>& peerKeys() {
  static const std::unordered_set<std::string_view> k = {"publicKey", "presharedKey", "endpoint",
                                                         "allowedIps", "persistentKeepalive", "uapi"};
  return k;
}

// One table serves the top level and the peers, since awgNormalizeKeys applies it at both. Two
// keepalive spellings lead to the same field.
const std::unordered_map<std::string_view, std::string_view>& keyAliases() {
  static const std::unordered_map<std::string_view, std::string_view> k = {
      {"private_key", "privateKey"},
      {"header_protection_key", "headerProtectionKey"},
      {"content_padding_addition", "contentPaddingAddition"},
      {"rekey_after_time", "rekeyAfterTime"},
      {"rekey_timeout", "rekeyTimeout"},
      {"reject_after_time", "rejectAfterTime"},
      {"keepalive_timeout", "keepaliveTimeout"},
      {"max_handshake_attempts", "maxHandshakeAttempts"},
      {"random_trailers", "randomTrailers"},
      {"disable_cookies", "disableCookies"},
      {"public_key", "publicKey"},
      {"preshared_key", "presharedKey"},
      {"allowed_ips", "allowedIps"},
      {"persistent_keepalive_interval", "persistentKeepalive"},
      {"persistent_keepalive", "persistentKeepalive"}};
  return k;
}

// h1 to h4 are absent because those fields are kept as text and filled by fillFlex.
constexpr std::string_view kIntKeys[] = {"jc", "jmin", "jmax", "s1", "s2", "s3", "s4", "mtu"};
constexpr std::string_view kBoolKeys[] = {"randomTrailers", "disableCookies"};

std::string_view trimView(std::string_view s) { return awgTrimSpace(s); }
std::string trim(std::string_view s) { return std::string(trimView(s)); }

// Bytes go through unsigned char because std::tolower is undefined for negative values other than
// EOF.
bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// Accepts the whole text or nothing: blanks, trailing characters and a second sign fail. The sign
// is taken off by hand because the digits are read into an unsigned value, which lets the smallest
// int64 through as well.
std::optional<int64_t> parseInt64(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::string_view digits = s;
  bool neg = false;
  if (digits[0] == '+' || digits[0] == '-') {
    neg = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return std::nullopt;
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (ec != std::errc() || p != digits.data() + digits.size()) return std::nullopt;
  if (neg) {
    // The magnitude of INT64_MIN is one more than INT64_MAX. Negating in unsigned arithmetic
    // avoids signed overflow at that value.
    if (v > uint64_t(INT64_MAX) + 1) return std::nullopt;
    return static_cast<int64_t>(0 - v);
  }
  if (v > uint64_t(INT64_MAX)) return std::nullopt;
  return static_cast<int64_t>(v);
}

// ---- Filling the record from a normalised map ----
//
// Keys match fields without regard to letter case (an exact match first);
// keys that match nothing are skipped; a value of the wrong kind fails.

Error fillInt(const ConfigNode& v, std::string_view key, std::optional<int64_t>& out) {
  // Null leaves the field untouched, so it means the same as an absent key. The other fillers
  // follow this rule too.
  if (v.IsNull()) return {};
  if (v.IsInt()) {
    out = v.AsInt();
    return {};
  }
  if (v.IsFloat()) {
    double d = v.AsFloat();
    // A float counts as an integer if it has no fraction: 1420.0 is read as 1420, while 1420.5
    // fails. The upper bound is exclusive because 2^63 exists as a double but not as an int64, and
    // casting it would be undefined.
    if (std::isfinite(d) && d == std::floor(d) && d >= -9223372036854775808.0 && d < 9223372036854775808.0) {
      out = static_cast<int64_t>(d);
      return {};
    }
    return Errorf("cannot read number {} into {} (an integer)", d, key);
  }
  return Errorf("cannot read {} into {} (an integer)", v.TypeName(), key);
}

Error fillBool(const ConfigNode& v, std::string_view key, std::optional<bool>& out) {
  if (v.IsNull()) return {};
  if (v.IsBool()) {
    out = v.AsBool();
    return {};
  }
  return Errorf("cannot read {} into {} (a boolean)", v.TypeName(), key);
}

Error fillString(const ConfigNode& v, std::string_view key, std::string& out) {
  if (v.IsNull()) return {};
  if (v.IsString()) {
    out = v.AsString();
    return {};
  }
  return Errorf("cannot read {} into {} (a string)", v.TypeName(), key);
}

// A flexible text: a string as itself, any other value as its JSON text.
Error fillFlex(const ConfigNode& v, std::string_view /*key*/, std::string& out) {
  if (v.IsNull()) return {};
  if (v.IsString()) {
    out = v.AsString();
    return {};
  }
  // A number 5 and a string "5" thus give the same text, so these fields can be written either
  // way.
  auto j = configyaml::WriteJSON(v);
  if (!j) return j.error();
  out = *j;
  return {};
}

Error fillStrings(const ConfigNode& v, std::string_view key, std::vector<std::string>& out) {
  if (v.IsNull()) return {};
  if (!v.IsList()) return Errorf("cannot read {} into {} (a list of strings)", v.TypeName(), key);
  // Start afresh, so that a second key matching the same field, such as one differing in case,
  // replaces the list instead of extending it.
  out.clear();
  for (const auto& e : v.AsList()) {
    if (e.IsNull()) {
      // A null element becomes an empty string and keeps its place in the list.
      out.emplace_back();
      continue;
    }
    if (!e.IsString()) return Errorf("cannot read {} into an element of {} (a string)", e.TypeName(), key);
    out.push_back(e.AsString());
  }
  return {};
}

Error fillMap(const ConfigNode& v, std::string_view key, ConfigNode& out) {
  if (v.IsNull()) return {};
  if (!v.IsMap()) return Errorf("cannot read {} into {} (an object)", v.TypeName(), key);
  // The object is taken over whole; its keys and values are checked later by awgCheckUAPI.
  out = v;
  return {};
}

template <typename Fields>
Error fillRecord(const ConfigNode& m, const Fields& fields) {
  // The loop follows the keys of the map, not the fields, so a missing key leaves its field alone.
  // If two keys match one field, the later in map order wins. The caller must have checked that m
  // is a map.
  for (const auto& [k, v] : m.AsMap()) {
    const typename Fields::value_type* match = nullptr;
    for (const auto& f : fields) {
      if (f.first == k) {
        match = &f;
        break;
      }
    }
    if (!match) {
      for (const auto& f : fields) {
        if (equalFold(f.first, k)) {
          match = &f;
          break;
        }
      }
    }
    // Skipped without an error; awgUnknownKeys is what reports such keys.
    if (!match) continue;
    if (Error e = match->second(v)) return e;
  }
  return {};
}

using Filler = std::pair<std::string_view, std::function<Error(const ConfigNode&)>>;

Error fillPeer(const ConfigNode& v, awgPeer& p) {
  if (!v.IsMap()) return Errorf("cannot read {} into a peer (an object)", v.TypeName());
  // The fillers hold references into p, so the list must not outlive it.
  std::vector<Filler> f = {
      {"publicKey", [&](const ConfigNode& x) { return fillString(x, "publicKey", p.PublicKey); }},
      {"presharedKey", [&](const ConfigNode& x) { return fillString(x, "presharedKey", p.PresharedKey); }},
      {"endpoint", [&](const ConfigNode& x) { return fillString(x, "endpoint", p.Endpoint); }},
      {"allowedIps", [&](const ConfigNode& x) { return fillStrings(x, "allowedIps", p.AllowedIPs); }},
      {"persistentKeepalive",
       [&](const ConfigNode& x) { return fillFlex(x, "persistentKeepalive", p.PersistentKeepalive); }},
      {"uapi", [&](const ConfigNode& x) { return fillMap(x, "peer uapi", p.UAPI); }},
  };
  return fillRecord(v, f);
}

Error fillConfig(const ConfigNode& m, awgConfig& c) {
  if (!m.IsMap()) return Errorf("cannot read {} into the awg config (an object)", m.TypeName());
  // The helpers bind the key by value and the target by reference. The targets are fields of c or
  // the local mtu, and both outlive the list f.
  auto i64 = [](std::string_view k, std::optional<int64_t>& o) {
    return Filler{k, [k, &o](const ConfigNode& x) { return fillInt(x, k, o); }};
  };
  auto flex = [](std::string_view k, std::string& o) {
    return Filler{k, [k, &o](const ConfigNode& x) { return fillFlex(x, k, o); }};
  };
  auto str = [](std::string_view k, std::string& o) {
    return Filler{k, [k, &o](const ConfigNode& x) { return fillString(x, k, o); }};
  };
  auto bl = [](std::string_view k, std::optional<bool>& o) {
    return Filler{k, [k, &o](const ConfigNode& x) { return fillBool(x, k, o); }};
  };
  // Read through an optional because fillInt needs one, while the MTU field is a plain integer in
  // which 0 means unset.
  std::optional<int64_t> mtu;
  std::vector<Filler> f = {
      str("privateKey", c.PrivateKey),
      {"address", [&](const ConfigNode& x) { return fillStrings(x, "address", c.Address); }},
      {"dns", [&](const ConfigNode& x) { return fillStrings(x, "dns", c.DNS); }},
      i64("mtu", mtu),
      i64("jc", c.Jc),
      i64("jmin", c.Jmin),
      i64("jmax", c.Jmax),
      i64("s1", c.S1),
      i64("s2", c.S2),
      i64("s3", c.S3),
      i64("s4", c.S4),
      flex("h1", c.H1),
      flex("h2", c.H2),
      flex("h3", c.H3),
      flex("h4", c.H4),
      str("i1", c.I1),
      str("i2", c.I2),
      str("i3", c.I3),
      str("i4", c.I4),
      str("i5", c.I5),
      str("headerProtectionKey", c.HeaderProtectionKey),
      flex("contentPaddingAddition", c.ContentPaddingAddition),
      flex("rekeyAfterTime", c.RekeyAfterTime),
      flex("rekeyTimeout", c.RekeyTimeout),
      flex("rejectAfterTime", c.RejectAfterTime),
      flex("keepaliveTimeout", c.KeepaliveTimeout),
      flex("maxHandshakeAttempts", c.MaxHandshakeAttempts),
      bl("randomTrailers", c.RandomTrailers),
      bl("disableCookies", c.DisableCookies),
      {"uapi", [&](const ConfigNode& x) { return fillMap(x, "uapi", c.UAPI); }},
      {"peers",
       [&](const ConfigNode& x) -> Error {
         if (x.IsNull()) return {};
         if (!x.IsList()) return Errorf("cannot read {} into peers (a list)", x.TypeName());
         // As with string lists, a second matching key replaces the peers read before.
         c.Peers.clear();
         for (const auto& e : x.AsList()) {
           awgPeer p;
           if (Error err = fillPeer(e, p)) return err;
           c.Peers.push_back(std::move(p));
         }
         return {};
       }},
  };
  if (Error e = fillRecord(m, f)) return e;
  c.MTU = mtu.value_or(0);
  return {};
}

// ---- Checks ----

Error checkEndpoint(size_t idx, const std::string& ep) {
  // The host is not resolved or checked beyond being non-blank, so both names and addresses pass.
  auto hp = base::SplitHostPort(ep);
  if (!hp) return base::WithCause(fmt::format("awg peer {} endpoint {}: {}", idx, Quote(ep), hp.error().Text()), hp.error());
  if (base::TrimASCIISpace(hp->first).empty()) return Errorf("awg peer {} endpoint {} has no host", idx, Quote(ep));
  const std::string& port = hp->second;
  // parseInt64 would accept a sign, so "+443" has to be turned away here. Up to six digits are let
  // through to it, and the range test then rejects a value such as 70000.
  bool digits = !port.empty() && std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; });
  auto n = digits && port.size() <= 6 ? parseInt64(port) : std::nullopt;
  if (!n || *n < 1 || *n > 65535) return Errorf("awg peer {} endpoint {} has an invalid port", idx, Quote(ep));
  return {};
}

// One padding setting with the size of the message it is added to. v points into the awgConfig
// given to padSpecs, so an entry must not outlive that object.
struct PadSpec {
  std::string_view key;
  const std::optional<int64_t>* v;
  int64_t msgBytes;
  std::string_view label;
};

std::vector<PadSpec> padSpecs(const awgConfig& c) {
  // Sizes are those of WireGuard messages before padding. A transport packet adds a 16-byte header
  // and a 16-byte tag to the tunnel MTU, so mtu 1420 gives 1452.
  return {{"s1", &c.S1, 148, "handshake initiation"},
          {"s2", &c.S2, 92, "handshake response"},
          {"s3", &c.S3, 64, "cookie reply"},
          {"s4", &c.S4, c.effectiveMTU() + 32, "full-size transport packet"}};
}

}  // namespace

std::string_view awgTrimSpace(std::string_view s) {
  // Returns a view into the caller's text, which must stay alive as long as the result is used.
  auto isWs = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && isWs(s.front())) s.remove_prefix(1);
  while (!s.empty() && isWs(s.back())) s.remove_suffix(1);
  return s;
}

// The names use the UAPI spelling and mix interface and peer keys, so one lookup serves both
// levels. The comparison is case-sensitive.
bool awgIsReservedUAPIKey(std::string_view k) {
  static const std::unordered_set<std::string_view> r = {
      "private_key", "listen_port", "fwmark", "replace_peers", "jc", "jmin", "jmax", "s1", "s2", "s3", "s4",
      "h1", "h2", "h3", "h4", "i1", "i2", "i3", "i4", "i5", "header_protection_key", "content_padding_addition",
      "rekey_after_time", "rekey_timeout", "reject_after_time", "keepalive_timeout", "max_handshake_attempts",
      "random_trailers", "disable_cookies", "public_key", "preshared_key", "endpoint", "allowed_ip",
      "replace_allowed_ips", "persistent_keepalive_interval", "update_only", "remove", "protocol_version"};
  return r.count(k) > 0;
}

// The length selects the format: 64 characters are tried as hex, 44 as padded base64. Either way
// the result is 64 lower-case hex digits, so equal keys compare equal as text.
base::Result<std::string> awgKeyHex(std::string_view text) {
  std::string_view t = base::TrimASCIISpace(text);
  // Allocated once and not destroyed, so it remains usable while the process exits.
  static const Error& kNotKey = *new Error(base::NewError("not a 32-byte key in base64 or hex"));
  unsigned char key[32];
  if (t.size() == 64) {
    size_t n = 0;
    if (sodium_hex2bin(key, sizeof key, t.data(), t.size(), nullptr, &n, nullptr) == 0 && n == 32) {
      std::string out(t);
      for (auto& ch : out) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      // The decoded bytes were needed only for the check. sodium_memzero is used because a plain
      // memset could be optimised away.
      sodium_memzero(key, sizeof key);
      return out;
    }
  }
  // Larger than a key because 44 base64 characters without padding decode to 33 bytes; those fit
  // here and are then refused by the n == 32 test.
  unsigned char buf[48];
  size_t n = 0;
  const char* end = nullptr;
  // With an end pointer given, libsodium stops at the first foreign character without failing, so
  // the code must check itself that the whole text was consumed.
  if (t.size() == 44 &&
      sodium_base642bin(buf, sizeof buf, t.data(), t.size(), nullptr, &n, &end, sodium_base64_VARIANT_ORIGINAL) == 0 &&
      end == t.data() + t.size() && n == 32) {
    char hex[65];
    sodium_bin2hex(hex, sizeof hex, buf, 32);
    sodium_memzero(buf, sizeof buf);
    std::string out(hex, 64);
    sodium_memzero(hex, sizeof hex);
    return out;
  }
  sodium_memzero(buf, sizeof buf);
  return kNotKey;
}

base::Result<base::IPAddr> awgParseLocalAddr(std::string_view text) {
  std::string_view t = base::TrimASCIISpace(text);
  if (auto p = base::Prefix::Parse(t)) return p->addr;
  if (auto a = base::IPAddr::Parse(t)) return *a;
  return base::NewError("not an IP or CIDR");
}

// Renders a node as the text after '=' in a UAPI line. awgCheckUAPI examines this same rendering,
// so a change here also changes what is checked.
std::string awgUAPIValue(const ConfigNode& v) {
  switch (v.kind()) {
    case ConfigNode::Kind::Null:
      return "";
    case ConfigNode::Kind::Int:
      return std::to_string(v.AsInt());
    case ConfigNode::Kind::Bool:
      return v.AsBool() ? "true" : "false";
    case ConfigNode::Kind::Float: {
      double d = v.AsFloat();
      if (!std::isfinite(d)) return fmt::format("{}", d);
      // The shortest round-trip digits, never in exponent form.
      char buf[64];
      // Fixed notation writes 1e21 out as 22 digits. A value that needs more than 64 characters,
      // such as 1e100, takes the fallback below.
      auto [p, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
      if (ec != std::errc()) return fmt::format("{}", d);
      return std::string(buf, p);
    }
    case ConfigNode::Kind::String:
      return trim(v.AsString());
    default: {
      auto j = configyaml::WriteJSON(v);
      // Lists and objects become JSON text, or an empty string if they cannot be written.
      return j ? trim(*j) : std::string();
    }
  }
}

base::Result<std::string> awgConfigToJSON(const ConfigNode& node) {
  const ConfigNode& cfg = node["config"];
  // A non-blank "config" string takes precedence over keys placed directly on the node.
  if (cfg.IsString() && !base::TrimASCIISpace(cfg.AsString()).empty()) {
    std::string t = trim(cfg.AsString());
    // Text that starts with a brace is passed on unparsed, so a syntax error in it surfaces when
    // parseAWGConfig parses the result. Other text is taken as YAML.
    if (t[0] == '{') return t;
    auto y = configyaml::ParseConfigYAML(t);
    if (!y) return base::Wrap("parse awg YAML string", y.error());
    return configyaml::WriteJSON(*y);
  }
  ConfigNode m = ConfigNode::Map();
  if (node.IsMap()) {
    for (const auto& [k, v] : node.AsMap()) {
      // Filtering keeps the wrapper's own keys out of the configuration. The match is exact,
      // unlike the one in fillRecord.
      if (knownKeys().count(k)) m.Set(k, v);
    }
  }
  return configyaml::WriteJSON(m);
}

// Rebuilds the tree with alias keys renamed at each level it descends into; the input is not
// changed.
ConfigNode awgNormalizeKeys(const ConfigNode& v) {
  if (v.IsMap()) {
    ConfigNode out = ConfigNode::Map();
    for (const auto& [k, val] : v.AsMap()) {
      auto it = keyAliases().find(k);
      std::string key = it != keyAliases().end() ? std::string(it->second) : k;
      // The content of "uapi" keeps its spelling, because its keys are UAPI names, and renaming
      // persistent_keepalive_interval there would change what they say.
      out.Set(key, key == "uapi" ? val : awgNormalizeKeys(val));
    }
    return out;
  }
  if (v.IsList()) {
    ConfigNode out = ConfigNode::List();
    for (const auto& e : v.AsList()) out.Append(awgNormalizeKeys(e));
    return out;
  }
  return v;
}

// Works in place and expects normalised keys. Values it does not convert are left for the fillers
// to accept or refuse.
Error awgCoerceScalars(ConfigNode& m) {
  if (!m.IsMap()) return {};
  for (auto key : kIntKeys) {
    ConfigNode* v = m.Find(key);
    if (!v || !v->IsString()) continue;
    std::string t = trim(v->AsString());
    if (t.empty()) {
      // A blank string means unset. The pointer v must not be used after the erase, hence the
      // immediate continue.
      m.Erase(key);
      continue;
    }
    auto n = parseInt64(t);
    if (!n) return Errorf("awg {}={} is not an integer", key, Quote(t));
    *v = ConfigNode(*n);
  }
  // Whole floats beyond the int64 range, infinities included, are clamped. A jc of 1e30 becomes
  // INT64_MAX and is then reported by validate as out of range, not as an unreadable number.
  // Fractions and NaN are left for fillInt to refuse.
  for (auto key : kIntKeys) {
    ConfigNode* v = m.Find(key);
    if (!v || !v->IsFloat()) continue;
    double d = v->AsFloat();
    if (std::isnan(d) || d != std::floor(d)) continue;
    if (d >= 9223372036854775808.0) *v = ConfigNode(INT64_MAX);
    else if (d < -9223372036854775808.0) *v = ConfigNode(INT64_MIN);
  }
  // This pass converts strings only; the bare number 1 is left alone and fillBool refuses it.
  for (auto key : kBoolKeys) {
    ConfigNode* v = m.Find(key);
    if (!v || !v->IsString()) continue;
    std::string t = trim(v->AsString());
    for (auto& ch : t) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (t.empty()) {
      m.Erase(key);
    } else if (t == "1" || t == "true") {
      *v = ConfigNode(true);
    } else if (t == "0" || t == "false") {
      *v = ConfigNode(false);
    } else {
      return Errorf("awg {}={} is not a boolean (true/false)", key, Quote(v->AsString()));
    }
  }
  return {};
}

base::Result<awgConfig> parseAWGConfig(const ConfigNode& node) {
  auto text = awgConfigToJSON(node);
  if (!text) return text.error();
  auto decoded = configyaml::ParseJSON(*text);
  if (!decoded) return base::Wrap("awg config is not a JSON object", decoded.error());
  ConfigNode v = awgNormalizeKeys(*decoded);
  if (v.IsMap()) {
    // A list or scalar skips coercion and gets its error from fillConfig.
    if (Error e = awgCoerceScalars(v)) return e;
  }
  awgConfig c;
  if (Error e = fillConfig(v, c)) return base::Wrap("invalid awg config", e);
  // A caller that receives a configuration can rely on these checks having passed.
  if (Error e = c.validate()) return e;
  return c;
}

// Zero or less selects the default and large values are capped. Negative input has to work here,
// because validate computes the padding sizes before it checks the MTU range.
int64_t awgConfig::effectiveMTU() const {
  if (MTU <= 0) return kAWGDefaultMTU;
  return std::min(MTU, kAWGMaxMTU);
}

Error awgLineSafe(std::string_view name, std::string_view text) {
  // A value like "5\nfwmark=1" would otherwise become two lines of the document.
  if (text.find_first_of("\r\n") != std::string_view::npos) {
    return Errorf(
        "awg {} contains a line break (the UAPI document is line-based; it would be applied as extra keys)", name);
  }
  return {};
}

Error awgCheckUAPI(std::string_view prefix, const ConfigNode& m) {
  // An absent section is null and passes.
  if (!m.IsMap()) return {};
  for (const auto& [k, v] : m.AsMap()) {
    // The first '=' ends the key in a UAPI line, so one inside the key would move text into the
    // value.
    if (k.find_first_of("=\r\n \t") != std::string::npos || base::TrimASCIISpace(k) != k) {
      return Errorf("awg {}uapi key {} is not a UAPI key (no '=', whitespace or line breaks)", prefix, Quote(k));
    }
    if (Error e = awgLineSafe(fmt::format("{}uapi.{}", prefix, k), awgUAPIValue(v))) return e;
  }
  return {};
}

// Adds up the bytes that the <...> tags of a template stand for. Text outside tags counts nothing
// and an unclosed '<' ends the scan. For example "<b 0x0102><t><r 10>" gives 2 + 4 + 10 = 16.
Error awgCheckSignaturePacket(std::string_view name, std::string_view tmpl) {
  int64_t total = 0;
  size_t pos = 0;
  while (true) {
    size_t lt = tmpl.find('<', pos);
    if (lt == std::string_view::npos) break;
    size_t gt = tmpl.find('>', lt + 1);
    if (gt == std::string_view::npos) break;
    std::string_view inner = tmpl.substr(lt + 1, gt - lt - 1);
    pos = gt + 1;
    std::vector<std::string_view> fields;
    size_t i = 0;
    while (i < inner.size()) {
      while (i < inner.size() && std::isspace(static_cast<unsigned char>(inner[i]))) i++;
      size_t j = i;
      while (j < inner.size() && !std::isspace(static_cast<unsigned char>(inner[j]))) j++;
      if (j > i) fields.push_back(inner.substr(i, j - i));
      i = j;
    }
    // An empty tag adds nothing, and neither does a name not handled below.
    if (fields.empty()) continue;
    std::string_view tag = fields[0];
    int64_t len = 0;
    if (tag == "b") {
      if (fields.size() > 1) {
        std::string_view hex = fields[1];
        if (hex.substr(0, 2) == "0x") hex.remove_prefix(2);
        // Two hex digits make one byte, counted after an optional 0x.
        len = static_cast<int64_t>(hex.size() / 2);
      }
    } else if (tag == "t") {
      len = 4;
    } else if (tag == "r" || tag == "rc" || tag == "rd" || tag == "dz") {
      if (fields.size() > 1) {
        std::string_view f = fields[1];
        auto n = parseInt64(f);
        // parseInt64 fails both for non-numbers and for overflow. Overflowing digits are saturated
        // so they still hit the negative or the size check, while a non-number leaves the length
        // at 0.
        if (!n) {
          // Out of the 64-bit range: the largest (or smallest) value.
          std::string_view d = f;
          bool neg = !d.empty() && d[0] == '-';
          if (!d.empty() && (d[0] == '-' || d[0] == '+')) d.remove_prefix(1);
          bool allDigits = !d.empty() && std::all_of(d.begin(), d.end(), [](char c) { return c >= '0' && c <= '9'; });
          if (allDigits) n = neg ? INT64_MIN : INT64_MAX;
        }
        if (n) {
          if (*n < 0) {
            return Errorf("awg {}: <{} {}> has a negative length (the device would panic on the first handshake)",
                          name, tag, f);
          }
          len = *n;
        }
      }
    }
    // total stays within 65535, so this subtraction cannot overflow, whereas total + len could
    // when len was saturated to INT64_MAX.
    if (len > 65535 - total) return Errorf("awg {} is over {} bytes: a signature packet is one UDP datagram", name, 65535);
    total += len;
  }
  return {};
}

// Stops at the first problem and changes nothing. Later checks build on earlier ones: Peers[0] may
// be read only after the count has been tested.
Error awgConfig::validate() const {
  if (PrivateKey.empty()) return base::NewError("awg config has no privateKey");
  if (auto k = awgKeyHex(PrivateKey); !k) return base::Wrap("awg privateKey", k.error());
  if (Address.empty()) return base::NewError("awg config has no address (the tunnel's own IP)");
  for (const auto& a : Address) {
    if (auto r = awgParseLocalAddr(a); !r) return base::Wrap(fmt::format("awg address {}", Quote(a)), r.error());
  }
  if (Peers.empty()) return base::NewError("awg config has no peers");
  if (Peers.size() > 1) {
    return Errorf(
        "awg config has {} peers; this core supports exactly one (firstHop, the desktop bypass route and the route "
        "log all describe peer[0])",
        Peers.size());
  }
  const awgPeer& p = Peers[0];
  const size_t idx = 0;
  if (p.PublicKey.empty()) return Errorf("awg peer {} has no publicKey", idx);
  if (auto k = awgKeyHex(p.PublicKey); !k) return base::Wrap(fmt::format("awg peer {} publicKey", idx), k.error());
  // The preshared key is optional, so it is checked only when given.
  if (!p.PresharedKey.empty()) {
    if (auto k = awgKeyHex(p.PresharedKey); !k) {
      return base::Wrap(fmt::format("awg peer {} presharedKey", idx), k.error());
    }
  }
  if (p.Endpoint.empty()) return Errorf("awg peer {} has no endpoint", idx);
  if (Error e = checkEndpoint(idx, p.Endpoint)) return e;

  const std::pair<std::string_view, const std::string*> lines[] = {
      {"h1", &H1}, {"h2", &H2}, {"h3", &H3}, {"h4", &H4}, {"i1", &I1}, {"i2", &I2}, {"i3", &I3}, {"i4", &I4},
      {"i5", &I5}, {"contentPaddingAddition", &ContentPaddingAddition}, {"rekeyAfterTime", &RekeyAfterTime},
      {"rekeyTimeout", &RekeyTimeout}, {"rejectAfterTime", &RejectAfterTime}, {"keepaliveTimeout", &KeepaliveTimeout},
      {"maxHandshakeAttempts", &MaxHandshakeAttempts}};
  for (const auto& [name, text] : lines) {
    // Trimming first forgives a newline at the end of a value, as YAML block text leaves one; a
    // break inside the value still fails.
    if (Error e = awgLineSafe(name, base::TrimASCIISpace(*text))) return e;
  }
  if (Error e = awgCheckUAPI("", UAPI)) return e;
  // The endpoint is tested untrimmed, unlike the values around it.
  if (Error e = awgLineSafe(fmt::format("peer {} endpoint", idx), p.Endpoint)) return e;
  if (Error e = awgLineSafe(fmt::format("peer {} persistentKeepalive", idx), base::TrimASCIISpace(p.PersistentKeepalive))) return e;
  for (const auto& a : p.AllowedIPs) {
    if (Error e = awgLineSafe(fmt::format("peer {} allowedIps", idx), base::TrimASCIISpace(a))) return e;
  }
  if (Error e = awgCheckUAPI(fmt::format("peer {} ", idx), p.UAPI)) return e;

  for (const auto& s : padSpecs(*this)) {
    // An unset padding has nothing to check.
    if (!s.v->has_value()) continue;
    int64_t v = **s.v;
    if (v < 0 || v > 65535) return Errorf("awg {}={} is out of range (0-65535)", s.key, v);
    // The limit falls as the message grows: s1 may reach 65535 - 148 = 65387, and s4 at mtu 1420
    // may reach 65535 - 1452 = 64083. The MTU is named for s4 alone because only that size depends
    // on it.
    if (v + s.msgBytes > 65535) {
      std::string mtuNote = s.key == "s4" ? fmt::format(" at mtu={}", effectiveMTU()) : "";
      return Errorf(
          "awg {}={} is too large for this build's device buffer: padding + {} message bytes = {}, the device holds "
          "{} per datagram ({} <= {}{})",
          s.key, v, s.msgBytes, v + s.msgBytes, 65535, s.key, 65535 - s.msgBytes, mtuNote);
    }
  }
  const std::pair<std::string_view, const std::optional<int64_t>*> junk[] = {
      {"jc", &Jc}, {"jmin", &Jmin}, {"jmax", &Jmax}};
  for (const auto& [k, v] : junk) {
    // The common bound is the largest unsigned 32-bit value; tighter limits for jc and jmax
    // follow.
    if (v->has_value() && (**v < 0 || **v > 4294967295LL)) {
      return Errorf("awg {}={} is out of range (0-{})", k, **v, 4294967295LL);
    }
  }
  if (Jc && *Jc > 128) {
    return Errorf(
        "awg jc={} is more than {}, AmneziaWG's documented maximum (1 <= Jc <= {}): the device builds that many junk "
        "datagrams, puts the set i1-i5 in front of them, and sends them all ahead of every handshake initiation",
        *Jc, 128, 128);
  }
  if (Jmin && Jmax && *Jmax < *Jmin) return Errorf("awg jmin={} is greater than jmax={}", *Jmin, *Jmax);
  // With jc unset or 0 no junk is requested, so the range may be left out.
  if (Jc && *Jc >= 1 && (!Jmin || !Jmax)) {
    return Errorf(
        "awg jc={} requires both jmin and jmax (a partial junk range makes the device allocate ~4 GB per handshake)",
        *Jc);
  }
  // Junk datagrams are single UDP datagrams too.
  if (Jmax && *Jmax > 65507) {
    return Errorf("awg jmax={} is too large: a junk packet is one UDP datagram (jmax <= {})", *Jmax, 65507);
  }
  const std::pair<std::string_view, const std::string*> sigs[] = {
      {"i1", &I1}, {"i2", &I2}, {"i3", &I3}, {"i4", &I4}, {"i5", &I5}};
  for (const auto& [name, text] : sigs) {
    // An unset template is empty, has no tags and passes.
    if (Error e = awgCheckSignaturePacket(name, *text)) return e;
  }
  // Zero stands for "not set" and is let through, so an explicit mtu of 0 behaves like an omitted
  // one.
  if (MTU != 0 && (MTU < 68 || MTU > 65535)) {
    return Errorf("awg mtu={} is out of range (68-65535; omit it for the default {})", MTU, kAWGDefaultMTU);
  }
  if (!HeaderProtectionKey.empty()) {
    if (auto k = awgKeyHex(HeaderProtectionKey); !k) return base::Wrap("awg headerProtectionKey", k.error());
    const std::pair<std::string_view, const std::optional<int64_t>*> pads[] = {
        {"s1", &S1}, {"s2", &S2}, {"s3", &S3}, {"s4", &S4}};
    for (const auto& [k, v] : pads) {
      // An unset padding fails as well, so a header protection key requires s1 to s4 to be written
      // out.
      if (!v->has_value() || **v < 12) {
        return Errorf("awg headerProtectionKey requires {} >= 12 (AWG3 derives the header-protection nonce from the S1-S4 padding)", k);
      }
    }
  }
  return {};
}

// Returns warnings and not errors, because fragmented packets can still arrive. An unset padding
// counts as 0, so a large mtu alone can produce the s4 note.
std::vector<std::string> awgConfig::awgPathMTUNotes() const {
  std::vector<std::string> out;
  // 20 bytes of IPv4 header plus 8 of UDP. An IPv6 literal raises this to 40 + 8; a host name
  // keeps 28 because its address family is not known here.
  int64_t overhead = 28;
  if (!Peers.empty()) {
    if (auto hp = base::SplitHostPort(Peers[0].Endpoint)) {
      auto ip = base::IPAddr::Parse(hp->first);
      if (ip && ip->Is6() && !ip->Is4In6()) overhead = 48;
    }
  }
  std::string prefix = logLeg.empty() && logOwner == 0 ? "[awg] WARNING:" : "[awg] WARNING leg " + logLeg + ":";
  for (const auto& s : padSpecs(*this)) {
    int64_t pad = s.v->value_or(0);
    // For s1 over IPv4 the largest padding without a note is 1500 - 28 - 148 = 1324. At mtu 1420 a
    // transport packet has 20 bytes to spare over IPv4 and none over IPv6.
    if (pad + s.msgBytes + overhead <= 1500) continue;
    std::string advice = s.key == "s4"
                             ? "lower `mtu` in the config (it does not have to match the node), or s4 on the node AND in "
                               "the config together"
                             : fmt::format("lower {} on the node AND in the config together", s.key);
    out.push_back(fmt::format(
        "{} {} makes every {} larger than the {}-byte path MTU, so it is IP-fragmented (fragments are dropped first "
        "by carriers, NATs and DPI) — {}",
        prefix, s.key, s.label, 1500, advice));
  }
  return out;
}

// Yields the object inside the "config" text with its keys as written, so reports can quote the
// user's spelling. Blank or unreadable text and non-objects give no value, and awgUnknownKeys then
// looks at the node itself.
std::optional<ConfigNode> awgInnerConfigMap(const ConfigNode& node) {
  const ConfigNode& cfg = node["config"];
  if (!cfg.IsString() || base::TrimASCIISpace(cfg.AsString()).empty()) return std::nullopt;
  auto text = awgConfigToJSON(node);
  if (!text) return std::nullopt;
  auto d = configyaml::ParseJSON(*text);
  if (!d || !d->IsMap()) return std::nullopt;
  return *d;
}

void awgUnknownPeerKeys(const ConfigNode& m, std::vector<std::string>& out) {
  const ConfigNode& peers = m["peers"];
  if (!peers.IsList()) return;
  size_t i = 0;
  for (const auto& p : peers.AsList()) {
    if (p.IsMap()) {
      for (const auto& [k, v] : p.AsMap()) {
        if (!peerKeys().count(k) && !keyAliases().count(k)) out.push_back(fmt::format("peers[{}].{}", i, k));
      }
    }
    // Counted for non-object entries too, so the index in "peers[1].x" matches the position in the
    // list.
    i++;
  }
}

bool awgPeerKeyRead(std::string_view key) {
  // Aliases must match exactly while the plain names ignore case, which mirrors the reading side:
  // awgNormalizeKeys looks up exact spellings and fillRecord folds case.
  if (keyAliases().count(key)) return true;
  return std::any_of(peerKeys().begin(), peerKeys().end(), [&](std::string_view k) { return equalFold(k, key); });
}

std::vector<std::string> awgUnknownKeys(const ConfigNode& node) {
  std::vector<std::string> out;
  if (!node.IsMap()) return out;
  // With a usable "config" text its keys are the ones examined, and the keys of the outer node are
  // not reported.
  if (auto inner = awgInnerConfigMap(node)) {
    for (const auto& [k, v] : inner->AsMap()) {
      if (!knownKeys().count(k) && !keyAliases().count(k)) out.push_back(k);
    }
    awgUnknownPeerKeys(*inner, out);
  } else {
    for (const auto& [k, v] : node.AsMap()) {
      // Wrapper keys are expected on an inline node, and exitIP is accepted in whatever letter
      // case.
      if (knownKeys().count(k) || keyAliases().count(k) || wrapperKeys().count(k) || equalFold(k, "exitIP")) continue;
      out.push_back(k);
    }
    awgUnknownPeerKeys(node, out);
  }
  // Sorting makes the report independent of the key order in the document.
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace config
