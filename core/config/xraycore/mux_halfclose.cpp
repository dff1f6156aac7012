#include "core/config/xraycore/mux_halfclose.h"

namespace config {

base::Duration muxHalfCloseGrace() { return base::Duration::zero(); }

base::StreamConnPtr xrayMuxHalfCloseWrap(base::StreamConnPtr c, bool /*muxed*/, bool /*internal*/) {
  // Only a positive grace would wrap a multiplexed connection of an
  // ordinary dial; with the grace at 0 the connection's own half-close,
  // flush and close rules hold as they are.
  return c;
}

}  // namespace config
