// Zephlin: the app's window with the service's web page, its bridge to the
// VPN, the status item and launch at login.
//
//   Zephlin [--resources DIR] [--socket PATH] [--defaults FILE] [--webext DIR]
//           [--open-with PROGRAM] [--page-console] [--screenshot PNG [--exit-after-screenshot]]
//
// --resources holds "www" (the page, served as app://localhost/), the page
// side of the bridge "cordova-shim.js", the status icons and the language
// folders of the native menus ("languages/<tag>/strings.json").  --page-console
// writes the page's console to standard output; --screenshot saves the
// window's page 2 s after the first page finished loading and prints
// "screenshot: PATH".  SIGTERM and SIGINT quit as the application menu's
// Quit does.
#include <glib-unix.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "app/lifecycle/quit_stopper.h"
#include "app/lifecycle/system_extension_manager.h"
#include "app/settings/plugin_settings.h"
#include "app/settings/workspace_opener.h"
#include "app/signin/apple_sign_in.h"
#include "app/webstore/import.h"
#include "platform/authservices/apple_id.h"
#include "platform/base/program_end.h"
#include "platform/sysext/activation.h"
#include "app/metrics/device_metrics.h"
#include "app/shell/app_delegate.h"
#include "app/shell/cordova_bridge.h"
#include "app/shell/navigation_policy.h"
#include "app/shell/plugin_service.h"
#include "app/shell/scheme_handler.h"
#include "app/shell/shell_log.h"
#include "app/shell/url_text.h"
#include "app/shell/web_view_controller.h"
#include "app/tunnel/vestrel_vpn.h"
#include "core/methods/methods.h"
#include "core/vestrel/client.h"
#include "platform/desktop/autostart.h"
#include "platform/desktop/instance_socket.h"
#include "platform/desktop/open_url.h"
#include "platform/desktop/status_item_gtk.h"
#include "platform/desktop/web_shell.h"
#include "platform/locations/locations.h"
#include "platform/vpnservice/client.h"
#include "platform/vpnservice/foreign_vpn.h"

namespace {

using nlohmann::json;
using namespace appshell;

// Builds the app's objects inside runApp, joins them by small adapters and callbacks, then runs
// the main loop. The Link and Shell classes each hold a reference to a concrete object and show it
// through the interface that the plugin, bridge, web view controller or delegate expects. Page
// messages enter by the shell's hooks, go to the bridge and from there to the plugin; results
// return as scripts. Objects that need each other are declared empty first and captured by
// reference, so the order of declarations and assignments in runApp matters. Slow work goes to
// detached threads, which post back to the main loop.
constexpr const char* kBundleId = "com.zephlin.macos.native.client";

// readlink writes no terminating zero, so the string is built from the returned count. On failure
// the bare name comes back, which folderOf turns into ".".
std::string selfPath() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string("Zephlin");
}

// "/usr/bin/Zephlin" gives "/usr/bin" and a name without a slash gives ".". For a file directly
// under the root the result is empty, which still works here because callers append a path that
// begins with "/".
std::string folderOf(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

// Tells only that the path resolves, not that it can be read; a dangling symbolic link counts as
// absent.
bool exists(const std::string& p) { return ::access(p.c_str(), F_OK) == 0; }

// An empty file gives an empty string, while nullopt means the file could not be opened; callers
// can tell the two apart.
std::optional<std::string> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string osVersion() {
  auto facts = appmetrics::readMachineFacts();
  if (!facts.osVersion.empty()) return facts.osVersion;
  return "0.0.0";
}

// Nobody joins the thread, so whatever fn captures must be owned by it or outlive it, and results
// have to be posted to the main loop. An exception that leaves fn would end the process.
void runDetached(std::function<void()> fn) { std::thread(std::move(fn)).detach(); }

// The tunnel controller behind the plugin.
class ControllerLink : public TunnelControl {
 public:
  // Keeps a reference only: the VestrelVpn must outlive this link. runApp declares vpn first, so
  // it is destroyed last.
  explicit ControllerLink(apptunnel::VestrelVpn& vpn) : vpn_(vpn) {}
  std::optional<VestrelError> start(const std::string& id, const std::optional<std::string>& name,
                                    const std::string& transport) override {
    return vpn_.start(id, name, transport);
  }
  void stop(const std::string& id) override { vpn_.stop(id); }
  bool isActive(const std::optional<std::string>& id) override { return vpn_.isActive(id); }
  bool clearSavedTransportWhileIdle(const std::string& reason) override { return vpn_.clearSavedTransportWhileIdle(reason); }
  void onVpnStatusChange(StatusObserver fn) override { vpn_.onVpnStatusChange(std::move(fn)); }
  void onVpnConsent(ConsentObserver fn) override { vpn_.onVpnConsent(std::move(fn)); }

 private:
  apptunnel::VestrelVpn& vpn_;
};

// Lets the plugin report when its starts and clears begin and end to the same QuitStopper that the
// delegate's beginQuit uses, so both sides work on one set of counts.
class QuitLink : public QuitCounters {
 public:
  explicit QuitLink(applifecycle::QuitStopper& s) : s_(s) {}
  bool isQuitting() override { return s_.isQuitting(); }
  void noteStartBegan() override { s_.noteStartBegan(); }
  void noteStartEnded() override { s_.noteStartEnded(); }
  void noteClearBegan() override { s_.noteClearBegan(); }
  void noteClearEnded() override { s_.noteClearEnded(); }

 private:
  applifecycle::QuitStopper& s_;
};

// The extension's activation as the plugin and the delegate see it.
class ExtensionLink : public ExtensionActivation {
 public:
  explicit ExtensionLink(applifecycle::SystemExtensionManager& m) : m_(m) {}
  ExtensionState state() override {
    using S = applifecycle::SystemExtensionManager::State;
    switch (m_.state) {
      case S::needsApproval: return ExtensionState::needsApproval;
      case S::activated: return ExtensionState::activated;
      case S::pendingReboot: return ExtensionState::pendingReboot;
      case S::failed: return ExtensionState::failed;
      // Any manager state not listed above, a newly added one included, reaches the plugin as
      // unknown until it gets its own case.
      default: return ExtensionState::unknown;
    }
  }
  void activateExtension(std::function<void(bool, const std::string&)> done) override {
    m_.activateExtension(std::move(done));
  }
  // The manager holds a single hook, so a second call replaces the first instead of adding to it.
  void setOnActivated(std::function<void()> hook) override { m_.onActivated = std::move(hook); }

 private:
  applifecycle::SystemExtensionManager& m_;
};

// The app's profiles, and the one the plugin follows: the first that is up,
// else the first.
netext::NSErrorPtr chooseProfile(vpnprofiles::ProfileStore& store, vpnprofiles::ProfilePtr& chosen) {
  std::vector<vpnprofiles::ProfilePtr> all;
  // On a load error chosen keeps its former value, so callers must look at the returned error
  // before using it.
  if (auto err = store.loadAllFromPreferences(all)) return err;
  chosen = nullptr;
  for (auto& p : all) {
    if (vpnprofiles::isUpStatus(p->connection()->status())) {
      chosen = p;
      return nullptr;
    }
  }
  // With statuses down, up, up the loop has already returned the second profile; with none up, the
  // first is taken here. No profiles at all is not an error: the result is nullptr and chosen
  // stays null, so callers must check both.
  if (!all.empty()) chosen = all.front();
  return nullptr;
}

class ShellPasteboard : public Pasteboard {
 public:
  explicit ShellPasteboard(desktop::WebShell& s) : s_(s) {}
  std::optional<std::string> readString() override { return s_.clipboardText(); }
  void clearContents() override { s_.clearClipboard(); }
  void setString(const std::string& t) override { s_.setClipboardText(t); }

 private:
  desktop::WebShell& s_;
};

class ShellScripts : public ScriptTarget {
 public:
  explicit ShellScripts(desktop::WebShell& s) : s_(s) {}
  // Passes no completion callback, so a script's result or failure is not reported to the bridge.
  void evaluateJavaScript(const std::string& script) override { s_.evaluate(script, nullptr); }

 private:
  desktop::WebShell& s_;
};

class ShellWebView : public WebViewHost {
 public:
  explicit ShellWebView(desktop::WebShell& s) : s_(s) {}
  void loadUrl(const std::string& url, int timeout) override { s_.loadUrl(url, timeout); }
  void loadHtml(const std::string& html) override { s_.loadHtml(html); }
  void reload() override { s_.reload(); }
  // The shell hands back the result as JSON text. No text and text that does not parse both reach
  // done as nullopt, whereas the text "null" arrives as a present value holding JSON null.
  void evaluate(const std::string& script, std::function<void(std::optional<json>)> done) override {
    s_.evaluate(script, [done](std::optional<std::string> text) {
      std::optional<json> v;
      if (text) {
        // The last argument turns exceptions off; bad input yields a discarded value, which the
        // next line filters out.
        auto parsed = json::parse(*text, nullptr, false);
        if (!parsed.is_discarded()) v = parsed;
      }
      done(v);
    });
  }
  bool isInFront() override { return s_.isInFront(); }
  void showAlert(const std::string& title, const std::string& body) override { s_.showAlert(title, body); }
  void addUserScript(const std::string& source) override { s_.addUserScript(source); }
  bool isWindowVisible() override { return s_.isVisible(); }
  void bringToFront() override { s_.show(); }
  void runPanel(const JavaScriptPanel& p, std::function<void(int, std::string)> done) override {
    s_.runPanel(p.message, p.buttons, p.textField, p.defaultText, std::move(done));
  }

 private:
  desktop::WebShell& s_;
};

class ShellWindow : public WindowHost {
 public:
  explicit ShellWindow(desktop::WebShell& s) : s_(s) {}
  Rect frame() override {
    auto f = s_.frame();
    return {double(f.x), double(f.y), double(f.width), double(f.height)};
  }
  // The casts cut fractions toward zero, so a width of 800.9 becomes 800 and reading the frame
  // back may differ slightly from what was set.
  void setFrame(const Rect& r) override {
    s_.setFrame({int(r.x), int(r.y), int(r.width), int(r.height)});
  }
  std::optional<Rect> screenVisibleFrame() override {
    auto a = s_.screenWorkArea();
    if (!a) return std::nullopt;
    return Rect{double(a->x), double(a->y), double(a->width), double(a->height)};
  }
  void show() override { s_.show(); }
  void hide() override { s_.hide(); }

 private:
  desktop::WebShell& s_;
};

// Shares ownership of the engine's request, so it stays alive until the handler has answered, even
// after the hook that delivered it has returned.
class ShellSchemeTask : public SchemeTask {
 public:
  explicit ShellSchemeTask(std::shared_ptr<desktop::SchemeRequest> r) : r_(std::move(r)) {}
  std::optional<std::string> url() const override {
    // The engine's empty string becomes nullopt, the interface's form of "no URL".
    auto u = r_->url();
    if (u.empty()) return std::nullopt;
    return u;
  }
  void respond(const SchemeResponse& resp) override { r_->respond(resp.status, resp.headers, resp.body); }
  void fail(const std::string& domain, int code) override { r_->fail(domain, code); }

 private:
  std::shared_ptr<desktop::SchemeRequest> r_;
};

constexpr const char* kUsage =
    "usage: Zephlin [--resources DIR] [--socket PATH] [--defaults FILE] [--webext DIR]\n"
    "               [--open-with PROGRAM] [--page-console] [--screenshot PNG [--exit-after-screenshot]]\n";

int usage(const std::string& why) {
  std::fprintf(stderr, "Zephlin: %s\n%s", why.c_str(), kUsage);
  return 2;
}

// Asked for with --help or -h: on standard output, before any display is
// opened.
int help() {
  // The three %s take, in order, the usage text, the runtime folder and the settings folder. The
  // temporary strings behind c_str() live until the whole call ends, so the pointers stay valid
  // while printing.
  std::printf(
      "%s\n"
      "The Zephlin app: the service's page in a window, the VPN's controls and its status item.\n"
      "A second launch shows the running app's window.\n"
      "\n"
      "options:\n"
      "  --resources DIR          the page (DIR/www), its bridge and icons (default: the installed ones)\n"
      "  --socket PATH            the VPN service's socket (default %s/vpnd.sock)\n"
      "  --defaults FILE          the app's settings file (default in %s)\n"
      "  --webext DIR             the web view's extension folder (default: the installed one)\n"
      "  --open-with PROGRAM      opens links that leave the app (default xdg-open)\n"
      "  --page-console           the page's console on standard output\n"
      "  --screenshot PNG         saves the window's page 2 s after it loaded and prints its path\n"
      "  --exit-after-screenshot  quits once the screenshot is saved\n"
      "\n"
      "Exit status: 0 quit, 1 failure (no display, say), 2 unusable options.\n",
      kUsage, locations::RuntimeDir().c_str(), locations::UserConfigFolder().c_str());
  return 0;
}

// The app's log: every line, notes for debugging included, into
// $XDG_STATE_HOME/zephlin/zephlin.log (the previous run's in zephlin.log.1
// once it passed 4 MiB); warnings and errors on standard error too, so the
// terminal that started the app shows only what a user may act on.
void routeAppLog() {
  // Static because the sink below captures nothing and keeps using the file after this function
  // returns. It stays null when the folder or file cannot be made; then warnings and errors still
  // reach standard error and the rest is dropped.
  static std::FILE* file = nullptr;
  const std::string folder = locations::UserStateFolder();
  if (locations::MakeFolders(folder, 0700)) {
    const std::string path = folder + "/zephlin.log";
    struct stat st {};
    // Checked once at start, so one run may grow the file past the limit. Exactly 4194304 bytes is
    // still kept; one byte more moves it, and the rename replaces an earlier zephlin.log.1,
    // leaving two files at most.
    if (::stat(path.c_str(), &st) == 0 && st.st_size > 4 * 1024 * 1024) {
      std::rename(path.c_str(), (path + ".1").c_str());
    }
    // "a" appends to what earlier runs wrote; "e" closes the descriptor on exec, so programs
    // started by the app do not inherit the log.
    file = std::fopen(path.c_str(), "ae");
  }
  slog::SetLevel(slog::Level::Debug);
  // Called under the log's own lock: one line at a time.
  slog::SetSink([](std::string_view line) {
    if (file) {
      std::fwrite(line.data(), 1, line.size(), file);
      // Flushed line by line because exitNow leaves through _exit, which would discard whatever
      // was still buffered for this file.
      std::fflush(file);
    }
    if (line.find(" level=WARN ") != std::string_view::npos || line.find(" level=ERROR ") != std::string_view::npos) {
      std::fwrite(line.data(), 1, line.size(), stderr);
    }
  });
}

// _exit runs no destructors or atexit handlers, so detached threads that are still working do not
// see objects torn down under them. It also drops stdio buffers, hence the two flushes first.
[[noreturn]] void exitNow(int code) {
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(code);
}

int runApp(int argc, char** argv) {
  // A separate pass, so help wins wherever it stands, even behind other arguments that are
  // unusable, and no log file is opened for it.
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "--help" || a == "-h") return help();
  }
  routeAppLog();
  desktop::InitMainLoop(&argc, &argv);
  std::string exeDir = folderOf(selfPath());
  // An installed binary finds its files relative to itself: /usr/bin/Zephlin looks in
  // /usr/bin/../share/zephlin. If the page is not there, the path fixed at build time is used;
  // --resources below overrides both.
  std::string resources = exists(exeDir + "/../share/zephlin/www") ? exeDir + "/../share/zephlin" : ZEPHLIN_SOURCE_RESOURCES;
  std::string webext = exists(exeDir + "/../lib/zephlin/webext") ? exeDir + "/../lib/zephlin/webext" : ZEPHLIN_BUILD_WEBEXT;
  std::string socket = locations::RuntimeDir() + "/vpnd.sock";
  std::string defaultsFile = locations::UserConfigFolder() + "/" + kBundleId + ".json";
  std::string openWith = "xdg-open", screenshot;
  bool pageConsole = false, exitAfterScreenshot = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Takes the next argument and moves i past it, so the loop does not read the value as an
    // option. It returns false only when the option is last; any text is accepted as the value,
    // even one beginning with "--". When an option is repeated, the last value counts.
    auto value = [&](std::string& out) {
      if (i + 1 >= argc) return false;
      out = argv[++i];
      return true;
    };
    bool ok = true;
    if (a == "--resources") ok = value(resources);
    else if (a == "--socket") ok = value(socket);
    else if (a == "--defaults") ok = value(defaultsFile);
    else if (a == "--webext") ok = value(webext);
    else if (a == "--open-with") ok = value(openWith);
    else if (a == "--screenshot") ok = value(screenshot);
    else if (a == "--page-console") pageConsole = true;
    else if (a == "--exit-after-screenshot") exitAfterScreenshot = true;
    else return usage("unknown argument " + a);
    if (!ok) return usage(a + " needs a value");
  }
  // One app per user: a second launch shows the running one and ends.
  std::unique_ptr<desktop::InstanceSocket> instance;
  // Done before the settings, the VPN service and the window are set up, so a second launch leaves
  // them alone. Only reopenedOther ends this launch; after any other outcome the app goes on,
  // perhaps without an instance, which is why instance is tested again before its descriptor is
  // watched.
  if (desktop::InstanceSocket::Claim(locations::AppInstanceSocket(), &instance) ==
      desktop::InstanceSocket::Outcome::reopenedOther) {
    std::printf("Zephlin is running already: its window is shown\n");
    return 0;
  }
  // One settings object is shared by the tunnel controller, chat origins, plugin settings, web
  // view controller, importer and delegate; separate objects on the same file could hold different
  // values.
  auto defaults = std::make_shared<netext::UserDefaults>(defaultsFile);
  const std::string www = resources + "/www";

  // The tunnel controller over the VPN service.
  auto store = vpnservice::ServiceProfiles::Make(socket);
  apptunnel::SystemClock clock;
  apptunnel::ControllerDeps cdeps;
  // The controller and the quit stopper get raw pointers to the store and clock. Both are declared
  // before their users, so they are destroyed after them; keep that order when moving lines.
  cdeps.store = store.get();
  cdeps.clock = &clock;
  cdeps.defaults = defaults;
  cdeps.bundleId = kBundleId;
  cdeps.foreignVpns = vpnservice::ForeignVpnInterfaces;
  apptunnel::VestrelVpn vpn(cdeps);
  ControllerLink vpnLink(vpn);

  applifecycle::QuitStopperDeps qdeps;
  qdeps.store = store.get();
  qdeps.stopActiveVpn = [&vpn] { vpn.stopActiveVpn(); };
  applifecycle::QuitStopper stopper(qdeps);
  QuitLink quitLink(stopper);
  sysext::SystemdActivationOptions actOpts;
  actOpts.serviceSocket = socket;
  applifecycle::SystemExtensionManager::Options semOpts;
  semOpts.activation = sysext::SystemdActivation::Make(actOpts);
  semOpts.bundleId = kBundleId;
  semOpts.toMain = desktop::PostMain;
  applifecycle::SystemExtensionManager sem(semOpts);
  ExtensionLink extension(sem);

  // The window and its web view.
  desktop::WebShellOptions sopts;
  sopts.webExtensionFolder = webext;
  sopts.dataFolder = locations::WebKitDataFolder(kBundleId);
  sopts.consoleToStdout = pageConsole;
  auto shell = desktop::WebShell::Create(sopts);
  ShellPasteboard pasteboard(*shell);
  ChatWidgetOrigins origins(defaults, {ZEPHLIN_CHAT_WIDGET_ORIGINS});
  NavigationPolicy navigation(origins, [openWith](const std::string& url) { desktop::OpenUrl(url, openWith); });
  ShellWebView webHost(*shell);
  ShellWindow windowHost(*shell);
  auto scripts = std::make_shared<ShellScripts>(*shell);

  // Empty for now: the callbacks below capture these variables by reference and read them when
  // called, which breaks the circle of plugin needing bridge and bridge needing plugin. Capturing
  // by value here would freeze a null pointer.
  std::shared_ptr<VestrelPluginBridge> plugin;
  std::shared_ptr<CordovaBridge> bridge;
  CordovaBridge::Deps bdeps;
  bdeps.main = desktop::PostMain;
  bdeps.pasteboard = &pasteboard;
  bdeps.origins = &origins;
  bdeps.vestrelPlugin = [&plugin](const std::string& action, const json& args, const std::string& cb) {
    if (plugin) plugin->dispatchAction(action, args, cb);
  };
  appsignin::AppleSignInManager apple(authservices::SystemAppleIdAuthorizer(), desktop::PostMain);
  // bridge is still null when this lambda is made and is assigned just below; the reference makes
  // signIn use the finished bridge.
  bdeps.signIn = [&apple, &bridge](const std::string& cb, const std::vector<int64_t>& scopes) {
    apple.signIn(bridge, cb, scopes);
  };
  bridge = std::make_shared<CordovaBridge>(bdeps);

  // Assigned much further down, yet callbacks made before then refer to them. Each of the plugin's
  // callbacks therefore tests for null and does nothing while its target does not exist.
  std::shared_ptr<NativeAppDelegate> app;
  std::shared_ptr<WebViewController> controller;
  VestrelPluginBridge::Deps pdeps;
  pdeps.vpn = &vpnLink;
  pdeps.extension = &extension;
  pdeps.quit = &quitLink;
  pdeps.main = desktop::PostMain;
  pdeps.detached = runDetached;
  pdeps.mainAfter = desktop::PostMainAfter;
  pdeps.postVpnStatus = [&app](int status) {
    if (app) app->onVpnStatus(json{{"status", status}});
  };
  pdeps.postUiLanguage = [&controller](const std::string& lang) {
    if (controller) controller->uiLanguageChanged(lang);
  };
  pdeps.beginAppQuit = [&app] {
    if (app) app->beginAppQuit();
  };
  pdeps.invokeMethod = [](const std::string& method, const std::string& input) {
    auto r = vestrel::InvokeMethod(method, input);
    VestrelPluginBridge::CoreResult out;
    out.value = r.Value;
    // errorJson is filled only when the core reports an error, with the error turned into the JSON
    // details the page side is given; value is copied in either case.
    if (r.Error) out.errorJson = VestrelError::PlatformError(r.Error).vestrelErrorDetails();
    return out;
  };
  pdeps.setCoreDataDir = [](const std::string& dir) {
    auto cfg = vestrel::GetBackendConfig();
    // Without a backend config there is nowhere to store the folder, and false tells the plugin
    // that the setting did not take.
    if (!cfg) return false;
    cfg->DataDir = dir;
    return true;
  };
  // The app's own Application Support is the user's data folder; the
  // state and log folder is the one the running tunnel's core writes.
  pdeps.applicationSupport = []() -> std::optional<std::string> {
    // The folder is created with access for the user alone; if that fails the plugin gets nullopt
    // instead of a path it could not write to.
    const std::string dir = locations::UserDataFolder();
    if (!locations::MakeFolders(dir, 0700)) return std::nullopt;
    return dir;
  };
  pdeps.tunnelCoreFolder = locations::CoreFolder();
  pdeps.bundleId = kBundleId;
  // The settings half of the plugin; System Settings panes open as the
  // desktop's own settings programs.
  appsettings::WorkspaceSettingsOpener settingsOpener;
  appsettings::PluginSettingsDeps setDeps;
  setDeps.defaults = defaults;
  setDeps.page = bridge;
  setDeps.chooseProfile = [&store](vpnprofiles::ProfilePtr& chosen) { return chooseProfile(*store, chosen); };
  setDeps.ksRemoteOff = [&vpn] { return vpn.ksRemoteOff(); };
  setDeps.syncKillSwitchWhileIdle = [&vpn](const std::string& reason) { vpn.syncKillSwitchWhileIdle(reason); };
  setDeps.opener = &settingsOpener;
  setDeps.showWindow = [&app] {
    if (app) app->showMainWindow();
  };
  // Before the delegate exists this answers false, so settings work is not held back during
  // start-up.
  setDeps.quitInProgress = [&app] { return app && app->quitInProgress(); };
  setDeps.main = desktop::PostMain;
  setDeps.detached = runDetached;
  auto settings = appsettings::PluginSettings::Make(setDeps);
  // Captures settings by value, as do the replay callbacks below, so the plugin's callbacks keep
  // the settings half alive.
  pdeps.settingsAction = [settings](const std::string& action, const json& args, const std::string& cb) {
    settings->dispatch(action, args, cb);
  };
  pdeps.replaySplitTunnel = [settings] { settings->replaySplitTunnel(); };
  pdeps.replayReconnectPolicy = [settings] { settings->replayReconnectPolicy(); };
  pdeps.replayAuthProof = [settings] { settings->replayAuthProof(); };
  pdeps.authProofClose = [settings] { settings->authProofClose(); };
  plugin = std::make_shared<VestrelPluginBridge>(pdeps);

  WebViewController::Deps wdeps;
  wdeps.host = &webHost;
  wdeps.defaults = defaults;
  wdeps.wwwFolder = www;
  // Seconds on the steady clock, which does not jump when the system time is changed. Only
  // differences mean anything. The delegate is given the same function, so its times are
  // comparable with the controller's.
  wdeps.now = [] { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); };
  wdeps.mainAfter = desktop::PostMainAfter;
  wdeps.applyUiLanguage = [&app](const std::string& lang) {
    if (app) app->applyUiLanguage(lang);
  };
  wdeps.main = desktop::PostMain;
  wdeps.utility = runDetached;
  wdeps.networkEnvHash = [] {
    appmetrics::ProcNetworkEnvSource source;
    return appmetrics::networkEnvHash(source);
  };
  // Before the delegate exists the key itself is returned, so the caller gets some text rather
  // than none.
  wdeps.mainBundleString = [&app](const std::string& key) { return app ? app->mainBundleString(key) : key; };
  controller = std::make_shared<WebViewController>(wdeps);

  // The web view's configuration: scripts (main frame, document start),
  // the bridge, the app scheme when the page is there.
  auto metrics = appmetrics::collectDeviceMetrics(appmetrics::readMachineFacts(), {kBundleId, ""},
                                                  appmetrics::storedNetworkEnv(*defaults));
  // The one-time import of an earlier app's web store.
  legacywebstore::Env storeEnv;
  storeEnv.ownBundleId = kBundleId;
  storeEnv.defaults = defaults;
  storeEnv.tempRoot = locations::TemporaryFolder();
  storeEnv.log = [](const std::string& text) { ShellLog("[legacy-store] " + text); };
  std::shared_ptr<legacywebstore::LegacyWebStoreReporter> storeReporter;
  std::optional<std::string> legacyScript;
  // With no plan both the script and the reporter stay unset: the page gets no import script, and
  // "roskaLegacyStore" messages are ignored below.
  if (auto plan = legacywebstore::importLegacyWebStore(storeEnv)) {
    storeReporter = std::make_shared<legacywebstore::LegacyWebStoreReporter>(storeEnv, plan->carriesSession);
    legacyScript = plan->script;
  }
  for (const auto& s : controller->userScripts(legacyScript, readFile(resources + "/cordova-shim.js"), osVersion(),
                                               metrics)) {
    shell->addUserScript(s);
  }
  controller->refreshNetworkEnv();
  std::shared_ptr<WWWSchemeHandler> scheme;
  // Without the page folder the app scheme is not registered. The schemeRequest hook uses scheme
  // without a null test and relies on this: creating the handler and registering the scheme must
  // stay together.
  if (exists(www)) {
    scheme = std::make_shared<WWWSchemeHandler>(www, runDetached, desktop::PostMain);
    shell->registerAppScheme("app");
  }
  // A reference to the shell's own hooks; a copy would leave the shell without the callbacks set
  // below. The lambdas refer to runApp's locals, which live as long as the main loop runs.
  auto& hooks = shell->hooks();
  hooks.schemeRequest = [&scheme](std::shared_ptr<desktop::SchemeRequest> r) {
    scheme->start(std::make_shared<ShellSchemeTask>(std::move(r)));
  };
  hooks.scriptMessage = [&bridge, &storeReporter](const std::string& handler, bool mainFrame,
                                                  const std::string& frameUrl, const std::string& body) {
    MessageOrigin origin;
    origin.isMainFrame = mainFrame;
    // If the frame's URL cannot be split, scheme and host keep their initial values and the
    // message is still passed on, leaving the receiver to judge the origin.
    if (auto p = SplitUrl(frameUrl)) {
      origin.scheme = p->scheme;
      origin.host = p->host;
    }
    auto parsed = json::parse(body, nullptr, false);
    // A body that is not JSON becomes JSON null, so the receivers get an ordinary value and no
    // exception crosses the engine's callback.
    if (parsed.is_discarded()) parsed = json();
    if (handler == "cordovaBridge") {
      bridge->routeScriptMessage(origin, parsed);
    } else if (handler == "roskaLegacyStore" && storeReporter) {
      // True means the reporter needs no more messages. Releasing it makes the storeReporter test
      // above fail, so later messages of this kind are dropped.
      if (storeReporter->didReceiveScriptMessage({origin.isMainFrame, origin.scheme, origin.host}, parsed)) {
        storeReporter.reset();
      }
    }
  };
  auto toAction = [](const desktop::NavigationInfo& info) {
    NavigationAction a;
    if (!info.url.empty()) a.url = info.url;
    // The cast converts by number, so the two enums must keep the same values in the same order; a
    // new entry in one needs its counterpart in the other.
    a.type = static_cast<NavigationType>(info.type);
    // The engine does not say which frame asked; the page's own frame is
    // the one that can.
    a.source = FrameInfo{true, info.mainFrameUrl};
    // Three cases: unknown leaves target unset, true gives the main frame with its URL, and false
    // gives a subframe with an empty URL, because info carries only the main frame's.
    if (info.targetIsMain) a.target = FrameInfo{*info.targetIsMain, *info.targetIsMain ? info.mainFrameUrl : ""};
    return a;
  };
  auto verdict = [](NavigationDecision d) {
    return d == NavigationDecision::allow ? desktop::NavigationVerdict::allow : desktop::NavigationVerdict::cancel;
  };
  hooks.navigationAction = [&navigation, toAction, verdict](const desktop::NavigationInfo& info) {
    auto d = navigation.decideBeforeFrameIsKnown(toAction(info), info.mainFrameUrl);
    // No decision means the frame must be known first. The load is allowed to go on, and
    // navigationResponse below settles it with decideNavigation; cancelling here would stop loads
    // that the later step may accept.
    return d ? verdict(*d) : desktop::NavigationVerdict::allow;
  };
  hooks.navigationResponse = [&navigation, toAction, verdict](const desktop::NavigationInfo& info) {
    return verdict(navigation.decideNavigation(toAction(info)));
  };
  hooks.popup = [&navigation, &shell, toAction](const desktop::NavigationInfo& info) {
    // Only loadInPlace acts here, by loading the address in the app's own web view in place of a
    // new window. For any other outcome nothing is loaded.
    if (navigation.decidePopup(toAction(info)) == PopupOutcome::loadInPlace) shell->loadUrl(info.url, 60);
  };
  hooks.webProcessTerminated = [&controller] { controller->webContentProcessDidTerminate(); };
  bool screenshotTaken = false;
  hooks.loadFinished = [&] {
    controller->didFinishNavigation();
    if (screenshot.empty() || screenshotTaken) return;
    // Set before the delay, not after the snapshot: a second load that finishes within the 2000 ms
    // would otherwise queue another screenshot.
    screenshotTaken = true;
    desktop::PostMainAfter(2000, [&] {
      shell->snapshot(screenshot, [&](bool ok) {
        std::printf(ok ? "screenshot: %s\n" : "screenshot failed: %s\n", screenshot.c_str());
        std::fflush(stdout);
        // The exit code follows the snapshot, 0 when it was saved and 1 when not, so a script that
        // starts the app can tell.
        if (exitAfterScreenshot) exitNow(ok ? 0 : 1);
      });
    });
  };
  hooks.becameActive = [&] {
    controller->windowBecameActiveOrVisible();
    if (app) app->applicationDidBecomeActive();
  };
  hooks.closeRequested = [&app] { app->windowShouldClose(); };
  hooks.screenChanged = [&app] {
    if (app) app->fitWindowToScreen();
  };
  hooks.scriptDialog = [&controller](desktop::ScriptDialogKind kind, const std::string& message,
                                     const std::string& defaultText, desktop::ScriptDialogReply reply) {
    // Whatever is neither alert nor confirm is shown as a prompt, so a new dialog kind would land
    // there unless it gets its own branch.
    auto k = kind == desktop::ScriptDialogKind::alert     ? JavaScriptPanelKind::alert
             : kind == desktop::ScriptDialogKind::confirm ? JavaScriptPanelKind::confirm
                                                          : JavaScriptPanelKind::prompt;
    controller->runJavaScriptPanel(k, message, defaultText, std::move(reply));
  };
  // The scripts, app scheme and hooks are in place before the view is built. The bridge then gets
  // its script target before plugin setup, so anything the plugin sends through the bridge from
  // there on has somewhere to go.
  shell->build();
  bridge->setWebView(scripts);
  plugin->setup(bridge);

  // The application delegate: window placement, status item, quit.
  desktop::AutostartEntry login("zephlin", selfPath(), "Zephlin");
  NativeAppDelegate::Deps adeps;
  adeps.window = &windowHost;
  adeps.statusItem = desktop::MakeGtkStatusItem(resources);
  adeps.login = &login;
  adeps.defaults = defaults;
  adeps.main = desktop::PostMain;
  adeps.plugin = plugin;
  adeps.extension = &extension;
  adeps.now = wdeps.now;
  adeps.beginQuit = [&stopper](std::function<void()> done, double bound) {
    // The stopper reports a text when it is done; the delegate only needs to know that it ended,
    // so the text is dropped. bound is passed on unchanged.
    stopper.begin([done](const std::string&) { done(); }, bound);
  };
  adeps.armBackstop = [](double s) { applifecycle::QuitStopper::armBackstop(s); };
  adeps.exitProcess = [](int code) { exitNow(code); };
  adeps.replyTerminate = [] { exitNow(0); };
  adeps.showHideHint = [&controller] { controller->showHideHintIfNeeded(); };
  adeps.postSavedVpnStatus = [&vpn, plugin] {
    // The profile lookup runs off the main thread, and only the resulting status number is posted
    // back, since the plugin is called on the main loop. With no saved profile nothing is posted.
    // plugin is held by value, so it stays alive until the post has run.
    runDetached([&vpn, plugin] {
      auto p = vpn.getTunnelManager(std::nullopt);
      if (!p) return;
      int status = p->connection()->status();
      desktop::PostMain([plugin, status] { plugin->postSavedVpnStatus(status); });
    });
  };
  adeps.languageFolders = resources + "/languages";
  adeps.systemLanguage = systemUiLanguage();
  adeps.installMainMenu = [&shell, &app](const desktop::MainMenu& menu) {
    shell->installMainMenu(menu, [&app](desktop::MenuAction a) {
      if (app) app->performMenuAction(a);
    });
  };
  adeps.editCommand = [&shell](desktop::MenuAction a) { shell->performEditingCommand(a); };
  app = std::make_shared<NativeAppDelegate>(adeps);
  app->finishLaunching();
  controller->viewDidAppear();

  // The plus sign turns the lambda into a plain function pointer, so it cannot capture and gets
  // app's address as data. GLib calls it from the main loop, not inside the signal handler, so
  // ordinary code may run. If the reply is not "now", the process keeps running and the delegate
  // ends it later through replyTerminate.
  auto onSignal = +[](gpointer data) -> gboolean {
    auto* a = static_cast<std::shared_ptr<NativeAppDelegate>*>(data);
    if ((*a)->applicationShouldTerminate() == NativeAppDelegate::TerminateReply::now) exitNow(0);
    return G_SOURCE_CONTINUE;
  };
  // A second launch asks to see the app.
  std::pair<desktop::InstanceSocket*, std::shared_ptr<NativeAppDelegate>*> reopen(instance.get(), &app);
  if (instance) {
    g_unix_fd_add(instance->fd(), G_IO_IN, +[](gint, GIOCondition, gpointer data) -> gboolean {
      auto* r = static_cast<decltype(reopen)*>(data);
      if (r->first->acceptReopen()) (*r->second)->applicationShouldHandleReopen();
      // Keeps the watch in place, so third and later launches are answered too.
      return G_SOURCE_CONTINUE;
    }, &reopen);
  }
  g_unix_signal_add(SIGTERM, onSignal, &app);
  g_unix_signal_add(SIGINT, onSignal, &app);
  desktop::RunMainLoop();
  // Reached only when the main loop itself returns. The signal, replyTerminate and exitProcess
  // paths leave through exitNow and skip this line, so work that must happen on every quit does
  // not belong here.
  store->Close();
  return 0;
}

}  // namespace

// runApp has returned, and its locals are destroyed, before EndOfMain receives the exit status.
int main(int argc, char** argv) { return base::EndOfMain(runApp(argc, argv), "Zephlin"); }
