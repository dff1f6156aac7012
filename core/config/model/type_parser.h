// Building typed parsers of the configuration model, and the "first-supported"
// combinator that every one of them offers.
//
// newTypeParser makes a configyaml::TypeParser with the given fallback and
// registers "first-supported" in it, bound to the parser's own Parse.  That
// sub-parser takes {"options": [node, ...]} and parses the options in order:
// the first success wins, and so does the first failure that does not carry
// the unsupported marker (base::ErrUnsupported()); only options that are
// unsupported are skipped.
//
//   auto p = config::newTypeParser<DialerPtr>(fallback);
//   p->RegisterSubParser("shadowsocks", ...);
//   p->Parse(ctx, ConfigNode::Map({{"$type", "first-supported"},
//                                  {"options", ConfigNode::List({a, b})}}));
//
// Errors of "first-supported":
//   invalid config format: <cause>       (the mapping is not {"options": [...]})
//   empty list of options                (no options, or an empty list)
//   no supported option found: unsupported operation
//                                         (every option was unsupported; the
//                                          marker stays in the chain, so an
//                                          enclosing "first-supported" skips it)
//
// Thread-safety: as TypeParser; the parsers are read-only once built.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/configyaml/decode.h"
#include "core/configyaml/node.h"
#include "core/configyaml/type_parser.h"
#include "platform/base/context.h"
#include "platform/base/errors.h"
#include "platform/base/result.h"

namespace config {

using configyaml::ConfigNode;
using configyaml::ParseFunc;
using configyaml::TypeParser;

struct FirstSupportedConfig {
  std::vector<ConfigNode> Options;
  static auto ConfigFields() {
    return configyaml::Fields("FirstSupportedConfig", configyaml::Field("Options", &FirstSupportedConfig::Options));
  }
};

// The body of the "first-supported" sub-parser: tries the options of
// `mapping` with `parse`, as described above.
template <typename T>
base::Result<T> parseFirstSupported(const base::Context& ctx, const ConfigNode& mapping, const ParseFunc<T>& parse) {
  FirstSupportedConfig cfg;
  if (auto err = configyaml::MapToAny(mapping, cfg)) return base::Wrap("invalid config format", err);
  if (cfg.Options.empty()) return base::NewError("empty list of options");
  for (const auto& option : cfg.Options) {
    base::Result<T> r = parse(ctx, option);
    if (r.ok() || !base::errors::Is(r.error(), base::ErrUnsupported())) return r;
  }
  return base::Wrap("no supported option found", base::ErrUnsupported());
}

// A "first-supported" sub-parser over `parse`.
template <typename T>
ParseFunc<T> NewFirstSupportedSubParser(ParseFunc<T> parse) {
  return [parse = std::move(parse)](const base::Context& ctx, const ConfigNode& mapping) {
    return parseFirstSupported<T>(ctx, mapping, parse);
  };
}

// A parser with `fallback` and "first-supported" registered.  `resultName`
// names T in the parser's not-available error (default: T's C++ name).
template <typename T>
std::shared_ptr<TypeParser<T>> newTypeParser(ParseFunc<T> fallback,
                                             std::string resultName = configyaml::TypeNameOf<T>()) {
  auto p = std::make_shared<TypeParser<T>>(std::move(fallback), std::move(resultName));
  // The sub-parser lives inside the parser it calls, so a plain pointer
  // cannot dangle (and a shared one would keep the parser alive forever).
  TypeParser<T>* self = p.get();
  p->RegisterSubParser("first-supported",
                       NewFirstSupportedSubParser<T>([self](const base::Context& ctx, const ConfigNode& node) {
                         return self->Parse(ctx, node);
                       }));
  return p;
}

}  // namespace config
