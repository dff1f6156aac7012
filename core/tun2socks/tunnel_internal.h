// Internals of the tunnel object shared with its tests.
#pragma once

#include <memory>

#include "core/tun2socks/tunnel.h"
#include "core/tun2socks/udp_handler.h"
#include "packetstack/lwip_stack.h"

namespace tun2socks {

// The stack and the UDP toggle of a tunnel built here (nullptr otherwise).
core::LWIPStackPtr tunnelStack(const TunnelPtr& t);
std::shared_ptr<toggleUDPConnHandler> tunnelToggle(const TunnelPtr& t);

}  // namespace tun2socks
