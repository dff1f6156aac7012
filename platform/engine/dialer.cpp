/*
 * Opens stream and datagram connections for outbounds, through another outbound or with sockets of
 * its own. Both dials look at `chain` first and only then resolve the host; the stream dial goes
 * on to try the addresses in turn, passing the registered controls along and calling the hook on
 * success. The control list sits behind a mutex, while the hook is a plain global.
 */
#include "platform/engine/dialer.h"

#include "platform/base/sysnet.h"

#include <mutex>

namespace engine {

ConnHook systemDialerConnHook;

namespace {
struct Controls {
  std::mutex mu;
  std::vector<DialerControl> fns;  // guarded by mu
};
Controls& controls() {
  static Controls* c = new Controls();
  return *c;
}
// Works on a copy of the list, so the lock is not held while a control runs; the first error stops
// the rest.
base::Error runControls(int fd) {
  std::vector<DialerControl> fns;
  {
    std::lock_guard lk(controls().mu);
    fns = controls().fns;
  }
  for (auto& f : fns) {
    if (base::Error e = f(fd)) return e;
  }
  return {};
}
}  // namespace

void RegisterDialerControl(DialerControl fn) {
  std::lock_guard lk(controls().mu);
  controls().fns.push_back(std::move(fn));
}

base::Result<std::vector<base::IPAddr>> SystemDialer::Resolve(const base::Context& ctx,
                                                              std::string_view host) const {
  if (auto ip = base::IPAddr::Parse(host)) return std::vector<base::IPAddr>{*ip};
  if (resolve) return resolve(ctx, host);
  return base::LookupHost(ctx, host);
}

base::Result<base::StreamConnPtr> SystemDialer::DialTCP(const base::Context& ctx, const Destination& dest,
                                                        const SockOpt& opt) const {
  if (chain.tcp) return chain.tcp(ctx, dest);
  if (chain.udp) return base::Errorf("dial tcp {}: the outbound it goes through carries no TCP", dest.HostPort());
  // One limit covers resolving and all connect attempts together, so a slow first address leaves
  // less time for the next.
  auto [dctx, cancel] = base::WithTimeout(ctx, kSystemDialTimeout);
  auto ips = Resolve(dctx, dest.host);
  if (!ips) {
    cancel();
    return base::Wrapf(ips.error(), "dial tcp {}", dest.HostPort());
  }
  base::DialOptions o;
  o.control = runControls;
  if (opt.keepAliveIdle >= 0 && opt.keepAliveInterval >= 0) {
    o.keepAlive = true;
    o.keepAliveIdle = base::seconds(opt.keepAliveIdle);
    o.keepAliveInterval = base::seconds(opt.keepAliveInterval);
  }
  base::Error last = base::Errorf("dial tcp {}: no address", dest.HostPort());
  for (const auto& ip : *ips) {
    auto c = base::DialTCP(dctx, base::AddrPort{ip, dest.port}.String(), o);
    if (c) {
      cancel();
      // The hook gets the caller's ctx, since dctx has just been cancelled.
      if (systemDialerConnHook) systemDialerConnHook(ctx, *c);
      return c;
    }
    last = c.error();
    // With the time used up or the caller gone, the remaining addresses could not be dialed
    // either.
    if (dctx.IsDone()) break;
  }
  cancel();
  return last;
}

base::Result<base::PacketConnPtr> SystemDialer::DialUDP(const base::Context& ctx, const Destination& dest) const {
  if (chain.udp) return chain.udp(ctx, dest);
  if (chain.tcp) return base::Errorf("dial udp {}: the outbound it goes through carries no UDP", dest.HostPort());
  auto ips = Resolve(ctx, dest.host);
  if (!ips) return base::Wrapf(ips.error(), "dial udp {}", dest.HostPort());
  if (ips->empty()) return base::Errorf("dial udp {}: no address", dest.HostPort());
  // Only the first address is used: connecting a UDP socket exchanges no packets that could show
  // whether an address answers.
  return base::DialUDP(ctx, base::AddrPort{ips->front(), dest.port}.String());
}

}  // namespace engine
