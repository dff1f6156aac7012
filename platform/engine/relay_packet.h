// The datagram relay: a flow's link carries one datagram per buffer.
#pragma once

#include "platform/base/conn.h"
#include "platform/base/context.h"
#include "platform/engine/destination.h"
#include "platform/engine/link.h"

namespace engine {

// Relays datagrams between the link and a connected packet connection;
// replies are stamped with `from`.  Ends when the flow ends.
base::Error RelayPacketConn(const base::Context& ctx, const Link& link, const base::PacketConnPtr& conn,
                            const Destination& from);

// The error of a flow a blackhole outbound took.
const base::Error& ErrBlackholed();

}  // namespace engine
