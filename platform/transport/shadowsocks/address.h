// SOCKS-style target addresses, as they lead the first payload of a stream
// and every datagram:
//   0x01 IPv4 (4 bytes) port | 0x03 length name port | 0x04 IPv6 (16 bytes) port
// with the port big-endian.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/base/errors.h"
#include "platform/base/netaddr.h"
#include "platform/base/result.h"

namespace shadowsocks {

inline constexpr size_t kMaxSocksAddressSize = 1 + 1 + 255 + 2;

class SocksAddress {
 public:
  // Encodes "host:port" ("[v6]:port" for IPv6 literals).  IP literals take
  // their binary forms; anything else is sent as a name (1 to 255 bytes).
  static base::Result<SocksAddress> FromHostPort(std::string_view hostPort);

  // The address of an IP and port; IPv4-mapped IPv6 addresses go as IPv4.
  static SocksAddress FromAddrPort(const base::AddrPort& ap);

  // Decodes the address at the start of `in`; Size() tells how many bytes
  // it took.
  static base::Result<SocksAddress> Decode(std::span<const uint8_t> in);

  std::span<const uint8_t> Bytes() const { return {bytes_.data(), len_}; }
  size_t Size() const { return len_; }
  // "host:port", with IPv6 literals in brackets.
  std::string HostPort() const;
  // The IP and port; nullopt for a host name.
  std::optional<base::AddrPort> ToAddrPort() const;

 private:
  std::array<uint8_t, kMaxSocksAddressSize> bytes_{};
  size_t len_ = 0;
};

// Splits "host:port" (IPv6 literals in brackets) into its parts.
base::Error SplitHostPort(std::string_view hostPort, std::string_view& host, uint16_t& port);

}  // namespace shadowsocks
