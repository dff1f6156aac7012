// The controller's names for the system's VPN profiles and sessions
// (platform/vpnprofiles).
#pragma once

#include "platform/vpnprofiles/profiles.h"

namespace apptunnel {

using vpnprofiles::Connection;
using vpnprofiles::ConnectionPtr;
using vpnprofiles::isUpStatus;
using vpnprofiles::kNEVPNErrorDomain;
using vpnprofiles::Profile;
using vpnprofiles::ProfilePtr;
using vpnprofiles::ProfileStore;
using vpnprofiles::tunnelIdOf;
using vpnprofiles::TunnelProtocol;
using vpnprofiles::VpnStatus;
using enum vpnprofiles::VpnStatus;

}  // namespace apptunnel
