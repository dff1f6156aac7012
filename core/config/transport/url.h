// A small URL parser for configuration links such as
//   ss://method:password@server.test:8388/?prefix=%16%03#tag
//
// It splits scheme://[userinfo@]host[:port][/path][?query][#fragment] the way
// the standard URL grammar does:
//  - the scheme is lower-cased; a URL without "//" after the scheme has no
//    host (it is "opaque");
//  - the authority ends at the first '/'; the user-info is everything before
//    its last '@', split at the first ':' into user name and password, both
//    percent-decoded ('+' stays '+');
//  - the host keeps its port ("server.test:8388", "[::1]:8388"); the port, if
//    any, must be digits; an IPv6 host must be in brackets;
//  - the query stays raw; Query() decodes it ('+' is a space there), skipping
//    pairs that do not decode or that hold a ';';
//  - the fragment is percent-decoded.
// Control characters before the fragment, invalid percent escapes and characters that
// have no place in a host or user-info are errors.  Error texts never repeat
// the URL (links carry credentials).
//
// Thread-safety: plain values.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/result.h"

namespace config {

struct URLUserinfo {
  std::string username;
  std::string password;
  bool hasPassword = false;

  // The user-info as URL text: the user name, then ':' and the password
  // when there is one, with '@', '/', '?', ':' and every character outside
  // the unreserved and sub-delimiter sets percent-escaped.
  std::string String() const;
};

struct URL {
  std::string scheme;
  std::string opaque;
  std::optional<URLUserinfo> user;
  std::string host;  // host with its port, as written (percent-decoded)
  std::string path;
  std::string rawQuery;
  std::string fragment;

  // The query's values by key, in order of appearance.
  std::multimap<std::string, std::string> Query() const;
  // The first value of `key`, or "".
  std::string QueryValue(std::string_view key) const;
};

base::Result<URL> ParseURL(std::string_view raw);

// Percent-decoding of one query component ('+' becomes a space).
base::Result<std::string> QueryUnescape(std::string_view s);
// Percent-decoding of a user name, password or path ('+' stays).
base::Result<std::string> PathUnescape(std::string_view s);

}  // namespace config
