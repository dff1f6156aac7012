// Reading the generic engine configuration document (configyaml nodes
// decoded from JSON) the way every step of the normaliser and the leg code
// reads it: a missing or wrongly typed member reads as absent, a text member
// that is not a text reads as empty, an object that is not an object as none.
//
// Thread-safety: pure functions over the node they are given.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/configyaml/node.h"

namespace config {

using configyaml::ConfigNode;

// Nesting depth that every recursive walk over a configuration stops at.
// The readers refuse deeper documents, so a walk never meets one; the bound
// keeps a walk safe on a document built some other way.
inline constexpr int kXrayWalkDepth = 300;

// The member `key` of `obj` when `obj` is a mapping and the member is one.
inline const ConfigNode* xrayMap(const ConfigNode& obj, std::string_view key) {
  const ConfigNode* v = obj.Find(key);
  return v && v->IsMap() ? v : nullptr;
}
inline ConfigNode* xrayMap(ConfigNode& obj, std::string_view key) {
  ConfigNode* v = obj.Find(key);
  return v && v->IsMap() ? v : nullptr;
}
inline const ConfigNode* xrayList(const ConfigNode& obj, std::string_view key) {
  const ConfigNode* v = obj.Find(key);
  return v && v->IsList() ? v : nullptr;
}
inline ConfigNode* xrayList(ConfigNode& obj, std::string_view key) {
  ConfigNode* v = obj.Find(key);
  return v && v->IsList() ? v : nullptr;
}
// A mapping member, created (replacing a value of another kind) when needed.
ConfigNode& xrayEnsureMap(ConfigNode& obj, std::string_view key);

// The text of `obj`[key], or empty.
const std::string& xrayText(const ConfigNode& obj, std::string_view key);
inline const std::string& xrayText(const ConfigNode* obj, std::string_view key) {
  static const std::string empty;
  return obj ? xrayText(*obj, key) : empty;
}
// The text of a node, or empty.
const std::string& xrayTextOf(const ConfigNode& v);

// obj.a.b... as a chain of mappings ending in any node; nullptr when a link
// is missing or not a mapping.
const ConfigNode* xrayPath(const ConfigNode& obj, std::initializer_list<std::string_view> keys);
inline const std::string& xrayPathText(const ConfigNode& obj, std::initializer_list<std::string_view> keys) {
  const ConfigNode* v = xrayPath(obj, keys);
  return v ? xrayTextOf(*v) : xrayTextOf(configyaml::NullNode());
}

// Text helpers.
std::string xrayLower(std::string_view s);
std::string xrayUpper(std::string_view s);
std::string xrayTrim(std::string_view s);
bool xrayEqualFoldASCII(std::string_view a, std::string_view b);
bool xrayHasPrefix(std::string_view s, std::string_view prefix);
std::vector<std::string> xraySplit(std::string_view s, char sep);
std::string xrayJoin(const std::vector<std::string>& parts, std::string_view sep);

// A number node as a double (integers included).
std::optional<double> xrayNumber(const ConfigNode& v);
// A number that is whole and within [lo, hi].
std::optional<int64_t> xrayWhole(const ConfigNode& v, double lo, double hi);

// Whether `s` parses as an IPv4 or IPv6 address literal.
bool xrayIsIPLiteral(std::string_view s);

// The list of outbounds under "outbounds", or nullptr.
inline ConfigNode* xrayOutbounds(ConfigNode& cfg) { return xrayList(cfg, "outbounds"); }
inline const ConfigNode* xrayOutbounds(const ConfigNode& cfg) { return xrayList(cfg, "outbounds"); }

// The client's blackhole outbound tag.
inline constexpr std::string_view kXrayHoleTag = "qx-hole";
// {"tag": tag, "protocol": "blackhole"}, without "tag" when it is empty.
ConfigNode xrayBlackhole(std::string_view tag);

}  // namespace config
