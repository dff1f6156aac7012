// The settings half of the page's VPN plugin service: the split-tunnel and
// reconnect-policy settings (stored, sent to a running tunnel, replayed
// after each connect), the relay of a sign-in proof from the loopback
// listener into the page, and the system settings panes.
//
//   appsettings::PluginSettings settings(deps);
//   pluginDeps.settingsAction = [&](auto& a, auto& args, auto& cb) { settings.dispatch(a, args, cb); };
//   pluginDeps.replaySplitTunnel = [&] { settings.replaySplitTunnel(); };
//   pluginDeps.replayReconnectPolicy = [&] { settings.replayReconnectPolicy(); };
//   pluginDeps.replayAuthProof = [&] { settings.replayAuthProof(); };
//   pluginDeps.authProofClose = [&] { settings.authProofClose(); };
//
// The plugin service checks the actions' arguments before they get here
// ("Missing ref", "Missing split tunnel config"); "openSystemSettings" gets
// the pane as the first argument and no callback.
//
// Thread-safety: dispatch, the replays, authProofClose and the proof
// callbacks belong to the main thread; the follow-up and send work runs on
// `detached` tasks and answers the page from there (the page bridge moves
// answers to the main thread).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/common/page_answers.h"
#include "platform/base/time.h"
#include "platform/vpnprofiles/profiles.h"

namespace netext {
class UserDefaults;
}
namespace appsignin {
class AuthProofListener;
}

namespace appsettings {

// Standard-defaults keys.
inline constexpr const char* kSplitTunnelConfigKey = "roskaSplitTunnelConfig";
inline constexpr const char* kReconnectPolicyKey = "roskaReconnectPolicy";
inline constexpr const char* kKsModeKey = "splitTunnel.ksMode";

// Opens a system settings URL; true when it opened.
class SettingsOpener {
 public:
  virtual ~SettingsOpener() = default;
  virtual bool openURL(const std::string& url) = 0;
};

// The URLs tried for a pane, in order ("vpn", anything else), and the
// fallback.
std::vector<std::string> settingsPaneURLs(const std::string& pane);
inline constexpr const char* kSettingsFallbackURL = "x-apple.systempreferences:";

struct PluginSettingsDeps {
  std::shared_ptr<netext::UserDefaults> defaults;
  std::weak_ptr<appcommon::PageAnswers> page;
  // Loads the app's profiles and chooses the plugin's one (none: nullptr);
  // an error when the profiles could not be loaded.
  std::function<netext::NSErrorPtr(vpnprofiles::ProfilePtr& chosen)> chooseProfile;
  // The controller's noKillSwitch reading and its idle kill-switch sync.
  std::function<bool()> ksRemoteOff;
  std::function<void(const std::string& reason)> syncKillSwitchWhileIdle;
  appsignin::AuthProofListener* listener = nullptr;  // default: the shared one
  SettingsOpener* opener = nullptr;                  // outlives the settings
  // Brings the app's window to the front (none: nothing to show).
  std::function<void()> showWindow;
  std::function<bool()> quitInProgress;
  std::function<void(std::function<void()>)> main;      // the main thread (default: at once)
  std::function<void(std::function<void()>)> detached;  // default: a task
  std::function<void(const std::string&)> log;          // default: the structured log
  // How long an accepted proof may be replayed.
  base::Duration proofLifetime = std::chrono::seconds(1800);
};

class PluginSettings : public std::enable_shared_from_this<PluginSettings> {
 public:
  static std::shared_ptr<PluginSettings> Make(PluginSettingsDeps deps);
  explicit PluginSettings(PluginSettingsDeps deps);

  // "authProofListen", "setSplitTunnel", "setReconnectPolicy",
  // "openSystemSettings".
  void dispatch(const std::string& action, const nlohmann::json& args, const std::string& callbackId);
  void replaySplitTunnel();
  void replayReconnectPolicy();
  void replayAuthProof();
  void authProofClose();

  // The provider messages, as sent.
  static std::optional<std::string> splitTunnelMessage(const nlohmann::json& settings);
  static std::optional<std::string> reconnectPolicyMessage(const std::string& policyText);
  // The script that hands a proof to the page.
  static std::string authProofScript(const std::string& ref, const std::string& proof);

 private:
  struct PendingProof {
    std::string ref, proof;
    base::TimePoint at;
  };
  void authProofListen(const std::string& ref, const std::string& callbackId);
  void acceptAuthProof(const std::string& ref, const std::string& proof);
  void deliverAuthProof();
  void setSplitTunnel(const nlohmann::json& settings, const std::string& callbackId);
  void setReconnectPolicy(const nlohmann::json& policy, const std::string& callbackId);
  void sendToRunningTunnel(std::string bytes, const char* what);
  void openSettingsPane(const std::string& pane);
  void answer(const std::string& callbackId, bool success, const std::optional<nlohmann::json>& payload);
  void runDetached(std::function<void()> fn);

  PluginSettingsDeps deps_;
  // Main thread only:
  std::optional<PendingProof> pendingAuthProof_;
  int64_t authProofToken_ = 0;
};

}  // namespace appsettings
