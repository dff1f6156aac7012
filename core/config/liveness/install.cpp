/*
 * Hands functions of the liveness code to session end, the method channel, the packet path and
 * telemetry as hooks. Each hook struct is filled completely and then moved into its setter. The
 * lambdas look up the control plane and live transport at the time of the call, so nothing
 * captured here goes stale.
 */
#include "core/config/liveness/install.h"

#include "core/config/liveness/core_switch.h"
#include "core/config/liveness/memguard.h"
#include "core/config/liveness/supervisor.h"
#include "core/config/liveness/waits.h"
#include "core/config/policy/traffic_policy.h"
#include "core/config/supervision/session_end.h"
#include "core/config/supervision/telemetry.h"
#include "core/methods/methods.h"
#include "core/tun2socks/hooks.h"

namespace config {

void installSupervision() {
  SessionEndHooks h;
  h.reconnResetBudget = reconnResetBudget;
  h.resetPrefetchHash = resetPrefetchHash;
  h.clearLiveTransport = [] { setLiveTransport(nullptr); };
  h.closeLegSelectors = [](std::string_view why) { closeLegSelectors(why); };
  h.closeAbandonedBox = closeAbandonedBox;
  h.clearSingboxReuse = ClearSingboxReuse;
  h.stopMemGuard = stopMemGuard;
  h.dropCoreSwitch = dropCoreSwitch;
  h.reconnectMirrorReset = [] {
    // The hook is optional, so it is tested before each call.
    if (auto cp = controlPlane(); cp->mirrorReset) cp->mirrorReset();
  };
  setSessionEndHooks(std::move(h));

  vestrel::SetLiveTunnelProbe(HasLiveTunnel, ProbeLiveTunnel);
  vestrel::SetMethodHandler("ClearSingboxReuse", [](std::string_view) -> base::Result<std::string> {
    ClearSingboxReuse();
    return std::string();
  });

  tun2socks::PolicyHooks ph;
  ph.setUDPRouteSink = [](tun2socks::UDPRouteSink sink) {
    // An empty sink is passed on as null. Wrapped in the lambda below it would look like a valid
    // sink and throw when called.
    if (!sink) {
      SetUDPRouteSink(nullptr);
      return;
    }
    SetUDPRouteSink([sink](std::string_view why) { sink(why); });
  };
  ph.relayCopyBuffers = [] {
    relayBuffers b = RelayCopyBuffers();
    return RelayCopySizes{b.up, b.down};
  };
  ph.setTunnelActivitySource = SetTunnelActivitySource;
  tun2socks::SetPolicyHooks(std::move(ph));
  relayPoolSessionHook = relayPoolSession;

  TelemetryProbes tp;
  tp.footprintBytes = footprintReader;
  tp.bootTimeMs = roska_boot_time_ms;
  tp.liveCoreKind = [] {
    auto t = liveTransportNow();
    // With no live transport the kind is an empty string.
    return t ? t->coreKind() : std::string();
  };
  tp.liveTasks = liveTaskCount;
  setTelemetryProbes(std::move(tp));

  noteUDPRouteChangedHook = noteUDPRouteChanged;
}

}  // namespace config
