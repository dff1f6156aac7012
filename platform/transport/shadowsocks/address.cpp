/*
 * Converts target addresses between text, IP values and one wire form. FromHostPort, FromAddrPort
 * and Decode each fill bytes_ and len_ together, with the type in the first byte and the port in
 * the last two. HostPort and ToAddrPort rely on that layout to read the address back. An object
 * with len_ 0 holds no address, and both give an empty result for it.
 */
#include "platform/transport/shadowsocks/address.h"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <cstring>

namespace shadowsocks {
namespace {

constexpr uint8_t kTypeIPv4 = 1;
constexpr uint8_t kTypeName = 3;
constexpr uint8_t kTypeIPv6 = 4;

base::Error badAddress(std::string_view hostPort, std::string_view why) {
  return base::Errorf("invalid address {}: {}", hostPort, why);
}

}  // namespace

// Splits at the last colon, so "[::1]:443" gives "::1" and 443. host is a view into hostPort and
// lives no longer than that text. An empty host passes here and is left to the caller; port is
// written only on success.
base::Error SplitHostPort(std::string_view hostPort, std::string_view& host, uint16_t& port) {
  size_t colon = hostPort.rfind(':');
  if (colon == std::string_view::npos) return badAddress(hostPort, "missing port");
  host = hostPort.substr(0, colon);
  std::string_view portText = hostPort.substr(colon + 1);
  if (!host.empty() && host.front() == '[') {
    if (host.size() < 2 || host.back() != ']') return badAddress(hostPort, "unclosed bracket");
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    // An unbracketed "::1:80" could be an address alone or an address with a port, so it is
    // refused.
    return badAddress(hostPort, "too many colons");
  }
  // Five digits keep value at 99999 or less, so the sum below cannot overflow; the range check
  // after the loop then rejects 65536 and up.
  if (portText.empty() || portText.size() > 5) return badAddress(hostPort, "invalid port");
  unsigned value = 0;
  for (char c : portText) {
    if (c < '0' || c > '9') return badAddress(hostPort, "invalid port");
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > 65535) return badAddress(hostPort, "invalid port");
  port = static_cast<uint16_t>(value);
  return {};
}

base::Result<SocksAddress> SocksAddress::FromHostPort(std::string_view hostPort) {
  std::string_view host;
  uint16_t port = 0;
  if (base::Error err = SplitHostPort(hostPort, host, port)) return err;
  if (host.empty()) return badAddress(hostPort, "missing host");
  if (host.size() > 255) return badAddress(hostPort, "host name too long");
  SocksAddress a;
  // inet_pton needs a terminated string, which a view is not. A host of 255 bytes and the zero
  // just fill the buffer.
  char text[256];
  std::memcpy(text, host.data(), host.size());
  text[host.size()] = '\0';
  size_t n = 0;
  if (inet_pton(AF_INET, text, &a.bytes_[1]) == 1) {
    a.bytes_[0] = kTypeIPv4;
    n = 1 + 4;
  } else if (inet_pton(AF_INET6, text, &a.bytes_[1]) == 1) {
    a.bytes_[0] = kTypeIPv6;
    n = 1 + 16;
  } else if (host.find(':') != std::string_view::npos) {
    return badAddress(hostPort, "invalid IPv6 address");
  } else {
    a.bytes_[0] = kTypeName;
    a.bytes_[1] = static_cast<uint8_t>(host.size());
    std::memcpy(&a.bytes_[2], host.data(), host.size());
    // The longest name gives 2 + 255 and two port bytes, 259 in all, which is
    // kMaxSocksAddressSize.
    n = 2 + host.size();
  }
  // High byte first: 443 is stored as 0x01 0xbb.
  a.bytes_[n] = static_cast<uint8_t>(port >> 8);
  a.bytes_[n + 1] = static_cast<uint8_t>(port);
  a.len_ = n + 2;
  return a;
}

// Works out the full size n from the type before copying, and ignores bytes after it, since
// payload may follow.
base::Result<SocksAddress> SocksAddress::Decode(std::span<const uint8_t> in) {
  if (in.empty()) return base::NewError("shadowsocks: missing address");
  size_t n = 0;
  switch (in[0]) {
    case kTypeIPv4:
      n = 1 + 4 + 2;
      break;
    case kTypeIPv6:
      n = 1 + 16 + 2;
      break;
    case kTypeName:
      if (in.size() < 2 || in[1] == 0) return base::NewError("shadowsocks: truncated address");
      // A 5-byte name takes 2 + 5 + 2 = 9 bytes. The length byte must be present before it is
      // read.
      n = 2 + size_t{in[1]} + 2;
      break;
    default:
      return base::Errorf("shadowsocks: unknown address type {}", in[0]);
  }
  if (in.size() < n) return base::NewError("shadowsocks: truncated address");
  SocksAddress a;
  std::memcpy(a.bytes_.data(), in.data(), n);
  a.len_ = n;
  return a;
}

SocksAddress SocksAddress::FromAddrPort(const base::AddrPort& ap) {
  SocksAddress a;
  base::IPAddr ip = ap.ip.Unmap();
  size_t n = 0;
  if (ip.Is4()) {
    a.bytes_[0] = kTypeIPv4;
    uint32_t v = ip.V4Value();
    a.bytes_[1] = static_cast<uint8_t>(v >> 24);
    a.bytes_[2] = static_cast<uint8_t>(v >> 16);
    a.bytes_[3] = static_cast<uint8_t>(v >> 8);
    a.bytes_[4] = static_cast<uint8_t>(v);
    n = 1 + 4;
  } else {
    a.bytes_[0] = kTypeIPv6;
    std::memcpy(&a.bytes_[1], ip.Bytes16().data(), 16);
    n = 1 + 16;
  }
  a.bytes_[n] = static_cast<uint8_t>(ap.port >> 8);
  a.bytes_[n + 1] = static_cast<uint8_t>(ap.port);
  a.len_ = n + 2;
  return a;
}

std::optional<base::AddrPort> SocksAddress::ToAddrPort() const {
  // Without this check len_ - 2 would wrap around and index outside the array.
  if (len_ == 0) return std::nullopt;
  base::AddrPort ap;
  ap.port = static_cast<uint16_t>((bytes_[len_ - 2] << 8) | bytes_[len_ - 1]);
  switch (bytes_[0]) {
    case kTypeIPv4:
      ap.ip = base::IPAddr::V4(bytes_[1], bytes_[2], bytes_[3], bytes_[4]);
      return ap;
    case kTypeIPv6:
      ap.ip = base::IPAddr::V6(&bytes_[1]);
      return ap;
    default:
      return std::nullopt;
  }
}

std::string SocksAddress::HostPort() const {
  if (len_ == 0) return {};
  uint16_t port = static_cast<uint16_t>((bytes_[len_ - 2] << 8) | bytes_[len_ - 1]);
  char text[INET6_ADDRSTRLEN];
  switch (bytes_[0]) {
    case kTypeIPv4:
      inet_ntop(AF_INET, &bytes_[1], text, sizeof(text));
      return fmt::format("{}:{}", text, port);
    // The brackets let SplitHostPort take the text apart again.
    case kTypeIPv6:
      inet_ntop(AF_INET6, &bytes_[1], text, sizeof(text));
      return fmt::format("[{}]:{}", text, port);
    default:
      // The stored name has no terminator, so its length byte bounds the view.
      return fmt::format("{}:{}",
                         std::string_view(reinterpret_cast<const char*>(&bytes_[2]), bytes_[1]),
                         port);
  }
}

}  // namespace shadowsocks
