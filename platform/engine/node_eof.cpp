/*
 * Ends a connection whose uplink stays idle, by polling the pipe's reader from a separate task.
 * The period is read once when a watch starts, so changing it affects later watches only. A watch
 * stops either with the flow's context, leaving pipe and timer alone, or by sealing the pipe and
 * then expiring the timer.
 */
#include "platform/engine/node_eof.h"

#include <algorithm>

#include "platform/base/task.h"
#include "platform/engine/flow.h"
#include "platform/base/timer.h"

namespace engine {

std::atomic<int64_t> nodeEOFWatchPeriodNs{0};

void SetNodeEOFWatchPeriod(base::Duration d) {
  nodeEOFWatchPeriodNs.store(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count());
}
base::Duration NodeEOFWatchPeriod() {
  return std::chrono::duration_cast<base::Duration>(std::chrono::nanoseconds(nodeEOFWatchPeriodNs.load()));
}

bool WatchUplinkAfterNodeEOF(const base::Context& flowCtx, const std::shared_ptr<Reader>& uplink,
                             const std::shared_ptr<ActivityTimer>& timer, base::Duration uplinkOnly) {
  base::Duration period = NodeEOFWatchPeriod();
  if (period <= base::Duration::zero() || period >= uplinkOnly || !timer || !uplink) return false;
  auto flow = FlowFromContext(flowCtx);
  return SpawnTask(
      flow ? flow->tasks : nullptr, "eng-eofwatch",
      [flowCtx, uplink, timer, period] { nodeEOFIdleWatch(flowCtx, *uplink, period, *timer); },
      SmallStack(64 * 1024));
}

bool nodeEOFIdleWatch(const base::Context& flowCtx, Reader& uplink, base::Duration period, ActivityTimer& timer) {
  // A period of 800 ms is polled every 100 ms; one of 40 ms every 10 ms, the floor.
  base::Duration tick = std::max<base::Duration>(period / 8, base::milliseconds(10));
  base::Ticker ticker(tick);
  uint64_t count = uplink.ReadCountR();
  std::optional<base::TimePoint> idleSince;
  if (uplink.IdleR()) idleSince = base::Now();
  base::SignalPtr done = flowCtx.Done();
  for (;;) {
    if (!ticker.Wait(done)) return false;  // the flow ended first
    base::TimePoint t = base::Now();
    uint64_t n = uplink.ReadCountR();
    // The count reveals a read that came and went between two ticks, which the idle check alone
    // would miss.
    if (n != count || !uplink.IdleR()) {
      idleSince.reset();
      count = n;
      continue;
    }
    if (!idleSince) {
      idleSince = t;
      continue;
    }
    if (t - *idleSince < period) continue;
    // Sealing can be refused; the idle time then starts over.
    if (uplink.SealIfIdle(count)) break;
    idleSince.reset();
  }
  ticker.Stop();
  timer.SetTimeout(base::Duration::zero());
  return true;
}

}  // namespace engine
