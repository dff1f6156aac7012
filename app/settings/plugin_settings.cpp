// The plugin's settings actions, their sends to a running tunnel and the
// sign-in proof relay.
#include "app/settings/plugin_settings.h"

#include <fmt/format.h>

#include "app/signin/auth_proof_listener.h"
#include "platform/base/log.h"
#include "platform/base/task.h"
#include "platform/netext/defaults.h"

namespace appsettings {
namespace {

using nlohmann::json;

// The replace handler matters: with the default one, dump throws on text that is not valid UTF-8.
std::string compact(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

// The protocol is checked here because setSplitTunnel dereferences it once this returns true, just
// as sendToRunningTunnel relies on the connection.
bool sessionIsUp(const vpnprofiles::ProfilePtr& p) {
  if (!p || !p->protocol) return false;
  auto conn = p->connection();
  return conn && vpnprofiles::isUpStatus(conn->status());
}

}  // namespace

std::vector<std::string> settingsPaneURLs(const std::string& pane) {
  if (pane == "vpn")
    return {"x-apple.systempreferences:com.apple.Network-Settings.extension",
            "x-apple.systempreferences:com.apple.preference.network"};
  return {"x-apple.systempreferences:com.apple.ExtensionsPreferences",
          "x-apple.systempreferences:com.apple.LoginItems-Settings.extension",
          "x-apple.systempreferences:com.apple.preference.security?General"};
}

// The object must be owned by a shared_ptr, because its methods call shared_from_this and
// weak_from_this.
std::shared_ptr<PluginSettings> PluginSettings::Make(PluginSettingsDeps deps) {
  return std::make_shared<PluginSettings>(std::move(deps));
}

// These three are filled in so that later code can call them unchecked. The other callbacks and
// pointers may stay empty and are tested where they are used. The default main runs work on the
// calling thread.
PluginSettings::PluginSettings(PluginSettingsDeps deps) : deps_(std::move(deps)) {
  if (!deps_.log) deps_.log = [](const std::string& line) { slog::Info(line); };
  if (!deps_.main) deps_.main = [](std::function<void()> fn) { fn(); };
  if (!deps_.listener) deps_.listener = &appsignin::AuthProofListener::shared();
}

std::optional<std::string> PluginSettings::splitTunnelMessage(const json& settings) {
  if (!settings.is_object()) return std::nullopt;
  return compact(json{{"splitTunnel", settings}});
}

// The policy travels as a JSON string, not as a nested object: {"a":1} is sent as
// {"reconnectPolicy":"{\"a\":1}"}.
std::optional<std::string> PluginSettings::reconnectPolicyMessage(const std::string& policyText) {
  return compact(json{{"reconnectPolicy", policyText}});
}

// Both values go in as JSON string literals, so a quote inside a proof is escaped and does not end
// the literal. The inbox is set before the event fires, so a handler can already read it, and so
// can page code that starts listening later.
std::string PluginSettings::authProofScript(const std::string& ref, const std::string& proof) {
  std::string r = compact(json(ref)), p = compact(json(proof));
  return "try { window.__authProofInbox = {ref: " + r + ", proof: " + p + ", at: Date.now()}; " +
         "window.dispatchEvent(new CustomEvent('auth-proof', {detail: {ref: " + r + ", proof: " + p +
         "}})); } catch (e) {}";
}

void PluginSettings::runDetached(std::function<void()> fn) {
  if (deps_.detached) deps_.detached(std::move(fn));
  else base::spawn("plugin.settings", std::move(fn));
}

// An empty id means that the caller wants no answer. The page is held weakly, so an answer is
// dropped once the page is gone.
void PluginSettings::answer(const std::string& callbackId, bool success, const std::optional<json>& payload) {
  if (callbackId.empty()) return;
  if (auto page = deps_.page.lock()) page->sendCallback(callbackId, success, payload);
}

// Only the first argument is used. A missing one becomes null, which the policy setter refuses and
// the pane action replaces with "sysext". An unknown action does nothing and gets no answer.
void PluginSettings::dispatch(const std::string& action, const json& args, const std::string& callbackId) {
  const json first = args.is_array() && !args.empty() ? args[0] : json();
  if (action == "authProofListen") {
    authProofListen(first.is_string() ? first.get<std::string>() : std::string(), callbackId);
  } else if (action == "setSplitTunnel") {
    setSplitTunnel(first, callbackId);
  } else if (action == "setReconnectPolicy") {
    setReconnectPolicy(first, callbackId);
  } else if (action == "openSystemSettings") {
    openSettingsPane(first.is_string() ? first.get<std::string>() : std::string("sysext"));
  }
}

// ---- The sign-in proof ----

void PluginSettings::authProofListen(const std::string& ref, const std::string& callbackId) {
  // The old proof and token must go before the listener starts. A proof of an earlier request may
  // still be queued for the main thread, and the new token makes it stale.
  pendingAuthProof_.reset();
  int64_t token = ++authProofToken_;
  // The listener's callbacks may outlive this object, so they hold it weakly and carry their own
  // copy of main.
  std::weak_ptr<PluginSettings> weak = weak_from_this();
  auto main = deps_.main;
  deps_.listener->startListener(
      ref,
      [weak, token, main](const std::string& r, const std::string& proof) {
        // The token is compared after the hop, on the thread that changes it. A check before the
        // hop would miss a listen request made while the proof was waiting.
        main([weak, token, r, proof] {
          auto self = weak.lock();
          if (self && self->authProofToken_ == token) self->acceptAuthProof(r, proof);
        });
      },
      [weak, callbackId, main](std::optional<uint16_t> port, std::optional<std::string> err) {
        // No token test here: each request gets its own answer, even when a newer one has replaced
        // it.
        main([weak, callbackId, port, err] {
          auto self = weak.lock();
          if (!self) return;
          if (port) self->answer(callbackId, true, json{{"port", *port}});
          else self->answer(callbackId, false, json(err.value_or("auth proof listener failed")));
        });
      });
}

void PluginSettings::authProofClose() {
  pendingAuthProof_.reset();
  // Makes proofs already on their way to the main thread stale, which stopping the listener alone
  // would not do.
  ++authProofToken_;
  deps_.listener->stopListener();
}

void PluginSettings::acceptAuthProof(const std::string& ref, const std::string& proof) {
  // Stored before delivery, so that replayAuthProof can hand the proof over again if this delivery
  // reaches no page.
  pendingAuthProof_ = PendingProof{ref, proof, base::Now()};
  deliverAuthProof();
  if (deps_.showWindow && !(deps_.quitInProgress && deps_.quitInProgress())) deps_.showWindow();
}

// Delivery does not clear the proof. It stays until the next listen request, authProofClose or a
// replay that finds it too old.
void PluginSettings::deliverAuthProof() {
  if (!pendingAuthProof_) return;
  if (auto page = deps_.page.lock()) page->evaluateScript(authProofScript(pendingAuthProof_->ref, pendingAuthProof_->proof));
}

void PluginSettings::replayAuthProof() {
  if (!pendingAuthProof_) return;
  // Age counts from acceptance, not from the last delivery, so replays do not extend it. At
  // exactly the lifetime the proof is already too old.
  if (base::Now() - pendingAuthProof_->at >= deps_.proofLifetime) {
    pendingAuthProof_.reset();
    return;
  }
  deliverAuthProof();
}

// ---- Split tunnel ----

void PluginSettings::setSplitTunnel(const json& settings, const std::string& callbackId) {
  // Stored before the send, so that a tunnel which is not up yet can still get the new value from
  // replaySplitTunnel.
  if (deps_.defaults) (void)deps_.defaults->Set(kSplitTunnelConfigKey, settings);
  if (auto msg = splitTunnelMessage(settings)) sendToRunningTunnel(*msg, "split-tunnel");
  // A missing mode, or one that is not a string, counts as "off".
  std::string newMode = settings.is_object() && settings.contains("mode") && settings["mode"].is_string()
                            ? settings["mode"].get<std::string>()
                            : std::string("off");
  // The strong reference keeps the settings alive until the detached work has answered.
  auto self = shared_from_this();
  runDetached([self, newMode, callbackId] {
    vpnprofiles::ProfilePtr chosen;
    netext::NSErrorPtr err = self->deps_.chooseProfile ? self->deps_.chooseProfile(chosen) : nullptr;
    if (!err && sessionIsUp(chosen)) {
      // Without a stored start mode the new mode stands in for it, so no crossing is found and no
      // reconnect is asked for.
      std::string started = newMode;
      if (self->deps_.defaults) {
        if (auto s = self->deps_.defaults->GetString(kKsModeKey)) started = *s;
      }
      bool remoteOff = self->deps_.ksRemoteOff && self->deps_.ksRemoteOff();
      if (remoteOff) {
        // While the backend has the kill switch off, what counts is whether the running profile
        // still includes all networks. The start mode only goes into the log line.
        if (chosen->protocol->includeAllNetworks && newMode != "off") {
          self->deps_.log(fmt::format("[killswitch] the running tunnel was started with the kill switch {} (mode {}, "
                                      "now {}) -> reconnect needed",
                                      "the backend switched off (noKillSwitch)", started, newMode));
          self->answer(callbackId, true, json("reconnect"));
          return;
        }
      } else if ((started == "off") != (newMode == "off")) {
        self->deps_.log(fmt::format("[killswitch] split-tunnel mode crossed the off boundary while the tunnel is up "
                                    "(started with {}, now {}) -> reconnect needed",
                                    started, newMode));
        self->answer(callbackId, true, json("reconnect"));
        return;
      }
      self->answer(callbackId, true, std::nullopt);
      return;
    }
    // Also reached when the profiles fail to load or none is chosen. The sync runs before the
    // answer, so the page hears of success after it.
    if (self->deps_.syncKillSwitchWhileIdle) self->deps_.syncKillSwitchWhileIdle("setSplitTunnel");
    self->answer(callbackId, true, std::nullopt);
  });
}

// ---- Reconnect policy ----

void PluginSettings::setReconnectPolicy(const json& policy, const std::string& callbackId) {
  if (!policy.is_object()) {
    answer(callbackId, false, json("Missing/invalid reconnect policy"));
    return;
  }
  std::string text = compact(policy);
  // Read before the new policy is stored, because the reading may come from that stored policy.
  // Taken after Set, it would equal the later reading and hide the flip.
  bool before = deps_.ksRemoteOff && deps_.ksRemoteOff();
  if (deps_.defaults) (void)deps_.defaults->Set(kReconnectPolicyKey, text);
  if (auto msg = reconnectPolicyMessage(text)) sendToRunningTunnel(*msg, "reconnect-policy");
  bool after = deps_.ksRemoteOff && deps_.ksRemoteOff();
  // Only a flip of the switch leads to a sync; saving the same value again does not.
  if (after != before) {
    deps_.log(fmt::format("[killswitch] backend noKillSwitch={}: the saved manager follows it while no tunnel is up, "
                          "a running tunnel at its next connect",
                          after ? "true" : "false"));
    auto self = shared_from_this();
    runDetached([self] {
      if (self->deps_.syncKillSwitchWhileIdle) self->deps_.syncKillSwitchWhileIdle("noKillSwitch");
    });
  }
  answer(callbackId, true, std::nullopt);
}

// ---- Sends and replays ----

void PluginSettings::sendToRunningTunnel(std::string bytes, const char* what) {
  // The task may run after the caller has returned, so it owns the settings, the bytes and a copy
  // of the label.
  auto self = shared_from_this();
  std::string whatText = what;
  runDetached([self, bytes = std::move(bytes), whatText] {
    vpnprofiles::ProfilePtr chosen;
    netext::NSErrorPtr err = self->deps_.chooseProfile ? self->deps_.chooseProfile(chosen) : nullptr;
    if (err) {
      self->deps_.log("[vestrel] " + whatText + " send failed: " + err->localizedDescription());
      return;
    }
    if (!sessionIsUp(chosen)) return;  // the next session gets it at its start and in the replay
    std::optional<std::vector<uint8_t>> reply;
    // The reply is not used. A failure is only logged, since the page's answer does not wait for
    // this send.
    if (auto sendErr = chosen->connection()->sendProviderMessage(std::vector<uint8_t>(bytes.begin(), bytes.end()), reply))
      self->deps_.log("[vestrel] " + whatText + " send failed: " + sendErr->localizedDescription());
  });
}

void PluginSettings::replaySplitTunnel() {
  if (!deps_.defaults) return;
  auto v = deps_.defaults->Get(kSplitTunnelConfigKey);
  // A stored value that is not an object is skipped, just as splitTunnelMessage would refuse it.
  if (!v || !v->is_object()) return;
  if (auto msg = splitTunnelMessage(*v)) sendToRunningTunnel(*msg, "split-tunnel");
}

void PluginSettings::replayReconnectPolicy() {
  if (!deps_.defaults) return;
  // The policy was stored as compact text, so it is read as a string and sent on unchanged.
  auto v = deps_.defaults->GetString(kReconnectPolicyKey);
  if (!v) return;
  if (auto msg = reconnectPolicyMessage(*v)) sendToRunningTunnel(*msg, "reconnect-policy");
}

// ---- System settings ----

void PluginSettings::openSettingsPane(const std::string& pane) {
  if (!deps_.opener) return;
  // Stops at the first URL that opens. The general settings URL is tried only when all of the
  // pane's own URLs fail.
  for (const auto& url : settingsPaneURLs(pane))
    if (deps_.opener->openURL(url)) return;
  deps_.opener->openURL(kSettingsFallbackURL);
}

}  // namespace appsettings
