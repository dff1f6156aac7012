// Checks for host texts that later become part of a URL.
//
// Thread-safety: pure functions.
#pragma once

#include <string_view>

namespace config {

// True for a host name (letters, digits and hyphens in dot-separated labels
// of 1 to 63 characters, not beginning or ending with a hyphen, at most 253
// characters, an optional final dot), a dotted IPv4 address, or an IPv6
// address in brackets, each optionally followed by ":" and a port 1-65535.
bool isValidHostPort(std::string_view s);

}  // namespace config
