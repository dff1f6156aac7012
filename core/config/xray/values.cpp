/*
 * Implements the forgiving readers and ASCII text helpers that the configuration steps build on.
 * Lookups report a missing or wrongly typed member as null, empty or nullopt, so callers can chain
 * them without checking each type first. Letter case is folded for ASCII only and without regard
 * to locale.
 */
#include "core/config/xray/values.h"

#include <arpa/inet.h>

#include <cmath>

namespace config {

// The member is looked up again after Set so that the reference points into `obj` itself, not at a
// temporary.
ConfigNode& xrayEnsureMap(ConfigNode& obj, std::string_view key) {
  ConfigNode* v = obj.Find(key);
  if (v && v->IsMap()) return *v;
  obj.Set(std::string(key), ConfigNode::Map());
  return *obj.Find(key);
}

const std::string& xrayTextOf(const ConfigNode& v) {
  // Static because the function returns a reference, which must outlive the call.
  static const std::string empty;
  return v.IsString() ? v.AsString() : empty;
}

const std::string& xrayText(const ConfigNode& obj, std::string_view key) {
  static const std::string empty;
  const ConfigNode* v = obj.Find(key);
  return v ? xrayTextOf(*v) : empty;
}

const ConfigNode* xrayPath(const ConfigNode& obj, std::initializer_list<std::string_view> keys) {
  const ConfigNode* cur = &obj;
  for (std::string_view k : keys) {
    // Tested before each step but not on the result, so the last node may be of any kind. An empty
    // key list returns `obj` itself.
    if (!cur->IsMap()) return nullptr;
    cur = cur->Find(k);
    if (!cur) return nullptr;
  }
  return cur;
}

std::string xrayLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string xrayUpper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

std::string xrayTrim(std::string_view s) {
  auto space = [](unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  size_t b = 0, e = s.size();
  while (b < e && space(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && space(static_cast<unsigned char>(s[e - 1]))) --e;
  return std::string(s.substr(b, e - b));
}

bool xrayEqualFoldASCII(std::string_view a, std::string_view b) { return a.size() == b.size() && xrayLower(a) == xrayLower(b); }

// substr clamps to the length of `s`, so a text shorter than the prefix simply compares unequal.
bool xrayHasPrefix(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// Empty parts are kept: "a,,b" gives three parts, and an empty text gives one empty part, so the
// result is never empty.
std::vector<std::string> xraySplit(std::string_view s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t p = s.find(sep, start);
    if (p == std::string_view::npos) {
      out.emplace_back(s.substr(start));
      return out;
    }
    out.emplace_back(s.substr(start, p - start));
    start = p + 1;
  }
}

std::string xrayJoin(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

std::optional<double> xrayNumber(const ConfigNode& v) {
  if (!v.IsNumber()) return std::nullopt;
  return v.AsNumber();
}

// A float counts when it has no fraction: 8.0 reads as 8, while 8.5 gives nothing.
std::optional<int64_t> xrayWhole(const ConfigNode& v, double lo, double hi) {
  if (v.IsInt()) {
    int64_t i = v.AsInt();
    if (static_cast<double>(i) < lo || static_cast<double>(i) > hi) return std::nullopt;
    return i;
  }
  if (!v.IsFloat()) return std::nullopt;
  double d = v.AsFloat();
  // Infinity and NaN are refused first. The cast below is defined only while [lo, hi] lies within
  // the int64_t range, which is up to the caller.
  if (!std::isfinite(d) || d != std::trunc(d) || d < lo || d > hi) return std::nullopt;
  return static_cast<int64_t>(d);
}

bool xrayIsIPLiteral(std::string_view s) {
  // inet_pton needs a terminated string, which a string_view does not promise.
  std::string t(s);
  in6_addr a6;
  in_addr a4;
  if (inet_pton(AF_INET, t.c_str(), &a4) == 1) return true;
  // A zone suffix ("fe80::1%eth0") is part of an IPv6 literal.
  std::string base = t.substr(0, t.find('%'));
  return inet_pton(AF_INET6, base.c_str(), &a6) == 1;
}

ConfigNode xrayBlackhole(std::string_view tag) {
  ConfigNode m = ConfigNode::Map();
  if (!tag.empty()) m.Set("tag", std::string(tag));
  m.Set("protocol", "blackhole");
  return m;
}

}  // namespace config
