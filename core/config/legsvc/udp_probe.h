// The UDP probe of a leg and its full-size datagram check.
//
// The DNS probe sends one query with a random id through the leg to the
// resolver; only a reply from the resolver's address that carries that id
// and the response bit counts.  Beside it the full-size check sends a
// 1000-byte STUN request (the control) with two 1200-byte STUN requests and,
// where the leg may carry QUIC, one 1200-byte QUIC packet that draws a
// Version Negotiation reply.  A leg whose control keeps coming back while
// the full-size datagrams never do fails with an error wrapping
// `legErrFullSizeLost()`.
//
// Thread-safety: one probe runs on its caller's task plus the check's task
// and its reader tasks, all ended before `udp` returns.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/config/legsvc/prober.h"
#include "platform/base/netaddr.h"
#include "platform/base/sync.h"

namespace config {

// ---- Settings ----

// DNS query attempts (2) and the time of one (2 s); the full-size check's
// window is their product.
extern std::atomic<int> legUDPTries;
extern std::atomic<int64_t> legUDPTryMs;
// Targets: the resolver ("ip:53"), the STUN server ("host:19302") and the
// QUIC host ("host:443").  A name is resolved by the leg itself: it goes
// out as the datagram's destination (legNamedSender); a leg that cannot
// send to names leaves the check without it.
void setLegProbeResolver(std::string hostPort);
std::string legProbeResolver();
void setLegProbeSTUN(std::string hostPort);
std::string legProbeSTUN();
void setLegProbeQUIC(std::string hostPort);
std::string legProbeQUIC();

inline constexpr size_t legFullControlSize = 1000;
inline constexpr size_t legFullDatagramSize = 1200;

// "full-size datagrams lost on the leg"
const base::Error& legErrFullSizeLost();

// ---- Records ----

struct legFullTry {
  std::vector<uint8_t> ctl;
  std::array<uint8_t, 12> ctlTID{};
  std::array<std::vector<uint8_t>, 2> full;
  std::array<std::array<uint8_t, 12>, 2> fullTID{};
  std::vector<uint8_t> quic;
  std::array<uint8_t, 8> dcid{}, scid{};
};

struct legFullEv {
  std::string kind;  // "ctl", "stun" or "quic"
  int tryIndex = 0;
};

struct legFullOutcome {
  bool ok = false;
  std::string via;  // "stun" or "quic"
  bool lost = false;
  bool control = false;
  int settled = 0;
  int tries = 0;
  bool early = false;
  bool quicSent = false;
  base::Error err;
  base::Duration decidedIn{};
  base::Duration firstAnswer{};
};

// A probe target: an IP address, or a name the sender resolves.
struct legProbeAddr {
  std::optional<base::AddrPort> ip;
  std::string host;
  uint16_t port = 0;
  std::string text() const;
};

// ---- Functions ----

using legListenFn = std::function<base::Result<base::PacketSocketPtr>(const base::Context&)>;

legFullOutcome legFullCheck(const base::Context& ctx, const legListenFn& listen, bool quicAllowed,
                            const std::shared_ptr<base::Channel<base::Duration>>& dnsAt);
legProbeResult legFullVerdict(legProbeResult dns, const legFullOutcome& o);

legFullTry newLegFullTry();
// (message, transaction id)
std::pair<std::vector<uint8_t>, std::array<uint8_t, 12>> legProbeSTUNRequest(size_t size);
// (packet, destination id, source id)
struct legQUICProbe {
  std::vector<uint8_t> packet;
  std::array<uint8_t, 8> dcid{}, scid{};
};
legQUICProbe legProbeQUICPacket(size_t size);
bool legProbeQUICVNOK(std::span<const uint8_t> reply, std::span<const uint8_t> dcid, std::span<const uint8_t> scid);
std::optional<legProbeAddr> legProbeTargetAddr(std::string_view hostPort);

// The DNS query of the probe (21 bytes: "com" A IN, recursion desired) with
// the given id, and the check of a reply against it.
std::vector<uint8_t> legDNSQuery(uint16_t id);
bool legDNSReplyMatches(std::span<const uint8_t> reply, uint16_t id);

}  // namespace config
