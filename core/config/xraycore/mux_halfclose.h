// The last step of a TCP dial through the engine: a connection multiplexed
// over a shared carrier whose app has half-closed would be ended once its
// server stays silent for the router knobs' half-close grace.  No router
// knob record is set in this system, so the grace is 0 and every connection
// is handed on unchanged.
//
// Thread-safety: pure.
#pragma once

#include "platform/base/conn.h"
#include "platform/base/time.h"

namespace config {

// The router knobs' "MuxHalfCloseGrace" (0: no record sets it here).
base::Duration muxHalfCloseGrace();

// `c` itself when the grace is below 1 ns, when `c` is absent or not
// multiplexed, or when the dial is internal (a probe).
base::StreamConnPtr xrayMuxHalfCloseWrap(base::StreamConnPtr c, bool muxed, bool internal);

}  // namespace config
