// Wires the control plane into the core at start:
//
//   config::installControlPlane();   // once, from StartCore
//
// It sets the backend's sealing key from the build setting
// ZEPHLIN_BACKEND_SEAL_KEY (empty: sealing off), the mirror records' keys
// and zone from ZEPHLIN_MIRROR_*, hands the sealing and the control-plane
// transport to the page's resource fetch, gives the supervisor the mirror
// hunt, the prefetch through the tunnel and the statistics upload, and
// answers "GetSingboxLogs" and "ResolveMirrorTXT".
#pragma once

namespace config {

void installControlPlane();

// The supervisor's fetch, prefetch, statistics and mirror-reset hooks
// alone (part of installControlPlane; the other hooks are kept).
void installRefetchHooks();

}  // namespace config
