// No-reply evidence of the UDP sessions of an engine pool run by the leg
// selector.  A session (one packet socket) is bound to one leg at its first
// datagram; when it gets nothing back, the transport's record decides
// whether the silence says something about the leg:
//   - DNS to a known open resolver: three sessions of a leg in a row with no
//     reply within the no-reply window give evidence of kind "udp";
//   - any other public destination: silent sessions that sent at least two
//     datagrams, three to one destination spread over 8 s or more, or to
//     three destinations within 60 s, give evidence of kind "udpany".
// Any reply on the leg forgets its record; the record is bounded (16 entries
// per destination, 60 s of age, cleared whenever evidence fires).
//
// Thread-safety: one mutex guards the record of all legs; it is never held
// while the selector is called.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/base/netaddr.h"
#include "platform/base/time.h"

namespace config {

// The no-reply window of a UDP session's first datagram, for DNS and any
// other destination alike (4 s; read at each arming).
extern std::atomic<int64_t> xrayUDPNoReplyMs;
// DNS sessions of a leg in a row without a reply that make evidence (3).
inline constexpr int kUDPDNSSilenceRun = 3;

// The destination is a well-known public DNS resolver on port 53 (an
// IPv4-mapped IPv6 address counts as its IPv4 address).
bool xrayUDPOpenResolver(const base::AddrPort& to);
// The destination IP as text when a silence towards it may count against a
// leg: a public unicast address, not a resolver, not a local-discovery
// port (137, 138, 1900, 3702, 5353, 5355); else "".
std::string xrayUDPAnyDest(const base::AddrPort& to);

class xrayUDPEvidence {
 public:
  struct anyVerdict {
    bool fire = false;
    std::string text;
    base::TimePoint since{};
  };
  // A datagram came back through the leg: its record is forgotten.
  void reply(const std::string& leg);
  // One more silent DNS session of the leg; (true, count) when the run is
  // complete (the count starts again).
  std::pair<bool, int> silentSession(const std::string& leg);
  // One silent any-destination session of the leg to `dest` whose first
  // datagram went out at `first` and that sent `sent` datagrams; `legRx` is
  // the leg's latest UDP receive (zero: none).
  anyVerdict silentAny(const std::string& leg, const std::string& dest, base::TimePoint first, int sent,
                       base::TimePoint now, base::TimePoint legRx);

 private:
  struct quiet {
    base::TimePoint first{};
    int sent = 0;
  };
  std::mutex mu_;
  std::map<std::string, int> silent_;                                          // guarded by mu_
  std::map<std::string, std::map<std::string, std::vector<quiet>>> quiet_;     // guarded by mu_
};

}  // namespace config
