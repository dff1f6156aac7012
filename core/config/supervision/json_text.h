// JSON text as the supervision files and answers carry it: compact (no white
// space between tokens), UTF-8 written as is, and the characters <, > and &
// inside texts written as \u003c, \u003e and \u0026 so a document can be
// embedded in a page safely.
//
// Thread-safety: pure functions.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace config {

// `s` as a quoted JSON string.  Invalid UTF-8 becomes U+FFFD; control
// characters, <, >, &, U+2028 and U+2029 are escaped.
std::string jsonQuote(std::string_view s);

// Appends `s` quoted to `out`.
void appendJsonQuoted(std::string& out, std::string_view s);

// `j` as compact JSON text with the escaping above.  Object members come in
// the order the value holds them (use nlohmann::ordered_json to keep an
// order).
std::string jsonText(const nlohmann::ordered_json& j);

}  // namespace config
