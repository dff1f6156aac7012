// The runtime's side of the engine's XHTTP first-response watchdog: a
// pooled HTTP/2 carrier that heard nothing for a request's time limit was
// closed by the engine; the leg it belonged to is reported to the pool's
// leg selector as watchdog evidence.
#include <fmt/format.h>

#include <cmath>

#include "core/config/liveness/waits.h"
#include "core/config/xraycore/xray_transport.h"
#include "platform/engine/xhttp/dialer_client.h"

namespace config {

const base::ContextKey xrayLegTrackerKey{"xray.legTracker"};

std::string xrayXHTTPWatchdogEvidence(base::Duration since) {
  const auto whole = std::chrono::round<std::chrono::seconds>(since);
  return "a request on an established XHTTP connection heard nothing from the node for " + legDur(whole) +
         " — its watchdog closed the pooled connection";
}

void xrayTransport::xhttpWatchdogFired(const xrayInstancePtr& i, const std::string& leg, base::TimePoint requestTime,
                                       base::TimePoint now) {
  if (!isLiveInst(i)) return;
  legSelectorPtr s;
  {
    std::shared_lock lk(mu);
    s = sel;
  }
  if (!s) return;
  s->onSuspect(leg, "watchdog", xrayXHTTPWatchdogEvidence(now - requestTime), requestTime);
}

void xrayXHTTPWatchdogHook(const base::Context& requestCtx, base::TimePoint requestTime) {
  containPanic("xhttp watchdog hook", [&] {
    const auto* tracker = requestCtx.ValueAs<xrayErrTrackerPtr>(&xrayLegTrackerKey);
    if (!tracker || !*tracker || (*tracker)->leg().empty()) return;
    auto t = (*tracker)->transport();
    if (!t) return;
    t->xhttpWatchdogFired((*tracker)->instance(), (*tracker)->leg(), requestTime, base::Now());
  });
}

void installXrayXHTTPWatchdog() { engine::xhttp::SetFirstResponseWatchdogHook(xrayXHTTPWatchdogHook); }

}  // namespace config
