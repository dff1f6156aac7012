// WebViewController: the content of the app's one window.  It builds what
// the web view is given (the document-start scripts in their order, the
// device globals), loads the start page from the bundle's "www" folder or
// the set-up page when there is none, reloads the page after a crash of the
// web content process (spaced by a doubling back-off, never while the window
// is not in front), follows the page's interface language and shows the
// one-time hint when the user closes the window.  It keeps the page's
// device metrics and brings it the network-environment value computed
// afresh once per build, and shows the page's alert, confirm and prompt
// panels with the app's labels.
//
//   WebViewController c(deps);
//   for (auto& s : c.userScripts()) host.addUserScript(s);
//   c.viewDidAppear();
//   c.webContentProcessDidTerminate();   // from the web view's signal
//
// Thread-safety: main thread only; delayed work comes back through
// `mainAfter` and holds the controller weakly.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/metrics/device_metrics.h"
#include "platform/netext/defaults.h"

namespace appshell {

// A JavaScript alert, confirm or prompt panel as the window shows it: the
// page's message, the buttons from the first ("OK") on, and for a prompt a
// text field with the page's default text.
enum class JavaScriptPanelKind { alert, confirm, prompt };
struct JavaScriptPanel {
  std::string message;
  std::vector<std::string> buttons;
  bool textField = false;
  std::string defaultText;
  bool operator==(const JavaScriptPanel&) const = default;
};

// The web view as the controller drives it.
class WebViewHost {
 public:
  virtual ~WebViewHost() = default;
  virtual void loadUrl(const std::string& url, int timeoutSeconds) = 0;
  virtual void loadHtml(const std::string& html) = 0;
  virtual void reload() = 0;
  // Runs `script` in the main frame; `done` gets its value (nullopt on an
  // exception or a value that is not JSON).
  virtual void evaluate(const std::string& script, std::function<void(std::optional<nlohmann::json>)> done) = 0;
  // The window is shown, active and not covered.
  virtual bool isInFront() = 0;
  // A modal alert with one "OK" button.
  virtual void showAlert(const std::string& title, const std::string& body) = 0;
  // A document-start script for the main frame, added to those the view
  // already has (later page loads run it).
  virtual void addUserScript(const std::string& source) = 0;
  // The window is on screen; bringToFront shows it, focused.
  virtual bool isWindowVisible() = 0;
  virtual void bringToFront() = 0;
  // Shows `panel` attached to the window; `done` gets the index of the
  // button pressed (-1 when the panel was dismissed) and the field's text.
  virtual void runPanel(const JavaScriptPanel& panel, std::function<void(int button, std::string text)> done) = 0;
};

inline constexpr const char* kDeviceIdKey = "roskaDeviceId";
inline constexpr const char* kHideHintKey = "didShowHideHint";

// A new random UUID in lower case (8-4-4-4-12 hexadecimal digits).
std::string newLowerUuid();
// The device id kept under "roskaDeviceId", made once.
std::string deviceId(netext::UserDefaults& defaults);
// The script that sets window.device and window.uuid.
std::string deviceScript(const std::string& id, const std::string& osVersion);
// The page shown when the bundle has no web interface.
std::string setupPageHtml();

class WebViewController : public std::enable_shared_from_this<WebViewController> {
 public:
  struct Deps {
    WebViewHost* host = nullptr;  // outlives the controller
    netext::UserDefaultsPtr defaults;
    std::string wwwFolder;  // the bundle's "www" folder
    std::function<double()> now;  // seconds on a steady clock
    std::function<void(int ms, std::function<void()>)> mainAfter;
    std::function<void(const std::string&)> applyUiLanguage;
    // Work on the main thread, and off it (the network-environment
    // refresh).
    std::function<void(std::function<void()>)> main;
    std::function<void(std::function<void()>)> utility;
    // The fresh network-environment value (blocks; never on the main
    // thread); nullopt when its sources could not be read.
    std::function<std::optional<std::string>()> networkEnvHash;
    // A text of the main bundle's localisation ("OK").
    std::function<std::string(const std::string&)> mainBundleString;
  };
  explicit WebViewController(Deps deps);

  // The document-start scripts, in their order: the legacy import's script
  // (when there is one), the page side of the bridge ("cordova-shim.js",
  // when present), the device script, the metrics script.  Keeps `metrics`
  // as the page's device metrics.
  std::vector<std::string> userScripts(const std::optional<std::string>& legacyScript,
                                       const std::optional<std::string>& shim, const std::string& osVersion,
                                       const appmetrics::DeviceMetrics& metrics);
  // True when the bundle has "www" with its entry file.
  bool hasWebInterface() const;

  void viewDidAppear();
  void webContentProcessDidTerminate();
  void windowBecameActiveOrVisible();
  void didFinishNavigation();
  void uiLanguageChanged(const std::string& lang);
  void showHideHintIfNeeded();

  // Computes the network-environment value off the main thread, then on it
  // keeps it, stores it and hands it to the page when it differs from the
  // one the page was given.  Once per web view build.
  void refreshNetworkEnv();
  // Gives the loaded page the fresh value, when there is one.
  void pushNetworkEnv();
  const appmetrics::DeviceMetrics& deviceMetrics() const { return deviceMetrics_; }
  const std::optional<std::string>& freshNetworkEnv() const { return freshNetworkEnv_; }

  JavaScriptPanel javaScriptPanel(JavaScriptPanelKind kind, const std::string& message,
                                  const std::string& defaultText) const;
  // Shows the page's panel; `done` gets, for a confirm, whether "OK" was
  // pressed, and for a prompt the text when "OK" was pressed (nullopt
  // otherwise).  An alert's answer carries nothing.
  void runJavaScriptPanel(JavaScriptPanelKind kind, const std::string& message, const std::string& defaultText,
                          std::function<void(bool confirmed, std::optional<std::string> text)> done);

  double reloadBackoff() const { return reloadBackoff_; }
  bool reloadPendingWhileHidden() const { return reloadPendingWhileHidden_; }
  const std::string& cachedCancelLabel() const { return cachedCancelLabel_; }

  void localizeKeys(const std::vector<std::string>& keys, const std::vector<std::string>& fallbacks,
                    std::function<void(std::vector<std::string>)> done);

 private:
  void refreshCancelLabel();
  void applyNetworkEnv(const std::optional<std::string>& fresh);

  Deps deps_;
  double lastReloadAt_ = -1e18;  // the distant past
  double reloadBackoff_ = 0;
  bool reloadPendingWhileHidden_ = false;
  std::string cachedCancelLabel_ = "Cancel";
  appmetrics::DeviceMetrics deviceMetrics_;
  std::optional<std::string> freshNetworkEnv_;
  bool hasUserScripts_ = false;  // the scripts were handed to the view
};

}  // namespace appshell
