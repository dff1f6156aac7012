// The app's tunnel controller: keeps the app's one VPN profile with its
// kill-switch flags, starts the Wendrow session and follows it until it is
// connected or has failed, stops it, reports status and consent, keeps the
// kill switch in line with the settings while idle and asks the extension
// for its last error.
//
//   VestrelVpn vpn(deps);
//   vpn.onVpnStatusChange([](int status, const std::string& id) { ... });
//   if (auto err = vpn.start("t1", std::nullopt, configText)) { ... err->code() ... }
//   vpn.stop("t1");
//
// Operations block their calling task; none holds a lock across a wait.
// The start raises (answers) a VestrelError; every other operation turns
// its failures into a log line and a neutral answer.
//
// Thread-safety: every public operation may run on any thread, at the same
// time as the others.  The observers are set once, before the first start.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/tunnel/clock.h"
#include "app/tunnel/profiles.h"
#include "app/tunnel/start_watch.h"
#include "extension/errors/vestrel_error.h"
#include "platform/base/log.h"
#include "platform/netext/defaults.h"

namespace apptunnel {

using vestrelerrors::VestrelError;

struct ControllerDeps {
  ProfileStore* store = nullptr;  // outlives the controller
  Clock* clock = nullptr;         // outlives the controller
  netext::UserDefaultsPtr defaults;  // the app's standard defaults
  std::string bundleId = "com.zephlin.macos.native.client";
  // Runs `fn` as a detached task; the default spawns a thread.
  std::function<void(std::string name, std::function<void()> fn)> runDetached;
  // The controller's log; the default writes to the structured log.
  std::function<void(slog::Level, const std::string&)> log;
  // The names of other VPNs' interfaces that are up now, sorted, each once;
  // none when unset.
  std::function<std::vector<std::string>()> foreignVpns;
  // Schedules the "launch" idle sync 5 s after creation.
  bool syncAtLaunch = true;
};

// Times of the controller, in milliseconds.
struct ControllerTimes {
  int64_t idlePollMs = 50;          // between two probes of the previous-session wait
  int64_t quickDropMs = 700;        // a quick drop younger than this holds a start back
  int64_t idleGiveUpMs = 5000;      // the previous-session wait gives up after this
  int64_t goingDownMs = 9999;       // a status 5 record counts this long
  int64_t changeWaitMs = 1000;      // longest single wait for a status change
  int64_t notTakenMs = 3000;        // a session never seen up in this time is not taken
  int64_t extraStartWithinMs = 20000;  // a second start only within this time of the call
  int64_t stopWaitMs = 3000;        // a stop waits this long for disconnected
  int64_t idleSyncDelayMs = 5000;   // launch and "disconnected" idle syncs wait this long
};

class VestrelVpn {
 public:
  explicit VestrelVpn(ControllerDeps deps, ControllerTimes times = {});
  VestrelVpn(const VestrelVpn&) = delete;
  VestrelVpn& operator=(const VestrelVpn&) = delete;

  using StatusObserver = std::function<void(int status, const std::string& id)>;
  using ConsentObserver = std::function<void(const std::string& consent, const std::string& id)>;
  void onVpnStatusChange(StatusObserver fn) { vpnStatusObserver_ = std::move(fn); }
  void onVpnConsent(ConsentObserver fn) { vpnConsentObserver_ = std::move(fn); }

  // Returns nullopt once the session is connected, else the error.
  std::optional<VestrelError> start(const std::string& id, const std::optional<std::string>& name,
                                    const std::string& transport);
  void stop(const std::string& id);
  void stopActiveVpn();
  bool syncKillSwitchWhileIdle(const std::string& reason);
  bool clearSavedTransportWhileIdle(const std::string& reason);
  bool isActive(const std::optional<std::string>& id);
  // The status dispatcher; `profile` is null for a change that is not about
  // a tunnel profile.
  void vpnStatusChanged(const ProfilePtr& profile);
  void _vcReport(const std::string& consent, const std::string& id, int64_t ms, const std::string& detail);

  // Profile and kill switch.
  ProfilePtr getTunnelManager(const std::optional<std::string>& id);
  struct Setup {
    ProfilePtr profile;
    netext::NSErrorPtr error;
  };
  Setup setupVpn(const std::string& id, const std::string& name, const std::string& transport);
  bool setConnectVpnOnDemand(const ProfilePtr& profile, bool enabled);
  bool ksRemoteOff() const;
  std::string splitTunnelMode() const;
  bool killSwitchWanted() const { return !ksRemoteOff() && splitTunnelMode() == "off"; }
  nlohmann::json _stStartOptions() const;
  void _ksNoteStart(int64_t delta);
  int64_t startsInFlight();

  // Previous-session wait and start watch.
  enum class Idle { down, stopCame, goesAnyway };
  struct Probe {
    int status = kDisconnected;
    int64_t stops = 0;
    bool stale = false;
    int64_t sinceDrop = -1;
  };
  Idle awaitIdle(int64_t since, int attempt, const std::string& before, const std::function<Probe()>& probe);
  Probe sasIdleProbe(const std::string& id, int64_t gen0, const ConnectionPtr& conn);
  enum class Outcome { connected, ended, notTaken, stopCame };
  Outcome awaitOutcome(StartWatch& watch, const std::string& id, int64_t gen0);
  std::optional<VestrelError> _sasFollow(const ProfilePtr& profile, const std::string& id, int64_t gen0);

  // Stop bookkeeping and the status registry.
  void stopSession(const ProfilePtr& profile);
  void _sasStopBegin(const std::optional<std::string>& id);
  void _sasStopEnd();
  int64_t _sasGen(const std::string& id);
  int64_t sasStopsInFlight();
  void _sasNoteStatus(const std::string& id, int status);
  void _sasForgetOtherIds(const std::string& id);
  std::optional<int64_t> sasLastDropMs();
  std::optional<int> sasLastStatus(const std::string& id);

  // Idle sync due rule.
  bool _ocIdleSyncDue(const std::string& id, int status);
  void _ocIdleSyncFired();

  std::optional<VestrelError> fetchExtensionLastDisconnectError(Connection& session);

  // Notes on other VPNs around a start; they never hold a start back.
  void _fvNoteSave(const std::string& id, bool wasEnabled, bool adding);
  void _fvNoteSaved(const std::string& id);
  bool _fvAwaitForeignDown(const std::string& id, int64_t gen0, int attempt, int64_t waitedMs, bool includeAll);
  void _fvSettleSwitch(const std::string& id, int64_t gen0, int attempt, int64_t waitedMs, bool includeAll);

  const std::string& providerBundleIdentifier() const { return providerBundleId_; }

 private:
  void log(slog::Level l, const std::string& text) const { deps_.log(l, text); }
  std::pair<std::optional<VestrelError>, bool> _sasExtensionError(Connection& session);
  // One attempt's outcome handling (steps 14 to 16 of the start).
  std::optional<VestrelError> afterOutcome(Outcome o, int attempt, const ProfilePtr& profile,
                                           const ConnectionPtr& session);
  std::optional<VestrelError> startGuarded(const std::string& id, const std::optional<std::string>& name,
                                           const std::string& transport);

  ControllerDeps deps_;
  ControllerTimes times_;
  std::string providerBundleId_;
  StatusObserver vpnStatusObserver_;
  ConsentObserver vpnConsentObserver_;

  // Start guard: startGuardLock guards the two fields.
  std::mutex startGuardLock_;
  int64_t startsInFlight_ = 0;
  bool idleJobRunning_ = false;

  // Status registry and stop bookkeeping; sasLock guards them all.
  struct StatusRecord {
    int status;
    int64_t atMs;
  };
  std::mutex sasLock_;
  std::map<std::string, StatusRecord> sasLastStatus_;
  std::optional<int64_t> sasLastDropMs_;
  std::map<std::string, int64_t> sasStopCountById_;
  int64_t sasStopCountAll_ = 0;
  int64_t sasStopsInFlight_ = 0;

  // Notes on other VPNs per tunnel id; fvNotesLock guards them.
  struct FvNote {
    bool wasEnabled = false;
    std::vector<std::string> utuns;  // sorted, each once
    int64_t savedAtMs = -1;
  };
  std::mutex fvNotesLock_;
  std::map<std::string, FvNote> fvNotes_;

  // Idle-sync due registry; idleSyncLock guards it.
  std::mutex idleSyncLock_;
  std::map<std::string, int> idleSyncLastStatus_;
  bool idleSyncPending_ = false;
};

}  // namespace apptunnel
