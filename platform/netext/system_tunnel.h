// The system tunnel on Linux: a TUN device, its packet flow, and the
// application of tunnel network settings to the network namespace the
// process runs in.
//
//   SystemTunnelOptions o; o.tunName = "wendrow0"; o.includeAllNetworks = true;
//   auto st = SystemTunnel::Open(o);             // TUN made, socket mark set
//   st.value()->Apply(settings);                 // addresses, routes, rules, DNS, kill switch
//   st.value()->Apply(nullptr);                  // routes and DNS withdrawn (kill switch stays)
//   st.value()->Close();                         // everything it added removed
//
// Routing: the core's own sockets carry `socketMark` (base::SetSocketMark);
// a rule sends marked traffic to the main table, a second rule sends the
// rest to our table, which holds the included routes (into the TUN) and a
// throw route for each excluded one (back to the main table).  Removing the
// settings deletes exactly the rules and routes that were added.
//
// Thread-safety: Apply and Close are serialised; the packet flow has its own
// rules (packet_flow.h).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/result.h"
#include "platform/netext/netlink.h"
#include "platform/netext/packet_flow.h"
#include "platform/netext/resolver.h"
#include "platform/netext/settings.h"
#include "platform/tun/tun.h"

namespace netext {

struct SystemTunnelOptions {
  std::string tunName = "wendrow0";
  int mtu = 1500;
  uint32_t socketMark = 0x5a57;
  uint32_t routeTable = 5257;
  uint32_t rulePriority = 5250;   // this one and the next
  std::string resolverPath;       // empty = ResolverFile::DefaultPath()
  std::string backupFolder;       // where the resolver backup is kept on disk (empty = memory only)
  bool manageDNS = true;
  bool includeAllNetworks = false;
  bool excludeLocalNetworks = false;
  std::string nftTable = "wendrow";
};

// "255.255.255.0" -> 24; nullopt for a mask that is not contiguous.
std::optional<int> MaskToPrefixLength(const std::string& mask);

// The routes and rules one settings object asks for (no system calls).
struct RoutingPlan {
  std::vector<base::Prefix> addresses;
  std::vector<Route> routes;
  std::vector<Rule> rules;
  std::vector<std::string> dnsServers;
};
base::Result<RoutingPlan> PlanRouting(const PacketTunnelNetworkSettings& s, const SystemTunnelOptions& o,
                                      int tunIndex);

class SystemTunnel {
 public:
  static base::Result<std::unique_ptr<SystemTunnel>> Open(const SystemTunnelOptions& opts);
  ~SystemTunnel();

  PacketFlowPtr packetFlow() const { return flow_; }
  const SystemTunnelOptions& options() const { return opts_; }

  // Applies `settings` (nullptr withdraws routes, rules and DNS; the kill
  // switch stays while the tunnel exists).
  base::Error Apply(const PacketTunnelNetworkSettingsPtr& settings);
  // Removes every route, rule, DNS change and kill-switch rule it added, and
  // closes the TUN.  Safe to call more than once.
  base::Error Close();

 private:
  SystemTunnel(SystemTunnelOptions o, tun::DevicePtr dev, std::unique_ptr<Netlink> nl);
  base::Error withdrawLocked();
  base::Error killSwitchLocked();

  SystemTunnelOptions opts_;
  tun::DevicePtr dev_;
  std::unique_ptr<Netlink> nl_;
  PacketFlowPtr flow_;
  int ifindex_ = 0;
  std::mutex mu_;
  std::vector<Route> routes_;
  std::vector<Rule> rules_;
  std::vector<base::Prefix> addresses_;
  std::unique_ptr<ResolverFile> resolver_;
  bool killSwitch_ = false;
  bool closed_ = false;
};

}  // namespace netext
