// Other VPNs on this machine: interfaces of a VPN kind (tun/tap, WireGuard,
// PPP) that are up and carry a default route of the main table, IPv4 or
// IPv6.  Read from rtnetlink (routes) and sysfs (kind, flags).
//
// Thread-safety: may be called from any thread.
#pragma once

#include <string>
#include <vector>

namespace vpnservice {

// Their names, sorted, each once; empty when nothing can be read.
std::vector<std::string> ForeignVpnInterfaces();

// Whether the link `name` is of a VPN kind, by its sysfs entries under
// `sysClassNet` (tun_flags: tun/tap; uevent DEVTYPE=wireguard; type 512: PPP).
bool IsVpnLink(const std::string& sysClassNet, const std::string& name);

}  // namespace vpnservice
