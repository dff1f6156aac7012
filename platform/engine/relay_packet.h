// The datagram relay: a flow's link carries one datagram per buffer.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/base/conn.h"
#include "platform/base/context.h"
#include "platform/base/task.h"
#include "platform/engine/destination.h"
#include "platform/engine/link.h"

namespace engine {

// Relays datagrams between the link and a connected packet connection;
// replies are stamped with `from`.  Ends when the flow ends.
base::Error RelayPacketConn(const base::Context& ctx, const Link& link, const base::PacketConnPtr& conn,
                            const Destination& from);

// Starts the uplink task of a datagram flow carried over a stream: each
// datagram of the link is framed by `frame` (false drops it) and written;
// the uplink's end half-closes the stream, a failed write closes it.
base::Task StartFramedUplink(std::shared_ptr<Reader> reader, base::StreamConnPtr conn,
                             std::shared_ptr<struct FlowInfo> flow,
                             std::function<bool(const Buffer& datagram, std::string& out)> frame);

// The error of a flow a blackhole outbound took.
const base::Error& ErrBlackholed();

}  // namespace engine
