// Puts the split bypass into the packet path and the method channel.
//
//   config::InstallSplitBypass();   // once at start, before the first tunnel
//
// After it, every tunnel build creates a split session (whose direct paths
// the tunnel supplies), its TCP flow handler dials through the session's
// split dialer, new UDP flows to bypassed destinations go to the direct
// side, the packet path counts bypassed packets as bypass bytes, and the
// method "SetSplitTunnelBypass" installs the list.  Calling it again
// changes nothing.
#pragma once

namespace config {

void InstallSplitBypass();

}  // namespace config
