// The in-core split-tunnel bypass: chosen IPv4 destinations leave the
// device directly, outside the tunnel, even when their packets reach the
// system tunnel.
//
//   SetSplitTunnelBypass("10.0.0.0/8, 192.168.1.10");   // method channel
//   AppleSplitDirectPacket(packet, /*uplink=*/true);       // per packet: counted as bypass bytes?
//   AppleSplitBypassUDP(dst);                              // a new UDP flow goes direct?
//
// The list is process-wide and applies at once to every tunnel: new TCP
// dials and UDP flows, the packet verdicts (their cache is keyed by the
// installed set) and, at their next read or write, open direct TCP
// connections (split_session.h).  Only IPv4 destinations are ever bypassed;
// IPv6 entries are accepted and counted but never match.
//
// Thread-safety: the installed set and every verdict slot are atomic
// references to immutable records, so the packet path reads them without a
// lock.  Installs are serialised.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <set>
#include <span>
#include <string_view>
#include <vector>

#include "platform/base/netaddr.h"

namespace config {

// An installed bypass list; immutable once built.
struct splitBypassSet {
  std::set<base::IPAddr> exact;          // single addresses (IPv4-mapped stored as IPv4)
  std::vector<base::Prefix> prefixes;    // networks in input order, masked to their prefix
  int count = 0;                         // accepted entries (addresses plus networks)

  // The address (IPv4-mapped counts as IPv4) is in `exact` or in one of
  // `prefixes`.
  bool match(const base::IPAddr& ip) const;
};
using splitBypassSetPtr = std::shared_ptr<const splitBypassSet>;

// Parses a list of addresses and networks separated by any of tab, line
// feed, carriage return, space, comma and semicolon.  Unparsable entries
// are skipped silently.  nullptr when nothing usable is left (bypass off).
splitBypassSetPtr parseSplitBypass(std::string_view text);

// Handler of "SetSplitTunnelBypass": parses `text` and installs the result
// (an empty or unusable list turns the bypass off).
void SetSplitTunnelBypass(std::string_view text);

// The installed set; nullptr while the bypass is off.
splitBypassSetPtr appleSplitSet();

// `set` covers `ip`; only IPv4 (or IPv4-mapped) addresses can match.
bool appleSplitMatch(const splitBypassSetPtr& set, const base::IPAddr& ip);

// Whether an IPv4 packet belongs to a bypassed destination: the destination
// for uplink, the source for downlink.  A bypassed packet's length is added
// to the bypass byte counters.  Short packets, non-IPv4 packets and a
// missing set give false.  Lock-free; allocates only on a verdict-cache miss.
bool AppleSplitDirectPacket(std::span<const uint8_t> packet, bool uplink);

// Whether a UDP destination bypasses the tunnel.
bool AppleSplitBypassUDP(const base::AddrPort& addr);
// The same for raw address bytes: 4 bytes IPv4, 16 bytes IPv6 (IPv4-mapped
// becomes IPv4), any other length false.
bool AppleSplitBypassUDPBytes(std::span<const uint8_t> ip);

// The verdict-cache slot of an IPv4 address given by its four bytes.
inline unsigned appleSplitSlot(uint8_t b0, uint8_t b1, uint8_t b2, uint8_t b3) {
  return ((unsigned(b0) * 31) ^ (unsigned(b1) * 17) ^ (unsigned(b2) * 7) ^ unsigned(b3)) & 0xFFu;
}

// ---- Process-wide counters (never reset) ----

struct AppleSplitCounters {
  int64_t directTCP = 0;       // direct TCP connections made
  int64_t directUDPFlows = 0;  // direct UDP flows made
  int64_t bypassBytesUp = 0;
  int64_t bypassBytesDown = 0;
};
AppleSplitCounters appleSplitCounters();

void appleSplitCountDirectTCP();
void appleSplitCountDirectUDP();

// Writes the route-log line announcing that `set` carries traffic, once per
// set (the first caller that finds it differs from the last reported set).
// `kind` is "TCP" or "UDP".
void appleSplitNote(const splitBypassSetPtr& set, std::string_view kind);

}  // namespace config
