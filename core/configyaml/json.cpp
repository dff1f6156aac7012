/*
 * Converts between configuration nodes and JSON text. For writing, Writer walks the tree
 * recursively and stops at the first value that JSON cannot express. For reading, the nlohmann SAX
 * parser sends events to NodeBuilder, which keeps a stack of open containers and attaches each
 * finished value to its parent. The two directions meet in key sorting, where Writer parses a
 * quoted key back to learn how a reader will see it. Both limit nesting by kMaxDepth.
 */
#include "core/configyaml/json.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>
#include <unordered_map>
#include <vector>

#include "core/configyaml/limits.h"
#include "platform/base/quote.h"

namespace configyaml {

namespace {

// Without a precision argument, to_chars gives the shortest digits that read back as the same
// double. The fixed form has no trailing ".0", so 443.0 is written as 443 and reads back as an
// integer.
void appendFloat(std::string& out, double d) {
  char buf[64];
  double a = std::fabs(d);
  std::to_chars_result r;
  if (a == 0 && std::signbit(d)) {
    // "-0" would read back as the integer 0; keep it a float.
    out += "-0.0";
    return;
  }
  // Zero and magnitudes from 1e-6 up to, but not including, 1e21 are written in plain digits, so
  // 0.000001 stays as it is while 1e21 becomes 1e+21. These limits also keep the text far below 64
  // characters, so the conversion cannot run out of buffer.
  if (a == 0 || (a >= 1e-6 && a < 1e21)) {
    r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  } else {
    r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  }
  out.append(buf, r.ptr);
}

// Appends to one buffer during the recursion. After an error the buffer holds a partial document,
// so Take is for use after a successful Write, and only once, since it moves the text out.
class Writer {
 public:
  explicit Writer(const JSONOptions& o) : o_(o) {}

  base::Error Write(const ConfigNode& n, int depth) {
    // The root is at depth 0. NodeBuilder allows kMaxDepth open containers, whose innermost values
    // sit at depth kMaxDepth, so whatever nesting the reader accepts passes here too.
    if (depth > kMaxDepth) return base::NewError("json: nesting too deep");
    switch (n.kind()) {
      case ConfigNode::Kind::Null:
        out_ += "null";
        return {};
      case ConfigNode::Kind::Bool:
        out_ += n.AsBool() ? "true" : "false";
        return {};
      case ConfigNode::Kind::Int:
        out_ += fmt::format("{}", n.AsInt());
        return {};
      case ConfigNode::Kind::Float: {
        double d = n.AsFloat();
        if (std::isnan(d)) return base::NewError("json: unsupported value: NaN");
        if (std::isinf(d)) {
          return base::NewError(d > 0 ? "json: unsupported value: +Inf" : "json: unsupported value: -Inf");
        }
        appendFloat(out_, d);
        return {};
      }
      case ConfigNode::Kind::String:
        AppendJSONString(out_, n.AsString(), o_.escapeHTML);
        return {};
      case ConfigNode::Kind::List: {
        const auto& l = n.AsList();
        out_ += '[';
        for (size_t i = 0; i < l.size(); ++i) {
          if (i) out_ += ',';
          newline(depth + 1);
          if (auto err = Write(l[i], depth + 1)) return err;
        }
        // The closing bracket gets its own line only after elements; an empty list stays [] even
        // with indentation.
        if (!l.empty()) newline(depth);
        out_ += ']';
        return {};
      }
      case ConfigNode::Kind::Map: {
        const auto& m = n.AsMap();
        // Sorting works on pointers, which leaves the node itself in its original order and copies
        // no values.
        std::vector<const ConfigNode::Entry*> order;
        order.reserve(m.size());
        for (const auto& e : m) order.push_back(&e);
        if (o_.sortKeys) {
          // Sorted as a reader will see the keys: bytes outside UTF-8 are
          // written as U+FFFD, which can move a key, so such a key sorts by
          // the text its written form reads back as.
          std::vector<std::pair<std::string, const ConfigNode::Entry*>> keyed;
          keyed.reserve(order.size());
          for (const auto* e : order) {
            std::string sortKey = e->first;
            if (std::any_of(sortKey.begin(), sortKey.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; })) {
              std::string quoted;
              AppendJSONString(quoted, e->first, o_.escapeHTML);
              if (auto back = ParseJSON(quoted); back && back->IsString()) sortKey = back->AsString();
            }
            keyed.emplace_back(std::move(sortKey), e);
          }
          std::sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
            // Keys that read back alike are ordered by their raw bytes. The order, and with it the
            // duplicate error below, then does not depend on how the entries were arranged.
            return a.first != b.first ? a.first < b.first : a.second->first < b.second->first;
          });
          for (size_t i = 0; i < keyed.size(); ++i) order[i] = keyed[i].second;
        }
        // Keys that differ only in bytes outside UTF-8 write as the same
        // text (each such byte becomes U+FFFD); a reader would keep one of
        // them, so such a mapping has no faithful JSON form.
        std::unordered_map<std::string, const std::string*> written;
        written.reserve(order.size());
        out_ += '{';
        for (size_t i = 0; i < order.size(); ++i) {
          if (i) out_ += ',';
          newline(depth + 1);
          std::string key;
          AppendJSONString(key, order[i]->first, o_.escapeHTML);
          // The map is keyed by the quoted text and points to the raw key for the error message.
          // Two entries with identical raw keys are caught here as well.
          auto [it, fresh] = written.emplace(key, &order[i]->first);
          if (!fresh) {
            return base::NewError(fmt::format("json: mapping keys {} and {} have the same JSON text {}",
                                              base::Quote(*it->second), base::Quote(order[i]->first), key));
          }
          out_ += key;
          out_ += o_.indent.empty() ? ":" : ": ";
          if (auto err = Write(order[i]->second, depth + 1)) return err;
        }
        if (!order.empty()) newline(depth);
        out_ += '}';
        return {};
      }
      case ConfigNode::Kind::Held:
        return base::NewError("json: unsupported type: " + n.TypeName());
    }
    return {};
  }

  std::string Take() { return std::move(out_); }

 private:
  void newline(int depth) {
    if (o_.indent.empty()) return;
    out_ += '\n';
    for (int i = 0; i < depth; ++i) out_ += o_.indent;
  }

  // Held by reference, so the options must outlive the writer; in WriteJSON they last for the
  // whole call.
  const JSONOptions& o_;
  std::string out_;
};

// Builds nodes from the JSON parser's events.
class NodeBuilder : public nlohmann::json_sax<nlohmann::json> {
 public:
  // With the flag off, a repeated key replaces the earlier value. In the event methods below,
  // returning false stops the parser.
  explicit NodeBuilder(bool rejectDuplicates) : rejectDuplicates_(rejectDuplicates) {}
  bool null() override { return put(ConfigNode()); }
  bool boolean(bool v) override { return put(ConfigNode(v)); }
  bool number_integer(number_integer_t v) override { return put(ConfigNode(static_cast<int64_t>(v))); }
  bool number_unsigned(number_unsigned_t v) override {
    // The parser reports non-negative integers as unsigned. Up to 9223372036854775807 they fit
    // int64_t and stay integers; from 9223372036854775808 on they become floats and may lose low
    // digits.
    if (v <= static_cast<number_unsigned_t>(INT64_MAX)) return put(ConfigNode(static_cast<int64_t>(v)));
    return put(ConfigNode(static_cast<double>(v)));
  }
  bool number_float(number_float_t v, const string_t&) override { return put(ConfigNode(static_cast<double>(v))); }
  bool string(string_t& v) override { return put(ConfigNode(std::move(v))); }
  bool binary(binary_t&) override {
    err_ = "json: binary values are not supported";
    return false;
  }
  bool start_object(std::size_t) override { return open(ConfigNode::Map()); }
  bool key(string_t& k) override {
    // The key waits here until its value arrives, either in put for a scalar or in open for a
    // container.
    key_ = std::move(k);
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(ConfigNode::List()); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    err_ = ex.what();
    return false;
  }

  ConfigNode root;
  std::string err_;

 private:
  // The index stores positions, which stay valid because entries are only appended or overwritten
  // in place, never removed or reordered.
  struct Frame {
    ConfigNode node;
    std::string key;  // key of this container in its parent mapping
    std::unordered_map<std::string, size_t> index;  // a mapping's keys -> their entry
  };

  // Attaches a finished value to the innermost open container, or makes it the root when none is
  // open. For a mapping, key_ must hold the key of this value.
  bool put(ConfigNode n) {
    if (stack_.empty()) {
      root = std::move(n);
      return true;
    }
    Frame& f = stack_.back();
    ConfigNode& top = f.node;
    if (top.IsMap()) {
      // The frame's index finds a repeated key without a scan of the
      // entries, so an object's keys take linear time.
      auto& entries = top.AsMap();
      // The key is copied into the index, not moved, because the error text or the new entry still
      // needs it.
      auto [it, fresh] = f.index.try_emplace(key_, entries.size());
      if (!fresh) {
        if (rejectDuplicates_) {
          err_ = fmt::format("json: mapping key \"{}\" already defined", key_);
          return false;
        }
        // The later value takes the place of the first: {"a":1,"b":2,"a":3} gives a=3, then b=2.
        entries[it->second].second = std::move(n);
      } else {
        entries.emplace_back(std::move(key_), std::move(n));
      }
      key_.clear();
    } else {
      top.Append(std::move(n));
    }
    return true;
  }
  bool open(ConfigNode n) {
    if (stack_.size() >= static_cast<size_t>(kMaxDepth)) {
      err_ = "json: nesting too deep";
      return false;
    }
    // The container's own key is stored in its frame, since the keys inside it will overwrite
    // key_.
    stack_.push_back(Frame{std::move(n), std::move(key_), {}});
    key_.clear();
    return true;
  }
  // The frame is popped and its key restored before put runs, so that put sees the parent on top
  // and the right key. A repeated key whose value is a container is therefore noticed only when
  // that container ends.
  bool close() {
    Frame f = std::move(stack_.back());
    stack_.pop_back();
    key_ = std::move(f.key);
    return put(std::move(f.node));
  }

  bool rejectDuplicates_;
  std::vector<Frame> stack_;
  std::string key_;
};

}  // namespace

void AppendJSONString(std::string& out, std::string_view s, bool escapeHTML) {
  base::AppendJSONString(out, s, {.escapeHTML = escapeHTML});
}

base::Result<std::string> WriteJSON(const ConfigNode& node, const JSONOptions& opts) {
  Writer w(opts);
  if (auto err = w.Write(node, 0)) return err;
  return w.Take();
}

// The whole text must be one JSON value; anything but whitespace after it is an error. The root is
// returned only on success, so a partly built tree never gets out.
base::Result<ConfigNode> ParseJSON(std::string_view text, bool rejectDuplicateKeys) {
  NodeBuilder b(rejectDuplicateKeys);
  bool ok = false;
  try {
    ok = nlohmann::json::sax_parse(text, &b);
  } catch (const std::exception& e) {
    return base::NewError(e.what());
  }
  // When a handler refuses an event, the parser stops without calling parse_error, so err_ still
  // holds the handler's own reason, such as a repeated key.
  if (!ok) return base::NewError(b.err_.empty() ? "json: invalid document" : b.err_);
  return std::move(b.root);
}

}  // namespace configyaml
