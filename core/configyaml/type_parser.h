// TypeParser<T>: turns a configuration node into a value of the result kind T
// through a registry of named sub-parsers and a fallback.
//
// A mapping node that has a "$type" key selects the sub-parser registered
// under that name; the sub-parser gets the context and a copy of the mapping
// without "$type" (other keys that begin with "$" are passed on).  A node that
// already holds a built T (ConfigNode::Holding) is returned as it is.  Every
// other node (mappings without "$type", texts, lists, numbers, the empty
// node) goes to the fallback whole.
//
//   auto p = std::make_shared<TypeParser<DialerPtr>>(parseDefaultDialer);
//   p->RegisterSubParser("shadowsocks", parseShadowsocksDialer);
//   auto d = p->Parse(ctx, node);
//
// Errors:
//   parser name must be a string, found "<type>"     ("$type" is not a text)
//   parser "<name>" for type <T> is not available: unsupported operation
//       (no such sub-parser; base::ErrUnsupported() is in the chain, which is
//        how callers recognise it)
//   parser "<name>" failed: <cause>                   (the sub-parser failed;
//       the cause, and any marker it carries, stays in the chain)
// Fallback results and errors are returned unchanged.
//
// A parser registers back into itself (see config::newTypeParser), so it is
// neither copied nor moved; share it through a shared_ptr.
//
// Thread-safety: fill the registry while building the parser; after that
// `Parse` may be called from any number of threads at once.
#pragma once

#include <fmt/format.h>

#include <functional>
#include <map>
#include <string>
#include <utility>

#include "core/configyaml/node.h"
#include "platform/base/context.h"
#include "platform/base/errors.h"
#include "platform/base/result.h"

namespace configyaml {

// (context, node) -> (T, error).  Sub-parsers have the same form and are given
// the mapping without its "$type" key.
template <typename T>
using ParseFunc = std::function<base::Result<T>(const base::Context&, const ConfigNode&)>;

template <typename T>
class TypeParser {
 public:
  // `resultName` names T in the not-available error; by default the C++ name
  // of T (of U for a shared_ptr<U>).
  explicit TypeParser(ParseFunc<T> fallback, std::string resultName = TypeNameOf<T>())
      : fallbackHandler_(std::move(fallback)), resultName_(std::move(resultName)) {}
  TypeParser(const TypeParser&) = delete;
  TypeParser& operator=(const TypeParser&) = delete;

  // Stores `fn` under `name`, replacing an earlier registration.
  void RegisterSubParser(std::string name, ParseFunc<T> fn) { subparsers_[std::move(name)] = std::move(fn); }

  bool HasSubParser(const std::string& name) const { return subparsers_.count(name) != 0; }
  const std::string& ResultName() const { return resultName_; }

  base::Result<T> Parse(const base::Context& ctx, const ConfigNode& node) const {
    if (const ConfigNode* type = node.Find("$type")) {
      if (!type->IsString()) {
        return base::NewError(fmt::format("parser name must be a string, found \"{}\"", type->TypeName()));
      }
      const std::string& name = type->AsString();
      auto it = subparsers_.find(name);
      if (it == subparsers_.end()) {
        return base::Wrap(fmt::format("parser \"{}\" for type {} is not available", name, resultName_),
                          base::ErrUnsupported());
      }
      ConfigNode rest = node;
      rest.Erase("$type");
      auto r = it->second(ctx, rest);
      if (!r) return base::Wrap(fmt::format("parser \"{}\" failed", name), r.error());
      return r;
    }
    if (const T* held = node.template Held<T>()) return *held;
    return fallbackHandler_(ctx, node);
  }

 private:
  ParseFunc<T> fallbackHandler_;
  std::map<std::string, ParseFunc<T>> subparsers_;
  std::string resultName_;
};

}  // namespace configyaml
