// The tunnel configuration check behind "ParseTunnelConfig".
//
// Before the app saves a profile, the page hands it the tunnel
// configuration the service sent.  The check accepts
//   - a bare transport text           -> {"transport": text}
//   - a mapping that is the transport -> {"transport": mapping}
//   - a provider document ("transport" and/or a null "error") -> as it is
//   - a provider error document (non-null "error") -> a platform error
// and answers
//   {"client": <config as JSON, keys sorted>, "firstHop": "host:port" or "",
//    "required": [leg tags]}          ("required" only when not empty)
//
// The first hop comes from the cores' own lookups when the transport is one
// of theirs ("singbox", "xray", "awg"), else from a client built only for
// the check (parse-only: it starts nothing that stays).
//
// Errors are platform errors carried by reference in the returned error:
//   ERR_INVALID_CONFIG "failed to parse: <decoder error>"
//   ERR_REQUIRED_ROUTE_UNAVAILABLE <message> {"tag", "origin": "backend"}
//   ERR_PROVIDER <message> [{"details"}]
//   ERR_INVALID_CONFIG "failed to normalize config: <error>"
//   the client build's own errors
//   ERR_INTERNAL_ERROR "failed to serialize JSON response: <error>"
//
// Thread-safety: runs on its caller's thread; any number may run at once.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/configyaml/node.h"
#include "platform/base/errors.h"
#include "platform/base/result.h"

namespace vestrel {

base::Result<std::string> doParseTunnelConfig(std::string_view text);

// A core's first-hop lookup for a transport mapping: `matched` only when the
// mapping is of that core's kind.
struct FirstHopLookup {
  std::string firstHop;
  bool matched = false;
  base::Error err;
};
using FirstHopForParseFn = std::function<FirstHopLookup(const configyaml::ConfigNode& transport)>;
// The legs an engine configuration requires, and whether it is one.
using RequiredForParseFn =
    std::function<std::pair<std::vector<std::string>, bool>(const configyaml::ConfigNode& transport)>;

// The cores install their lookups at start; a lookup not installed matches
// nothing.  An empty function removes one.
struct ParseLookups {
  FirstHopForParseFn singboxFirstHop;
  FirstHopForParseFn xrayFirstHop;
  RequiredForParseFn xrayRequired;
  FirstHopForParseFn awgFirstHop;
};
void SetParseLookups(ParseLookups lookups);
// The lookups installed now (a core adds its own to them).
ParseLookups CurrentParseLookups();

}  // namespace vestrel
