/*
 * Brings the keys of a config tree onto one spelling, so that later lookups by exact name find
 * them. Comparison ignoring case rests on xrayJSONFoldKey, which decodes UTF-8 and replaces each
 * code point by the representative foldRune picks. xrayCanonicalizeKeys walks the tree, finds
 * documented names by fold key in a table built once, renames in place and returns the records
 * that xrayFoldNote turns into text. The get, take, erase and variants functions compare keys
 * directly, so they also work for names outside that table.
 */
#include "core/config/xray/fold.h"

#include <algorithm>
#include <clocale>
#include <cwctype>
#include <locale.h>
#include <map>
#include <set>

#include <fmt/format.h>

namespace config {

namespace {

// Created once and kept for the life of the process. Without C.UTF-8 the plain C locale steps in,
// where only ASCII letters are sure to have case mappings.
locale_t utf8Locale() {
  static locale_t loc = [] {
    locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    if (!l) l = newlocale(LC_CTYPE_MASK, "C", static_cast<locale_t>(nullptr));
    return l;
  }();
  return loc;
}

char32_t foldRune(char32_t c) {
  if (c < 0x80) {
    // Upper case is the smaller ASCII form, so this shortcut agrees with the minimum taken below:
    // k (0x6B) gives K (0x4B), just as the Kelvin sign does.
    if (c >= 'a' && c <= 'z') return c - 'a' + 'A';
    return c;
  }
  locale_t l = utf8Locale();
  // The orbit of c under simple case mapping: c, its upper and lower forms
  // and theirs; the smallest member stands for the orbit.
  char32_t best = c;
  std::set<char32_t> seen{c};
  std::vector<char32_t> todo{c};
  // From U+212A the walk adds k, then K, and ends when no new form turns up. The size limit bounds
  // it whatever the locale's tables return.
  while (!todo.empty() && seen.size() < 8) {
    char32_t x = todo.back();
    todo.pop_back();
    for (wint_t y : {towupper_l(static_cast<wint_t>(x), l), towlower_l(static_cast<wint_t>(x), l)}) {
      char32_t r = static_cast<char32_t>(y);
      if (seen.insert(r).second) todo.push_back(r);
    }
  }
  for (char32_t x : seen) best = std::min(best, x);
  return best;
}

// For U+00C9 the two-byte branch writes 0xC0 | 3 and 0x80 | 9, that is C3 89.
void appendUTF8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

const std::map<std::string, std::string>& documentedKeys() {
  static const std::map<std::string, std::string> table = [] {
    static const char* const kSpellings[] = {
        // Top-level sections.
        "log", "dns", "routing", "policy", "outbounds", "observatory", "burstObservatory",
        // Outbounds, transports, routing, policy, log and observatories.
        "tag", "protocol", "settings", "streamSettings", "proxySettings", "mux", "vnext", "servers", "address",
        "port", "users", "flow", "level", "userLevel", "enabled", "concurrency", "xudpConcurrency", "network",
        "security", "sockopt", "mark", "interface", "dialerProxy", "tlsSettings", "realitySettings", "wsSettings",
        "httpupgradeSettings", "xhttpSettings", "splithttpSettings", "grpcSettings", "serverName", "host",
        "authority", "alpn", "fingerprint", "headers", "hysteriaSettings", "finalmask", "quicParams",
        "downloadSettings", "extra", "echSockopt", "echConfigList", "rules", "balancers", "selector", "strategy",
        "type", "outboundTag", "balancerTag", "ruleTag", "domain", "domains", "ip", "source", "sourceIP",
        "sourcePort", "inboundTag", "user", "attrs", "levels", "handshake", "connIdle", "uplinkOnly",
        "downlinkOnly", "bufferSize", "access", "error", "loglevel", "dnsLog", "hosts", "pingConfig",
        "connectivity", "destination", "interval", "timeout", "sampling", "probeURL", "probeInterval"};
    // Indexed by fold key, so "TLSSETTINGS" and "TlsSettings" both lead to "tlsSettings". A
    // spelling added above is renamed at every level the walk reaches, not just in its own
    // section.
    std::map<std::string, std::string> m;
    for (const char* s : kSpellings) m[xrayJSONFoldKey(s)] = s;
    return m;
  }();
  return table;
}

// Keys whose values are the user's own data: host tables, HTTP headers,
// rule attributes, and the leg metadata, whose "costs" are keyed by outbound
// tags (a tag such as "Settings" must never become "settings").
bool noFoldInto(std::string_view key) {
  // The first three names can be compared exactly because canonicalize has already renamed them
  // when it asks. qxLegs is not in the table and may still carry its served case.
  return key == "hosts" || key == "headers" || key == "attrs" || xrayKeyEqualFold(key, "qxLegs");
}

void canonicalize(ConfigNode& v, std::vector<std::string>& records, int depth) {
  if (depth > kXrayWalkDepth) return;
  if (v.IsList()) {
    for (auto& e : v.AsList()) canonicalize(e, records, depth + 1);
    return;
  }
  if (!v.IsMap()) return;
  // The names are copied first because the loop erases and sets entries of the same map.
  std::vector<std::string> keys;
  for (const auto& e : v.AsMap()) keys.push_back(e.first);
  const auto& table = documentedKeys();
  for (std::string key : keys) {
    auto it = table.find(xrayJSONFoldKey(key));
    if (it != table.end() && key != it->second) {
      const std::string& doc = it->second;
      // The documented spelling wins and a variant's value is dropped, not merged. With only
      // "Outbounds" and "OUTBOUNDS" present, the first in map order becomes "outbounds" and the
      // second is then erased.
      if (!v.Has(doc)) {
        ConfigNode moved = std::move(*v.Find(key));
        v.Erase(key);
        v.Set(doc, std::move(moved));
      } else {
        v.Erase(key);
      }
      records.push_back(key + "->" + doc);
      // The child is now reached under its new name. It may be walked again for another spelling,
      // but by then nothing is left to rename, so no record is doubled.
      key = doc;
    }
    if (!noFoldInto(key)) {
      if (ConfigNode* child = v.Find(key)) canonicalize(*child, records, depth + 1);
    }
  }
}

}  // namespace

std::string xrayJSONFoldKey(std::string_view key) {
  std::string out;
  out.reserve(key.size());
  for (size_t i = 0; i < key.size();) {
    unsigned char c = static_cast<unsigned char>(key[i]);
    if (c < 0x80) {
      out += static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
      ++i;
      continue;
    }
    // Decode one sequence; bytes that are not UTF-8 stay as they are.
    size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    // Covers a stray continuation byte and a sequence cut off by the end of the key. One byte is
    // copied and decoding resumes at the next, so the rest still folds.
    if (n == 1 || i + n > key.size()) {
      out += key[i];
      ++i;
      continue;
    }
    // The mask strips the length bits of the lead byte. C5 BF gives 0x05 << 6 | 0x3F = U+017F, the
    // long s, which folds to a one-byte S.
    char32_t cp = c & (n == 2 ? 0x1F : n == 3 ? 0x0F : 0x07);
    bool ok = true;
    for (size_t k = 1; k < n; ++k) {
      unsigned char cc = static_cast<unsigned char>(key[i + k]);
      if ((cc & 0xC0) != 0x80) ok = false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    if (!ok) {
      out += key[i];
      ++i;
      continue;
    }
    appendUTF8(out, foldRune(cp));
    i += n;
  }
  return out;
}

bool xrayKeyEqualFold(std::string_view a, std::string_view b) {
  if (a == b) return true;
  return xrayJSONFoldKey(a) == xrayJSONFoldKey(b);
}

std::vector<std::string> xrayCanonicalizeKeys(ConfigNode& v) {
  std::vector<std::string> records;
  canonicalize(v, records, 0);
  return records;
}

std::string xrayFoldNote(const std::vector<std::string>& records) {
  std::vector<std::string> first(records.begin(), records.begin() + std::min<size_t>(records.size(), 6));
  return fmt::format(
      "folded {} key(s) ({}) onto the engine's documented spelling: the engine reads keys case-insensitively, "
      "the client's normalisers read them by exact name",
      records.size(), xrayJoin(first, ", "));
}

const ConfigNode* xrayGetFold(const ConfigNode& obj, std::string_view key) {
  if (!obj.IsMap()) return nullptr;
  if (const ConfigNode* v = obj.Find(key)) return v;
  for (const auto& e : obj.AsMap()) {
    if (xrayKeyEqualFold(e.first, key)) return &e.second;
  }
  return nullptr;
}

ConfigNode* xrayGetFold(ConfigNode& obj, std::string_view key) {
  // The static_cast selects the const overload; without it this function would call itself.
  return const_cast<ConfigNode*>(xrayGetFold(static_cast<const ConfigNode&>(obj), key));
}

std::optional<ConfigNode> xrayTakeFold(ConfigNode& obj, std::string_view key) {
  if (!obj.IsMap()) return std::nullopt;
  // Kept apart because the exact key may come after a variant. The loop runs on past a match so
  // that no other spelling stays behind.
  std::optional<ConfigNode> exact, first;
  auto& m = obj.AsMap();
  for (auto it = m.begin(); it != m.end();) {
    if (xrayKeyEqualFold(it->first, key)) {
      if (it->first == key) {
        exact = std::move(it->second);
      } else if (!first) {
        first = std::move(it->second);
      }
      it = m.erase(it);
    } else {
      ++it;
    }
  }
  if (exact) return exact;
  return first;
}

int xrayEraseFold(ConfigNode& obj, std::string_view key) {
  if (!obj.IsMap()) return 0;
  auto& m = obj.AsMap();
  auto before = m.size();
  std::erase_if(m, [&](const ConfigNode::Entry& e) { return xrayKeyEqualFold(e.first, key); });
  return static_cast<int>(before - m.size());
}

std::vector<std::string> xrayKeyVariants(const ConfigNode& obj, std::string_view key) {
  std::vector<std::string> out;
  if (!obj.IsMap()) return out;
  if (obj.Has(key)) out.emplace_back(key);
  std::vector<std::string> others;
  for (const auto& e : obj.AsMap()) {
    if (e.first != key && xrayKeyEqualFold(e.first, key)) others.push_back(e.first);
  }
  // Sorting makes the result independent of the map's own order, so a caller that takes the first
  // usable spelling chooses predictably.
  std::sort(others.begin(), others.end());
  out.insert(out.end(), others.begin(), others.end());
  return out;
}

}  // namespace config
