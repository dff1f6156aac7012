// Strict typed decoding of configuration nodes into records.
//
// A record describes its fields with a static `ConfigFields()`; each field is
// read from the key that is the field's name in lower case (`Server_Port`
// from "server_port", `URL` from "url"), no other spelling matches, and a key
// that matches no field is an error:
//
//   struct DialEndpointConfig {
//     std::string Address;
//     configyaml::ConfigNode Dialer;
//     static auto ConfigFields() {
//       return configyaml::Fields("DialEndpointConfig",
//                                 configyaml::Field("Address", &DialEndpointConfig::Address),
//                                 configyaml::Field("Dialer", &DialEndpointConfig::Dialer));
//     }
//   };
//   DialEndpointConfig cfg;
//   if (auto err = configyaml::MapToAny(node, cfg)) return err;
//
// Field types: std::string (also takes a boolean or a number, as its text),
// bool, every integer type (range-checked; a float is taken only when it is
// whole), float/double (also from an integer), ConfigNode (any node, kept
// as is), std::vector<T> (a list), std::map<std::string, T> (a mapping),
// std::optional<T> (absent or null stays empty), std::shared_ptr<T> (same,
// allocated when present), and nested records.  A null value leaves the field
// at its default.  Keys absent from the mapping leave their fields untouched.
//
// DecodeNode with `knownFieldsOnly` off skips keys that match no field (for
// documents of which only some keys are read here); MapToAny is always
// strict.
//
// Errors name the key path and the mismatch, e.g.
//   field "Address" not found in type DialEndpointConfig
//   "server_port": cannot decode string "abc" into uint16
//   "options[1].port": value 70000 out of range for uint16
//
// Thread-safety: reentrant; a record is filled by one thread.
#pragma once

#include <fmt/format.h>

#include <cctype>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/configyaml/node.h"
#include "platform/base/errors.h"

namespace configyaml {

// One field of a record: its name (the key is the name in lower case) and
// its member pointer.
template <typename R, typename M>
struct FieldSpec {
  std::string key;
  M R::*member;
};

template <typename R, typename M>
FieldSpec<R, M> Field(std::string_view name, M R::*member) {
  std::string key(name);
  for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return FieldSpec<R, M>{std::move(key), member};
}

// The fields of a record, with the record's name for error texts.
template <typename... F>
struct FieldList {
  std::string name;
  std::tuple<F...> fields;
};

template <typename... F>
FieldList<F...> Fields(std::string name, F... fields) {
  return FieldList<F...>{std::move(name), std::tuple<F...>(std::move(fields)...)};
}

struct DecodeOptions {
  // Refuse keys that match no field of a record.
  bool knownFieldsOnly = true;
};

namespace detail {

template <typename T, typename = void>
struct IsRecord : std::false_type {};
template <typename T>
struct IsRecord<T, std::void_t<decltype(T::ConfigFields())>> : std::true_type {};

template <typename T>
struct IsVector : std::false_type {};
template <typename T, typename A>
struct IsVector<std::vector<T, A>> : std::true_type {};

template <typename T>
struct IsStringMap : std::false_type {};
template <typename T, typename C, typename A>
struct IsStringMap<std::map<std::string, T, C, A>> : std::true_type {};

template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <typename T>
struct IsSharedPtr : std::false_type {};
template <typename T>
struct IsSharedPtr<std::shared_ptr<T>> : std::true_type {};

std::string joinPath(const std::string& path, std::string_view key);
std::string indexPath(const std::string& path, size_t i);
base::Error mismatch(const std::string& path, const ConfigNode& n, std::string_view target);
base::Error outOfRange(const std::string& path, const ConfigNode& n, std::string_view target);
base::Error decodeString(const ConfigNode& n, std::string& out, const std::string& path);
base::Error decodeWhole(const ConfigNode& n, const std::string& path, std::string_view target, long double lo,
                        long double hi, long double& out);

template <typename I>
std::string intName() {
  if constexpr (std::is_signed_v<I>) return fmt::format("int{}", sizeof(I) * 8);
  return fmt::format("uint{}", sizeof(I) * 8);
}

}  // namespace detail

namespace detail {

template <typename T>
base::Error decode(const ConfigNode& n, T& out, const std::string& path, const DecodeOptions& opts);

template <typename R, typename... F>
base::Error decodeRecord(const ConfigNode& n, R& out, const FieldList<F...>& spec, const std::string& path,
                         const DecodeOptions& opts) {
  if (!n.IsMap()) return mismatch(path, n, spec.name);
  for (const auto& entry : n.AsMap()) {
    const std::string& key = entry.first;
    const ConfigNode& value = entry.second;
    base::Error err;
    bool found = false;
    std::apply(
        [&](const auto&... f) {
          (([&] {
             if (found || f.key != key) return;
             found = true;
             err = decode(value, out.*(f.member), joinPath(path, key), opts);
           }()),
           ...);
        },
        spec.fields);
    if (!found) {
      if (!opts.knownFieldsOnly) continue;
      return path.empty()
                 ? base::NewError(fmt::format("field \"{}\" not found in type {}", key, spec.name))
                 : base::NewError(fmt::format("\"{}\": field \"{}\" not found in type {}", path, key, spec.name));
    }
    if (err) return err;
  }
  return {};
}

template <typename T>
base::Error decode(const ConfigNode& n, T& out, const std::string& path, const DecodeOptions& opts) {
  if constexpr (std::is_same_v<T, ConfigNode>) {
    out = n;
    return {};
  } else if constexpr (IsOptional<T>::value) {
    if (n.IsNull()) {
      out.reset();
      return {};
    }
    typename T::value_type v{};
    if (auto err = decode(n, v, path, opts)) return err;
    out = std::move(v);
    return {};
  } else if constexpr (IsSharedPtr<T>::value) {
    if (n.IsNull()) {
      out.reset();
      return {};
    }
    auto v = std::make_shared<typename T::element_type>();
    if (auto err = decode(n, *v, path, opts)) return err;
    out = std::move(v);
    return {};
  } else if (n.IsNull()) {
    out = T{};
    return {};
  } else if constexpr (std::is_same_v<T, std::string>) {
    return decodeString(n, out, path);
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!n.IsBool()) return mismatch(path, n, "bool");
    out = n.AsBool();
    return {};
  } else if constexpr (std::is_integral_v<T>) {
    long double v = 0;
    auto err = decodeWhole(n, path, intName<T>(), static_cast<long double>(std::numeric_limits<T>::min()),
                           static_cast<long double>(std::numeric_limits<T>::max()), v);
    if (err) return err;
    out = static_cast<T>(v);
    return {};
  } else if constexpr (std::is_floating_point_v<T>) {
    if (!n.IsNumber()) return mismatch(path, n, "float");
    out = static_cast<T>(n.AsNumber());
    return {};
  } else if constexpr (IsVector<T>::value) {
    if (!n.IsList()) return mismatch(path, n, "list");
    T result;
    result.reserve(n.size());
    size_t i = 0;
    for (const auto& item : n.AsList()) {
      typename T::value_type v{};
      if (auto err = decode(item, v, indexPath(path, i++), opts)) return err;
      result.push_back(std::move(v));
    }
    out = std::move(result);
    return {};
  } else if constexpr (IsStringMap<T>::value) {
    if (!n.IsMap()) return mismatch(path, n, "map");
    T result;
    for (const auto& [key, value] : n.AsMap()) {
      typename T::mapped_type v{};
      if (auto err = decode(value, v, joinPath(path, key), opts)) return err;
      result[key] = std::move(v);
    }
    out = std::move(result);
    return {};
  } else if constexpr (IsRecord<T>::value) {
    return decodeRecord(n, out, T::ConfigFields(), path, opts);
  } else {
    static_assert(IsRecord<T>::value, "type cannot be decoded from a configuration node");
  }
}

}  // namespace detail

// Decodes `n` into `out` (see above).
template <typename T>
base::Error DecodeNode(const ConfigNode& n, T& out, const DecodeOptions& opts = {}) {
  return detail::decode(n, out, std::string(), opts);
}

// Fills the record `target` from `mapping`: keys that begin with "$" are left
// out, the rest is re-encoded as JSON and decoded strictly.  Failures read
// "error marshaling to YAML: <cause>" (the mapping has no JSON form, e.g. a
// NaN) and "error decoding YAML: <cause>" (unknown key, type mismatch), with
// the cause kept in the chain.
base::Error MapToAnyPrepare(const ConfigNode& mapping, ConfigNode& decoded);

template <typename T>
base::Error MapToAny(const ConfigNode& mapping, T& target) {
  ConfigNode decoded;
  if (auto err = MapToAnyPrepare(mapping, decoded)) return err;
  if (auto err = DecodeNode(decoded, target)) return base::Wrap("error decoding YAML", err);
  return {};
}

}  // namespace configyaml
