/*
 * Hands build settings and function hooks to the control plane's modules and keeps no state of its
 * own. Keys and the mirror zone go in along with the fetch, transport and supervisor hooks, and
 * the two named methods are registered last. A key, zone or record setting that the build leaves
 * undefined becomes an empty string, so the code compiles without it.
 */
#include "core/config/controlplane/install.h"

#include "core/config/controlplane/apienc.h"
#include "core/config/controlplane/control_tls.h"
#include "core/config/controlplane/corelog_collect.h"
#include "core/config/controlplane/mirror_hunt.h"
#include "core/config/controlplane/mirror_txt.h"
#include "core/config/controlplane/stats.h"
#include "core/config/routelog/routelog.h"
#include "core/methods/methods.h"
#include "platform/base/log.h"

#ifndef ZEPHLIN_BACKEND_SEAL_KEY
#define ZEPHLIN_BACKEND_SEAL_KEY ""
#endif
#ifndef ZEPHLIN_MIRROR_ZONE
#define ZEPHLIN_MIRROR_ZONE ""
#endif
#ifndef ZEPHLIN_MIRROR_VERIFY_KEY
#define ZEPHLIN_MIRROR_VERIFY_KEY ""
#endif
#ifndef ZEPHLIN_MIRROR_RECORD_KEY
#define ZEPHLIN_MIRROR_RECORD_KEY ""
#endif

namespace config {

void installRefetchHooks() {
  auto cur = controlPlane();
  // Starts from a copy of the hooks in place, since setControlPlaneHooks is given a whole set;
  // beginning with an empty one would drop the hooks not assigned below.
  controlPlaneHooks h = cur ? *cur : controlPlaneHooks{};
  h.fetchFresh = reconnectFetchFreshLog;
  h.fetchViaTunnel = reconnectFetchViaTunnelLog;
  h.sendStats = reconnectSendStatsCore;
  h.mirrorReset = reconnectMirrorReset;
  setControlPlaneHooks(std::move(h));
}

void installControlPlane() {
  apiEncSetupKey(ZEPHLIN_BACKEND_SEAL_KEY);
  // Asked after the key setup, because the answer depends on the key just given.
  if (!apiEncKeyConfigured()) {
    // A note for whoever reads the log of a build without the key, not a
    // warning for the user who runs it.
    slog::Debug("backend sealing is off: this build has no sealing key (ZEPHLIN_BACKEND_SEAL_KEY), so requests to the "
                "backend go out unsealed");
  }
  installAPIEncFetchHooks();
  installControlPlaneTransportHook();
  setMirrorRecordKeys(ZEPHLIN_MIRROR_VERIFY_KEY, ZEPHLIN_MIRROR_RECORD_KEY);
  setMirrorZone(ZEPHLIN_MIRROR_ZONE);
  installRefetchHooks();
  setSnapshotSingboxLogAtLaunch(snapshotSingboxLogAtLaunch);
  snapshotSingboxLogAtLaunch();
  vestrel::SetMethodHandler("GetSingboxLogs", [](std::string_view) -> base::Result<std::string> { return SingboxLogs(); });
  vestrel::SetMethodHandler("ResolveMirrorTXT",
                            [](std::string_view in) -> base::Result<std::string> { return ResolveMirrorTXT(in); });
}

}  // namespace config
