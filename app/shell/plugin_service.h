// VestrelPluginBridge serves the page service "VestrelPlugin": start, stop
// and query the tunnel through the tunnel controller, activation of the
// system extension before a start, status and consent reports on the
// callback the page keeps, the page's native cards, the core's method
// channel, and the set-up of the app core's data and log folders.
//
//   VestrelPluginBridge plugin(deps);
//   plugin.setup(bridge);                       // once the web view exists
//   plugin.dispatchAction("start", args, "cb7");  // answers later
//
// Thread-safety: setup, dispatchAction and the card calls run on the main
// thread; the VPN, core and settings work runs as detached tasks whose
// answers go through the bridge (which moves them to the main thread);
// reportVpnStatus and reportVpnConsent run on the controller's threads and
// touch only `lastReportedStatus_` (atomic) and the bridge.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "app/shell/cordova_bridge.h"
#include "extension/errors/vestrel_error.h"

namespace appshell {

using vestrelerrors::VestrelError;

// The tunnel controller as the plugin uses it.
class TunnelControl {
 public:
  virtual ~TunnelControl() = default;
  using StatusObserver = std::function<void(int status, const std::string& id)>;
  using ConsentObserver = std::function<void(const std::string& consent, const std::string& id)>;
  virtual std::optional<VestrelError> start(const std::string& id, const std::optional<std::string>& name,
                                            const std::string& transport) = 0;
  virtual void stop(const std::string& id) = 0;
  virtual bool isActive(const std::optional<std::string>& id) = 0;
  virtual bool clearSavedTransportWhileIdle(const std::string& reason) = 0;
  virtual void onVpnStatusChange(StatusObserver fn) = 0;
  virtual void onVpnConsent(ConsentObserver fn) = 0;
};

// The state of the packet-tunnel extension's activation.
enum class ExtensionState { unknown, needsApproval, activated, pendingReboot, failed };

class ExtensionActivation {
 public:
  virtual ~ExtensionActivation() = default;
  virtual ExtensionState state() = 0;
  // Requests activation; `done` runs on the main thread with the outcome.
  virtual void activateExtension(std::function<void(bool ok, const std::string& message)> done) = 0;
  // Runs (on the main thread) each time the extension became active.
  virtual void setOnActivated(std::function<void()> hook) = 0;
};

// The quit sequence's counters as the plugin uses them.
class QuitCounters {
 public:
  virtual ~QuitCounters() = default;
  virtual bool isQuitting() = 0;
  virtual void noteStartBegan() = 0;
  virtual void noteStartEnded() = 0;
  virtual void noteClearBegan() = 0;
  virtual void noteClearEnded() = 0;
};

// Page status: 0 connected, 1 disconnected, 2 connecting (also
// reasserting), 3 disconnecting; nullopt for invalid and unknown values.
std::optional<int> pageStatusFor(int connectionStatus);

class VestrelPluginBridge : public std::enable_shared_from_this<VestrelPluginBridge> {
 public:
  using Runner = std::function<void(std::function<void()>)>;
  struct CoreResult {
    std::string value;
    std::optional<std::string> errorJson;  // the platform error's JSON
    bool present = true;                   // false: no result object
  };
  struct Deps {
    TunnelControl* vpn = nullptr;              // outlives the plugin
    ExtensionActivation* extension = nullptr;  // outlives the plugin
    QuitCounters* quit = nullptr;              // outlives the plugin
    Runner main;                   // a later turn of the main thread
    Runner detached;               // a task off the main thread
    std::function<void(int ms, std::function<void()>)> mainAfter;
    // Notifications: roskaVpnStatus and roskaUiLanguage.
    std::function<void(int pageStatus)> postVpnStatus;
    std::function<void(const std::string& lang)> postUiLanguage;
    std::function<void()> beginAppQuit;
    std::function<void()> showRestartAlert;
    // The core linked into the app.
    std::function<CoreResult(const std::string& method, const std::string& input)> invokeMethod;
    // Sets the core's data folder; false when the core has no back-end record.
    std::function<bool(const std::string& dataDir)> setCoreDataDir;
    // The user's Application Support folder, made when missing.
    std::function<std::optional<std::string>()> applicationSupport;
    // The state and log folder the running tunnel's core writes, which the
    // app's core reads; empty: a folder of the app's own ("singbox-logs" in
    // its data folder), used when it can be written.
    std::string tunnelCoreFolder;
    std::string bundleId = "com.zephlin.macos.native.client";
    // The settings half of the service ("authProofListen", "setSplitTunnel",
    // "setReconnectPolicy", "openSystemSettings", "nativeReady"'s proof
    // replay and the replays after a connect); absent parts answer
    // success without payload and replay nothing.
    std::function<void(const std::string& action, const nlohmann::json& args, const std::string& callbackId)> settingsAction;
    std::function<void()> replaySplitTunnel, replayReconnectPolicy, replayAuthProof;
    std::function<void()> authProofClose;
  };

  explicit VestrelPluginBridge(Deps deps);

  void setup(std::weak_ptr<CordovaBridge> bridge);
  void dispatchAction(const std::string& action, const nlohmann::json& args, const std::string& callbackId);

  void reportVpnStatus(int connectionStatus, const std::string& id);
  void reportVpnConsent(const std::string& consent, const std::string& id);

  void showNativeCard(const std::string& kind);
  void replayNativeCard();
  void showRebootCard();
  void showExtensionTroubleshooting();
  // Read and cleared by the app delegate too.
  std::optional<std::string> pendingCard;

  // The start-up status report: the page status of a profile's connection
  // status (2 → 2, 3 → 0, 4 → 2, 5 → 3, anything else → 1).
  static int savedPageStatus(int connectionStatus);
  void postSavedVpnStatus(std::optional<int> connectionStatus);

  std::shared_ptr<CordovaBridge> bridge() const { return bridge_.lock(); }
  std::optional<std::string> statusCallbackId() const {
    std::lock_guard<std::mutex> g(callbackLock_);
    return statusCallbackId_;
  }
  int lastReportedStatus() const { return lastReportedStatus_.load(); }

 private:
  void start(const nlohmann::json& args, const std::string& callbackId);
  void runStart(const nlohmann::json& args, const std::string& callbackId);
  void answer(const std::string& callbackId, bool success, const Payload& payload);
  void answerMarshalled(const std::string& callbackId, const VestrelError& error);
  void clearCard();

  Deps deps_;
  std::weak_ptr<CordovaBridge> bridge_;
  mutable std::mutex callbackLock_;
  std::optional<std::string> statusCallbackId_;  // guarded by callbackLock_
  std::atomic<int> lastReportedStatus_{-1};
};

}  // namespace appshell
