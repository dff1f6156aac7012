// Decoding YAML (and JSON, which is read as YAML) into configuration nodes.
//
// Scalars are typed by the YAML 1.2 core schema: a quoted or block scalar is
// always text; a plain scalar is the empty node for "", "~", "null", "Null",
// "NULL"; a boolean for true/True/TRUE/false/False/FALSE; an integer for
// decimal digits with an optional sign, 0o-octal or 0x-hexadecimal; a float
// for decimal fractions and exponents, .inf/.Inf/.INF with an optional sign and
// .nan/.NaN/.NAN; text otherwise.  A decimal integer too large for 64 signed
// bits becomes a float.  The explicit tags !!str, !!null, !!bool, !!int and
// !!float force their type.  Mapping keys must be scalars and are taken as
// their text; a key written twice is an error.  Aliases are expanded.  Only
// the first document of a stream is read; an empty text is the empty node.
// JSON text that the YAML reader cannot take (surrogate-pair escapes) is read
// as JSON, with repeated keys refused just the same.
//
// Errors are the decoder's own: "yaml: line L, column C: ..." for syntax, and
// "yaml: ..." for the limits below.
//
// Limits: nesting deeper than 256 levels, and alias expansion that makes the
// tree grow far beyond the size of the text, are refused.
//
// Thread-safety: reentrant.
#pragma once

#include <string_view>

#include "core/configyaml/node.h"
#include "platform/base/result.h"

namespace configyaml {

// Decodes YAML or JSON text into a node tree.
base::Result<ConfigNode> ParseConfigYAML(std::string_view text);

// Types one plain (unquoted) scalar by the core schema.
ConfigNode ResolvePlainScalar(std::string_view text);

}  // namespace configyaml
