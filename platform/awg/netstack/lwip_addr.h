// Address conversions between our types and the stack's.  Internal.
#pragma once

#include <cstring>

#include "lwip/ip_addr.h"
#include "platform/base/netaddr.h"

namespace awg::netstack {

inline ip_addr_t ToLwip(const base::IPAddr& ip) {
  ip_addr_t a;
  std::memset(&a, 0, sizeof a);
  base::IPAddr u = ip.Unmap();
  if (u.Is4()) {
    uint32_t v = u.V4Value();
    IP_ADDR4(&a, uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v));
  } else {
    IP_SET_TYPE_VAL(a, IPADDR_TYPE_V6);
    std::memcpy(ip_2_ip6(&a)->addr, u.Bytes16().data(), 16);
    ip6_addr_clear_zone(ip_2_ip6(&a));
  }
  return a;
}

inline base::IPAddr FromLwip(const ip_addr_t* a) {
  if (IP_IS_V4(a)) {
    // The stack keeps addresses in network byte order, so the bytes in memory are already the
    // octets in order on any host.
    const uint8_t* b = reinterpret_cast<const uint8_t*>(&ip_2_ip4(a)->addr);
    return base::IPAddr::V4(b[0], b[1], b[2], b[3]);
  }
  return base::IPAddr::V6(reinterpret_cast<const uint8_t*>(ip_2_ip6(a)->addr));
}

}  // namespace awg::netstack
