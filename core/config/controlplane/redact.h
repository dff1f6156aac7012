// Redaction of what the control plane writes to the route log: host names,
// addresses, URLs and transport errors are shortened so that no log line
// shows the access token, the device proof, a full session id or a full
// mirror host or address.  The ellipsis is the single character "…".
//
//   sbRedactHost("mirror.example.test")   -> "mirr…"
//   sbRedactHost("10.1.2.4")              -> "10…4"
//   sbRedactFetchURL(url, true)           -> "mirr/quolt/1234…cdef?ver=1.2&cid [sealed]"
//
// Thread-safety: the functions keep no state.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/base/errors.h"

namespace config {

// The redacted form of an IP address text (brackets and a zone accepted),
// or none when the text is no address.
std::optional<std::string> sbRedactIP(std::string_view s);

// An address gives its sbRedactIP form; a longer host name its first four
// bytes and "…"; a name of four bytes or less stays as it is.
std::string sbRedactHost(std::string_view host);

// A URL without its query: the authority cut to four bytes (an address:
// its redacted form, without port), the path kept, UUIDs in it shortened.
std::string sbRedactURL(std::string_view url);

// A refetch URL with its query: known keys kept in a safe form, every other
// key named bare; " [sealed]" appended for a sealed request.
std::string sbRedactFetchURL(std::string_view url, bool sealed);

// The text of a transport error without the HTTP client's method and URL
// prefix, the request's host reduced by sbRedactHost.  No error: "".
std::string sbFetchErr(const base::Error& err);

// The first four and last four characters of every 8-4-4-4-12 hexadecimal
// piece of `s`, joined by "…".
std::string sbShortenUUIDs(std::string_view s);

}  // namespace config
