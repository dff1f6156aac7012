// IP addresses, address:port pairs, prefixes and host:port texts.
//
// Value types, cheap to copy, no allocation except for String().
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/base/result.h"

namespace base {

class IPAddr {
 public:
  IPAddr() = default;  // invalid (neither family)
  static IPAddr V4(uint32_t hostOrder);
  static IPAddr V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
    return V4((uint32_t(a) << 24) | (uint32_t(b) << 16) | (uint32_t(c) << 8) | d);
  }
  static IPAddr V6(const uint8_t bytes[16]);
  // Parses a dotted IPv4 or an IPv6 text (no brackets, no zone).
  static std::optional<IPAddr> Parse(std::string_view s);

  bool Valid() const { return family_ != 0; }
  bool Is4() const { return family_ == 4; }
  bool Is6() const { return family_ == 6; }
  // An IPv6 address of the form ::ffff:a.b.c.d.
  bool Is4In6() const;
  // The IPv4 address for Is4 or Is4In6; itself otherwise.
  IPAddr Unmap() const;
  uint32_t V4Value() const;  // host order; Is4 only
  const std::array<uint8_t, 16>& Bytes16() const { return b_; }  // v4: ::ffff:a.b.c.d
  bool IsUnspecified() const;
  bool IsLoopback() const;

  std::string String() const;
  friend bool operator==(const IPAddr& a, const IPAddr& b) { return a.family_ == b.family_ && a.b_ == b.b_; }
  friend bool operator<(const IPAddr& a, const IPAddr& b) {
    return a.family_ != b.family_ ? a.family_ < b.family_ : a.b_ < b.b_;
  }

 private:
  std::array<uint8_t, 16> b_{};
  uint8_t family_ = 0;
};

struct AddrPort {
  IPAddr ip;
  uint16_t port = 0;

  bool Valid() const { return ip.Valid(); }
  // "1.2.3.4:80" or "[::1]:80".
  std::string String() const;
  // Parses "ip:port" / "[ip6]:port" with a literal IP.
  static std::optional<AddrPort> Parse(std::string_view s);
  // Fills a sockaddr_storage; returns its length.
  socklen_t ToSockaddr(sockaddr_storage* ss) const;
  static AddrPort FromSockaddr(const sockaddr* sa);
  friend bool operator==(const AddrPort& a, const AddrPort& b) { return a.ip == b.ip && a.port == b.port; }
  friend bool operator<(const AddrPort& a, const AddrPort& b) {
    return a.ip == b.ip ? a.port < b.port : a.ip < b.ip;
  }
};

struct Prefix {
  IPAddr addr;
  int bits = -1;

  bool Valid() const { return addr.Valid() && bits >= 0; }
  bool Contains(const IPAddr& ip) const;
  // The prefix with host bits cleared.
  Prefix Masked() const;
  std::string String() const;
  // "10.0.0.0/8", "fd00::/8".
  static std::optional<Prefix> Parse(std::string_view s);
  friend bool operator==(const Prefix& a, const Prefix& b) { return a.addr == b.addr && a.bits == b.bits; }
};

// Splits "host:port", "[v6]:port".  Errors read as the standard library's:
// "address X: missing port in address", "address X: too many colons in
// address", "address X: missing ']' in address", ...
Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view hostport);
// Joins host and port, bracketing hosts that contain ':'.
std::string JoinHostPort(std::string_view host, std::string_view port);

// A network address as connections report it: network ("tcp", "udp") and
// text.
struct NetAddr {
  std::string network;
  std::string address;
  const std::string& String() const { return address; }
};

}  // namespace base

template <>
struct fmt::formatter<base::IPAddr> : fmt::formatter<std::string> {
  auto format(const base::IPAddr& a, format_context& ctx) const {
    return fmt::formatter<std::string>::format(a.String(), ctx);
  }
};
template <>
struct fmt::formatter<base::AddrPort> : fmt::formatter<std::string> {
  auto format(const base::AddrPort& a, format_context& ctx) const {
    return fmt::formatter<std::string>::format(a.String(), ctx);
  }
};
