// The two idle profile jobs: the kill-switch sync and the saved-transport
// clear, exclusive with each other and never saving while a start runs.
#include <fmt/format.h>

#include "app/tunnel/vestrel_vpn.h"

namespace apptunnel {

namespace {

// Brings saved VPN profiles up to date while no tunnel is in use: one job aligns the kill-switch
// flags with the split-tunnel mode, the other drops the stored transport. Both claim
// idleJobRunning_ under startGuardLock_, load the profiles, reload each one that needs a change,
// and save it under that same lock after checking that no start is in flight. _ocIdleSyncDue and
// _ocIdleSyncFired decide when a drop to disconnected calls for a sync, with their own lock and
// pending flag.
int profileStatus(const ProfilePtr& p) {
  auto c = p->connection();
  return c ? c->status() : kInvalid;
}

}  // namespace

bool VestrelVpn::_ocIdleSyncDue(const std::string& id, int status) {
  if (status == kInvalid) return false;
  std::lock_guard<std::mutex> g(idleSyncLock_);
  auto it = idleSyncLastStatus_.find(id);
  // The first status seen for an id is only recorded, so a profile that is already disconnected
  // does not count as a drop.
  std::optional<int> prev;
  if (it != idleSyncLastStatus_.end()) prev = it->second;
  idleSyncLastStatus_[id] = status;
  // The pending flag is shared by all ids: two tunnels dropping together yield one true. Nothing
  // is due again until _ocIdleSyncFired clears it.
  if (status == kDisconnected && prev && *prev != kDisconnected && !idleSyncPending_) {
    idleSyncPending_ = true;
    return true;
  }
  return false;
}

void VestrelVpn::_ocIdleSyncFired() {
  std::lock_guard<std::mutex> g(idleSyncLock_);
  idleSyncPending_ = false;
}

bool VestrelVpn::syncKillSwitchWhileIdle(const std::string& reason) {
  {
    std::lock_guard<std::mutex> g(startGuardLock_);
    // Gives up at once if the other job runs, whereas the transport clear waits for its turn.
    if (idleJobRunning_) return false;
    idleJobRunning_ = true;
  }
  struct Release {
    VestrelVpn* self;
    ~Release() {
      std::lock_guard<std::mutex> g(self->startGuardLock_);
      self->idleJobRunning_ = false;
    }
  } release{this};

  std::vector<ProfilePtr> all;
  if (auto err = deps_.store->loadAllFromPreferences(all)) {
    log(slog::Level::Warn, fmt::format("[killswitch] idle sync ({}): load failed: {}", reason, err->localizedDescription()));
    return false;
  }
  if (all.empty()) return false;
  const std::string mode = splitTunnelMode();
  const bool remoteOff = ksRemoteOff();
  // Mode "off" without the remote switch gives true; any other mode, or the remote switch, gives
  // false.
  const bool want = !remoteOff && mode == "off";
  auto matches = [want](const Profile& p) {
    // A profile without a protocol counts as matching, so the code past both checks can
    // dereference it.
    return !p.protocol || (p.protocol->includeAllNetworks == want && p.protocol->excludeLocalNetworks == want);
  };
  bool ok = true;
  for (auto& p : all) {
    // Profiles saved earlier in the loop keep their change; a later run finds them matching and
    // skips them.
    if (profileStatus(p) > kDisconnected) return false;
    if (matches(*p)) continue;
    if (auto err = p->loadFromPreferences()) {
      log(slog::Level::Warn, fmt::format("[killswitch] idle sync ({}): reload failed: {}", reason, err->localizedDescription()));
      ok = false;
      continue;
    }
    // The reload may have brought in the wanted flags, and then no save is needed.
    if (matches(*p)) continue;
    bool saved = false;
    {
      std::lock_guard<std::mutex> g(startGuardLock_);
      // Checked again under the guard, as a start may have begun since the check at the top of the
      // loop.
      if (startsInFlight_ != 0 || profileStatus(p) > kDisconnected) {
        log(slog::Level::Info, fmt::format("[killswitch] idle sync ({}) skipped: a connect is starting", reason));
      } else {
        p->protocol->includeAllNetworks = want;
        p->protocol->excludeLocalNetworks = want;
        // Issued under the guard so that no start begins before it.
        if (auto err = p->saveToPreferences()) {
          log(slog::Level::Warn, fmt::format("[killswitch] idle sync ({}): save failed: {}", reason, err->localizedDescription()));
        } else {
          saved = true;
        }
      }
    }
    if (!saved) return false;
    const char* word = want ? "true" : "false";
    log(slog::Level::Info,
        fmt::format("[killswitch] idle sync ({}): saved manager now includeAllNetworks={} excludeLocalNetworks={} splitTunnel.mode={}{}",
                    reason, word, word, mode, remoteOff ? " (backend noKillSwitch)" : ""));
  }
  // Recorded only when no reload failed and the loop reached its end; the early returns leave the
  // old value.
  if (ok) (void)deps_.defaults->Set("splitTunnel.ksMode", mode);
  return ok;
}

bool VestrelVpn::clearSavedTransportWhileIdle(const std::string& reason) {
  std::vector<ProfilePtr> all;
  for (int polls = 0;; ++polls) {
    all.clear();
    if (deps_.store->loadAllFromPreferences(all)) {
      log(slog::Level::Warn, fmt::format("[{}] transport clear: load failed", reason));
      return false;
    }
    bool busy = false;
    for (auto& p : all) busy = busy || profileStatus(p) > kDisconnected;
    if (!busy) break;
    deps_.clock->sleepMs(500);
    // The sleep comes before this test, so giving up takes 21 sleeps of 500 ms, 10.5 seconds.
    if (polls == 20) {
      log(slog::Level::Info, fmt::format("[{}] transport clear skipped: a tunnel is still up", reason));
      return false;
    }
  }
  deps_.clock->sleepMs(1500);

  for (int waits = 0;; ++waits) {
    {
      std::lock_guard<std::mutex> g(startGuardLock_);
      if (!idleJobRunning_) {
        idleJobRunning_ = true;
        break;
      }
    }
    // Sleeps without the guard, which the running job needs to clear its flag. Ten rounds make 5
    // seconds.
    deps_.clock->sleepMs(500);
    if (waits == 9) {
      log(slog::Level::Info, fmt::format("[{}] transport clear skipped: the kill-switch idle sync is still running", reason));
      return false;
    }
  }
  struct Release {
    VestrelVpn* self;
    ~Release() {
      std::lock_guard<std::mutex> g(self->startGuardLock_);
      self->idleJobRunning_ = false;
    }
  } release{this};

  // The list is loaded afresh because profiles may have changed during the waits.
  all.clear();
  if (auto err = deps_.store->loadAllFromPreferences(all)) {
    log(slog::Level::Warn, fmt::format("[{}] transport clear: load failed: {}", reason, err->localizedDescription()));
    return false;
  }
  auto carriesTransport = [](const Profile& p) {
    return p.protocol && p.protocol->providerConfiguration.is_object() &&
           p.protocol->providerConfiguration.contains("transport");
  };
  for (auto& p : all) {
    if (profileStatus(p) > kDisconnected) {
      log(slog::Level::Info, fmt::format("[{}] transport clear skipped: a tunnel is up or starting", reason));
      return false;
    }
    if (!carriesTransport(*p)) continue;
    if (auto err = p->loadFromPreferences()) {
      log(slog::Level::Warn, fmt::format("[{}] transport clear: reload failed: {}", reason, err->localizedDescription()));
      // Unlike the sync, which goes on to the next profile, a failed reload ends this job.
      return false;
    }
    if (!carriesTransport(*p)) continue;
    bool saved = false;
    {
      std::lock_guard<std::mutex> g(startGuardLock_);
      if (startsInFlight_ != 0 || profileStatus(p) > kDisconnected) {
        log(slog::Level::Info, fmt::format("[{}] transport clear skipped: a connect is starting", reason));
      } else {
        // Removes only this key; the rest of the provider configuration, such as the id, is saved
        // as it was.
        p->protocol->providerConfiguration.erase("transport");
        if (auto err = p->saveToPreferences()) {
          log(slog::Level::Warn, fmt::format("[{}] transport clear: save failed: {}", reason, err->localizedDescription()));
        } else {
          saved = true;
        }
      }
    }
    if (!saved) return false;
    log(slog::Level::Info, fmt::format("[{}] transport clear: the saved VPN profile no longer carries a server configuration", reason));
  }
  // Also reached when there was nothing to clear, even with no profiles, where the sync returns
  // false.
  return true;
}

}  // namespace apptunnel
