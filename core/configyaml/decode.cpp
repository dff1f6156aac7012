/*
 * Turns scalar nodes into text or whole numbers, words the errors that name a key path, and
 * prepares a mapping for strict decoding. The templates in decode.h carry the path down the tree,
 * extend it here at each key or list index, and hand it back when a value does not fit. In
 * MapToAny, MapToAnyPrepare runs first and passes the mapping through JSON text, so a value
 * without a JSON form fails before any field is touched.
 */
#include "core/configyaml/decode.h"

#include "core/configyaml/json.h"
#include "core/configyaml/yaml.h"

namespace configyaml {

namespace detail {

std::string joinPath(const std::string& path, std::string_view key) {
  if (path.empty()) return std::string(key);
  return fmt::format("{}.{}", path, key);
}

std::string indexPath(const std::string& path, size_t i) { return fmt::format("{}[{}]", path, i); }

namespace {

std::string describe(const ConfigNode& n) {
  switch (n.kind()) {
    case ConfigNode::Kind::String: {
      std::string s;
      AppendJSONString(s, n.AsString());
      return "string " + s;
    }
    case ConfigNode::Kind::Bool:
      return n.AsBool() ? "bool true" : "bool false";
    case ConfigNode::Kind::Int:
      return fmt::format("int {}", n.AsInt());
    case ConfigNode::Kind::Float:
      return fmt::format("float {}", n.AsFloat());
    default:
      return n.TypeName();
  }
}

base::Error at(const std::string& path, std::string msg) {
  if (path.empty()) return base::NewError(std::move(msg));
  return base::NewError(fmt::format("\"{}\": {}", path, msg));
}

}  // namespace

base::Error mismatch(const std::string& path, const ConfigNode& n, std::string_view target) {
  return at(path, fmt::format("cannot decode {} into {}", describe(n), target));
}

base::Error outOfRange(const std::string& path, const ConfigNode& n, std::string_view target) {
  std::string v = n.IsInt() ? fmt::format("{}", n.AsInt()) : fmt::format("{}", n.AsNumber());
  return at(path, fmt::format("value {} out of range for {}", v, target));
}

base::Error decodeString(const ConfigNode& n, std::string& out, const std::string& path) {
  switch (n.kind()) {
    case ConfigNode::Kind::String:
      out = n.AsString();
      return {};
    case ConfigNode::Kind::Bool:
      out = n.AsBool() ? "true" : "false";
      return {};
    case ConfigNode::Kind::Int:
      out = fmt::format("{}", n.AsInt());
      return {};
    case ConfigNode::Kind::Float: {
      // The JSON writer supplies the text, so 1.5 gives "1.5" and 1e21 gives "1e+21". NaN and the
      // infinities have no JSON text and end as a mismatch.
      auto s = WriteJSON(n);
      if (!s) return mismatch(path, n, "string");
      out = *s;
      return {};
    }
    default:
      return mismatch(path, n, "string");
  }
}

// The bounds are inclusive, and `out` is written only on success. A value of the wrong kind or
// with a fraction is a mismatch, while a whole value outside the bounds is a range error: for
// uint16, 1.5 fails the first way and 70000 the second.
base::Error decodeWhole(const ConfigNode& n, const std::string& path, std::string_view target, long double lo,
                        long double hi, long double& out) {
  long double v;
  if (n.IsInt()) {
    v = static_cast<long double>(n.AsInt());
  } else if (n.IsFloat()) {
    double d = n.AsFloat();
    // Infinity equals its own truncation, so without the finite check it would pass as whole.
    if (!std::isfinite(d) || std::trunc(d) != d) return mismatch(path, n, target);
    v = static_cast<long double>(d);
  } else {
    return mismatch(path, n, target);
  }
  if (v < lo || v > hi) return outOfRange(path, n, target);
  out = v;
  return {};
}

}  // namespace detail

base::Error MapToAnyPrepare(const ConfigNode& mapping, ConfigNode& decoded) {
  ConfigNode copy;
  if (mapping.IsMap()) {
    copy = ConfigNode::Map();
    for (const auto& [key, value] : mapping.AsMap()) {
      if (!key.empty() && key[0] == '$') continue;
      copy.AsMap().emplace_back(key, value);
    }
  } else {
    // Anything but a mapping goes on unchanged, so the decoder can name its kind, as in "cannot
    // decode list into Outer".
    copy = mapping;
  }
  // The writer also refuses a repeated key, which the plain emplace_back above lets through.
  auto text = WriteJSON(copy);
  if (!text) return base::Wrap("error marshaling to YAML", text.error());
  auto node = ParseConfigYAML(*text);
  if (!node) return base::Wrap("error decoding YAML", node.error());
  decoded = std::move(*node);
  return {};
}

}  // namespace configyaml
