// The statistics upload after a reconnect: one sealed POST to
// "/app/v1/stats" of the usual host, through the rebuilt tunnel, with who
// reconnected, the build, the route, the core switch and the telemetry
// events queued since the last report.  A report that does not get through
// (transport error, non-2xx status, sealing refused) keeps its events for
// the next one.
//
//   reconnectSendStatsCore(liveTransportNow(), "xray>singbox", true);
//
// Thread-safety: runs on the supervisor's report task; shares only the
// telemetry queue (which has its own lock).
#pragma once

#include <string_view>

#include "core/config/liveness/live_transport.h"

namespace config {

void reconnectSendStatsCore(const liveTransportPtr& t, std::string_view coreSwitch, bool coreFallback);

}  // namespace config
