// The VPN profile: choosing one among the saved ones, writing it before a
// start, the on-demand switch and the kill-switch rule.
#include <fmt/format.h>

#include <algorithm>

#include "app/tunnel/vestrel_vpn.h"
#include "platform/base/task.h"

namespace apptunnel {

namespace {

void defaultControllerLog(slog::Level l, const std::string& text) {
  slog::detail::log(l, text, "file", "VestrelTunnel/VestrelVpn");
}

}  // namespace

// Fills in a missing logger and task runner before it registers with the store, so a status
// callback finds both in place. The status observer and the launch task hold a plain this pointer,
// so the controller must still exist whenever they run.
VestrelVpn::VestrelVpn(ControllerDeps deps, ControllerTimes times) : deps_(std::move(deps)), times_(times) {
  if (!deps_.log) deps_.log = defaultControllerLog;
  if (!deps_.runDetached) {
    deps_.runDetached = [](std::string name, std::function<void()> fn) { base::spawn(std::move(name), std::move(fn)); };
  }
  providerBundleId_ = deps_.bundleId + ".Wendrow";
  deps_.store->observeAllStatus([this](const ProfilePtr& p) { vpnStatusChanged(p); });
  if (deps_.syncAtLaunch) {
    deps_.runDetached("vpn.launch-sync", [this] {
      deps_.clock->sleepMs(times_.idleSyncDelayMs);
      syncKillSwitchWhileIdle("launch");
    });
  }
}

// The policy is stored as JSON text, so it is parsed here, with exceptions turned off: bad text
// gives a discarded value, which the object check rejects. Only a real boolean true switches the
// kill switch off; {"noKillSwitch":1} reads as false.
bool VestrelVpn::ksRemoteOff() const {
  auto text = deps_.defaults->GetString("roskaReconnectPolicy");
  if (!text) return false;
  auto doc = nlohmann::json::parse(*text, nullptr, false);
  if (!doc.is_object()) return false;
  auto it = doc.find("noKillSwitch");
  if (it == doc.end() || !it->is_boolean()) return false;
  return it->get<bool>();
}

// A missing config, one that is no object, and a mode that is missing or no string all read as
// "off", the one mode with which setupVpn turns the kill switch on. Other strings are returned
// unchecked, so an unknown mode turns it off.
std::string VestrelVpn::splitTunnelMode() const {
  auto v = deps_.defaults->Get("roskaSplitTunnelConfig");
  if (!v || !v->is_object()) return "off";
  auto it = v->find("mode");
  if (it == v->end() || !it->is_string()) return "off";
  return it->get<std::string>();
}

// Hands the split config over as one serialized string under its own key. An empty object means
// the session starts without split settings; a config that cannot be serialized does not stop the
// start.
nlohmann::json VestrelVpn::_stStartOptions() const {
  auto v = deps_.defaults->Get("roskaSplitTunnelConfig");
  if (!v || !v->is_object()) return nlohmann::json::object();
  // Our defaults hold JSON only, so any stored dictionary serializes; a
  // text that is not UTF-8 does not.
  try {
    return nlohmann::json{{"roskaSplitTunnel", v->dump()}};
  } catch (const nlohmann::json::exception&) {
    return nlohmann::json::object();
  }
}

// A count and not a flag, so that one start ending does not hide another still running. Each +1
// needs its -1, which start() gives on the throwing path too.
void VestrelVpn::_ksNoteStart(int64_t delta) {
  std::lock_guard<std::mutex> g(startGuardLock_);
  startsInFlight_ += delta;
}

int64_t VestrelVpn::startsInFlight() {
  std::lock_guard<std::mutex> g(startGuardLock_);
  return startsInFlight_;
}

// Picks in this order: the asked id while up, the asked id in any state, any profile that is up,
// the first saved one. With x down and y up, asking for x gives x, and asking for z gives y. The
// result can therefore carry another id or be down, so callers must check. Null stands for a
// failed load as well as for an empty store.
ProfilePtr VestrelVpn::getTunnelManager(const std::optional<std::string>& id) {
  std::vector<ProfilePtr> all;
  if (auto err = deps_.store->loadAllFromPreferences(all)) {
    log(slog::Level::Error, fmt::format("Failed to get tunnel manager: {}", err->localizedDescription()));
    return nullptr;
  }
  if (all.empty()) {
    log(slog::Level::Debug, "VestrelVpn.getTunnelManager: No managers found");
    return nullptr;
  }
  std::optional<size_t> sameActive, same, active;
  for (size_t i = 0; i < all.size(); ++i) {
    auto pid = tunnelIdOf(*all[i]);
    auto conn = all[i]->connection();
    bool up = conn && isUpStatus(conn->status());
    if (id && pid == *id) {
      // The first match of each kind is kept. With two profiles of id x, the first down and the
      // second up, same is 0 and sameActive is 1, and the second is returned.
      if (up && !sameActive) sameActive = i;
      if (!same) same = i;
    }
    if (up && !active) active = i;
  }
  size_t index = 0;
  if (id && sameActive) index = *sameActive;
  else if (id && same) index = *same;
  else if (active) index = *active;
  if (index > 0) {
    log(slog::Level::Info, fmt::format("[vpn-profile] {} saved profiles: #{} is the one asked about, not the first",
                                       all.size(), index));
  }
  return all[index];
}

// Rewrites one saved profile and returns it ready to start. Without a profile of this id the first
// saved one is taken over, whatever its id, and a new one is made only when the store is empty. On
// failure the returned profile is null and the error is set.
VestrelVpn::Setup VestrelVpn::setupVpn(const std::string& id, const std::string& name, const std::string& transport) {
  std::vector<ProfilePtr> all;
  if (auto err = deps_.store->loadAllFromPreferences(all)) return {nullptr, err};
  const size_t n = all.size();
  ProfilePtr profile;
  for (auto& p : all) {
    if (tunnelIdOf(*p) == id) {
      profile = p;
      break;
    }
  }
  if (!profile) profile = n > 0 ? all[0] : deps_.store->makeProfile();

  profile->localizedDescription = name;
  profile->onDemandRules = false;
  profile->onDemandEnabled = false;
  TunnelProtocol proto;
  proto.serverAddress = "Vestrel";
  proto.providerBundleIdentifier = providerBundleId_;
  proto.providerConfiguration = {{"id", id}, {"transport", transport}};
  const std::string mode = splitTunnelMode();
  (void)deps_.defaults->Set("splitTunnel.ksMode", mode);
  const bool remoteOff = ksRemoteOff();
  // Both conditions must hold: mode "off" gives true, mode "manual" gives false, and mode "off"
  // with the backend's noKillSwitch gives false.
  const bool ks = !remoteOff && mode == "off";
  proto.includeAllNetworks = ks;
  proto.excludeLocalNetworks = ks;
  const char* word = ks ? "true" : "false";
  log(slog::Level::Info, fmt::format("[killswitch] includeAllNetworks={} excludeLocalNetworks={} splitTunnel.mode={}{}",
                                     word, word, mode, remoteOff ? " (kill switch off by the backend: noKillSwitch)" : ""));
  profile->protocol = std::move(proto);
  // Has to come before enabled is set, because the note keeps whether our profile was the enabled
  // one before this save.
  _fvNoteSave(id, profile->enabled, false);
  profile->enabled = true;

  const int64_t t0 = deps_.clock->nowMs();
  // n was counted before the save, so consent is reported only when the first profile is being
  // added; rewriting an existing one reports nothing.
  if (n == 0) _vcReport("pending", id, 0, "");
  if (auto err = profile->saveToPreferences()) {
    if (n == 0) {
      const bool denied = err->domain == kNEVPNErrorDomain && err->code == 5;
      _vcReport(denied ? "denied" : "failed", id, deps_.clock->nowMs() - t0, fmt::format("{} {}", err->domain, err->code));
    }
    return {nullptr, err};
  }
  _fvNoteSaved(id);
  if (n == 0) _vcReport("granted", id, deps_.clock->nowMs() - t0, "");
  // Reads the saved state back before the session is used. If this fails the caller gets an error
  // although the profile is already saved, and for a first profile after "granted" was reported.
  if (auto err = profile->loadFromPreferences()) return {nullptr, err};
  return {profile, nullptr};
}

// A null profile counts as success, so callers need no check. The profile is reloaded before the
// change, so the save builds on the stored settings and not on an old copy.
bool VestrelVpn::setConnectVpnOnDemand(const ProfilePtr& profile, bool enabled) {
  if (!profile) return true;
  auto fail = [&](const netext::NSErrorPtr& err) {
    log(slog::Level::Error, fmt::format("Failed to set VPN on demand to {}: {}", enabled ? 1 : 0, err->localizedDescription()));
    return false;
  };
  if (auto err = profile->loadFromPreferences()) return fail(err);
  profile->onDemandEnabled = enabled;
  if (auto err = profile->saveToPreferences()) return fail(err);
  return true;
}

// Notes on other VPNs around a save: this platform neither waits for a
// foreign VPN to go down nor restarts after the switch; the start logs what
// it found.
void VestrelVpn::_fvNoteSave(const std::string& id, bool wasEnabled, bool adding) {
  // Fetched before the lock is taken, so the callback never runs while fvNotesLock_ is held.
  std::vector<std::string> current = deps_.foreignVpns ? deps_.foreignVpns() : std::vector<std::string>{};
  std::lock_guard<std::mutex> g(fvNotesLock_);
  FvNote note{wasEnabled, current, -1};
  // With adding, the earlier note is merged in; without it, the old note is replaced. A note of
  // tun9 with true, followed by ppp0 and wg1 with false, becomes ppp0, tun9, wg1 with false, and
  // the earlier save time is kept.
  if (auto it = fvNotes_.find(id); adding && it != fvNotes_.end()) {
    note.wasEnabled = it->second.wasEnabled && wasEnabled;
    note.utuns.insert(note.utuns.end(), it->second.utuns.begin(), it->second.utuns.end());
    note.savedAtMs = it->second.savedAtMs;
  }
  // std::unique drops only neighbouring duplicates, so the list must be sorted first.
  std::sort(note.utuns.begin(), note.utuns.end());
  note.utuns.erase(std::unique(note.utuns.begin(), note.utuns.end()), note.utuns.end());
  fvNotes_[id] = std::move(note);
}

void VestrelVpn::_fvNoteSaved(const std::string& id) {
  const int64_t now = deps_.clock->nowMs();
  std::lock_guard<std::mutex> g(fvNotesLock_);
  if (auto it = fvNotes_.find(id); it != fvNotes_.end()) it->second.savedAtMs = std::max(it->second.savedAtMs, now);
}

// Only logs, and returns true on each path. The note is copied and left in the map, because
// _fvSettleSwitch still needs it.
bool VestrelVpn::_fvAwaitForeignDown(const std::string& id, int64_t, int, int64_t, bool) {
  FvNote note;
  {
    std::lock_guard<std::mutex> g(fvNotesLock_);
    auto it = fvNotes_.find(id);
    if (it == fvNotes_.end()) return true;
    note = it->second;
  }
  if (note.utuns.empty()) return true;
  std::string list;
  for (auto& n : note.utuns) list += (list.empty() ? "" : ",") + n;
  if (note.wasEnabled) {
    log(slog::Level::Info, fmt::format("[connect] connecting over a foreign VPN ({} up at save): our profile was the enabled one, no wait", list));
  } else {
    log(slog::Level::Info, fmt::format("[connect] connecting over a foreign VPN ({} up at save, our profile was not the enabled one): no wait on this platform", list));
  }
  return true;
}

// Takes the note out of the map, so it must run after _fvAwaitForeignDown, and a second call for
// the same id logs nothing.
void VestrelVpn::_fvSettleSwitch(const std::string& id, int64_t, int, int64_t, bool) {
  std::optional<FvNote> note;
  {
    std::lock_guard<std::mutex> g(fvNotesLock_);
    if (auto it = fvNotes_.find(id); it != fvNotes_.end()) {
      note = std::move(it->second);
      fvNotes_.erase(it);
    }
  }
  if (!note || note->wasEnabled) return;
  const int64_t now = deps_.clock->nowMs();
  // A negative time means that no save was noted as finished; the age is then logged as 0 ms.
  const int64_t savedAt = note->savedAtMs < 0 ? now : note->savedAtMs;
  log(slog::Level::Info, fmt::format("[connect] the save switched the enabled VPN profile to ours {} ms ago: no settle, no restart on this platform", now - savedAt));
}

}  // namespace apptunnel
