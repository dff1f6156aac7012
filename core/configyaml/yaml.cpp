/*
 * Turns configuration text into a ConfigNode tree in two stages. yaml-cpp loads the text into its
 * own node graph, then a Converter walks that graph recursively, copying lists and maps and typing
 * each scalar by its tag or, when untagged, by its spelling. The walk carries a depth and a
 * running node count, so aliases that share one node in the graph are still paid for each time
 * they are expanded. When loading fails on text that looks like JSON, the JSON parser gets a try,
 * and the YAML error stands if that fails too.
 */
#include "core/configyaml/yaml.h"

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>
#include <unordered_set>

#include "core/configyaml/json.h"
#include "core/configyaml/limits.h"

namespace configyaml {

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isOctDigit(char c) { return c >= '0' && c <= '7'; }
bool isHexDigit(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// std::all_of is true for an empty range, so the explicit empty test is what keeps a lone sign
// from counting as a number.
bool allOf(std::string_view s, bool (*pred)(char)) { return !s.empty() && std::all_of(s.begin(), s.end(), pred); }

// [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?
bool isCoreFloat(std::string_view s) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
  size_t intDigits = 0;
  while (i < s.size() && isDigit(s[i])) ++i, ++intDigits;
  size_t fracDigits = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && isDigit(s[i])) ++i, ++fracDigits;
  }
  // Digits are needed on at least one side of the point: "2." and ".5" pass, "." and "+" do not.
  if (intDigits == 0 && fracDigits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
    size_t expDigits = 0;
    while (i < s.size() && isDigit(s[i])) ++i, ++expDigits;
    if (expDigits == 0) return false;
  }
  // Anything left over disqualifies the text: "1_000" stops at index 1 and so stays a string.
  return i == s.size();
}

// Expects digits already checked against the base, without sign or prefix. Gives nullopt when the
// value does not fit int64_t.
std::optional<int64_t> parseInt(std::string_view digits, int base, bool negative) {
  // Accumulate as unsigned to detect overflow exactly.
  uint64_t limit = negative ? static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + 1
                            : static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  uint64_t v = 0;
  for (char c : digits) {
    // Setting bit 0x20 lowers a letter's case, so 'F' and 'f' both give 15.
    unsigned d = isDigit(c) ? c - '0' : (c | 0x20) - 'a' + 10;
    // Tests before multiplying, so v never wraps. For the positive limit 9223372036854775807 and v
    // = 922337203685477580, a last digit 7 gives a bound equal to v and fits, while 8 lowers the
    // bound by one and is refused.
    if (v > (limit - d) / base) return std::nullopt;
    v = v * base + d;
  }
  // The magnitude of the minimum has no positive int64_t counterpart, so it is returned directly
  // instead of being negated.
  if (negative) return v == limit ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(v);
  return static_cast<int64_t>(v);
}

double parseFloat(std::string_view s) {
  // strtod needs a terminated string, which a string_view does not promise.
  std::string t(s);
  return std::strtod(t.c_str(), nullptr);
}

// Walks one loaded document. The count runs over the whole walk and is not reset, so an instance
// serves a single tree.
class Converter {
 public:
  explicit Converter(size_t budget) : budget_(budget) {}

  base::Result<ConfigNode> Convert(const YAML::Node& n, int depth) {
    if (depth > kMaxDepth) return err(n, "nesting too deep");
    if (++count_ > budget_) return base::NewError("yaml: document contains excessive aliasing");
    switch (n.Type()) {
      case YAML::NodeType::Undefined:
      case YAML::NodeType::Null:
        return ConfigNode();
      case YAML::NodeType::Scalar:
        return scalar(n);
      case YAML::NodeType::Sequence: {
        ConfigNode::ListType items;
        items.reserve(n.size());
        for (const auto& child : n) {
          auto c = Convert(child, depth + 1);
          // The first error ends the walk and is passed up unchanged; no partial tree is returned.
          if (!c) return c.error();
          items.push_back(std::move(*c));
        }
        return ConfigNode::List(std::move(items));
      }
      case YAML::NodeType::Map: {
        ConfigNode::MapType entries;
        entries.reserve(n.size());
        std::unordered_set<std::string> seen;
        for (const auto& kv : n) {
          if (kv.first.Type() != YAML::NodeType::Scalar) {
            return err(kv.first, "mapping key must be a scalar");
          }
          std::string key = kv.first.Scalar();
          // Keys are compared by their text, so 1 and "1" in the same map collide.
          if (!seen.insert(key).second) {
            return err(kv.first, fmt::format("mapping key \"{}\" already defined", key));
          }
          auto v = Convert(kv.second, depth + 1);
          if (!v) return v.error();
          entries.emplace_back(std::move(key), std::move(*v));
        }
        ConfigNode m = ConfigNode::Map();
        m.AsMap() = std::move(entries);
        return m;
      }
    }
    return ConfigNode();
  }

 private:
  static base::Error err(const YAML::Node& n, const std::string& msg) {
    // Marks count from zero, while messages count lines and columns from one. A node without a
    // position gets the message alone.
    YAML::Mark m = n.Mark();
    if (m.is_null()) return base::NewError("yaml: " + msg);
    return base::NewError(fmt::format("yaml: line {}, column {}: {}", m.line + 1, m.column + 1, msg));
  }

  base::Result<ConfigNode> scalar(const YAML::Node& n) {
    const std::string& tag = n.Tag();
    const std::string& text = n.Scalar();
    static const std::string kCore = "tag:yaml.org,2002:";
    if (tag == "!") return ConfigNode(text);  // quoted or block scalar
    if (tag.rfind(kCore, 0) == 0) {
      std::string_view t = std::string_view(tag).substr(kCore.size());
      if (t == "str") return ConfigNode(text);
      // A core tag is checked against what the bare text would resolve to, quoted or not: !!int
      // "12" gives 12, while !!int 9223372036854775808 resolves to a float and is refused.
      ConfigNode r = ResolvePlainScalar(text);
      if (t == "null" && r.IsNull()) return r;
      if (t == "bool" && r.IsBool()) return r;
      if (t == "int" && r.IsInt()) return r;
      if (t == "float" && r.IsFloat()) return r;
      if (t == "float" && r.IsInt()) return ConfigNode(static_cast<double>(r.AsInt()));
      if (t == "null" || t == "bool" || t == "int" || t == "float") {
        return err(n, fmt::format("cannot decode !!{} `{}`", t, text));
      }
    }
    // Untagged plain scalars end up here, and so do scalars with a tag not handled above.
    return ResolvePlainScalar(text);
  }

  size_t budget_;
  size_t count_ = 0;
};

// True when the first significant character opens a JSON object or array.
bool looksLikeJSON(std::string_view text) {
  if (text.substr(0, 3) == "\xef\xbb\xbf") text.remove_prefix(3);
  size_t i = text.find_first_not_of(" \t\r\n");
  return i != std::string_view::npos && (text[i] == '{' || text[i] == '[');
}

}  // namespace

ConfigNode ResolvePlainScalar(std::string_view s) {
  // Returning on empty text here is what allows the [0] accesses further down.
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return ConfigNode();
  if (s == "true" || s == "True" || s == "TRUE") return ConfigNode(true);
  if (s == "false" || s == "False" || s == "FALSE") return ConfigNode(false);
  if (s.size() > 2 && s[0] == '0' && s[1] == 'x' && allOf(s.substr(2), isHexDigit)) {
    if (auto v = parseInt(s.substr(2), 16, false)) return ConfigNode(*v);
    // Hexadecimal or octal too large for int64_t stays text, unlike decimal, which becomes a
    // float.
    return ConfigNode(std::string(s));
  }
  if (s.size() > 2 && s[0] == '0' && s[1] == 'o' && allOf(s.substr(2), isOctDigit)) {
    if (auto v = parseInt(s.substr(2), 8, false)) return ConfigNode(*v);
    return ConfigNode(std::string(s));
  }
  {
    std::string_view digits = s;
    bool negative = false;
    if (digits[0] == '-' || digits[0] == '+') {
      negative = digits[0] == '-';
      digits.remove_prefix(1);
    }
    // Must come before the float test, which accepts bare digits as well and would turn 42 into
    // 42.0.
    if (allOf(digits, isDigit)) {
      if (auto v = parseInt(digits, 10, negative)) return ConfigNode(*v);
      return ConfigNode(parseFloat(s));
    }
  }
  if (isCoreFloat(s)) return ConfigNode(parseFloat(s));
  {
    std::string_view t = s;
    bool negative = false;
    if (t[0] == '-' || t[0] == '+') {
      negative = t[0] == '-';
      t.remove_prefix(1);
    }
    if (t == ".inf" || t == ".Inf" || t == ".INF") {
      double inf = std::numeric_limits<double>::infinity();
      return ConfigNode(negative ? -inf : inf);
    }
  }
  if (s == ".nan" || s == ".NaN" || s == ".NAN") return ConfigNode(std::numeric_limits<double>::quiet_NaN());
  return ConfigNode(std::string(s));
}

base::Result<ConfigNode> ParseConfigYAML(std::string_view text) {
  YAML::Node root;
  // Kept outside the try block so that both kinds of load failure reach the JSON attempt below.
  base::Error loadErr;
  try {
    root = YAML::Load(std::string(text));
  } catch (const YAML::Exception& e) {
    loadErr =
        e.mark.is_null()
            ? base::NewError("yaml: " + e.msg)
            : base::NewError(fmt::format("yaml: line {}, column {}: {}", e.mark.line + 1, e.mark.column + 1, e.msg));
  } catch (const std::exception& e) {
    loadErr = base::NewError(std::string("yaml: ") + e.what());
  }
  if (loadErr) {
    // A few valid JSON texts are beyond the YAML reader (surrogate-pair
    // escapes such as "\ud83d\ude00"); read those as JSON, with the same
    // refusal of repeated keys.
    if (looksLikeJSON(text)) {
      // A JSON success is returned as it is, without going through Converter. A JSON failure is
      // dropped in favour of the YAML error.
      if (auto j = ParseJSON(text, true)) return j;
    }
    return loadErr;
  }
  // Every node needs at least a byte or so of text unless aliases repeat
  // parts of the tree; allow ample room for that before refusing.
  Converter c(std::max<size_t>(100000, text.size() * 4));
  // Reading nodes can throw as well as loading, so the walk has its own handler that turns the
  // exception into an error result.
  try {
    return c.Convert(root, 0);
  } catch (const YAML::Exception& e) {
    return base::NewError("yaml: " + e.msg);
  }
}

}  // namespace configyaml
