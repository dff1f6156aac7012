// The stack side of a network: its interface.  Internal; guarded by the
// stack lock.
#pragma once

#include <memory>
#include <vector>

#include "lwip/netif.h"

namespace awg {

struct NetState {
  struct netif nif;
  bool added = false;
  // One more interface for each further IPv4 address (an interface of this
  // stack holds one): it takes packets to that address and sends through
  // the same network.  Connections dial from the first address.
  std::vector<std::unique_ptr<struct netif>> extra4;
};

}  // namespace awg
