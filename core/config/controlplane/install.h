// Wires the control plane into the core at start:
//
//   config::installControlPlane();   // once, from StartCore
//
// It sets the backend's sealing key from the build setting
// ZEPHLIN_BACKEND_SEAL_KEY (empty: sealing off) and hands the sealing to the
// page's resource fetch.
#pragma once

namespace config {

void installControlPlane();

}  // namespace config
