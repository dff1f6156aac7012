// URLs as the HTTP client needs them: parsing (absolute and relative
// references), resolving a redirect's Location against the request URL, and
// the request target written on the wire.
//
//   auto u = http::ParseURL("http://example.test:8080/a/b?x=1#frag");
//   u->Hostname();    // "example.test"
//   u->Port();        // "8080"
//   u->RequestURI();  // "/a/b?x=1"
//
// Parsing is strict where a lax reading would be unsafe: control characters
// (CR, LF, NUL, DEL, ...) anywhere in the text, malformed percent escapes,
// characters that cannot appear in a host name and ports that are not
// numbers are refused.  Characters that are merely not allowed in a path or
// query (a space, non-ASCII bytes) are kept and percent-encoded when the URL
// is written.
//
// Thread-safety: URL is a plain value.
#pragma once

#include <string>
#include <string_view>

#include "platform/base/quote.h"
#include "platform/base/result.h"

namespace http {

struct URL {
  std::string scheme;    // lower-cased; empty for a relative reference
  std::string userinfo;  // as written (never sent by the client)
  bool hasAuthority = false;
  std::string host;      // authority without userinfo: "example.test:8080", "[::1]:80"
  std::string path;      // as written (escaped form)
  std::string rawQuery;  // without '?'
  bool forceQuery = false;  // a '?' with nothing after it
  std::string fragment;     // without '#'

  // The host without port and brackets, lower-cased.
  std::string Hostname() const;
  // The explicit port, or empty.
  std::string Port() const;
  // The path (at least "/") and query as written on the request line, with
  // bytes that may not appear there percent-encoded.
  std::string RequestURI() const;
  // The URL as text (fragment included).
  std::string String() const;
  bool IsAbsolute() const { return !scheme.empty(); }

  // Resolves `ref` (absolute or relative) against this URL.
  base::Result<URL> Parse(std::string_view ref) const;
  URL ResolveReference(const URL& ref) const;
};

// Parses an absolute URL or a relative reference.  Errors read
// `parse "<text>": <reason>`.
base::Result<URL> ParseURL(std::string_view raw);

// The text quoted and escaped for error messages ("a\r\n" -> "\"a\\r\\n\"").
using base::Quote;

}  // namespace http
