// NativeAppDelegate: the app's start-up, its one window and the window's
// place on the screen, the status item with its menu and its icon that
// shows whether the VPN is connected, launch at login, the language of the
// native menus, and the ways a quit begins.
//
//   NativeAppDelegate app(deps);
//   app.finishLaunching();                 // window, status item, activation
//   app.onVpnStatus(json{{"status", 0}});  // the "roskaVpnStatus" notification
//   app.beginAppQuit();                    // status menu "Quit Zephlin"
//
// Thread-safety: main thread only; onVpnStatus may be called from any
// thread and moves its work to the main runner.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/shell/localization.h"
#include "app/shell/plugin_service.h"
#include "platform/desktop/autostart.h"
#include "platform/desktop/main_menu.h"
#include "platform/desktop/status_item.h"
#include "platform/netext/defaults.h"

namespace appshell {

// A rectangle in screen points, y growing downwards.
struct Rect {
  double x = 0, y = 0, width = 0, height = 0;
  bool operator==(const Rect&) const = default;
};

// The main window as the delegate moves it.
class WindowHost {
 public:
  virtual ~WindowHost() = default;
  virtual Rect frame() = 0;
  virtual void setFrame(const Rect& frame) = 0;
  // The visible part of the window's screen (without panels); nullopt
  // without a screen.
  virtual std::optional<Rect> screenVisibleFrame() = 0;
  virtual void show() = 0;  // to the front, focused
  virtual void hide() = 0;
};

inline constexpr const char* kLaunchAtLoginKey = "launchAtLoginEnabled";
inline constexpr const char* kDidMigrateLaunchAtLoginKey = "didMigrateLaunchAtLogin";

// The window's new frame for a screen, or nullopt when it stays as it is.
std::optional<Rect> fittedWindowFrame(const Rect& frame, const Rect& visible, double designHeight);

// The language folders tried for an interface language, in order.
std::vector<std::string> lprojCandidates(const std::string& language);

class NativeAppDelegate : public std::enable_shared_from_this<NativeAppDelegate> {
 public:
  using Runner = std::function<void(std::function<void()>)>;
  struct Deps {
    WindowHost* window = nullptr;                  // outlives the delegate
    std::shared_ptr<desktop::StatusItem> statusItem;  // made by the window system
    desktop::LoginItemService* login = nullptr;    // outlives the delegate
    netext::UserDefaultsPtr defaults;
    Runner main;
    std::shared_ptr<VestrelPluginBridge> plugin;
    ExtensionActivation* extension = nullptr;      // outlives the delegate
    std::function<double()> now;                   // seconds, steady
    // The quit sequence: begin(completion, bound seconds), the backstop,
    // and the end of the process.
    std::function<void(std::function<void()>, double)> beginQuit;
    std::function<void(double)> armBackstop;
    std::function<void(int)> exitProcess;
    std::function<void()> replyTerminate;         // the deferred terminate answer
    std::function<void()> showHideHint;            // the web view controller's hint
    // The start-up status report (a task).
    std::function<void()> postSavedVpnStatus;
    // The folder of the language folders (localization.h) and the user's
    // own language (the locale's), whose folder is the main bundle's
    // localisation.
    std::string languageFolders;
    std::string systemLanguage;
    // Shows the main menu; its actions come back to performMenuAction.
    std::function<void(const desktop::MainMenu&)> installMainMenu;
    // The editing commands of the main menu, for the focused view.
    std::function<void(desktop::MenuAction)> editCommand;
  };

  explicit NativeAppDelegate(Deps deps);

  void finishLaunching();
  void showMainWindow();
  void fitWindowToScreen();
  bool windowShouldClose();
  void onStatusItemClick();
  std::vector<desktop::MenuItem> buildStatusMenu();
  void onVpnStatus(const nlohmann::json& userInfo);
  void setStatusIcon(bool on);
  void migrateLaunchAtLogin();
  void toggleLaunchAtLogin(bool checked);
  enum class TerminateReply { now, later };
  TerminateReply applicationShouldTerminate();
  void beginAppQuit();
  void hideForQuit();
  void applicationDidBecomeActive();
  // A second launch of the app while this one runs: shows the window,
  // unless a quit is under way.
  void applicationShouldHandleReopen();
  // The language folder chosen for `language`, or nullopt.
  std::optional<std::string> lprojName(const std::string& language);
  void applyUiLanguage(const std::string& language);
  // The main menu with its titles from the localization bundle.
  desktop::MainMenu buildMainMenu() const;
  void performMenuAction(desktop::MenuAction action);
  // A title through the localization bundle (the menus), or through the
  // main bundle's localisation (the language of the user's locale).
  std::string localized(const std::string& title) const { return localization_.lookup(title); }
  std::string mainBundleString(const std::string& key) const { return mainBundle_.lookup(key); }

  bool quitInProgress() const { return quitInProgress_; }
  double designWindowHeight() const { return designWindowHeight_; }

 private:
  void launchCompletion(bool ok, const std::string& message);
  // Marks the quit, hides the app, arms the backstop and begins the quit
  // sequence; `then` runs on the main runner when it ends.
  void beginQuitSequence(std::function<void()> then);

  Deps deps_;
  bool quitInProgress_ = false;
  double designWindowHeight_ = 0;
  double lastRecheckAt_ = -1e18;
  LocalizationBundle mainBundle_;
  LocalizationBundle localization_;
};

}  // namespace appshell
