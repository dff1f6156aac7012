// The relay between a flow's link and the connection to its server, shared
// by the outbounds that turn their protocol into a byte stream.
//
// Two directions run side by side (the uplink on a task of its own, the
// downlink on the caller's): the uplink copies the link's reader into the
// connection and half-closes it at the end; the downlink copies the
// connection into the link's writer and closes that at a clean end.  Each
// direction's end sets the flow's activity timer to the other direction's
// timeout.  The first failure ends both and is returned wrapped as
// "connection ends".
#pragma once

#include <functional>

#include "platform/base/conn.h"
#include "platform/base/context.h"
#include "platform/engine/link.h"

namespace engine {

struct RelayOptions {
  // Start the node-EOF uplink watch after the server ended cleanly.
  bool watchNodeEOF = false;
  // Allow write compaction on the uplink pipe.
  bool compactUplink = false;
  // A second activity updater of the uplink, run after each transfer.
  std::function<void()> uplinkUpdate;
};

base::Error RelayStream(const base::Context& ctx, const Link& link, const base::StreamConnPtr& conn,
                        const RelayOptions& opts = {});

// Most uplink bytes handed to a gathering connection in one call.
inline constexpr size_t kUplinkBatchBytes = 64 * 1024;

// Copies the uplink into `conn` (buffer by buffer, or in batches when it
// offers base::GatherWriter) until its end, then half-closes `conn`.  Updates the flow's activity timer.
base::Error CopyUplink(const base::Context& ctx, Reader& reader, base::StreamConn& conn,
                       const std::function<void()>& update = {});
// Copies `conn` into the downlink until the connection ends.
base::Error CopyDownlink(const base::Context& ctx, base::StreamConn& conn, Writer& writer);

// "connection ends".
base::Error ConnectionEnds(const base::Error& cause);

}  // namespace engine
