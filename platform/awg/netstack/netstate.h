// The stack side of a network: its interface.  Internal; guarded by the
// stack lock.
#pragma once

#include "lwip/netif.h"

namespace awg {

struct NetState {
  struct netif nif;
  bool added = false;
};

}  // namespace awg
