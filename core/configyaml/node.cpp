/*
 * Stores a configuration tree as one variant per node and implements building, reading, changing
 * and comparing it. The kind is the variant's index; the typed readers assert it first, while key
 * lookups on a non-mapping just find nothing. Mappings are vectors of pairs, so order is kept, a
 * lookup scans from the front, and Map and Set see to it that a key appears once. Code that adds
 * entries through the mutable AsMap has to keep keys unique itself, as equality relies on it.
 */
#include "core/configyaml/node.h"

#include <cxxabi.h>

#include <cassert>
#include <cstdlib>
#include <unordered_map>

namespace configyaml {

namespace {

// __cxa_demangle returns a malloc'ed buffer, so the text is copied out before std::free releases
// it; on failure the raw name is returned.
std::string demangle(const char* mangled) {
  int status = 0;
  char* name = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  if (status != 0 || !name) return mangled;
  std::string out(name);
  std::free(name);
  return out;
}

}  // namespace

ConfigNode ConfigNode::List(ListType items) {
  ConfigNode n;
  n.v_ = std::move(items);
  return n;
}

ConfigNode ConfigNode::List(std::initializer_list<ConfigNode> items) { return List(ListType(items)); }

ConfigNode ConfigNode::Map(std::initializer_list<Entry> entries) { return Map(MapType(entries)); }

ConfigNode ConfigNode::Map(MapType entries) {
  ConfigNode n;
  MapType out;
  out.reserve(entries.size());
  std::unordered_map<std::string, size_t> index;  // key -> its place in `out`
  index.reserve(entries.size());
  for (auto& e : entries) {
    // For a=1, b=2, a=3 the index gives a place 0 and b place 1; the third entry finds place 0 and
    // overwrites its value, leaving a=3, b=2. The key is copied into the index here, before it is
    // moved into the output.
    auto [it, fresh] = index.try_emplace(e.first, out.size());
    if (fresh) {
      out.emplace_back(std::move(e.first), std::move(e.second));
    } else {
      out[it->second].second = std::move(e.second);
    }
  }
  n.v_ = std::move(out);
  return n;
}

// With NDEBUG the assert vanishes and std::get throws std::bad_variant_access on a wrong kind; the
// same goes for the typed readers below.
bool ConfigNode::AsBool() const {
  assert(IsBool());
  return std::get<bool>(v_);
}

int64_t ConfigNode::AsInt() const {
  assert(IsInt());
  return std::get<int64_t>(v_);
}

double ConfigNode::AsFloat() const {
  assert(IsFloat());
  return std::get<double>(v_);
}

double ConfigNode::AsNumber() const {
  assert(IsNumber());
  return IsInt() ? static_cast<double>(std::get<int64_t>(v_)) : std::get<double>(v_);
}

const std::string& ConfigNode::AsString() const {
  assert(IsString());
  return std::get<std::string>(v_);
}

const ConfigNode::ListType& ConfigNode::AsList() const {
  assert(IsList());
  return std::get<ListType>(v_);
}

ConfigNode::ListType& ConfigNode::AsList() {
  assert(IsList());
  return std::get<ListType>(v_);
}

const ConfigNode::MapType& ConfigNode::AsMap() const {
  assert(IsMap());
  return std::get<MapType>(v_);
}

ConfigNode::MapType& ConfigNode::AsMap() {
  assert(IsMap());
  return std::get<MapType>(v_);
}

// The result points into the vector, so adding or erasing an entry can leave it dangling.
const ConfigNode* ConfigNode::Find(std::string_view key) const {
  auto* m = std::get_if<MapType>(&v_);
  if (!m) return nullptr;
  for (const auto& e : *m) {
    if (e.first == key) return &e.second;
  }
  return nullptr;
}

ConfigNode* ConfigNode::Find(std::string_view key) {
  return const_cast<ConfigNode*>(static_cast<const ConfigNode*>(this)->Find(key));
}

const ConfigNode& ConfigNode::operator[](std::string_view key) const {
  const ConfigNode* v = Find(key);
  return v ? *v : NullNode();
}

void ConfigNode::Set(std::string key, ConfigNode value) {
  if (IsNull()) v_ = MapType{};
  assert(IsMap());
  if (ConfigNode* cur = Find(key)) {
    *cur = std::move(value);
    return;
  }
  std::get<MapType>(v_).emplace_back(std::move(key), std::move(value));
}

bool ConfigNode::Erase(std::string_view key) {
  auto* m = std::get_if<MapType>(&v_);
  if (!m) return false;
  for (auto it = m->begin(); it != m->end(); ++it) {
    if (it->first == key) {
      // Erasing invalidates the iterator, so the loop must end here; later entries move up and
      // keep their order.
      m->erase(it);
      return true;
    }
  }
  return false;
}

void ConfigNode::Append(ConfigNode value) {
  if (IsNull()) v_ = ListType{};
  assert(IsList());
  std::get<ListType>(v_).push_back(std::move(value));
}

size_t ConfigNode::size() const {
  if (auto* l = std::get_if<ListType>(&v_)) return l->size();
  if (auto* m = std::get_if<MapType>(&v_)) return m->size();
  return 0;
}

std::string ConfigNode::TypeName() const {
  switch (kind()) {
    case Kind::Null:
      return "nil";
    case Kind::Bool:
      return "bool";
    case Kind::Int:
      return "int";
    case Kind::Float:
      return "float";
    case Kind::String:
      return "string";
    case Kind::List:
      return "list";
    case Kind::Map:
      return "map";
    case Kind::Held:
      // A held int therefore reports int, the same name as an integer node.
      return demangle(std::get<HeldValue>(v_).type.name());
  }
  return "nil";
}

bool operator==(const ConfigNode& a, const ConfigNode& b) {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case ConfigNode::Kind::Null:
      return true;
    case ConfigNode::Kind::Bool:
      return a.AsBool() == b.AsBool();
    case ConfigNode::Kind::Int:
      return a.AsInt() == b.AsInt();
    case ConfigNode::Kind::Float:
      // NaN equals nothing, so a tree containing one differs even from its own copy; 0.0 and -0.0
      // are equal.
      return a.AsFloat() == b.AsFloat();
    case ConfigNode::Kind::String:
      return a.AsString() == b.AsString();
    case ConfigNode::Kind::List:
      return a.AsList() == b.AsList();
    case ConfigNode::Kind::Map: {
      const auto& am = a.AsMap();
      // With equal sizes and unique keys, finding each entry of a in b is enough; no second pass
      // from b is needed.
      if (am.size() != b.AsMap().size()) return false;
      for (const auto& e : am) {
        const ConfigNode* o = b.Find(e.first);
        if (!o || !(*o == e.second)) return false;
      }
      return true;
    }
    case ConfigNode::Kind::Held: {
      const auto& ah = std::get<ConfigNode::HeldValue>(a.v_);
      const auto& bh = std::get<ConfigNode::HeldValue>(b.v_);
      return ah.value == bh.value;
    }
  }
  return false;
}

const ConfigNode& NullNode() {
  // Built on first call, so it also works for callers that run during static initialisation.
  static const ConfigNode kNull;
  return kNull;
}

std::string DemangledTypeName(const std::type_info& t) { return demangle(t.name()); }

}  // namespace configyaml
