/*
 * Carries out the page's plugin actions and reports VPN state back to the page. dispatchAction
 * checks the arguments, passes work on the VPN or the core to deps_.detached and interface work to
 * deps_.main, and answers through the bridge under the caller's callback id. Status and consent
 * reports instead reuse the one id stored by onStatusChange. setup has to run first, because
 * dispatchAction does nothing without a bridge, and the object must be owned by a shared_ptr,
 * because both call shared_from_this. Cards shown to the user are remembered in pendingCard until
 * clearCard.
 */
#include "app/shell/plugin_service.h"

#include <unistd.h>

#include <cstring>
#include <filesystem>

#include <fmt/format.h>

#include "app/shell/shell_log.h"

namespace appshell {

using nlohmann::json;

namespace {

// The test before the call makes the script do nothing on a page that has not defined the
// function.
const char* const kCardClearScript = "window.__roskaNativeCardClear && window.__roskaNativeCardClear();";

// Checks the array, its length and the element's type, so that a following get<std::string>()
// cannot throw.
bool textArg(const json& args, size_t i) { return args.is_array() && args.size() > i && args[i].is_string(); }

}  // namespace

// Two connection states share a page status: 2 and 4 both give 2. An unlisted value gives nullopt,
// and reportVpnStatus then stays silent.
std::optional<int> pageStatusFor(int connectionStatus) {
  switch (connectionStatus) {
    case 3: return 0;
    case 1: return 1;
    case 2: case 4: return 2;
    case 5: return 3;
    default: return std::nullopt;
  }
}

// Agrees with pageStatusFor on 1 to 5 but gives 1 for other values, so a saved status can always
// be posted: 0 yields 1 here and nullopt there.
int VestrelPluginBridge::savedPageStatus(int connectionStatus) {
  switch (connectionStatus) {
    case 2: case 4: return 2;
    case 3: return 0;
    case 5: return 3;
    default: return 1;
  }
}

VestrelPluginBridge::VestrelPluginBridge(Deps deps) : deps_(std::move(deps)) {}

void VestrelPluginBridge::setup(std::weak_ptr<CordovaBridge> bridge) {
  bridge_ = std::move(bridge);
  std::optional<std::string> support = deps_.applicationSupport ? deps_.applicationSupport() : std::nullopt;
  if (!deps_.setCoreDataDir) {
    ShellLog("[vestrel] ⚠️ the core has no back-end configuration; its data folder is not set", slog::Level::Warn);
  } else if (!support) {
    ShellLog("[vestrel] ⚠️ could not resolve applicationSupportDirectory");
  } else {
    std::string dataDir = *support + "/" + (deps_.bundleId.empty() ? std::string("app") : deps_.bundleId);
    std::error_code ec;
    // With the error_code form a failure does not throw. The result is not looked at here;
    // setCoreDataDir below decides whether setup goes on with the log folder.
    std::filesystem::create_directories(dataDir, ec);
    if (!deps_.setCoreDataDir(dataDir)) {
      ShellLog("[vestrel] ⚠️ the core has no back-end configuration; its data folder is not set", slog::Level::Warn);
    } else {
      ShellLog("[vestrel] core data dir = " + dataDir);
      if (!deps_.tunnelCoreFolder.empty()) {
        // The tunnel's core writes its state files there as root; the app's
        // core reads them, so the folder is given even before a tunnel made it.
        const std::string& logDir = deps_.tunnelCoreFolder;
        if (deps_.invokeMethod) (void)deps_.invokeMethod("SetSingboxLogDir", logDir);
        ShellLog("[vestrel] singbox log dir = " + logDir);
        // Reading the folder takes both read and search permission. A failure gives a warning and
        // nothing more, as the core has already been told the path.
        if (::access(logDir.c_str(), R_OK | X_OK) != 0) {
          ShellLog("[vestrel] ⚠️ the tunnel's core folder " + logDir + " cannot be read yet (" + std::strerror(errno) + ")",
                   slog::Level::Warn);
        }
      } else {
        std::string logDir = dataDir + "/singbox-logs";
        std::filesystem::create_directories(logDir, ec);
        // Here the order is reversed: the core hears of the folder only once it proves writable.
        if (::access(logDir.c_str(), W_OK) == 0) {
          if (deps_.invokeMethod) (void)deps_.invokeMethod("SetSingboxLogDir", logDir);
          ShellLog("[vestrel] singbox log dir = " + logDir);
        } else {
          ShellLog("[vestrel] singbox-logs dir not writable — NE Debug logs disabled");
        }
      }
    }
  }
  auto self = shared_from_this();
  if (deps_.vpn) {
    deps_.vpn->onVpnStatusChange([self](int status, const std::string& id) { self->reportVpnStatus(status, id); });
    deps_.vpn->onVpnConsent([self](const std::string& consent, const std::string& id) { self->reportVpnConsent(consent, id); });
  }
  if (deps_.extension) {
    // The extension's callback holds this object weakly and checks twice, since it may be
    // destroyed before the activation or between that and the main-thread task. The VPN callbacks
    // above hold it strongly.
    std::weak_ptr<VestrelPluginBridge> weak = self;
    deps_.extension->setOnActivated([weak] {
      auto s = weak.lock();
      if (!s) return;
      s->deps_.main([weak] {
        if (auto s2 = weak.lock()) s2->clearCard();
      });
    });
  }
  ShellLog("[vestrel] VestrelPluginBridge.setup done");
}

void VestrelPluginBridge::clearCard() {
  // Forgotten before the script is sent, so a later nativeReady does not bring the card back.
  pendingCard.reset();
  if (auto b = bridge_.lock()) b->evaluateScript(kCardClearScript);
}

// Without a bridge the answer is dropped. The third argument to sendCallback is false for these
// single answers and true for the status and consent reports, which use one id repeatedly.
void VestrelPluginBridge::answer(const std::string& callbackId, bool success, const Payload& payload) {
  if (auto b = bridge_.lock()) b->sendCallback(callbackId, success, false, payload);
}

void VestrelPluginBridge::answerMarshalled(const std::string& callbackId, const VestrelError& error) {
  answer(callbackId, false, json(error.vestrelErrorDetails()));
}

void VestrelPluginBridge::dispatchAction(const std::string& action, const json& args, const std::string& callbackId) {
  if (!bridge_.lock()) return;
  // Tasks capture self, which keeps the object alive until they have run, even if its owner lets
  // go meanwhile.
  auto self = shared_from_this();
  auto inTask = [this, self](std::function<void()> fn) { deps_.detached(std::move(fn)); };

  if (action == "start") {
    start(args, callbackId);
  } else if (action == "stop" || action == "isRunning") {
    if (!textArg(args, 0)) {
      answer(callbackId, false, json("Missing tunnel ID"));
      return;
    }
    std::string id = args[0].get<std::string>();
    bool stop = action == "stop";
    inTask([self, id, callbackId, stop] {
      if (stop) {
        self->deps_.vpn->stop(id);
        self->answer(callbackId, true, std::nullopt);
      } else {
        self->answer(callbackId, true, json(self->deps_.vpn->isActive(id)));
      }
    });
  } else if (action == "clearSavedTransport") {
    // Just two reasons reach the VPN code: anything but "acct-migrate", a missing argument
    // included, becomes "signout".
    std::string reason = textArg(args, 0) && args[0].get<std::string>() == "acct-migrate" ? "acct-migrate" : "signout";
    // Noted before the task is handed over, so the quit logic knows of the clearing even while the
    // task is waiting. The end is noted before the page is answered.
    if (deps_.quit) deps_.quit->noteClearBegan();
    inTask([self, reason, callbackId] {
      bool done = self->deps_.vpn->clearSavedTransportWhileIdle(reason);
      if (self->deps_.quit) self->deps_.quit->noteClearEnded();
      self->answer(callbackId, true, json(done));
    });
  } else if (action == "invokeMethod") {
    if (!textArg(args, 0)) {
      answer(callbackId, false, json("Missing method name"));
      return;
    }
    if (!textArg(args, 1)) {
      answer(callbackId, false, json("Missing method input"));
      return;
    }
    std::string method = args[0].get<std::string>(), input = args[1].get<std::string>();
    inTask([self, method, input, callbackId] {
      // Three results are kept apart: no result at all gives a fixed error text, a core error is
      // passed on as its JSON text, and otherwise the value is the successful answer.
      CoreResult r;
      if (self->deps_.invokeMethod) r = self->deps_.invokeMethod(method, input);
      else r.present = false;
      if (!r.present) self->answer(callbackId, false, json("unexpected invoke error"));
      else if (r.errorJson) self->answer(callbackId, false, json(*r.errorJson));
      else self->answer(callbackId, true, json(r.value));
    });
  } else if (action == "onStatusChange") {
    // Nothing is answered now; the id is kept for later reports, and a new registration replaces
    // the earlier one.
    std::lock_guard<std::mutex> g(callbackLock_);
    statusCallbackId_ = callbackId;
  } else if (action == "setUiLanguage") {
    if (textArg(args, 0)) {
      std::string lang = args[0].get<std::string>();
      // Counts the length in UTF-16 units: continuation bytes add nothing, a four-byte character
      // adds 2, other characters 1. "pt-BR" gives 5. An empty text or one above 16 units is
      // ignored, yet the page still gets a success.
      size_t units = 0;
      for (unsigned char c : lang) units += (c & 0xC0) != 0x80 ? (c >= 0xF0 ? 2 : 1) : 0;
      if (!lang.empty() && units <= 16 && deps_.postUiLanguage) {
        deps_.main([self, lang] { self->deps_.postUiLanguage(lang); });
      }
    }
    answer(callbackId, true, std::nullopt);
  } else if (action == "initializeErrorReporting" || action == "reportEvents") {
    answer(callbackId, true, json(true));
  } else if (action == "quitApplication") {
    // The answer is sent before the quit is queued, so it does not depend on how the quit goes.
    answer(callbackId, true, std::nullopt);
    deps_.main([self] {
      if (self->deps_.beginAppQuit) self->deps_.beginAppQuit();
    });
  } else if (action == "openSystemSettings") {
    answer(callbackId, true, std::nullopt);
    // "sysext" stands in when no pane is named. The callback id passed below is empty because the
    // page has already been answered.
    json pane = json::array({textArg(args, 0) ? args[0].get<std::string>() : std::string("sysext")});
    if (deps_.settingsAction) {
      deps_.main([self, pane] { self->deps_.settingsAction("openSystemSettings", pane, ""); });
    }
  } else if (action == "nativeReady") {
    // A card or proof raised before the page could receive it is sent again now that the page says
    // it is ready.
    replayNativeCard();
    if (deps_.replayAuthProof) deps_.replayAuthProof();
    answer(callbackId, true, std::nullopt);
  } else if (action == "authProofClose") {
    if (deps_.authProofClose) deps_.authProofClose();
    answer(callbackId, true, std::nullopt);
  } else if (action == "authProofListen" || action == "setSplitTunnel" || action == "setReconnectPolicy") {
    if (action == "authProofListen" && !textArg(args, 0)) {
      answer(callbackId, false, json("Missing ref"));
      return;
    }
    if (action == "setSplitTunnel" && !(args.size() > 0 && args[0].is_object())) {
      answer(callbackId, false, json("Missing split tunnel config"));
      return;
    }
    if (action == "setReconnectPolicy" && !(args.size() > 0 && args[0].is_object())) {
      answer(callbackId, false, json("Missing/invalid reconnect policy"));
      return;
    }
    // The callback id goes along, so answering is left to settingsAction; without one the page
    // gets a plain success.
    if (deps_.settingsAction) deps_.settingsAction(action, args, callbackId);
    else answer(callbackId, true, std::nullopt);
  } else {
    answer(callbackId, false, json("unknown VestrelPlugin action: " + action));
  }
}

void VestrelPluginBridge::start(const json& args, const std::string& callbackId) {
  if (deps_.quit && deps_.quit->isQuitting()) {
    answerMarshalled(callbackId, VestrelError::InternalError("the app is quitting"));
    return;
  }
  // Without an extension object the state counts as activated and the start goes straight to
  // runStart.
  ExtensionState state = deps_.extension ? deps_.extension->state() : ExtensionState::activated;
  if (state == ExtensionState::activated) {
    runStart(args, callbackId);
    return;
  }
  if (state == ExtensionState::pendingReboot) {
    showRebootCard();
    answerMarshalled(callbackId, VestrelError::InternalError("system extension pending reboot"));
    return;
  }
  std::weak_ptr<VestrelPluginBridge> weak = shared_from_this();
  // The reported result is ignored and the state is read again, as activation may also end in a
  // pending reboot. If this object is gone by then, nothing happens.
  deps_.extension->activateExtension([weak, args, callbackId](bool, const std::string&) {
    auto self = weak.lock();
    if (!self) return;
    ExtensionState now = self->deps_.extension->state();
    if (now == ExtensionState::pendingReboot) {
      self->showRebootCard();
      self->answerMarshalled(callbackId, VestrelError::InternalError("system extension pending reboot"));
    } else if (now == ExtensionState::activated) {
      self->clearCard();
      // Going through dispatchAction repeats the bridge and quitting checks, since the app may
      // have begun to quit during the activation.
      self->dispatchAction("start", args, callbackId);
    } else {
      self->showExtensionTroubleshooting();
      self->answerMarshalled(callbackId, VestrelError::InternalError("system extension not active"));
    }
  });
}

void VestrelPluginBridge::runStart(const json& args, const std::string& callbackId) {
  // Must be matched by one noteStartEnded on each way out: in the task after a success, on the
  // main thread after a failure. A new early return has to keep that pairing.
  if (deps_.quit) deps_.quit->noteStartBegan();
  auto self = shared_from_this();
  deps_.detached([self, args, callbackId] {
    std::optional<VestrelError> err;
    // Checked inside the task so that bad arguments take the same error path as a failed start.
    // The third argument must be a string; a JSON object is refused.
    if (!textArg(args, 0)) err = VestrelError::InternalError("missing tunnel ID");
    else if (!textArg(args, 1)) err = VestrelError::InternalError("missing service name");
    else if (!textArg(args, 2)) err = VestrelError::InternalError("configuration is not a string");
    else err = self->deps_.vpn->start(args[0].get<std::string>(), args[1].get<std::string>(), args[2].get<std::string>());
    if (!err) {
      self->answer(callbackId, true, std::nullopt);
      if (self->deps_.quit) self->deps_.quit->noteStartEnded();
      return;
    }
    VestrelError e = *err;
    self->deps_.main([self, e, callbackId] {
      // The extension's state is looked at before the kind of error, so a blocked extension brings
      // up its own help even if the VPN permission is missing too. The card is sent before the
      // answer.
      ExtensionState state = self->deps_.extension ? self->deps_.extension->state() : ExtensionState::activated;
      if (state == ExtensionState::needsApproval || state == ExtensionState::failed) {
        self->showExtensionTroubleshooting();
      } else if (state == ExtensionState::pendingReboot) {
        self->showRebootCard();
      } else if (e.kind() == VestrelError::Kind::vpnPermissionNotGranted) {
        self->showNativeCard("vpn");
      }
      self->answerMarshalled(callbackId, e);
      if (self->deps_.quit) self->deps_.quit->noteStartEnded();
    });
  });
}

void VestrelPluginBridge::reportVpnStatus(int connectionStatus, const std::string& id) {
  if (deps_.quit && deps_.quit->isQuitting()) return;
  auto page = pageStatusFor(connectionStatus);
  if (!page) return;
  // exchange stores the new status and returns the previous one in a single atomic step, so
  // repeats are dropped: connection states 2 and then 4 give one report. Unmapped states returned
  // above and leave the stored value alone.
  if (lastReportedStatus_.exchange(*page) == *page) return;
  if (deps_.postVpnStatus) deps_.postVpnStatus(*page);
  auto self = shared_from_this();
  // Page status 0 comes from connection status 3 alone. The replays run later on the main thread,
  // and each is optional.
  if (*page == 0 && deps_.mainAfter) {
    deps_.mainAfter(600, [self] {
      if (self->deps_.replaySplitTunnel) self->deps_.replaySplitTunnel();
      if (self->deps_.replayReconnectPolicy) self->deps_.replayReconnectPolicy();
    });
  }
  auto cb = statusCallbackId();
  if (cb) {
    if (auto b = bridge_.lock()) b->sendCallback(*cb, true, true, json{{"id", id}, {"status", *page}});
  }
}

// Uses the same callback as the status reports; the page tells them apart by the "consent" key in
// place of "status". Repeated values are not filtered.
void VestrelPluginBridge::reportVpnConsent(const std::string& consent, const std::string& id) {
  auto cb = statusCallbackId();
  if (!cb) return;
  if (auto b = bridge_.lock()) b->sendCallback(*cb, true, true, json{{"id", id}, {"consent", consent}});
}

void VestrelPluginBridge::showNativeCard(const std::string& kind) {
  // Stored even without a bridge, so that nativeReady can replay it. `kind` goes into the script
  // between single quotes without escaping, so pass plain words such as "vpn" or "reboot".
  pendingCard = kind;
  if (auto b = bridge_.lock()) b->evaluateScript("window.__roskaNativeCard && window.__roskaNativeCard('" + kind + "');");
}

void VestrelPluginBridge::replayNativeCard() {
  // The card stays pending after a replay, so each further nativeReady shows it again until
  // clearCard.
  if (!pendingCard) return;
  if (auto b = bridge_.lock()) b->evaluateScript("window.__roskaNativeCard && window.__roskaNativeCard('" + *pendingCard + "');");
}

// With a bridge the page shows the card, after the time of the request is stored in the page;
// without one a native alert takes its place.
void VestrelPluginBridge::showRebootCard() {
  if (auto b = bridge_.lock()) {
    b->evaluateScript("window.__roskaPermissionPending = Date.now();");
    showNativeCard("reboot");
    return;
  }
  if (deps_.showRestartAlert) deps_.main(deps_.showRestartAlert);
}

void VestrelPluginBridge::showExtensionTroubleshooting() {
  pendingCard = "sysext";
  // Prefers the page's own troubleshooting dialog and falls back to the card function if app-root
  // lacks it. A replay after nativeReady uses the card function, not the dialog.
  if (auto b = bridge_.lock()) {
    b->evaluateScript(
        "try { window.__roskaPermissionPending = Date.now(); var _ar = document.querySelector('app-root'); if (_ar && "
        "typeof _ar._showTroubleshootModal === 'function') { "
        "_ar._showTroubleshootModal('macos-sysext','NativePermission','macos-sysext','',''); } else if "
        "(window.__roskaNativeCard) { window.__roskaNativeCard('sysext'); } } catch (e) {}");
  }
}

// Does not touch lastReportedStatus_, so the first live report is still sent even if it repeats
// the saved status.
void VestrelPluginBridge::postSavedVpnStatus(std::optional<int> connectionStatus) {
  if (!connectionStatus || !deps_.postVpnStatus) return;
  deps_.postVpnStatus(savedPageStatus(*connectionStatus));
}

}  // namespace appshell
