// IPv6 refusal and the TUN output lock.
//
// No IPv6 traffic goes through the tunnel.  Every IPv6 packet the system
// tunnel hands over is answered at once so that the application falls back
// to IPv4: a TCP segment gets a reset, a UDP datagram an ICMPv6 port
// unreachable, an echo request or another protocol an ICMPv6
// "administratively prohibited".  Packets that must not be answered (resets,
// ICMPv6 other than echo requests, non-first fragments, multicast) and
// malformed ones are dropped.
//
// Every write into a TUN writer holds `outputLock`, so the refusal's answers
// (from the packet loop) and the stack's output (from whatever task entered
// the stack) never interleave.
//
// Thread-safety: the statistics are atomics; answers are built in a buffer
// on the caller's stack (nothing is allocated unless a write fails).
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <span>
#include <string_view>

#include "core/tun2socks/tunnel.h"

namespace tun2socks {

extern std::mutex outputLock;

// Writes one packet into `w` under outputLock; returns the writer's result.
base::IoResult fkTunOutWrite(TunWriter& w, std::span<const uint8_t> packet);

// Answer words.
inline constexpr std::string_view kAnswerTCPRst = "tcp rst";
inline constexpr std::string_view kAnswerPortUnreachable = "icmpv6 port unreachable";
inline constexpr std::string_view kAnswerProhibited = "icmpv6 administratively prohibited";
inline constexpr std::string_view kDroppedMalformed = "dropped (malformed)";
inline constexpr std::string_view kDroppedFragment = "dropped (non-first fragment)";
inline constexpr std::string_view kDroppedICMPv6 = "dropped (icmpv6)";
inline constexpr std::string_view kDroppedNoNextHeader = "dropped (no next header)";
inline constexpr std::string_view kDroppedTCPRst = "dropped (tcp rst)";
inline constexpr std::string_view kDroppedMulticast = "dropped (multicast or unspecified address)";

// The largest answer: an ICMPv6 error of 1280 bytes.
inline constexpr size_t kMaxRefusalReply = 1280;
using RefusalReply = std::array<uint8_t, kMaxRefusalReply>;

struct IPv6RefusalResult {
  size_t replyLen = 0;  // 0 = no reply; else the first replyLen bytes of the buffer
  std::string_view answer;
};

// The answer to one packet, built into `reply`.
IPv6RefusalResult fkIPv6Refusal(std::span<const uint8_t> packet, RefusalReply& reply);

// True when `packet` is IPv6 and has been answered or dropped; false for
// anything else (empty, or another version), which the caller passes on.
bool fkRefuseIPv6Packet(TunWriter& w, std::span<const uint8_t> packet);

// Counts a refusal and logs the first one, then at most one per 60 s.
void fkNoteIPv6Refusal(std::string_view answer);
// The same at a given wall time (Unix ns), for tests.
void fkNoteIPv6RefusalAt(std::string_view answer, int64_t nowNs);
// Refusals counted so far.
int64_t ipv6RefusalCount();
// Clears the statistics (tests).
void resetIPv6RefusalStats();

// The IPv6 upper-layer checksum over the given addresses and data.
uint16_t fkV6Checksum(std::span<const uint8_t, 16> src, std::span<const uint8_t, 16> dst, uint8_t nextHeader,
                      std::span<const uint8_t> data);

}  // namespace tun2socks
