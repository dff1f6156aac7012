// Wires the control plane into the core at start:
//
//   config::installControlPlane();   // once, from StartCore
//
// It sets the backend's sealing key from the build setting
// ZEPHLIN_BACKEND_SEAL_KEY (empty: sealing off), the mirror records' keys
// and zone from ZEPHLIN_MIRROR_*, hands the sealing and the control-plane
// transport to the page's resource fetch, and answers "ResolveMirrorTXT".
#pragma once

namespace config {

void installControlPlane();

}  // namespace config
