/*
 * Turns a JSON policy document into one process-wide snapshot that readers copy under a lock. The
 * decoder validates the whole text, then walks the top-level members in document order: a typed
 * key with a wrong value refuses the document, while a free-form key just keeps its raw text.
 * SetReconnectPolicy applies a rule to each free-form text, where a bad value falls back to empty
 * or off, and then replaces the snapshot in one step. The reload from a file takes the same path,
 * and the check stops after decoding, so it changes no state.
 */
#include "core/config/supervision/reconnect_policy.h"

#include <charconv>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>

#include <nlohmann/json.hpp>

#include "core/config/supervision/host_check.h"
#include "core/config/supervision/reconnect_log.h"
#include "core/config/supervision/statefile.h"
#include "platform/base/log.h"
#include "platform/base/text.h"

namespace config {
namespace {

using nlohmann::json;

// ---- text helpers ----


bool allDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// ---- raw members of a (valid) JSON object ----

size_t skipSpace(std::string_view s, size_t i) {
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
  return i;
}

// Takes the index of an opening quote and returns the index after the closing one. An escape
// advances by two, so an escaped quote does not end the string: for "a\"b" the walk stands at 1,
// 2, 4 and 5 and returns 6.
size_t skipString(std::string_view s, size_t i) {
  ++i;  // opening quote
  while (i < s.size() && s[i] != '"') i += s[i] == '\\' ? 2 : 1;
  return i + 1;
}

// Returns the index just past the value that begins at `i`. The caller must pass an index inside
// the text, since s[i] is read at once.
size_t skipValue(std::string_view s, size_t i) {
  if (s[i] == '"') return skipString(s, i);
  if (s[i] == '{' || s[i] == '[') {
    int depth = 0;
    while (i < s.size()) {
      char c = s[i];
      // Strings are stepped over whole, so a bracket inside one, as in {"a":"}"}, does not change
      // the depth.
      if (c == '"') {
        i = skipString(s, i);
        continue;
      }
      // One counter serves both bracket kinds; that is enough because the text has already parsed
      // as JSON and its brackets pair up.
      if (c == '{' || c == '[') ++depth;
      if (c == '}' || c == ']') {
        if (--depth == 0) return i + 1;
      }
      ++i;
    }
    return i;
  }
  // Numbers, true, false and null end at a comma, a closing bracket or white space. The raw text
  // therefore has no trailing space, which the exact comparisons in decode depend on.
  while (i < s.size() && s[i] != ',' && s[i] != '}' && s[i] != ']' && s[i] != ' ' && s[i] != '\t' &&
         s[i] != '\n' && s[i] != '\r') {
    ++i;
  }
  return i;
}

// Raw text preserves how a number is spelled (1e3 is not taken for 1000), and a list of members
// preserves order and duplicates, which a parsed json object would lose.
struct RawMember {
  std::string key;  // decoded
  std::string raw;  // the value's JSON text
};

// The members of `doc` in document order.  `doc` must already be known to
// be a valid JSON object.
std::vector<RawMember> rawMembers(std::string_view doc) {
  std::vector<RawMember> out;
  size_t i = skipSpace(doc, 0);
  if (i >= doc.size() || doc[i] != '{') return out;
  i = skipSpace(doc, i + 1);
  while (i < doc.size() && doc[i] != '}') {
    size_t kEnd = skipString(doc, i);
    // The slice includes both quotes, so the JSON parser resolves escapes in the name and an
    // escaped spelling still matches its key.
    std::string key = json::parse(doc.substr(i, kEnd - i)).get<std::string>();
    i = skipSpace(doc, kEnd);
    i = skipSpace(doc, i + 1);  // ':'
    size_t vEnd = skipValue(doc, i);
    out.push_back({std::move(key), std::string(doc.substr(i, vEnd - i))});
    i = skipSpace(doc, vEnd);
    if (i < doc.size() && doc[i] == ',') i = skipSpace(doc, i + 1);
  }
  return out;
}

// ---- typed keys ----

enum class Kind { Bool, Int, Text, Free };

// Names are lower case because decode lowers a member's name before the lookup. A new key needs an
// entry here as well as a line in SetReconnectPolicy, since decode skips names it does not find.
const std::map<std::string, Kind>& keyKinds() {
  static const auto* m = new std::map<std::string, Kind>{
      {"reconnectenabled", Kind::Bool}, {"donotsendstats", Kind::Bool}, {"probeintervalsec", Kind::Int},
      {"notifyhost", Kind::Text},       {"uuid", Kind::Text},           {"productcode", Kind::Text},
      {"location", Kind::Text},         {"useragent", Kind::Text},      {"appversion", Kind::Text},
      {"platform", Kind::Text},         {"osversion", Kind::Text},      {"deviceuuid", Kind::Text},
      {"ver", Kind::Text},              {"cid", Kind::Text},            {"rev", Kind::Text},
      {"it", Kind::Text},               {"bc", Kind::Text},             {"env", Kind::Text},
      {"chk", Kind::Text},              {"sys", Kind::Text},            {"proof", Kind::Text},
      {"prooferror", Kind::Text},       {"notifyhosts", Kind::Free},    {"mirrorlocked", Kind::Free},
      {"corefallback", Kind::Free},     {"sessionid", Kind::Free},      {"legselect", Kind::Free},
      {"legprobe", Kind::Free},         {"bulkprobe", Kind::Free},      {"awgleg", Kind::Free},
      {"hy2leg", Kind::Free},           {"legstall", Kind::Free},       {"legudpfull", Kind::Free},
      {"legtolerance", Kind::Free},     {"tz", Kind::Free},             {"tzoffsetmin", Kind::Free},
      {"sn", Kind::Free},               {"up", Kind::Free},             {"ld", Kind::Free},
  };
  return *m;
}

// Keys are the lower-case names. A typed key that was absent or null has no entry, whereas a
// free-form null is stored as the text "null".
struct Decoded {
  std::map<std::string, bool> bools;
  std::optional<int64_t> probeIntervalSec;
  std::map<std::string, std::string> texts;
  std::map<std::string, std::string> free;  // stripped raw texts
};

base::Error typeError(const std::string& key, std::string_view want) {
  return base::Errorf("reconnect policy: \"{}\" must be {}", key, want);
}

// Stops at the first bad member and hands back only the error, so a caller never sees a
// half-decoded document.
base::Result<Decoded> decode(std::string_view doc) {
  json parsed;
  try {
    parsed = json::parse(doc);
  } catch (const json::exception& e) {
    return base::Errorf("reconnect policy: invalid JSON: {}", e.what());
  }
  Decoded d;
  if (parsed.is_null()) return d;
  size_t first = skipSpace(doc, 0);
  // The parser tolerates a leading UTF-8 byte order mark, but the raw walk does not skip one.
  // Without the test of the first character such a document would yield no members and pass as an
  // empty policy.
  if (!parsed.is_object() || first >= doc.size() || doc[first] != '{') {
    return base::NewError("reconnect policy: the document is not a JSON object");
  }
  for (auto& m : rawMembers(doc)) {
    // Names that differ only in ASCII case are one key, and a later value overwrites an earlier
    // one.
    std::string key = base::LowerASCII(m.key);
    auto it = keyKinds().find(key);
    if (it == keyKinds().end()) continue;
    const std::string& raw = m.raw;
    switch (it->second) {
      case Kind::Bool:
        // null leaves the value as it is (zero unless set earlier).
        if (raw == "null") {
          break;
        } else if (raw == "true" || raw == "false") {
          d.bools[key] = raw == "true";
        } else {
          return typeError(m.key, "a boolean");
        }
        break;
      case Kind::Int: {
        if (raw == "null") break;
        std::string_view digits = raw;
        if (!digits.empty() && digits.front() == '-') digits.remove_prefix(1);
        int64_t v = 0;
        auto [p, ec] = std::from_chars(raw.data(), raw.data() + raw.size(), v);
        // For 12.5 or 1e3 the conversion stops before the end of the text, and a number beyond 64
        // bits sets `ec`; both refuse the document instead of storing a truncated value.
        if (!allDigits(digits) || ec != std::errc() || p != raw.data() + raw.size()) {
          return typeError(m.key, "an integer");
        }
        d.probeIntervalSec = v;
        break;
      }
      case Kind::Text: {
        if (raw == "null") break;
        if (raw.empty() || raw.front() != '"') return typeError(m.key, "a string");
        d.texts[key] = json::parse(raw).get<std::string>();
        break;
      }
      case Kind::Free:
        // Unlike the typed kinds, null is stored here, so a later null does replace an earlier
        // value: "mirrorLocked" given as 1 and then null ends up off.
        d.free[key] = std::string(base::TrimASCIISpace(raw));
        break;
    }
  }
  return d;
}

// ---- free-form rules ----

std::optional<std::string> asJSONString(std::string_view raw) {
  if (raw.empty() || raw.front() != '"') return std::nullopt;
  // Parsing with exceptions turned off gives a discarded value for bad text, so this helper
  // reports failure only through an empty result.
  auto j = json::parse(raw, nullptr, false);
  if (j.is_discarded() || !j.is_string()) return std::nullopt;
  return j.get<std::string>();
}

// Both switch tests compare the exact raw text. Spellings such as 1.0, TRUE or " true" are neither
// on nor off, so the field they feed keeps its default of false.
bool switchOn(std::string_view raw) { return raw == "1" || raw == "true" || raw == "\"1\"" || raw == "\"true\""; }
bool switchOff(std::string_view raw) {
  return raw == "0" || raw == "false" || raw == "\"0\"" || raw == "\"false\"";
}

// Accepts an array of strings or one string with separators. An array element of another type
// empties the whole list, while an unusable host name only drops that entry.
std::vector<std::string> hostList(std::string_view raw) {
  std::vector<std::string> items;
  if (raw.empty() || raw == "null") return {};
  auto j = json::parse(raw, nullptr, false);
  if (j.is_discarded()) return {};
  if (j.is_array()) {
    for (const auto& e : j) {
      // A null element becomes an empty item, which the filter below drops.
      if (e.is_null()) {
        items.emplace_back();
      } else if (e.is_string()) {
        items.push_back(e.get<std::string>());
      } else {
        return {};
      }
    }
  } else if (j.is_string()) {
    std::string s = j.get<std::string>();
    size_t start = 0;
    // The index runs up to and including the size, so the last item is closed without a trailing
    // separator. "host1, host2" gives host1, an empty item and host2.
    for (size_t i = 0; i <= s.size(); ++i) {
      if (i == s.size() || s[i] == ',' || s[i] == ' ' || s[i] == ';') {
        items.push_back(s.substr(start, i - start));
        start = i + 1;
      }
    }
  } else {
    return {};
  }
  std::vector<std::string> out;
  for (const auto& item : items) {
    std::string_view h = base::TrimASCIISpace(item);
    if (h.empty() || h.size() > kPolicyMaxHostLen) continue;
    if (!isValidHostPort(h)) {
      slog::Warn("reconnect policy: mirror host refused", "why", "not a host name or IP literal");
      continue;
    }
    out.emplace_back(h);
    // The cap counts accepted hosts, so refused ones use up no place; entries after the eighth
    // accepted one are not looked at.
    if (out.size() == kPolicyMaxNotifyHosts) break;
  }
  return out;
}

// `a` and `b` must be lower case, because the value is lowered before the comparison. "  XRAY "
// becomes xray; other words give an empty text.
std::string choice(std::string_view raw, std::string_view a, std::string_view b) {
  auto s = asJSONString(raw);
  if (!s) return "";
  std::string v = base::LowerASCII(base::TrimASCIISpace(*s));
  return v == a || v == b ? v : "";
}

std::string sessionIDFrom(std::string_view raw) {
  auto s = asJSONString(raw);
  return s ? ConfigSessionIDOf(*s) : "";
}

// Wants exactly 16 lower-case hex digits inside a JSON string, with no trimming. A bare 16-digit
// number is refused because it is not a string.
std::string snFrom(std::string_view raw) {
  auto s = asJSONString(raw);
  if (!s || s->size() != 16) return "";
  for (char c : *s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return "";
  }
  return *s;
}

// A canonical non-negative decimal integer within `limit`, whether quoted
// or bare.
std::optional<uint64_t> canonicalCount(std::string_view raw, std::string& text) {
  // `text` receives the digits without quotes, but it is also written for values refused further
  // down, so callers may use it only when a count comes back.
  if (raw.empty() || raw == "null") return std::nullopt;
  if (raw.front() == '"') {
    auto s = asJSONString(raw);
    if (!s) return std::nullopt;
    text = *s;
  } else {
    text = std::string(raw);
  }
  // A leading zero is refused, so each count has one spelling: 0 passes and "064" does not.
  if (!allDigits(text) || (text.size() > 1 && text.front() == '0')) return std::nullopt;
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || p != text.data() + text.size()) return std::nullopt;
  return v;
}

std::string upFrom(std::string_view raw) {
  std::string text;
  auto v = canonicalCount(raw, text);
  if (!v) return "";
  // v & (v - 1) clears the lowest set bit and is zero only for a power of two: 64 & 63 is 0, but 3
  // & 2 is 2. Zero is admitted by its own test.
  if (*v == 0 || (*v <= 1024 && (*v & (*v - 1)) == 0)) return text;
  return "";
}

std::string ldFrom(std::string_view raw) {
  std::string text;
  auto v = canonicalCount(raw, text);
  return v && *v <= 64 ? text : "";
}

// The first 32 bytes of `s` (a broken trailing character dropped) and "…",
// or `s` itself when it is short.
std::string noteText(std::string_view s) {
  if (s.size() <= 32) return std::string(s);
  size_t n = 32;
  // Drop a trailing sequence that the cut left incomplete.
  size_t lead = n;
  while (lead > 0 && (static_cast<unsigned char>(s[lead - 1]) & 0xC0) == 0x80) --lead;
  // `lead` - 1 is now the first byte of the last character, whose high bits give its full length.
  // If fewer bytes fit before the cut, the character goes: a two-byte one starting at index 31 has
  // one byte left, so `n` becomes 31.
  if (lead > 0) {
    unsigned char c = static_cast<unsigned char>(s[lead - 1]);
    size_t want = c < 0x80 ? 1 : (c >= 0xF0 ? 4 : (c >= 0xE0 ? 3 : (c >= 0xC0 ? 2 : 1)));
    if (n - (lead - 1) < want) n = lead - 1;
  }
  return std::string(s.substr(0, n)) + "…";
}

// ---- state ----

struct PolicyState {
  std::shared_mutex mu;  // guards `snap`
  reconnectPolicy snap;
};

// Allocated once and never freed, so a thread still running at process exit finds the lock and
// snapshot alive.
PolicyState& state() {
  static PolicyState* s = new PolicyState();
  return *s;
}

// Remembers the last refused tolerance text, so that applying the same document again and again
// does not repeat the note.
struct ToleranceNote {
  std::mutex mu;  // guards `last`
  std::string last;
};

ToleranceNote& toleranceNote() {
  static ToleranceNote* t = new ToleranceNote();
  return *t;
}

std::mutex pathMu;
std::string& policyPath() {
  static std::string* p = new std::string();
  return *p;
}

void noteTolerance(std::string_view raw, const LegTolerance& tol) {
  auto& n = toleranceNote();
  // An acceptable or absent tolerance clears the memory, and the same bad value arriving later is
  // noted again.
  if (!tol.invalid) {
    std::lock_guard lk(n.mu);
    n.last.clear();
    return;
  }
  std::string text = noteText(base::TrimASCIISpace(raw));
  // The value comes from outside: keep it on one route-log line.
  for (char& c : text) {
    // The cast matters where char is signed: bytes of 0x80 and above would compare as negative and
    // be blanked, breaking UTF-8 characters.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
  }
  {
    // Comparing and storing under one lock lets only one of two threads with the same text go on
    // to write. The lock is released before the log call.
    std::lock_guard lk(n.mu);
    if (text == n.last) return;
    n.last = text;
  }
  logReconnect(
      "policy: legTolerance {} is not an integer 0..5000 ms (or -1) — ignored (the served sibling or the default {} "
      "ms applies)",
      text, kLegToleranceDefaultMs);
}

// An absent key reads as an empty text, the same as the snapshot's default; freeOf and boolOf
// follow the same idea.
std::string textOf(const Decoded& d, const char* key) {
  auto it = d.texts.find(key);
  return it == d.texts.end() ? std::string() : it->second;
}

std::string freeOf(const Decoded& d, const char* key) {
  auto it = d.free.find(key);
  return it == d.free.end() ? std::string() : it->second;
}

bool boolOf(const Decoded& d, const char* key) {
  auto it = d.bools.find(key);
  return it != d.bools.end() && it->second;
}

}  // namespace

// Has three outcomes: not given (all defaults), set with a value, or invalid. The test for empty
// and null comes before the quotes are removed, so a quoted empty string or a quoted null counts
// as invalid.
LegTolerance parseLegTolerance(std::string_view raw) {
  std::string_view s = base::TrimASCIISpace(raw);
  if (s.empty() || s == "null") return {};
  if (s.size() >= 2 && s.front() == '"' && s.back() == '"') s = base::TrimASCIISpace(s.substr(1, s.size() - 2));
  if (s == "-1") return {};
  // Limiting the length to four digits means the conversion below cannot overflow. "0500" gives
  // 500, but "05000" is refused although its value would be in range.
  if (s.size() < 1 || s.size() > 4 || !allDigits(s)) return {0, false, true};
  int64_t v = 0;
  std::from_chars(s.data(), s.data() + s.size(), v);
  if (v > 5000) return {0, false, true};
  return {v, true, false};
}

std::string ConfigSessionIDOf(std::string_view text) {
  std::string_view s = base::TrimASCIISpace(text);
  static constexpr size_t kGroups[] = {8, 4, 4, 4, 12};
  // The groups add up to 32 digits and there are four hyphens, so after this length check the
  // loops cannot index past the end.
  if (s.size() != 36) return "";
  size_t i = 0;
  for (size_t g = 0; g < 5; ++g) {
    if (g > 0) {
      if (s[i] != '-') return "";
      ++i;
    }
    for (size_t k = 0; k < kGroups[g]; ++k, ++i) {
      if (!isHex(s[i])) return "";
    }
  }
  // Index 14 is the first digit of the third group (8 + 1 + 4 + 1), and index 19 below is the
  // first of the fourth (14 + 4 + 1).
  if (s[14] != '4') return "";
  char v = s[19];
  if (!(v == '8' || v == '9' || v == 'a' || v == 'b' || v == 'A' || v == 'B')) return "";
  return std::string(s);
}

// Reports only bad JSON and wrong types of typed keys. A refused host or tolerance is no error
// here, just as it does not fail SetReconnectPolicy.
base::Error CheckReconnectPolicy(std::string_view doc) {
  auto decoded = decode(doc);
  return decoded ? base::Error() : decoded.error();
}

base::Error SetReconnectPolicy(std::string_view doc) {
  auto decoded = decode(doc);
  // Returning here leaves both the snapshot and the remembered tolerance note untouched.
  if (!decoded) return decoded.error();
  const Decoded& d = *decoded;

  std::string tolRaw = freeOf(d, "legtolerance");
  LegTolerance tol = parseLegTolerance(tolRaw);
  // Done before the snapshot lock is taken, so readers do not wait for this log line.
  noteTolerance(tolRaw, tol);

  // Starts from the defaults, not from the current snapshot, so a key missing from the document is
  // reset.
  reconnectPolicy p;
  p.enabled = boolOf(d, "reconnectenabled");
  p.noStats = boolOf(d, "donotsendstats");
  p.probeIntervalSec = d.probeIntervalSec.value_or(0);
  p.notifyHost = textOf(d, "notifyhost");
  // The test for empty keeps an absent host from being warned about. A refused host is cleared
  // while the rest of the document still applies.
  if (!p.notifyHost.empty() && !isValidHostPort(p.notifyHost)) {
    slog::Warn("reconnect policy: notify host refused", "why", "not a host name or IP literal");
    p.notifyHost.clear();
  }
  p.uuid = textOf(d, "uuid");
  p.productCode = textOf(d, "productcode");
  p.location = textOf(d, "location");
  p.userAgent = textOf(d, "useragent");
  p.appVersion = textOf(d, "appversion");
  p.platform = textOf(d, "platform");
  p.osVersion = textOf(d, "osversion");
  p.deviceUUID = textOf(d, "deviceuuid");
  p.clientMetric = textOf(d, "ver");
  p.clientId = textOf(d, "cid");
  p.clientRev = textOf(d, "rev");
  p.clientIt = textOf(d, "it");
  p.clientBc = textOf(d, "bc");
  p.clientEnv = textOf(d, "env");
  p.clientChk = textOf(d, "chk");
  p.clientSys = textOf(d, "sys");
  p.proof = textOf(d, "proof");
  p.proofError = textOf(d, "prooferror");
  p.legToleranceSet = tol.set;
  p.legToleranceMs = tol.ms;

  auto& st = state();
  std::unique_lock lk(st.mu);
  p.clientSn = snFrom(freeOf(d, "sn"));
  p.clientUp = upFrom(freeOf(d, "up"));
  p.clientLd = ldFrom(freeOf(d, "ld"));
  p.notifyHosts = hostList(freeOf(d, "notifyhosts"));
  p.mirrorLocked = switchOn(freeOf(d, "mirrorlocked"));
  p.coreFallback = switchOn(freeOf(d, "corefallback"));
  p.sessionID = sessionIDFrom(freeOf(d, "sessionid"));
  p.legSelect = choice(freeOf(d, "legselect"), "glue", "xray");
  p.legProbe = choice(freeOf(d, "legprobe"), "lazy", "rank");
  p.bulkProbe = switchOn(freeOf(d, "bulkprobe"));
  // The leg fields hold "off", so an absent or unrecognised value leaves false and the leg stays
  // enabled.
  p.awgLegOff = switchOff(freeOf(d, "awgleg"));
  p.hy2LegOff = switchOff(freeOf(d, "hy2leg"));
  p.legStallOff = switchOff(freeOf(d, "legstall"));
  p.legUdpFullOff = switchOff(freeOf(d, "legudpfull"));
  // The finished policy moves in while the write lock is held, so a reader sees either the old
  // document or the new one, never a mix.
  st.snap = std::move(p);
  return {};
}

void SetReconnectPolicyPath(std::string_view path) {
  std::lock_guard lk(pathMu);
  policyPath() = std::string(path);
}

std::string reconnectPolicyPath() {
  std::lock_guard lk(pathMu);
  return policyPath();
}

void reloadReconnectPolicyFromFile() {
  // Works on a copy of the path, so the path lock is not held while the file is read.
  std::string path = reconnectPolicyPath();
  if (path.empty()) return;
  // The file decides where identity and proof texts are sent: read it only
  // as a regular file in a private directory, never through a link.
  auto data = readStateFileNoFollow(path, kPolicyFileReadLimit);
  // An empty file keeps the current policy, whereas a file containing {} is a valid document and
  // resets it.
  if (!data || data->empty()) return;
  (void)SetReconnectPolicy(*data);
}

reconnectPolicy reconnectPolicySnapshot() {
  auto& st = state();
  std::shared_lock lk(st.mu);
  return st.snap;
}

// Reads one flag without copying all the texts. Two separate calls may straddle a replacement, so
// fields that must agree should come from one snapshot.
bool reconnectEnabled() {
  auto& st = state();
  std::shared_lock lk(st.mu);
  return st.snap.enabled;
}

bool reconnectPolicyNoStats() {
  auto& st = state();
  std::shared_lock lk(st.mu);
  return st.snap.noStats;
}

}  // namespace config
