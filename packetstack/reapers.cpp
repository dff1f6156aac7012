// The two reapers of TCP flows that would otherwise hang for good: the idle
// half-closed reaper and the stalled-receive reaper.
#include <algorithm>

#include "packetstack/internal.h"
#include "platform/base/task.h"

namespace core {

void reapIdleHalfClosed(int64_t nowWallNs, std::chrono::nanoseconds idle) {
  const int64_t cutoff = nowWallNs - idle.count();
  constexpr size_t kMaxPerPass = 256;
  std::vector<std::shared_ptr<tcpConn>> due;
  for (auto& c : tcpConnMap.snapshot()) {
    const int64_t at = c->halfClosedAt.load();
    if (at == 0 || at > cutoff) continue;
    if (c->currentState() != tcpConnState::WriteClosed) continue;
    due.push_back(std::move(c));
    if (due.size() == kMaxPerPass) break;  // the others wait for a later pass
  }
  for (auto& c : due) {
    if (c->abortIfIdleHalfClosed(cutoff)) {
      guards.idleHalfClose++;
      warnOnce(onceFlags.idleHalfClose, "T2SGUARD idle half-closed strand reaped (upstream conn release unblocked)");
    }
  }
}

bool tcpConn::abortIfIdleHalfClosed(int64_t cutoff) {
  std::lock_guard slk(stackMutex);
  std::unique_lock lk(mu);
  if (state != tcpConnState::WriteClosed || halfClosedAt.load() > cutoff) return false;
  struct tcp_pcb* p = ownedPcb();
  if (p != nullptr && (p->unsent != nullptr || p->unacked != nullptr)) {
    // What the handler sent is still on its way to the app: start again.
    halfClosedAt.store(wallNowNs());
    return false;
  }
  state = tcpConnState::Aborting;
  (void)checkStateLocked(lk);  // resets the app's connection; Read and Write end
  return true;
}

void reapStalledReceive(int64_t nowStall, std::chrono::nanoseconds limit) {
  const int64_t cutoff = nowStall - limit.count();
  std::vector<std::shared_ptr<tcpConn>> stalled;
  for (auto& c : tcpConnMap.snapshot()) {
    int64_t at = c->recvBlockedAt.load();
    if (at == 0 || at > cutoff) continue;
    // Only the pass that clears it collects the flow.
    if (c->recvBlockedAt.compare_exchange_strong(at, 0)) stalled.push_back(std::move(c));
  }
  for (auto& c : stalled) {
    guards.recvStall++;
    warnOnce(onceFlags.recvStall, "T2SGUARD r2 recv-stall: lwIP thread unwedged, stalled flow reset");
    base::spawn("tcp-recv-stall", [c] { c->resetStalled(); }).Detach();
  }
}

// The handler has not taken the app's data for the stall period: reset the
// flow for it.
void tcpConn::resetStalled() {
  std::shared_ptr<resetHook> hook;
  base::Error r;
  {
    std::lock_guard lk(mu);
    if (!reset) {
      reset = errRecvStallReset();
      guards.flowReset++;
    }
    r = reset;
    hook = std::move(onReset);
    onReset.reset();
  }
  Abort();
  {
    std::lock_guard wl(canWrite);
    wakeWriter();
  }
  if (hook) hook->f(r);
}

}  // namespace core
