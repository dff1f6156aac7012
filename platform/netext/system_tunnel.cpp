#include "platform/netext/system_tunnel.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <set>
#include <tuple>

#include "platform/base/log.h"
#include "platform/base/sysnet.h"
#include "platform/netext/killswitch.h"
#include "platform/netext/recovery.h"

namespace netext {

namespace {

constexpr uint32_t kMainTable = 254;

bool hasIPv6() {
  struct stat st{};
  return ::stat("/proc/sys/net/ipv6", &st) == 0;
}

void enableIPv6On(const std::string& ifname) {
  std::ofstream f("/proc/sys/net/ipv6/conf/" + ifname + "/disable_ipv6");
  if (f) f << "0\n";
}

// A route's place (its masked destination in its table) and the whole route,
// as keys: a split list may bring tens of thousands of routes, and an apply
// compares the old set with the new one.
using RoutePlace = std::tuple<base::IPAddr, decltype(base::Prefix::bits), uint32_t>;
using RouteWhole = std::tuple<RoutePlace, int, int>;
RoutePlace placeOf(const Route& r) {
  const base::Prefix m = r.prefix.Masked();
  return {m.addr, m.bits, r.table};
}
RouteWhole wholeOf(const Route& r) { return {placeOf(r), r.oif, static_cast<int>(r.type)}; }

// Routes in their first-seen order, one per place.
struct UniqueRoutes {
  std::vector<Route> list;
  std::set<RoutePlace> places;
  void add(const Route& r) {
    if (places.insert(placeOf(r)).second) list.push_back(r);
  }
};

}  // namespace

std::optional<int> MaskToPrefixLength(const std::string& mask) {
  auto ip = base::IPAddr::Parse(mask);
  if (!ip || !ip->Is4()) return std::nullopt;
  const uint32_t v = ip->V4Value();
  int bits = 0;
  while (bits < 32 && (v & (0x80000000u >> bits))) ++bits;
  const uint32_t expect = bits == 0 ? 0 : (0xffffffffu << (32 - bits));
  if (v != expect) return std::nullopt;
  return bits;
}

base::Result<RoutingPlan> PlanRouting(const PacketTunnelNetworkSettings& s, const SystemTunnelOptions& o,
                                      int tunIndex) {
  RoutingPlan plan;
  UniqueRoutes excluded, included;
  if (s.ipv4Settings) {
    const auto& v4 = *s.ipv4Settings;
    for (size_t i = 0; i < v4.addresses.size(); ++i) {
      auto ip = base::IPAddr::Parse(v4.addresses[i]);
      if (!ip || !ip->Is4()) return base::Errorf("tunnel address {:?} is not an IPv4 address", v4.addresses[i]);
      std::optional<int> bits = i < v4.subnetMasks.size() ? MaskToPrefixLength(v4.subnetMasks[i]) : 32;
      if (!bits) return base::Errorf("subnet mask {:?} is not usable", v4.subnetMasks[i]);
      plan.addresses.push_back({*ip, *bits});
    }
    auto route = [&](const IPv4Route& r, RouteType t) -> base::Result<Route> {
      auto ip = base::IPAddr::Parse(r.destinationAddress);
      if (!ip || !ip->Is4()) return base::Errorf("route destination {:?} is not an IPv4 address", r.destinationAddress);
      auto bits = MaskToPrefixLength(r.destinationSubnetMask);
      if (!bits) return base::Errorf("route mask {:?} is not usable", r.destinationSubnetMask);
      return Route{base::Prefix{*ip, *bits}, o.routeTable, t == RouteType::Throw ? 0 : tunIndex, t};
    };
    for (const auto& r : v4.excludedRoutes) {
      auto rr = route(r, RouteType::Throw);
      if (!rr) return rr.error();
      excluded.add(*rr);
    }
    for (const auto& r : v4.includedRoutes) {
      auto rr = route(r, RouteType::Unicast);
      if (!rr) return rr.error();
      included.add(*rr);
    }
    plan.rules.push_back({AF_INET, o.rulePriority, o.socketMark, 0xffffffff, kMainTable});
    plan.rules.push_back({AF_INET, o.rulePriority + 1, 0, 0xffffffff, o.routeTable});
  }
  if (s.ipv6Settings && hasIPv6()) {
    const auto& v6 = *s.ipv6Settings;
    for (size_t i = 0; i < v6.addresses.size(); ++i) {
      auto ip = base::IPAddr::Parse(v6.addresses[i]);
      if (!ip || !ip->Is6()) return base::Errorf("tunnel address {:?} is not an IPv6 address", v6.addresses[i]);
      int bits = i < v6.networkPrefixLengths.size() ? v6.networkPrefixLengths[i] : 128;
      if (bits < 0 || bits > 128) return base::Errorf("prefix length {} is not usable", bits);
      plan.addresses.push_back({*ip, bits});
    }
    auto route = [&](const IPv6Route& r, RouteType t) -> base::Result<Route> {
      auto ip = base::IPAddr::Parse(r.destinationAddress);
      if (!ip || !ip->Is6()) return base::Errorf("route destination {:?} is not an IPv6 address", r.destinationAddress);
      if (r.destinationNetworkPrefixLength < 0 || r.destinationNetworkPrefixLength > 128) {
        return base::Errorf("prefix length {} is not usable", r.destinationNetworkPrefixLength);
      }
      return Route{base::Prefix{*ip, r.destinationNetworkPrefixLength}, o.routeTable,
                   t == RouteType::Throw ? 0 : tunIndex, t};
    };
    for (const auto& r : v6.excludedRoutes) {
      auto rr = route(r, RouteType::Throw);
      if (!rr) return rr.error();
      excluded.add(*rr);
    }
    for (const auto& r : v6.includedRoutes) {
      auto rr = route(r, RouteType::Unicast);
      if (!rr) return rr.error();
      included.add(*rr);
    }
    plan.rules.push_back({AF_INET6, o.rulePriority, o.socketMark, 0xffffffff, kMainTable});
    plan.rules.push_back({AF_INET6, o.rulePriority + 1, 0, 0xffffffff, o.routeTable});
  }
  // An excluded route wins over an included one for the same destination.
  UniqueRoutes all = std::move(excluded);
  if (s.dnsSettings) {
    plan.dnsServers = s.dnsSettings->servers;
    // The tunnel's DNS servers are reached through the tunnel, as the
    // settings mean: one inside an excluded range (10.8.0.1 behind a
    // WireGuard-style server) gets a host route into the TUN over the
    // exclusion, instead of going around the tunnel to a network that may
    // not have it.  An exclusion of exactly that address still wins.
    for (const auto& text : plan.dnsServers) {
      auto ip = base::IPAddr::Parse(text);
      if (!ip || (ip->Is4() ? !s.ipv4Settings : !(s.ipv6Settings && hasIPv6()))) continue;
      const bool covered = std::any_of(all.list.begin(), all.list.end(), [&](const Route& r) {
        return r.type == RouteType::Throw && r.prefix.Contains(*ip);
      });
      if (covered) all.add(Route{base::Prefix{*ip, ip->Is4() ? 32 : 128}, o.routeTable, tunIndex, RouteType::Unicast});
    }
  }
  for (const auto& r : included.list) all.add(r);
  plan.routes = std::move(all.list);
  return plan;
}

SystemTunnel::SystemTunnel(SystemTunnelOptions o, tun::DevicePtr dev, std::unique_ptr<Netlink> nl)
    : opts_(std::move(o)), dev_(std::move(dev)), nl_(std::move(nl)) {
  ifindex_ = LinkIndex(dev_->Name());
  flow_ = std::make_shared<TunPacketFlow>(dev_.get());
}

base::Result<std::unique_ptr<SystemTunnel>> SystemTunnel::Open(const SystemTunnelOptions& opts) {
  if (opts.socketMark == 0) return base::NewError("system tunnel: a socket mark is required");
  auto nl = Netlink::Open();
  if (!nl) return nl.error();
  // What a run that did not end cleanly left would make ours fail to
  // install or send traffic around the tunnel: rules, throw routes, the
  // resolver file.  Its kill switch stays until this run is up.
  if (base::Error e = RemoveStaleRouting(opts)) slog::Warn("an earlier run's routing not fully removed", "err", e);
  const bool staleKillSwitch = KillSwitchPresent(opts.nftTable);
  // Offload: TCP moves through the device as super-packets, a system call
  // per up to 64 KiB each way instead of one per segment.
  auto dev = tun::Device::Open(opts.tunName, opts.mtu, {.offload = true});
  if (!dev) return base::Wrap("system tunnel: open " + opts.tunName, dev.error());
  base::SetSocketMark(opts.socketMark);
  std::unique_ptr<SystemTunnel> st(new SystemTunnel(opts, std::move(*dev), std::move(*nl)));
  st->staleKillSwitch_ = staleKillSwitch;
  if (st->ifindex_ == 0) {
    st->Close();
    return base::Errorf("system tunnel: no link index for {}", opts.tunName);
  }
  // A second address in the tunnel's subnet must survive the first one's
  // removal when a reapply changes the address.
  if (std::ofstream f("/proc/sys/net/ipv4/conf/" + st->dev_->Name() + "/promote_secondaries"); f) f << "1\n";
  if (opts.includeAllNetworks) {
    base::Error e;
    {
      std::lock_guard lk(st->mu_);
      e = st->killSwitchLocked();
    }
    if (e) {
      (void)st->Close();
      return e;
    }
  }
  return st;
}

SystemTunnel::~SystemTunnel() { (void)Close(); }

base::Error SystemTunnel::killSwitchLocked() {
  KillSwitchSpec spec;
  spec.table = opts_.nftTable;
  spec.tunName = dev_->Name();
  spec.mark = opts_.socketMark;
  spec.allowLocalNetworks = opts_.excludeLocalNetworks;
  if (spec.allowLocalNetworks) {
    auto addrs = nl_->ListAddresses();
    if (!addrs) return addrs.error();
    for (const auto& a : *addrs) {
      if (a.loopback || a.ifindex == ifindex_) continue;
      spec.localNetworks.push_back(a.prefix.Masked());
    }
  }
  if (base::Error e = ApplyKillSwitch(spec)) return e;
  killSwitch_ = true;
  staleKillSwitch_ = false;  // ours replaced it
  return {};
}

base::Error SystemTunnel::withdrawLocked() {
  base::Error first;
  for (auto it = rules_.rbegin(); it != rules_.rend(); ++it) {
    if (base::Error e = nl_->DelRule(*it); e && !first) first = e;
  }
  rules_.clear();
  for (auto it = routes_.rbegin(); it != routes_.rend(); ++it) {
    if (base::Error e = nl_->DelRoute(*it); e && !first) first = e;
  }
  routes_.clear();
  addresses_.clear();  // addresses go with the link; a new Apply replaces them
  applied_ = false;
  return first;
}

void SystemTunnel::replaceAddressesLocked(const std::vector<base::Prefix>& wanted) {
  auto addrs = nl_->ListAddresses();
  if (!addrs) return;
  for (const auto& a : *addrs) {
    if (a.ifindex != ifindex_) continue;
    if (std::find(wanted.begin(), wanted.end(), a.prefix) != wanted.end()) continue;
    if (a.prefix.addr.Is6() && a.prefix.addr.Bytes16()[0] == 0xfe && (a.prefix.addr.Bytes16()[1] & 0xc0) == 0x80) {
      continue;  // the kernel's link-local address
    }
    (void)nl_->DelAddress(ifindex_, a.prefix);
  }
}

namespace {

// A route's place: one table holds one route per destination.
bool sameRule(const Rule& a, const Rule& b) {
  return a.family == b.family && a.priority == b.priority && a.fwmark == b.fwmark && a.fwmask == b.fwmask &&
         a.table == b.table;
}

}  // namespace

base::Error SystemTunnel::Apply(const PacketTunnelNetworkSettingsPtr& settings) {
  std::lock_guard lk(mu_);
  if (closed_) return base::NewError("system tunnel: closed");
  if (!settings) {
    base::Error err = withdrawLocked();
    if (resolver_) {
      if (base::Error e = resolver_->Restore(); e && !err) err = e;
    }
    return err;
  }
  // Nothing changes until the whole settings object is known to be usable.
  auto plan = PlanRouting(*settings, opts_, ifindex_);
  if (!plan) return plan.error();
  const int mtu = settings->mtu.value_or(opts_.mtu);
  // The same settings again (the app's reapply, a split list that did not
  // change): nothing is touched, not even with a replace, so no connection
  // sees its address or route come and go.  The kill switch is loaded again,
  // in one transaction, for the local networks as they are now.
  if (applied_ && sameAppliedLocked(*plan, mtu)) return opts_.includeAllNetworks ? killSwitchLocked() : base::Error();
  if (base::Error e = nl_->SetLinkUp(ifindex_, mtu)) return e;

  // New addresses, routes and rules first; a failure puts the old ones back.
  std::vector<base::Prefix> addedAddresses;
  std::vector<Route> addedRoutes;
  std::vector<Rule> addedRules;
  std::map<RoutePlace, const Route*> oldByPlace;
  std::set<RouteWhole> oldRoutes;
  for (const Route& o : routes_) {
    oldByPlace.emplace(placeOf(o), &o);
    oldRoutes.insert(wholeOf(o));
  }
  auto rollback = [&](base::Error e) {
    for (const Rule& r : addedRules) (void)nl_->DelRule(r);
    for (const Route& r : addedRoutes) {
      if (auto old = oldByPlace.find(placeOf(r)); old != oldByPlace.end()) {
        (void)nl_->AddRoute(*old->second);  // replaces ours in place
      } else {
        (void)nl_->DelRoute(r);
      }
    }
    for (const auto& a : addedAddresses) (void)nl_->DelAddress(ifindex_, a);
    return e;
  };
  for (const auto& a : plan->addresses) {
    if (a.addr.Is6()) enableIPv6On(dev_->Name());
    const bool had = std::find(addresses_.begin(), addresses_.end(), a) != addresses_.end();
    if (base::Error e = nl_->AddAddress(ifindex_, a)) return rollback(e);
    if (!had) addedAddresses.push_back(a);
  }
  for (const auto& r : plan->routes) {
    if (oldRoutes.count(wholeOf(r))) continue;
    if (base::Error e = nl_->AddRoute(r)) return rollback(e);
    addedRoutes.push_back(r);
  }
  for (const auto& r : plan->rules) {
    if (std::any_of(rules_.begin(), rules_.end(), [&](const Rule& o) { return sameRule(o, r); })) continue;
    if (base::Error e = nl_->AddRule(r)) return rollback(e);
    addedRules.push_back(r);
  }
  if (opts_.includeAllNetworks) {
    // nft loads the new table in one transaction: no moment without one.
    if (base::Error e = killSwitchLocked()) return rollback(e);
  }
  if (opts_.manageDNS && !plan->dnsServers.empty()) {
    if (!resolver_) {
      const std::string path = opts_.resolverPath.empty() ? ResolverFile::DefaultPath() : opts_.resolverPath;
      std::string backup;
      if (!opts_.backupFolder.empty()) backup = ResolverFile::BackupPathIn(opts_.backupFolder, path);
      resolver_ = std::make_unique<ResolverFile>(path, backup);
    }
    if (base::Error e = resolver_->Apply(plan->dnsServers)) return rollback(e);
  } else if (resolver_) {
    (void)resolver_->Restore();
  }

  // Then what is no longer wanted goes.
  for (auto it = rules_.rbegin(); it != rules_.rend(); ++it) {
    const Rule& old = *it;
    if (std::none_of(plan->rules.begin(), plan->rules.end(), [&](const Rule& r) { return sameRule(r, old); })) {
      (void)nl_->DelRule(old);
    }
  }
  std::set<RoutePlace> wanted;
  for (const Route& r : plan->routes) wanted.insert(placeOf(r));
  for (auto it = routes_.rbegin(); it != routes_.rend(); ++it) {
    if (!wanted.count(placeOf(*it))) (void)nl_->DelRoute(*it);
  }
  replaceAddressesLocked(plan->addresses);
  routes_ = std::move(plan->routes);
  rules_ = plan->rules;
  addresses_ = plan->addresses;
  applied_ = true;
  mtu_ = mtu;
  dnsApplied_ = opts_.manageDNS ? plan->dnsServers : std::vector<std::string>{};
  return {};
}

bool SystemTunnel::sameAppliedLocked(const RoutingPlan& plan, int mtu) const {
  if (mtu != mtu_ || plan.addresses != addresses_) return false;
  if ((opts_.manageDNS ? plan.dnsServers : std::vector<std::string>{}) != dnsApplied_) return false;
  if (plan.routes.size() != routes_.size() || plan.rules.size() != rules_.size()) return false;
  for (size_t i = 0; i < plan.routes.size(); ++i) {
    if (wholeOf(plan.routes[i]) != wholeOf(routes_[i])) return false;
  }
  for (size_t i = 0; i < plan.rules.size(); ++i) {
    if (!sameRule(plan.rules[i], rules_[i])) return false;
  }
  return true;
}

void SystemTunnel::Established() {
  std::lock_guard lk(mu_);
  if (closed_) return;
  established_ = true;
  if (staleKillSwitch_ && !killSwitch_) {
    if (base::Error e = RemoveKillSwitch(opts_.nftTable)) {
      slog::Warn("an earlier run's kill switch not removed", "err", e);
    }
    staleKillSwitch_ = false;
  }
}

void SystemTunnel::OpenOnClose() {
  std::lock_guard lk(mu_);
  openOnClose_ = true;
}

base::Error SystemTunnel::Close() {
  std::lock_guard lk(mu_);
  if (closed_) return {};
  closed_ = true;
  base::Error err = withdrawLocked();
  if (resolver_) {
    if (base::Error e = resolver_->Restore(); e && !err) err = e;
  }
  if (killSwitch_ || staleKillSwitch_) {
    if (established_ || openOnClose_) {
      if (base::Error e = RemoveKillSwitch(opts_.nftTable); e && !err) err = e;
    } else {
      // A start that failed keeps the machine closed until a run succeeds
      // or `Wendrow down` opens it.
      slog::Warn("the tunnel never came up: the kill switch stays", "table", opts_.nftTable);
    }
    killSwitch_ = false;
    staleKillSwitch_ = false;
  }
  if (dev_) (void)dev_->Close();
  if (auto f = std::dynamic_pointer_cast<TunPacketFlow>(flow_)) f->Close();
  return err;
}

}  // namespace netext
