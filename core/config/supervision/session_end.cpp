#include "core/config/supervision/session_end.h"

#include <memory>
#include <mutex>

#include "core/config/routelog/routelog.h"
#include "core/config/supervision/epoch.h"
#include "core/config/supervision/reconnect_log.h"
#include "core/config/supervision/reconnect_state.h"
#include "core/config/supervision/telemetry.h"

namespace config {
namespace {

std::mutex hooksMu;
std::shared_ptr<const SessionEndHooks> gHooks = std::make_shared<SessionEndHooks>();

std::shared_ptr<const SessionEndHooks> hooks() {
  std::lock_guard lk(hooksMu);
  return gHooks;
}

template <typename Fn, typename... Args>
void run(const Fn& fn, Args&&... args) {
  if (fn) fn(std::forward<Args>(args)...);
}

}  // namespace

void setSessionEndHooks(SessionEndHooks h) {
  auto p = std::make_shared<const SessionEndHooks>(std::move(h));
  std::lock_guard lk(hooksMu);
  gHooks = std::move(p);
}

void OnVPNClose() {
  auto h = hooks();
  saySessionLogEnd();
  bool hadSession = telemHasSession();
  telemSessionEnd("close");
  nextConnEpoch();
  run(h->reconnResetBudget);
  clearReconnectState();
  run(h->resetPrefetchHash);
  run(h->clearLiveTransport);
  // The epoch has already moved: closing the selectors also wakes the old
  // supervisor, which then sees the new epoch at once.
  run(h->closeLegSelectors, "vpn closed");
  run(h->closeAbandonedBox);
  run(h->clearSingboxReuse);
  run(h->stopMemGuard);
  run(h->dropCoreSwitch);
  run(h->reconnectMirrorReset);
  if (hadSession) appendRouteLog("[tunnel] session closed (disconnect)");
}

void OnClientAbandoned() {
  auto h = hooks();
  saySessionLogEnd();
  bool hadSession = telemHasSession();
  telemSessionEnd("abandoned");
  nextConnEpoch();
  run(h->reconnResetBudget);
  clearReconnectState();
  run(h->closeLegSelectors, "client abandoned");
  run(h->closeAbandonedBox);
  run(h->clearSingboxReuse);
  // Unlike the disconnect, the live transport goes after the selectors and
  // the parked instance; the prefetch hash stays.
  run(h->clearLiveTransport);
  run(h->stopMemGuard);
  run(h->dropCoreSwitch);
  run(h->reconnectMirrorReset);
  if (hadSession) appendRouteLog("[tunnel] session closed (the start failed: the core was abandoned)");
}

}  // namespace config
