// JSON reading and writing of configuration nodes.
//
// Writing: mappings are written with their keys sorted (byte order), lists in
// order, integers as written, floats in the shortest form that reads back to
// the same value (plain digits between 1e-6 and 1e21, exponent form outside),
// texts with the JSON escapes (control characters as \u00XX; invalid UTF-8
// bytes become U+FFFD).  Values JSON cannot represent (NaN, infinities, held
// values) fail with "json: unsupported value: ..." / "json: unsupported type:
// ...".
//
// Reading: integers that fit 64 signed bits stay integers, every other number
// becomes a float; keys keep their written order (a repeated key keeps its
// first place and its last value).
//
// Thread-safety: all functions are reentrant.
#pragma once

#include <string>
#include <string_view>

#include "core/configyaml/node.h"
#include "platform/base/errors.h"
#include "platform/base/result.h"

namespace configyaml {

struct JSONOptions {
  // Write mapping keys sorted (the default) or in the node's own order.
  bool sortKeys = true;
  // Also escape <, > and & (as \u003c, \u003e, \u0026) so the text can sit
  // inside HTML.
  bool escapeHTML = false;
  // When non-empty: one element per line, nested levels indented by this
  // text, a blank after each colon.
  std::string indent;
};

// The JSON text of `node`.
base::Result<std::string> WriteJSON(const ConfigNode& node, const JSONOptions& opts = {});

// Appends `s` as a quoted JSON string to `out`.
void AppendJSONString(std::string& out, std::string_view s, bool escapeHTML = false);

// Decodes JSON text.  Errors carry the parser's own text.  With
// `rejectDuplicateKeys`, a key repeated in one object is an error
// ("json: mapping key \"k\" already defined").
base::Result<ConfigNode> ParseJSON(std::string_view text, bool rejectDuplicateKeys = false);

}  // namespace configyaml
