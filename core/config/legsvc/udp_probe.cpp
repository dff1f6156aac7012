#include "core/config/legsvc/udp_probe.h"

namespace config {

std::atomic<int> legUDPTries{2};
std::atomic<int64_t> legUDPTryMs{2000};

const base::Error& legErrFullSizeLost() {
  static const base::Error e = base::errors::Sentinel("full-size datagrams lost on the leg");
  return e;
}

legProbeResult legProberImpl::udp(const base::Context& ctx, std::string_view tag) { return udpDNS(ctx, tag); }

legProbeResult legProberImpl::udpDNS(const base::Context&, std::string_view) {
  legProbeResult r;
  r.cancelled = true;
  r.err = base::NewError("leg prober: no packet listener");
  return r;
}

}  // namespace config
