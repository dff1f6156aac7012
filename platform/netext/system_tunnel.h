// The system tunnel on Linux: a TUN device, its packet flow, and the
// application of tunnel network settings to the network namespace the
// process runs in.
//
//   SystemTunnelOptions o; o.tunName = "wendrow0"; o.includeAllNetworks = true;
//   auto st = SystemTunnel::Open(o);             // TUN made, socket mark set
//   st.value()->Apply(settings);                 // addresses, routes, rules, DNS, kill switch
//   st.value()->Established();                   // the session is up
//   st.value()->Apply(nullptr);                  // routes and DNS withdrawn (kill switch stays)
//   st.value()->Close();                         // everything it added removed
//
// Routing: the core's own sockets carry `socketMark` (base::SetSocketMark);
// a rule sends marked traffic to the main table, a second rule sends the
// rest to our table, which holds the included routes (into the TUN) and a
// throw route for each excluded one (back to the main table).  Removing the
// settings deletes exactly the rules and routes that were added.
//
// Applying is all or nothing, and without a gap: new routes and rules are
// added (or replace the old ones in place) before those no longer wanted are
// deleted, and a failure part way puts the previous ones back.
//
// Open first removes what an earlier run left behind (recovery.h).  The kill
// switch fails closed: a table left by an earlier run stays until this run
// is established (then ours replaces it, or it goes when this profile asks
// for none), and when the session never got established, Close leaves the
// kill switch in place.  Only an established session's Close, one the user
// stopped while it started (OpenOnClose), or `Wendrow down`, opens the
// machine again.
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
  // The session is up: a kill switch left by an earlier run that this
  // profile does not ask for is removed now, and Close may open the machine.
  void Established();
  // The user asked to disconnect before the session was established: Close
  // removes the kill switch all the same (a start that fails keeps it).
  void OpenOnClose();
  // Removes every route, rule and DNS change it added, and closes the TUN.
  // The kill switch goes too once the session was established; before, it
  // stays.  Safe to call more than once.
  base::Error Close();

 private:
  SystemTunnel(SystemTunnelOptions o, tun::DevicePtr dev, std::unique_ptr<Netlink> nl);
  base::Error withdrawLocked();
  base::Error killSwitchLocked();
  // `plan` and `mtu` are what the last apply put in place.
  bool sameAppliedLocked(const RoutingPlan& plan, int mtu) const;
  void replaceAddressesLocked(const std::vector<base::Prefix>& wanted);

  SystemTunnelOptions opts_;
  tun::DevicePtr dev_;
  std::unique_ptr<Netlink> nl_;
  PacketFlowPtr flow_;
  int ifindex_ = 0;
  std::mutex mu_;
  std::vector<Route> routes_;
  std::vector<Rule> rules_;
  std::vector<base::Prefix> addresses_;
  // What the last apply put in place beyond the lists above (an apply of
  // the same settings then touches nothing).
  bool applied_ = false;
  int mtu_ = 0;
  std::vector<std::string> dnsApplied_;
  std::unique_ptr<ResolverFile> resolver_;
  bool killSwitch_ = false;        // ours is loaded
  bool staleKillSwitch_ = false;   // an earlier run's is loaded
  bool established_ = false;
  bool openOnClose_ = false;
  bool closed_ = false;
};

}  // namespace netext
