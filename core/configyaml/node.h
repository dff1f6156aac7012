// ConfigNode: one decoded node of a YAML or JSON configuration document.
//
// A node is one of: the empty node (null), a boolean, an integer (64-bit
// signed), a floating-point number, a text, a list of nodes, or a mapping
// from text keys to nodes.  Configuration parsers take nodes, rewrite them
// and hand them on; the typed decoder (decode.h) turns mappings into records.
//
//   ConfigNode n = ConfigNode::Map({{"address", "server.test:443"}, {"dialer", ConfigNode()}});
//   if (n.IsMap() && n["address"].IsString()) use(n["address"].AsString());
//   n.Set("port", 443);
//
// Mappings keep their keys in the order they were written or set (a key set
// again keeps its place); the JSON writer (json.h) emits keys sorted.  Reading
// an absent key gives the empty node.
//
// A node may also hold an already-built value of any C++ type
// (`ConfigNode::Holding(v)`, read back with `Held<T>()`), so that a parser can
// be handed a finished object in place of its description.  Such a node has
// no JSON form.
//
// Nodes are plain values: copying copies the whole tree (held values are
// shared, not copied).  Thread-safety: a node may be read from any number of
// threads at once; writing needs exclusive access.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeindex>
#include <typeinfo>
#include <utility>
#include <variant>
#include <vector>

namespace configyaml {

class ConfigNode {
 public:
  enum class Kind { Null, Bool, Int, Float, String, List, Map, Held };

  using ListType = std::vector<ConfigNode>;
  using Entry = std::pair<std::string, ConfigNode>;
  using MapType = std::vector<Entry>;

  // The empty node.
  ConfigNode() = default;
  ConfigNode(std::nullptr_t) {}  // NOLINT(implicit)
  ConfigNode(bool b) : v_(b) {}  // NOLINT(implicit)
  template <typename I,
            std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool> && !std::is_same_v<I, char>, int> = 0>
  ConfigNode(I i) {  // NOLINT(implicit)
    // An unsigned value beyond the signed range is kept as a float rather
    // than wrapped into a negative number.
    if constexpr (std::is_unsigned_v<I> && sizeof(I) >= sizeof(int64_t)) {
      if (i > static_cast<I>(INT64_MAX)) {
        v_ = static_cast<double>(i);
        return;
      }
    }
    v_ = static_cast<int64_t>(i);
  }
  ConfigNode(double d) : v_(d) {}                         // NOLINT(implicit)
  ConfigNode(std::string s) : v_(std::move(s)) {}         // NOLINT(implicit)
  ConfigNode(std::string_view s) : v_(std::string(s)) {}  // NOLINT(implicit)
  ConfigNode(const char* s) : v_(std::string(s)) {}       // NOLINT(implicit)

  static ConfigNode List(ListType items = {});
  static ConfigNode List(std::initializer_list<ConfigNode> items);
  // A mapping; a key given twice keeps its first place and its last value.
  static ConfigNode Map(std::initializer_list<Entry> entries = {});
  static ConfigNode Map(MapType entries);

  // A node holding an already-built value.
  template <typename T>
  static ConfigNode Holding(T value) {
    ConfigNode n;
    n.v_ = HeldValue{std::make_shared<const T>(std::move(value)), std::type_index(typeid(T))};
    return n;
  }

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool IsNull() const { return kind() == Kind::Null; }
  bool IsBool() const { return kind() == Kind::Bool; }
  bool IsInt() const { return kind() == Kind::Int; }
  bool IsFloat() const { return kind() == Kind::Float; }
  bool IsNumber() const { return IsInt() || IsFloat(); }
  bool IsString() const { return kind() == Kind::String; }
  bool IsList() const { return kind() == Kind::List; }
  bool IsMap() const { return kind() == Kind::Map; }
  bool IsHeld() const { return kind() == Kind::Held; }
  // True for the kinds that are not containers (null included).
  bool IsScalar() const { return !IsList() && !IsMap() && !IsHeld(); }

  // Typed reads.  Calling one on a node of another kind is a programming
  // fault (checked by assert); test the kind first.
  bool AsBool() const;
  int64_t AsInt() const;
  double AsFloat() const;
  // An integer as a double, or the float itself.
  double AsNumber() const;
  const std::string& AsString() const;
  const ListType& AsList() const;
  ListType& AsList();
  const MapType& AsMap() const;
  MapType& AsMap();

  // The held value when this node holds a value of exactly type T, else
  // nullptr.
  template <typename T>
  const T* Held() const {
    auto* h = std::get_if<HeldValue>(&v_);
    if (!h || h->type != std::type_index(typeid(T))) return nullptr;
    return static_cast<const T*>(h->value.get());
  }

  // Mapping access.  On a node that is not a mapping, lookups find nothing.
  const ConfigNode* Find(std::string_view key) const;
  ConfigNode* Find(std::string_view key);
  bool Has(std::string_view key) const { return Find(key) != nullptr; }
  // The value under `key`, or the empty node when absent.
  const ConfigNode& operator[](std::string_view key) const;
  // Sets `key` (keeping its place when present, appending otherwise).  An
  // empty node becomes a mapping first; any other non-mapping is a fault.
  void Set(std::string key, ConfigNode value);
  // Removes `key`; true if it was there.
  bool Erase(std::string_view key);

  // List access.  An empty node becomes a list first.
  void Append(ConfigNode value);

  // Number of list items or mapping entries; 0 for other kinds.
  size_t size() const;

  // The name of this node's type, as used in error texts: "nil", "bool",
  // "int", "float", "string", "list", "map", or the C++ name of a held
  // value's type.
  std::string TypeName() const;

  // Deep equality; mappings compare without regard to key order, held
  // values by identity.
  friend bool operator==(const ConfigNode& a, const ConfigNode& b);
  friend bool operator!=(const ConfigNode& a, const ConfigNode& b) { return !(a == b); }

 private:
  struct HeldValue {
    std::shared_ptr<const void> value;
    std::type_index type;
  };
  std::variant<std::monostate, bool, int64_t, double, std::string, ListType, MapType, HeldValue> v_;
};

// The shared empty node (for references to absent values).
const ConfigNode& NullNode();

// The readable name of a C++ type (demangled); TypeNameOf<T> names U for a
// shared_ptr<U>.
std::string DemangledTypeName(const std::type_info& t);

namespace detail {
template <typename T>
struct Pointee {
  using type = T;
};
template <typename U>
struct Pointee<std::shared_ptr<U>> {
  using type = U;
};
}  // namespace detail

template <typename T>
std::string TypeNameOf() {
  return DemangledTypeName(typeid(typename detail::Pointee<T>::type));
}

}  // namespace configyaml
