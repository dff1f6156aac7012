// The connectivity check of a client, as the extension calls it, and the
// start-up wiring between the client and the check.
//
//   InstallCoreHooks();                               // once, at start
//   auto r = CheckTCPAndUDPConnectivity(client);
//   if (r.TCPError) ...                               // the start fails
//   if (r.UDPError) ...                               // DNS via the fallback
//
// The check itself lives in core/connectivity; this file recognises a
// Client where the check asks about the route behind a dialer or listener
// (leg selector verdicts, the UDP path identity, a traffic policy that drops
// UDP) and hands those questions to the components that answer them.
//
// Thread-safety: hooks are replaced atomically; the check runs on its
// caller's thread.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "core/connectivity/connectivity.h"
#include "core/platerrors/platform_error.h"
#include "core/vestrel/client.h"

namespace vestrel {

struct TCPAndUDPConnectivityResult {
  platerrors::PlatformErrorPtr TCPError;
  platerrors::PlatformErrorPtr UDPError;
};

// Without a client the answer is an ERR_INTERNAL_ERROR TCP error.
TCPAndUDPConnectivityResult CheckTCPAndUDPConnectivity(const ClientPtr& client);

// What the route behind a client's packet listener says, from the traffic
// policy, the leg selector and the core switch.  Until SetClientRouteHooks
// is called these are the traffic policy's own answers (KnownUDPUnsupported,
// ConnectVerdict, LegUDPVerdict) and the core switch the listener sends
// through; once it is called, a hook left empty has nothing to say.
struct ClientRouteHooks {
  // Why the route cannot carry UDP; empty when it may.
  std::function<std::string(const config::PacketListenerPtr&)> knownUDPUnsupported;
  // The leg selector's connect verdict within the budget; found = false
  // without a selector.
  std::function<std::pair<base::Error, bool>(const config::PacketListenerPtr&, base::Duration)> connectVerdict;
  // The leg selector's UDP verdict channel; found = false without one.
  std::function<std::pair<connectivity::UDPVerdictChan, bool>(const config::PacketListenerPtr&)> legUDPVerdict;
  // The core switch the listener sends through, as a path identity.
  std::function<std::optional<connectivity::UDPPathIdentity>(const config::PacketListenerPtr&)> udpPath;
};
void SetClientRouteHooks(ClientRouteHooks hooks);

// Installs the check's verdict sources (which recognise a Client) and path
// identity (a Client, or a packet listener record, by the core switch it
// sends through), its local-network note sink (the route log's "[connect]" lines)
// and the route report's single-server flag.  Called once at start.
void InstallCoreHooks();

}  // namespace vestrel
