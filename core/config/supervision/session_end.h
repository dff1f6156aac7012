// The two session ends the platform triggers: a disconnect (OnVPNClose) and
// an abandoned start (OnClientAbandoned).  Both tear down the session's
// process-wide state in a fixed order and advance the connection epoch, so
// every long-lived task of the old session stops or drops its result.
//
// The parts of the tear-down that belong to other components (re-dial
// budget, prefetch, live transport, leg selectors, parked instance, reuse
// entry, memory guard, core switch, mirror state) are reached through hooks
// installed at start; each defaults to doing nothing, so a session end
// without those components is harmless.
//
// Thread-safety: the session ends run on the caller's thread; hooks may be
// installed from any thread (installation is expected at start).
#pragma once

#include <functional>
#include <string_view>

namespace config {

struct SessionEndHooks {
  std::function<void()> reconnResetBudget;                  // re-dial count back to 0
  std::function<void()> resetPrefetchHash;                  // next prefetch reports OK again
  std::function<void()> clearLiveTransport;                 // setLiveTransport with none
  std::function<void(std::string_view reason)> closeLegSelectors;
  std::function<void()> closeAbandonedBox;
  std::function<void()> clearSingboxReuse;
  std::function<void()> stopMemGuard;
  std::function<void()> dropCoreSwitch;
  std::function<void()> reconnectMirrorReset;
};

// Replaces the hooks; a hook left empty does nothing.
void setSessionEndHooks(SessionEndHooks hooks);

// Session end after a disconnect ("CloseVPN", the tunnel's Disconnect).
void OnVPNClose();

// Session end after a tunnel start that failed once the core was built
// (method "OnClientAbandoned").
void OnClientAbandoned();

}  // namespace config
