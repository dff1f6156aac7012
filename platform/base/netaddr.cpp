/*
 * Parses, prints and converts IP addresses, address-port pairs and prefixes. IPAddr keeps both
 * families in one 16-byte array with a family tag; IPv4 is stored in v4-mapped form, its address
 * in bytes 12 to 15, so unmapping changes only the tag and the prefix code starts at byte 12. IPv4
 * values are in host order and are swapped where they meet the socket structures. The Parse
 * functions report failure as nullopt, while SplitHostPort gives an error with the reason, which
 * AddrPort::Parse drops.
 */
#include "platform/base/netaddr.h"

#include <arpa/inet.h>

#include <cstring>

namespace base {

IPAddr IPAddr::V4(uint32_t v) {
  IPAddr a;
  a.family_ = 4;
  a.b_[10] = 0xff;
  a.b_[11] = 0xff;
  a.b_[12] = uint8_t(v >> 24);
  a.b_[13] = uint8_t(v >> 16);
  a.b_[14] = uint8_t(v >> 8);
  a.b_[15] = uint8_t(v);
  return a;
}

IPAddr IPAddr::V6(const uint8_t bytes[16]) {
  IPAddr a;
  a.family_ = 6;
  std::memcpy(a.b_.data(), bytes, 16);
  return a;
}

std::optional<IPAddr> IPAddr::Parse(std::string_view s) {
  // inet_pton needs a terminated string, which a string_view need not be; 63 characters leave room
  // in buf for the zero.
  if (s.empty() || s.size() > 63) return std::nullopt;
  char buf[64];
  std::memcpy(buf, s.data(), s.size());
  buf[s.size()] = 0;
  if (s.find(':') == std::string_view::npos) {
    // inet_pton accepts only strict dotted quads, which is what we want.
    in_addr a4;
    if (inet_pton(AF_INET, buf, &a4) != 1) return std::nullopt;
    return V4(ntohl(a4.s_addr));
  }
  in6_addr a6;
  if (inet_pton(AF_INET6, buf, &a6) != 1) return std::nullopt;
  return V6(a6.s6_addr);
}

bool IPAddr::Is4In6() const {
  if (family_ != 6) return false;
  for (int i = 0; i < 10; ++i)
    if (b_[i]) return false;
  return b_[10] == 0xff && b_[11] == 0xff;
}

IPAddr IPAddr::Unmap() const {
  if (!Is4In6()) return *this;
  IPAddr a = *this;
  a.family_ = 4;
  return a;
}

// Reads the low four bytes without looking at the family, so callers check Is4 first.
uint32_t IPAddr::V4Value() const {
  return (uint32_t(b_[12]) << 24) | (uint32_t(b_[13]) << 16) | (uint32_t(b_[14]) << 8) | b_[15];
}

bool IPAddr::IsUnspecified() const {
  if (Is4()) return V4Value() == 0;
  if (Is6()) {
    for (auto x : b_)
      if (x) return false;
    return true;
  }
  return false;
}

bool IPAddr::IsLoopback() const {
  if (Is4()) return b_[12] == 127;
  if (Is6()) {
    for (int i = 0; i < 15; ++i)
      if (b_[i]) return false;
    return b_[15] == 1;
  }
  return false;
}

std::string IPAddr::String() const {
  char buf[INET6_ADDRSTRLEN];
  if (Is4()) {
    in_addr a4;
    a4.s_addr = htonl(V4Value());
    inet_ntop(AF_INET, &a4, buf, sizeof buf);
    return buf;
  }
  if (Is6()) {
    in6_addr a6;
    std::memcpy(a6.s6_addr, b_.data(), 16);
    inet_ntop(AF_INET6, &a6, buf, sizeof buf);
    return buf;
  }
  return "invalid IP";
}

std::string AddrPort::String() const {
  if (ip.Is6()) return "[" + ip.String() + "]:" + std::to_string(port);
  return ip.String() + ":" + std::to_string(port);
}

std::optional<AddrPort> AddrPort::Parse(std::string_view s) {
  auto hp = SplitHostPort(s);
  if (!hp) return std::nullopt;
  auto ip = IPAddr::Parse(hp->first);
  if (!ip) return std::nullopt;
  const std::string& p = hp->second;
  // Five digits at most keep the sum below 100000, so it cannot overflow before the range check
  // turns away 65536 and up.
  if (p.empty() || p.size() > 5) return std::nullopt;
  uint32_t port = 0;
  for (char c : p) {
    if (c < '0' || c > '9') return std::nullopt;
    port = port * 10 + uint32_t(c - '0');
  }
  if (port > 65535) return std::nullopt;
  return AddrPort{*ip, uint16_t(port)};
}

// Returns the length that belongs to the form written, for passing on with ss. An address that is
// not IPv4 takes the IPv6 form, even an invalid one.
socklen_t AddrPort::ToSockaddr(sockaddr_storage* ss) const {
  std::memset(ss, 0, sizeof *ss);
  if (ip.Is4()) {
    auto* s4 = reinterpret_cast<sockaddr_in*>(ss);
    s4->sin_family = AF_INET;
    s4->sin_port = htons(port);
    s4->sin_addr.s_addr = htonl(ip.V4Value());
    return sizeof(sockaddr_in);
  }
  auto* s6 = reinterpret_cast<sockaddr_in6*>(ss);
  s6->sin6_family = AF_INET6;
  s6->sin6_port = htons(port);
  std::memcpy(s6->sin6_addr.s6_addr, ip.Bytes16().data(), 16);
  return sizeof(sockaddr_in6);
}

// sa must point to a full structure of the family it names; other families give a default
// AddrPort.
AddrPort AddrPort::FromSockaddr(const sockaddr* sa) {
  if (sa->sa_family == AF_INET) {
    auto* s4 = reinterpret_cast<const sockaddr_in*>(sa);
    return AddrPort{IPAddr::V4(ntohl(s4->sin_addr.s_addr)), ntohs(s4->sin_port)};
  }
  if (sa->sa_family == AF_INET6) {
    auto* s6 = reinterpret_cast<const sockaddr_in6*>(sa);
    return AddrPort{IPAddr::V6(s6->sin6_addr.s6_addr), ntohs(s6->sin6_port)};
  }
  return AddrPort{};
}

bool Prefix::Contains(const IPAddr& ipIn) const {
  if (!Valid()) return false;
  // A v4-mapped address counts as its IPv4 address for an IPv4 prefix; for
  // an IPv6 prefix it is the IPv6 address it is.
  IPAddr ip = addr.Is4() ? ipIn.Unmap() : ipIn;
  if (ip.Is4() != addr.Is4()) return false;
  const auto& a = addr.Bytes16();
  const auto& b = ip.Bytes16();
  int start = addr.Is4() ? 12 : 0;
  int bits = this->bits;
  for (int i = 0; bits > 0; ++i, bits -= 8) {
    uint8_t mask = bits >= 8 ? 0xff : uint8_t(0xff << (8 - bits));
    if ((a[start + i] & mask) != (b[start + i] & mask)) return false;
  }
  return true;
}

Prefix Prefix::Masked() const {
  if (!Valid()) return *this;
  auto bytes = addr.Bytes16();
  int start = addr.Is4() ? 12 : 0;
  int total = addr.Is4() ? 32 : 128;
  for (int bit = bits; bit < total; ++bit) bytes[start + bit / 8] &= uint8_t(~(0x80 >> (bit % 8)));
  Prefix p;
  p.bits = bits;
  if (addr.Is4()) {
    p.addr = IPAddr::V4((uint32_t(bytes[12]) << 24) | (uint32_t(bytes[13]) << 16) | (uint32_t(bytes[14]) << 8) |
                        bytes[15]);
  } else {
    p.addr = IPAddr::V6(bytes.data());
  }
  return p;
}

std::string Prefix::String() const { return addr.String() + "/" + std::to_string(bits); }

std::optional<Prefix> Prefix::Parse(std::string_view s) {
  auto slash = s.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto ip = IPAddr::Parse(s.substr(0, slash));
  if (!ip) return std::nullopt;
  auto bs = s.substr(slash + 1);
  if (bs.empty() || bs.size() > 3) return std::nullopt;
  int bits = 0;
  for (char c : bs) {
    if (c < '0' || c > '9') return std::nullopt;
    bits = bits * 10 + (c - '0');
  }
  if (bits > (ip->Is4() ? 32 : 128)) return std::nullopt;
  return Prefix{*ip, bits};
}

namespace {
Error addrErr(std::string_view addr, const char* what) {
  // Without an address to quote, the reason stands alone.
  if (addr.empty()) return NewError(what);
  return NewError("address " + std::string(addr) + ": " + what);
}
}  // namespace

Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view hp) {
  // Mirrors the classic host:port rule: IPv6 literals need brackets.
  auto i = hp.rfind(':');
  if (i == std::string_view::npos) return addrErr(hp, "missing port in address");
  std::string_view host;
  size_t j = 0, k = 0;
  if (!hp.empty() && hp[0] == '[') {
    auto end = hp.find(']');
    if (end == std::string_view::npos) return addrErr(hp, "missing ']' in address");
    if (end + 1 == hp.size()) return addrErr(hp, "missing port in address");
    // The closing bracket must be followed at once by the last colon. In "[::1]:80" end is 4 and i
    // is 5; "[::1]:80:90" has too many colons, and "[::1]x:80" counts as a missing port.
    if (end + 1 != i) {
      if (hp[end + 1] == ':') return addrErr(hp, "too many colons in address");
      return addrErr(hp, "missing port in address");
    }
    host = hp.substr(1, end - 1);
    j = 1;
    k = end + 1;
  } else {
    host = hp.substr(0, i);
    if (host.find(':') != std::string_view::npos) return addrErr(hp, "too many colons in address");
  }
  // j and k start past the pair of brackets already accepted, so only stray ones are found, as in
  // "[::1]:80]".
  if (hp.find('[', j) != std::string_view::npos) return addrErr(hp, "unexpected '[' in address");
  if (hp.find(']', k) != std::string_view::npos) return addrErr(hp, "unexpected ']' in address");
  // The port is not checked here: it may be empty or a name, and AddrPort::Parse does its own
  // digit check.
  return std::pair<std::string, std::string>(std::string(host), std::string(hp.substr(i + 1)));
}

// The host comes without brackets, as SplitHostPort returns it; a colon in it marks an IPv6
// literal, so "::1" and "80" give "[::1]:80".
std::string JoinHostPort(std::string_view host, std::string_view port) {
  if (host.find(':') != std::string_view::npos) return "[" + std::string(host) + "]:" + std::string(port);
  return std::string(host) + ":" + std::string(port);
}

}  // namespace base
