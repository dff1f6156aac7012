// The status side: the dispatcher of status changes, the status registry
// with its quick drops, the consent report, the activity query and the
// extension's last error.
#include <fmt/format.h>

#include "app/tunnel/vestrel_vpn.h"
#include "extension/errors/last_error.h"

namespace apptunnel {

// Records the latest status of an id and detects a quick drop: disconnected, after another status
// recorded at most goingDownMs ago. An invalid status leaves the record as it was, so connected,
// invalid, disconnected within 200 ms still counts as a drop.
void VestrelVpn::_sasNoteStatus(const std::string& id, int status) {
  if (status == kInvalid) return;
  const int64_t now = deps_.clock->nowMs();
  std::lock_guard<std::mutex> g(sasLock_);
  auto it = sasLastStatus_.find(id);
  // The earlier record is copied out before it is overwritten, because the test below needs its
  // status and time.
  std::optional<StatusRecord> prev;
  if (it != sasLastStatus_.end()) prev = it->second;
  sasLastStatus_[id] = {status, now};
  // A repeated disconnected is no drop, and neither is a first report, which has nothing before
  // it.
  if (status == kDisconnected && prev && prev->status != kDisconnected && now - prev->atMs <= times_.goingDownMs) {
    sasLastDropMs_ = now;
  }
}

// Only the records go; the time of the last drop stays, as it belongs to no id.
void VestrelVpn::_sasForgetOtherIds(const std::string& id) {
  std::lock_guard<std::mutex> g(sasLock_);
  std::erase_if(sasLastStatus_, [&](const auto& kv) { return kv.first != id; });
}

std::optional<int64_t> VestrelVpn::sasLastDropMs() {
  std::lock_guard<std::mutex> g(sasLock_);
  return sasLastDropMs_;
}

std::optional<int> VestrelVpn::sasLastStatus(const std::string& id) {
  std::lock_guard<std::mutex> g(sasLock_);
  auto it = sasLastStatus_.find(id);
  if (it == sasLastStatus_.end()) return std::nullopt;
  return it->second.status;
}

// Passes a change on only if the profile has a connection, a protocol and a tunnel id. The
// registry is updated before the observer is called, so an observer that asks for the last status
// finds the new one.
void VestrelVpn::vpnStatusChanged(const ProfilePtr& profile) {
  ConnectionPtr conn = profile ? profile->connection() : nullptr;
  if (!conn) {
    log(slog::Level::Debug, "Bad session in VestrelVpn.vpnStatusChanged");
    return;
  }
  if (!profile->protocol) {
    log(slog::Level::Debug, fmt::format("Bad manager in VestrelVpn.vpnStatusChanged session={} status={}",
                                        profile->localizedDescription, conn->status()));
    return;
  }
  auto id = tunnelIdOf(*profile);
  if (!id) {
    log(slog::Level::Warn, "Bad VPN Config: the tunnel provider configuration has no tunnel id (contents not logged)");
    return;
  }
  log(slog::Level::Debug, fmt::format("VestrelVpn received status change for {}: {}", *id, conn->status()));
  _sasNoteStatus(*id, conn->status());
  // Holds once per drop: while a sync is pending, further drops schedule nothing.
  if (_ocIdleSyncDue(*id, conn->status())) {
    log(slog::Level::Info, "[killswitch] idle sync scheduled in 5 s: the tunnel went .disconnected");
    deps_.runDetached("vpn.idle-sync", [this] {
      deps_.clock->sleepMs(times_.idleSyncDelayMs);
      // Called after the wait and before the sync, so that a drop from here on can schedule a new
      // one.
      _ocIdleSyncFired();
      syncKillSwitchWhileIdle("disconnected");
    });
  }
  if (vpnStatusObserver_) vpnStatusObserver_(conn->status(), *id);
}

void VestrelVpn::_vcReport(const std::string& consent, const std::string& id, int64_t ms, const std::string& detail) {
  if (consent == "pending") {
    log(slog::Level::Info,
        "[connect] no VPN profile of this app yet: its save waits on the system's \"Add VPN Configurations\" prompt - "
        "the page is told, its connect watchdog waits too (fix110)");
  } else {
    log(slog::Level::Info, fmt::format("[connect] the system's \"Add VPN Configurations\" prompt: {} after {} ms{} (fix110)",
                                       consent, ms, detail.empty() ? "" : " (" + detail + ")"));
  }
  // The observer hears of each report, "pending" included, but gets neither the time nor the
  // detail.
  if (vpnConsentObserver_) vpnConsentObserver_(consent, id);
}

// Without an id the answer is no, and the stored profiles are not loaded.
bool VestrelVpn::isActive(const std::optional<std::string>& id) {
  if (!id) return false;
  auto profile = getTunnelManager(id);
  // The id is compared again, so a profile found under another id does not count as active.
  if (!profile || tunnelIdOf(*profile) != *id) return false;
  auto conn = profile->connection();
  return conn && isUpStatus(conn->status());
}

// Has three results: nothing when the extension keeps no error, the kept error with its own code
// and JSON, or an internal error when the extension could not be asked or its reply not decoded. A
// caller must not take the last for the reason of the disconnect.
std::optional<VestrelError> VestrelVpn::fetchExtensionLastDisconnectError(Connection& session) {
  const std::string text = "fetchLastDisconnectDetailedJsonError";
  log(slog::Level::Debug, fmt::format("Calling Extension IPC: {}", text));
  std::optional<std::vector<uint8_t>> reply;
  std::string failure;
  if (auto err = session.sendProviderMessage(std::vector<uint8_t>(text.begin(), text.end()), reply)) {
    failure = err->localizedDescription();
  } else if (!reply) {
    // The message went through but brought no data, which means that no error is kept.
    log(slog::Level::Debug, "Extension IPC returned with nil error");
    return std::nullopt;
  } else {
    auto rec = vestrelerrors::LastErrorIPCData::Decode(*reply);
    if (rec.ok()) {
      log(slog::Level::Debug, fmt::format("Extension IPC returned with {}", rec->description()));
      return VestrelError::DetailedJsonError(rec->errorCode, rec->errorJson);
    }
    failure = rec.error().Text();
  }
  log(slog::Level::Error, fmt::format("Failed to invoke VPN Extension IPC: {}", failure));
  return VestrelError::InternalError("IPC fetchLastDisconnectError failed: " + failure);
}

}  // namespace apptunnel
