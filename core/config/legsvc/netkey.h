// The network key: a short name of the network the device is on, the same
// every time it returns there, without its addresses.
//
//   std::string k = legNetKey("203.0.113.7:443");   // the pool's first hop
//
// Forms: 16 lowercase hex digits (FNV-1a 64 of "4=<v4 prefix>;6=<v6
// prefix>"), "p" + 16 hex when only a private IPv4 source is known,
// "p0000000000000000" when nothing is known after a lookup error, "" when no
// family has a route.  The sources are what the kernel would use toward the
// first hop (or the public resolver), found by connecting a UDP socket that
// sends nothing.
//
// Thread-safety: any task may call it; the last sources are one atomically
// replaced record.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/base/errors.h"
#include "platform/base/netaddr.h"

namespace config {

std::string legNetKey(std::string_view firstHop);
std::string legNetKeyFor(std::string_view firstHop);

// (address or none, port); port 443 when the text has none or a bad one.
std::pair<std::optional<base::IPAddr>, uint16_t> legNetHop(std::string_view firstHop);
// (source or none, error): no route or no family support is (none, none).
std::pair<std::optional<base::IPAddr>, base::Error> legNetHalf(std::string_view network, std::string_view target);
// The local address the kernel picks toward `target` over `network`
// ("udp4"/"udp6"); replaceable for tests.
using legNetSourceFn = std::function<std::pair<std::optional<base::IPAddr>, base::Error>(std::string_view network,
                                                                                         std::string_view target)>;
void setLegNetSource(legNetSourceFn fn);  // empty: the kernel's answer
std::pair<std::optional<base::IPAddr>, base::Error> legNetSourceOS(std::string_view network, std::string_view target);
std::string legNetKeyOf(const std::optional<base::IPAddr>& v4, const std::optional<base::IPAddr>& v6);
void legNetKeyWarn(std::string_view network, const base::Error& err);
bool legNetNoRoute(const base::Error& err);
bool legNetNoFamily(const base::Error& err);
bool legNetPrivate4(const base::IPAddr& a);

// The public resolver toward which the sources are looked up when the first
// hop is a name ("ip" of each family; port 53).  Nothing is sent to it.
void setLegNetResolvers(std::string v4, std::string v6);

// Forgets the last sources and the warn-once flag (tests).
void legNetResetForTest();

}  // namespace config
