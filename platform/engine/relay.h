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
// Most buffers one read of a stream fills (when it reads into several).
inline constexpr size_t kReadBatchBuffers = 8;

// Reads a stream into pooled buffers for a pipe.  A read takes one buffer
// while reads come back short, so a connection that waits for data holds
// only one; after a read filled every buffer it had, the next fills up to
// kReadBatchBuffers in one call when the connection offers
// base::ScatterReader, and no more than the pipe `into` (when given) takes
// before it is over its limit (at least one): bytes a full pipe would make
// wait stay in the socket rather than in buffers.
class StreamBufferReader {
 public:
  explicit StreamBufferReader(base::StreamConn& conn, const Writer* into = nullptr);
  // Appends the buffers one read filled to `out`: bytes, or an error.
  base::IoResult Read(MultiBuffer& out);

 private:
  base::StreamConn& conn_;
  base::ScatterReader* scatter_;
  base::ReadWaiter* waiter_;  // waits for input before buffers are taken
  const Writer* into_;
  size_t want_ = 1;  // buffers for the next read
};

// Copies `conn` into the downlink until the connection ends.
base::Error CopyDownlink(const base::Context& ctx, base::StreamConn& conn, Writer& writer);

// "connection ends".
base::Error ConnectionEnds(const base::Error& cause);

}  // namespace engine
