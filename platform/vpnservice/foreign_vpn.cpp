/*
 * Finds the interfaces that take this machine's default traffic into another VPN. It walks the
 * main table's routes for IPv4, then IPv6, turns each default route's interface index into a name,
 * and keeps the name when sysfs shows a VPN kind and the up flag. Nothing is cached, so each call
 * reads the state afresh.
 */
#include "platform/vpnservice/foreign_vpn.h"

#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "platform/netext/netlink.h"

namespace vpnservice {

namespace {

std::string readSys(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool linkUp(const std::string& sysClassNet, const std::string& name) {
  const std::string flags = readSys(sysClassNet + "/" + name + "/flags");
  // The file holds hexadecimal text: "0x1003" has the IFF_UP bit (1) set, "0x1002" does not. An
  // empty read, as for a link that has gone, counts as down.
  return !flags.empty() && (std::stoul(flags, nullptr, 16) & IFF_UP) != 0;
}

}  // namespace

bool IsVpnLink(const std::string& sysClassNet, const std::string& name) {
  const std::string dir = sysClassNet + "/" + name;
  if (::access((dir + "/tun_flags").c_str(), F_OK) == 0) return true;
  if (readSys(dir + "/uevent").find("DEVTYPE=wireguard") != std::string::npos) return true;
  const std::string type = readSys(dir + "/type");
  return !type.empty() && std::stoi(type) == 512;  // ARPHRD_PPP
}

std::vector<std::string> ForeignVpnInterfaces() {
  std::vector<std::string> out;
  auto nl = netext::Netlink::Open();
  if (!nl.ok()) return out;
  for (int family : {AF_INET, AF_INET6}) {
    auto routes = (*nl)->ListRoutes(family, 254);
    if (!routes.ok()) continue;
    for (const auto& r : *routes) {
      // A prefix of 0 bits is a default route.
      if (r.prefix.bits != 0 || r.oif == 0 || r.type != netext::RouteType::Unicast) continue;
      char buf[IF_NAMESIZE] = {};
      if (!::if_indextoname(unsigned(r.oif), buf)) continue;
      const std::string name = buf;
      if (IsVpnLink("/sys/class/net", name) && linkUp("/sys/class/net", name)) out.push_back(name);
    }
  }
  std::sort(out.begin(), out.end());
  // unique drops only neighbours, hence the sort first; a tunnel with both an IPv4 and an IPv6
  // default route was added twice.
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

}  // namespace vpnservice
