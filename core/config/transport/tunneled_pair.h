// The transport pair of a proxy core: both halves tunnelled, with the
// core's first hop, dialling and listening through the given functions.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "core/config/transport/transport.h"

namespace config {

// With a listener of the core's own type (one the traffic policy looks
// for behind the pair).
inline TransportPairPtr tunneledPair(const std::string& firstHop, DialFunc<base::StreamConnPtr> dial,
                                     PacketSocketListenerPtr listener) {
  auto sd = std::make_shared<StreamDialer>();
  sd->ConnType = ConnType::kTunneled;
  sd->FirstHop = firstHop;
  sd->Dial = std::move(dial);
  auto pl = std::make_shared<PacketListener>(ConnectionProviderInfo{ConnType::kTunneled, firstHop}, std::move(listener));
  auto p = std::make_shared<TransportPair>();
  p->StreamDialer = sd;
  p->PacketListener = pl;
  return p;
}

inline TransportPairPtr tunneledPair(const std::string& firstHop, DialFunc<base::StreamConnPtr> dial,
                                     std::function<base::Result<base::PacketSocketPtr>(const base::Context&)> listen) {
  return tunneledPair(firstHop, std::move(dial), std::make_shared<FuncPacketSocketListener>(std::move(listen)));
}

}  // namespace config
