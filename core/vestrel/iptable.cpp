/*
 * Sends each dial to an inner dialer chosen by the destination's IP address. The three dial
 * methods share one path: choose() asks lookupInTable for an entry, falls back to the default, and
 * the chosen dialer gets the caller's address unchanged. When neither yields a dialer, the method
 * returns an error before trying a connection.
 */
#include "core/vestrel/iptable.h"

#include <fmt/format.h>

namespace vestrel {

// Text that does not parse as an IP address is reported as not found, so choose() takes the
// default. For "[fd00::1]:53" the parsed host is fd00::1.
template <typename D>
std::pair<D, bool> lookupInTable(const IPTablePtr<D>& table, std::string_view address) {
  if (!table) return {D{}, false};
  std::string host(address);
  if (auto hp = base::SplitHostPort(address)) host = hp->first;
  auto ip = base::IPAddr::Parse(host);
  if (!ip) return {D{}, false};
  return table->Lookup(*ip);
}

// The template body is visible only in this file, so another dialer type needs its own
// instantiation here to link.
template std::pair<config::StreamDialerPtr, bool> lookupInTable(const IPTablePtr<config::StreamDialerPtr>&,
                                                                 std::string_view);
template std::pair<config::PacketDialerPtr, bool> lookupInTable(const IPTablePtr<config::PacketDialerPtr>&,
                                                                 std::string_view);
template std::pair<config::PacketListenerPtr, bool> lookupInTable(const IPTablePtr<config::PacketListenerPtr>&,
                                                                   std::string_view);

base::Result<base::StreamConnPtr> IPTableStreamDialer::DialStream(const base::Context& ctx,
                                                                  std::string_view address) const {
  auto d = choose(address);
  // A dialer object with an empty Dial counts as missing.
  if (!d || !d->Dial) return base::NewError(fmt::format("no dialer available for address {}", address));
  return d->Dial(ctx, address);
}

base::Result<base::PacketConnPtr> IPTablePacketDialer::DialPacket(const base::Context& ctx,
                                                                  std::string_view address) const {
  auto d = choose(address);
  if (!d || !d->Dial) return base::NewError(fmt::format("no dialer available for address {}", address));
  return d->Dial(ctx, address);
}

base::Result<base::PacketConnPtr> IPTablePacketListenerDialer::DialPacket(const base::Context& ctx,
                                                                          std::string_view address) const {
  auto l = choose(address);
  if (!l) return base::NewError("no dialer available");
  return config::DialPacketThroughListener(ctx, *l, address);
}

}  // namespace vestrel
