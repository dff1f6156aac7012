// AmneziaWG's obfuscation of the WireGuard wire format.
//
//  - Junk: Jc datagrams of random bytes, each of a random length in
//    [Jmin, Jmax], sent ahead of every handshake initiation.
//  - Signature packets I1..I5: datagrams built from templates of tags
//    (<b 0xHEX> bytes, <c> a counter, <t> a timestamp, <r N> random bytes,
//    <rc N> random letters, <rd N> random digits, <dz N> zero bytes), sent
//    ahead of the junk.
//  - Padding S1..S4: random bytes put in front of the handshake
//    initiation, the response, the cookie reply and every transport message.
//  - Header values H1..H4: the four bytes of message type are replaced by a
//    value, or a random value of a range "lo-hi", per message kind; the
//    receiver accepts any value of the kind's range.
//
// With no value set the wire format is plain WireGuard.
//
// Thread-safety: an Obfuscation is an immutable value once configured; the
// device swaps it whole under its lock.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/errors.h"
#include "platform/base/result.h"

namespace awg {

// The largest payload of one UDP datagram over IPv4.
inline constexpr uint32_t kMaxDatagram = 65507;

struct HeaderRange {
  uint32_t lo = 0, hi = 0;
  bool Contains(uint32_t v) const { return v >= lo && v <= hi; }
  uint32_t Pick() const;
  bool Overlaps(const HeaderRange& o) const { return lo <= o.hi && o.lo <= hi; }
};
// "n" or "lo-hi" (0 to 4294967295 each, hi not below lo).
std::optional<HeaderRange> ParseHeaderRange(std::string_view text);

struct SignatureTemplate {
  struct Part {
    enum Kind { kBytes, kCounter, kTimestamp, kRandom, kRandomChars, kRandomDigits, kZeros } kind;
    std::string bytes;  // kBytes
    uint32_t len = 0;   // the random and zero kinds
  };
  std::vector<Part> parts;
  bool Empty() const { return parts.empty(); }
  // The datagram for the given counter value.
  std::vector<uint8_t> Build(uint32_t counter) const;
};
// Parses a template; errors read "bad tag ..." (the caller prefixes the key).
base::Result<SignatureTemplate> ParseSignatureTemplate(std::string_view text);

enum class MsgKind { kInitiation, kResponse, kCookieReply, kTransport, kUnknown };

struct Obfuscation {
  uint32_t jc = 0, jmin = 0, jmax = 0;
  std::array<uint32_t, 4> s{0, 0, 0, 0};
  std::array<HeaderRange, 4> h{HeaderRange{1, 1}, HeaderRange{2, 2}, HeaderRange{3, 3}, HeaderRange{4, 4}};
  std::array<SignatureTemplate, 5> i{};
  std::array<std::string, 5> iText{};  // as configured, for the UAPI get text

  // The junk datagrams and signature packets that go ahead of an initiation.
  std::vector<std::vector<uint8_t>> Preamble(uint32_t counter) const;
  // The kind of a received datagram (by its length and header value).
  MsgKind Classify(std::span<const uint8_t> dgram) const;
  // The header value to write for a kind.
  uint32_t Header(MsgKind k) const { return h[static_cast<int>(k)].Pick(); }
  uint32_t Padding(MsgKind k) const { return s[static_cast<int>(k)]; }
  // Refuses header ranges that overlap (a receiver could not tell the kinds
  // apart) and paddings that do not fit a datagram.
  base::Error Check(uint32_t mtu) const;
};

}  // namespace awg
