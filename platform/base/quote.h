// Quoted text as our formats write it: JSON strings, and the double-quoted
// values of log lines and error messages.
//
// Thread-safety: pure functions.
#pragma once

#include <string>
#include <string_view>

namespace base {

// How AppendJSONString writes what needs care beyond the JSON minimum.
struct JSONQuoting {
  // Also escape <, > and & (as \u003c, \u003e, \u0026) so the text can sit
  // inside HTML.
  bool escapeHTML = false;
  // A byte that is not part of valid UTF-8 becomes U+FFFD: written as the
  // escape \ufffd when set, as the character itself otherwise.
  bool escapeReplacement = false;
};

// Appends `s` as a quoted JSON string to `out`: quote, backslash, \n, \r and
// \t by name, other control characters, U+2028 and U+2029 as \u escapes,
// valid UTF-8 as it is.
void AppendJSONString(std::string& out, std::string_view s, JSONQuoting q = {});

// Appends `s` in double quotes for a log value or an error message: quote,
// backslash, \n, \r and \t by name, other control bytes and DEL as \xNN,
// every other byte as it is ("a\r\n" -> "\"a\\r\\n\"").
void AppendQuoted(std::string& out, std::string_view s);

// `s` quoted as AppendQuoted writes it.
std::string Quote(std::string_view s);

}  // namespace base
