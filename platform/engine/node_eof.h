// The node-EOF uplink watch.
//
// After the server ("the node") ended its side of a connection cleanly, the
// watch looks at the uplink pipe; once its reader has sat idle on an empty
// pipe, with no read delivering data, for the watch period, it seals the
// pipe (a late write fails instead of going into a finished connection)
// and sets the activity timer to zero, which ends the connection at once.
// Uplink data read in time restarts the idle time.
#pragma once

#include <atomic>
#include <memory>

#include "platform/base/context.h"
#include "platform/base/time.h"
#include "platform/engine/activity.h"
#include "platform/engine/pipe.h"

namespace engine {

// The watch period, process-wide; 0 or less = off.  The runtime sets it
// before each instance build.
extern std::atomic<int64_t> nodeEOFWatchPeriodNs;
void SetNodeEOFWatchPeriod(base::Duration d);
base::Duration NodeEOFWatchPeriod();

// Starts the watch as a task of its own (on the flow's task set, when it has
// one) and returns true, or returns false: period off or not below
// `uplinkOnly`, no timer, no pipe reader, no task.
bool WatchUplinkAfterNodeEOF(const base::Context& flowCtx, const std::shared_ptr<Reader>& uplink,
                             const std::shared_ptr<ActivityTimer>& timer, base::Duration uplinkOnly);

// The watch itself (on the caller's task).  Returns true when it sealed.
bool nodeEOFIdleWatch(const base::Context& flowCtx, Reader& uplink, base::Duration period, ActivityTimer& timer);

}  // namespace engine
