/*
 * Builds what a web view is given at start, picks its first page, then answers the signals that
 * follow: a finished navigation, a dead content process, the window coming to the front.
 * userScripts runs first, since it keeps the metrics that applyNetworkEnv later compares the fresh
 * value with. Questions to the page go out as script text through the host's evaluate and come
 * back as JSON in a callback. Callbacks that touch the controller later hold it through
 * weak_from_this, so it must be owned by a shared_ptr; otherwise they find nothing and do nothing.
 */
#include "app/shell/web_view_controller.h"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <random>

#include <fmt/format.h>

#include "app/shell/cordova_bridge.h"
#include "app/shell/shell_log.h"

namespace appshell {

using nlohmann::json;

namespace {

// stat follows symbolic links, so a link to a folder counts; a path that cannot be read counts as
// absent.
bool isFolder(const std::string& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool isFile(const std::string& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool validDeviceId(const std::string& id) { return !id.empty(); }

}  // namespace

std::string newLowerUuid() {
  std::random_device rd;
  unsigned char b[16];
  for (auto& x : b) x = static_cast<unsigned char>(rd());
  // The high half of byte 6 is the UUID version, 4 for random ones: 0xAB becomes 0x4B.
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  // The top two bits of byte 8 are the variant, binary 10: 0xFF becomes 0xBF, so this digit is 8,
  // 9, a or b.
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  std::string out;
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += fmt::format("{:02x}", b[i]);
  }
  return out;
}

std::string deviceId(netext::UserDefaults& defaults) {
  auto stored = defaults.GetString(kDeviceIdKey);
  // An empty stored id counts as none and is replaced by a new one.
  if (stored && validDeviceId(*stored)) return *stored;
  std::string id = newLowerUuid();
  (void)defaults.Set(kDeviceIdKey, id);
  return id;
}

std::string deviceScript(const std::string& id, const std::string& osVersion) {
  // The page is told what it runs on: a Linux desktop, its web view GTK's.
  json device = {{"uuid", id},          {"platform", "Linux"}, {"model", "PC"},    {"manufacturer", ""},
                 {"version", osVersion}, {"cordova", "gtk"},    {"isVirtual", false}};
  // dump() quotes and escapes the values, so an id or version holding a quote still gives a valid
  // script.
  return "window.device = " + device.dump() + ";\nwindow.uuid = " + json(id).dump() + ";";
}

std::string setupPageHtml() {
  std::string message =
      "`www` folder not found in the app bundle.\n\nBuild it (`node modify.js macos roska`)\nand drag "
      "`modified/client/www` into the target as a FOLDER REFERENCE named `www`.";
  std::string escaped;
  for (char c : message) {
    if (c == '<') escaped += "&lt;";
    else escaped += c;
  }
  return "<html><body style='font-family:-apple-system;background:#1a1f24;color:#ff8a8a;padding:28px;line-height:1.5'>"
         "<h3>Zephlin native shell — setup</h3><pre style='white-space:pre-wrap;color:#e6e6e6'>" +
         escaped + "</pre></body></html>";
}

WebViewController::WebViewController(Deps deps) : deps_(std::move(deps)) {}

std::vector<std::string> WebViewController::userScripts(const std::optional<std::string>& legacyScript,
                                                         const std::optional<std::string>& shim,
                                                         const std::string& osVersion,
                                                         const appmetrics::DeviceMetrics& metrics) {
  std::vector<std::string> scripts;
  if (legacyScript) scripts.push_back(*legacyScript);
  if (shim) {
    scripts.push_back(*shim);
  } else {
    ShellLog("[webview] ⚠️ cordova-shim.js not found in bundle — add it as a resource", slog::Level::Warn);
  }
  // Without a defaults store there is nowhere to keep the id, so each call makes another one.
  scripts.push_back(deviceScript(deps_.defaults ? deviceId(*deps_.defaults) : newLowerUuid(), osVersion));
  deviceMetrics_ = metrics;
  scripts.push_back(appmetrics::metricsScript(metrics));
  // From here on applyNetworkEnv also adds its update as a document-start script; it goes after
  // the metrics script and so runs later than it.
  hasUserScripts_ = true;
  return scripts;
}

bool WebViewController::hasWebInterface() const {
  return isFolder(deps_.wwwFolder) && isFile(deps_.wwwFolder + "/index_cordova.html");
}

void WebViewController::viewDidAppear() {
  // Looked up at each appearance, so a folder added after the set-up page was shown is found the
  // next time.
  if (hasWebInterface()) {
    deps_.host->loadUrl(kStartUrl, 60);
    ShellLog(fmt::format("[webview] loading {}", kStartUrl));
    return;
  }
  deps_.host->loadHtml(setupPageHtml());
  ShellLog(
      "[webview] `www` folder not found in the app bundle.\n\nBuild it (`node modify.js macos roska`)\nand drag "
      "`modified/client/www` into the target as a FOLDER REFERENCE named `www`.");
}

void WebViewController::webContentProcessDidTerminate() {
  ShellLog("[webview] WebContent process terminated");
  // While hidden only the flag is set. The back-off and its clock stay as they are, and
  // windowBecameActiveOrVisible does the reload.
  if (!deps_.host->isInFront()) {
    reloadPendingWhileHidden_ = true;
    ShellLog("[webview] content process terminated while backgrounded — deferring reload until app is front");
    return;
  }
  double now = deps_.now();
  double since = now - lastReloadAt_;
  // Reloads when the time since the last counted reload is at least the back-off. The first crash
  // passes because the back-off is 0 and the last reload lies in the distant past.
  if (!(reloadBackoff_ > since)) {
    lastReloadAt_ = now;
    // Gives 2, 4, 8, 16, 30, 30: the lower bound lifts the initial 0 to 2, the upper one cuts 32
    // to 30.
    reloadBackoff_ = std::clamp(reloadBackoff_ * 2, 2.0, 30.0);
    ShellLog(fmt::format("[webview] content process terminated — reloading (next backoff {:.0f}s)", reloadBackoff_));
    deps_.host->reload();
    return;
  }
  // With a back-off of 2 s and a crash 1 s after the last reload, the retry comes in 1000 ms.
  // Rounding up keeps it from firing before the back-off is over. The retry changes neither
  // lastReloadAt_ nor reloadBackoff_, so the next crash is still measured from the last counted
  // reload.
  double wait = reloadBackoff_ - since;
  ShellLog(fmt::format("[webview] content process terminated — throttled ({:.0f}s since last, backoff {:.0f}s); retry in {:.0f}s",
                       since, reloadBackoff_, wait));
  std::weak_ptr<WebViewController> weak = weak_from_this();
  deps_.mainAfter(static_cast<int>(std::ceil(wait * 1000)), [weak] {
    auto self = weak.lock();
    if (!self) return;
    // The window may have been hidden during the wait, so its state is read again and the reload
    // handed to the next activation if needed.
    if (self->deps_.host->isInFront()) self->deps_.host->reload();
    else self->reloadPendingWhileHidden_ = true;
  });
}

void WebViewController::windowBecameActiveOrVisible() {
  if (!deps_.host->isInFront() || !reloadPendingWhileHidden_) return;
  // Cleared before the reload, so a second activation does not reload again. The reset below lets
  // the next crash reload at once, with the back-off starting over at 2 s.
  reloadPendingWhileHidden_ = false;
  reloadBackoff_ = 0;
  lastReloadAt_ = -1e18;
  deps_.host->reload();
}

// Asks the page's app-root element to translate the keys. Keys and fallbacks are matched by index,
// and `done` gets as many texts as there are fallbacks.
void WebViewController::localizeKeys(const std::vector<std::string>& keys, const std::vector<std::string>& fallbacks,
                                     std::function<void(std::vector<std::string>)> done) {
  std::string list;
  // Keys are set between single quotes as they stand, {"a", "b"} giving 'a','b', so a key must
  // hold no quote or backslash.
  for (size_t i = 0; i < keys.size(); ++i) list += (i ? "," : "") + std::string("'") + keys[i] + "'";
  std::string script =
      "(function(){try{var r=document.querySelector('app-root');if(!r||typeof r.localize!=='function')return null;"
      "return [" + list + "].map(function(k){return r.localize(k);});}catch(e){return null;}})()";
  deps_.host->evaluate(script, [keys, fallbacks, done](std::optional<json> answer) {
    std::vector<std::string> out = fallbacks;
    if (answer && answer->is_array()) {
      for (size_t i = 0; i < out.size() && i < answer->size(); ++i) {
        const auto& v = (*answer)[i];
        // A text equal to its key means the page has no translation; then, as for an empty or
        // non-string entry, the fallback stays.
        if (v.is_string() && !v.get<std::string>().empty() && v.get<std::string>() != keys[i]) out[i] = v.get<std::string>();
      }
    }
    done(out);
  });
}

void WebViewController::refreshCancelLabel() {
  std::weak_ptr<WebViewController> weak = weak_from_this();
  // The current label is the fallback, so a page that cannot answer leaves the earlier translation
  // in place.
  localizeKeys({"cancel"}, {cachedCancelLabel_}, [weak](std::vector<std::string> r) {
    if (auto self = weak.lock()) self->cachedCancelLabel_ = r[0];
  });
}

void WebViewController::didFinishNavigation() {
  std::weak_ptr<WebViewController> weak = weak_from_this();
  // Falls back to "Cancel" and not to the cached label, so a new page without a translation does
  // not inherit the previous page's.
  localizeKeys({"cancel"}, {"Cancel"}, [weak](std::vector<std::string> r) {
    if (auto self = weak.lock()) self->cachedCancelLabel_ = r[0];
  });
  // The element's own language wins, then the override in localStorage, then the browser's. The
  // inner try lets a refused localStorage still reach the last of these.
  deps_.host->evaluate(
      "(function(){try{var r=document.querySelector('app-root');if(r&&r.language)return String(r.language);"
      "var o=null;try{o=localStorage.getItem('overrideLanguage');}catch(e){}if(o)return o;"
      "return navigator.language||'';}catch(e){return '';}})()",
      [weak](std::optional<json> answer) {
        auto self = weak.lock();
        if (!self || !answer || !answer->is_string() || answer->get<std::string>().empty()) return;
        if (self->deps_.applyUiLanguage) self->deps_.applyUiLanguage(answer->get<std::string>());
      });
  pushNetworkEnv();
}

void WebViewController::refreshNetworkEnv() {
  if (!deps_.utility || !deps_.networkEnvHash || !deps_.main) return;
  std::weak_ptr<WebViewController> weak = weak_from_this();
  // Copied so that the background job never touches the controller; the weak pointer is locked
  // only back on the main thread.
  auto hash = deps_.networkEnvHash;
  auto main = deps_.main;
  deps_.utility([weak, hash, main] {
    std::optional<std::string> fresh = hash();
    main([weak, fresh] {
      if (auto self = weak.lock()) self->applyNetworkEnv(fresh);
    });
  });
}

void WebViewController::applyNetworkEnv(const std::optional<std::string>& fresh) {
  // Set before the early return below, so didFinishNavigation can push the value even when it
  // equals the stored one. A missing value becomes an empty text.
  freshNetworkEnv_ = fresh.value_or("");
  if (!deps_.defaults || !appmetrics::applyFreshNetworkEnv(*deps_.defaults, deviceMetrics_, fresh)) return;
  // Pages loaded from now on get it at their start, the loaded one now.
  if (hasUserScripts_) deps_.host->addUserScript(appmetrics::envUpdateScript(deviceMetrics_.env));
  pushNetworkEnv();
}

void WebViewController::pushNetworkEnv() {
  // An unset value means no result has come back yet; an empty text is a result and is pushed.
  if (!freshNetworkEnv_ || !deps_.host) return;
  deps_.host->evaluate(appmetrics::envUpdateScript(*freshNetworkEnv_), [](std::optional<json>) {});
}

JavaScriptPanel WebViewController::javaScriptPanel(JavaScriptPanelKind kind, const std::string& message,
                                                   const std::string& defaultText) const {
  JavaScriptPanel panel;
  panel.message = message;
  panel.buttons.push_back(deps_.mainBundleString ? deps_.mainBundleString("OK") : "OK");
  // "OK" must stay first: runJavaScriptPanel takes button 0 as agreement.
  if (kind != JavaScriptPanelKind::alert) panel.buttons.push_back(cachedCancelLabel_);
  if (kind == JavaScriptPanelKind::prompt) {
    panel.textField = true;
    panel.defaultText = defaultText;
  }
  return panel;
}

void WebViewController::runJavaScriptPanel(JavaScriptPanelKind kind, const std::string& message,
                                           const std::string& defaultText,
                                           std::function<void(bool, std::optional<std::string>)> done) {
  if (!deps_.host->isWindowVisible()) deps_.host->bringToFront();
  deps_.host->runPanel(javaScriptPanel(kind, message, defaultText), [kind, done](int button, std::string text) {
    // Index -1, a dismissed panel, counts like "Cancel". For a prompt, an empty text with "OK"
    // still differs from nullopt.
    bool first = button == 0;
    std::optional<std::string> answer;
    if (kind == JavaScriptPanelKind::prompt && first) answer = std::move(text);
    if (done) done(kind == JavaScriptPanelKind::confirm && first, answer);
  });
}

void WebViewController::uiLanguageChanged(const std::string& lang) {
  if (lang.empty()) return;
  if (deps_.applyUiLanguage) deps_.applyUiLanguage(lang);
  std::weak_ptr<WebViewController> weak = weak_from_this();
  // The page is asked twice, as it may not have switched by 0.7 s. The answer at 3 s replaces the
  // first, unless it brings no translation.
  for (int ms : {700, 3000}) {
    deps_.mainAfter(ms, [weak] {
      if (auto self = weak.lock()) self->refreshCancelLabel();
    });
  }
}

void WebViewController::showHideHintIfNeeded() {
  if (!deps_.defaults) return;
  auto shown = deps_.defaults->Get(kHideHintKey);
  // Only a stored boolean true counts as shown. The flag is set before the page is asked, so
  // closing the window again while the answer is pending shows no second hint.
  if (shown && shown->is_boolean() && shown->get<bool>()) return;
  (void)deps_.defaults->Set(kHideHintKey, true);
  WebViewHost* host = deps_.host;
  deps_.host->evaluate(
      "(function(){try{var r=document.querySelector('app-root');if(!r||typeof r.localize!=='function')return null;"
      "return [r.localize('macos-hide-hint-title'),r.localize('macos-hide-hint-body')];}catch(e){return null;}})()",
      [host](std::optional<json> answer) {
        // Title and body are chosen separately: a page that translates only the body gets the
        // built-in title above it.
        auto pick = [&](size_t i, const char* key, const char* fallback) -> std::string {
          if (answer && answer->is_array() && answer->size() > i && (*answer)[i].is_string()) {
            auto s = (*answer)[i].get<std::string>();
            if (!s.empty() && s != key) return s;
          }
          return fallback;
        };
        host->showAlert(pick(0, "macos-hide-hint-title", "Zephlin is up here"),
                        pick(1, "macos-hide-hint-body",
                             "You can open the app any time by clicking its icon in the menu bar at the top of the screen."));
      });
}

}  // namespace appshell
