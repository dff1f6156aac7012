/*
 * Drives the desktop shell through the hooks in Deps: finishLaunching fits and shows the window,
 * wires the status item, settles launch at login and starts the extension activation. Menu clicks,
 * status reports and quit requests then arrive as callbacks, which hold the delegate weakly and do
 * nothing once it is gone. For those callbacks to work, a shared_ptr must own the delegate before
 * finishLaunching is called. The quit flag is shared by the quit paths and by those that show the
 * window: once set, the window stays hidden and a further quit request ends the process without
 * waiting.
 */
#include "app/shell/app_delegate.h"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "app/shell/shell_log.h"
#include "platform/base/text.h"

namespace appshell {

using nlohmann::json;

namespace {

// Tests for the function before calling it, so a page that has not defined it raises no script
// error.
const char* const kNativeCardClear = "window.__roskaNativeCardClear && window.__roskaNativeCardClear();";

bool startsWith(const std::string& s, const std::string& p) { return s.compare(0, p.size(), p) == 0; }

// stat follows symbolic links, so a link to a folder counts as one; a path that can't be read
// counts as missing.
bool isLanguageFolder(const std::string& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

// Works out height first, then position. With a visible part of y 0 and height 800, a design
// height of 900 and a frame at y 50, the target is 792; the bottom would be at 842, so y becomes
// 8.
std::optional<Rect> fittedWindowFrame(const Rect& frame, const Rect& visible, double designHeight) {
  double wanted = designHeight > 0 ? designHeight : frame.height;
  double target = std::min(visible.height - 8, wanted);
  // Written as a negation so that NaN is refused along with a visible height of 8 or less.
  if (!(target > 0)) return std::nullopt;
  // A difference of up to half a point counts as no change, and then the position is left alone
  // too.
  if (std::fabs(frame.height - target) <= 0.5) return std::nullopt;
  Rect r = frame;
  r.height = target;
  // Keep the whole window inside the visible part: its bottom first, then
  // its top.
  if (r.y + r.height > visible.y + visible.height) r.y = visible.y + visible.height - r.height;
  // Can't undo the step before it: the target is at least 8 points shorter than the visible part,
  // so a window moved up there still starts below the top.
  if (visible.y > r.y) r.y = visible.y;
  return r;
}

// Most specific first, since lprojName takes the first folder that exists. "zh_TW" gives zh-Hant,
// zh-TW, zh; "pt_BR" gives pt-BR, pt. A tag such as "zh-Hans" appears twice, which only costs a
// second look. Blank input gives no candidates.
std::vector<std::string> lprojCandidates(const std::string& language) {
  std::string text(base::TrimASCIISpace(language));
  std::replace(text.begin(), text.end(), '_', '-');
  if (text.empty()) return {};
  std::string l = base::LowerASCII(text);
  std::vector<std::string> out;
  if (l == "zh-cn" || l == "zh-sg" || startsWith(l, "zh-hans")) out.push_back("zh-Hans");
  if (l == "zh-tw" || l == "zh-hk" || l == "zh-mo" || startsWith(l, "zh-hant")) out.push_back("zh-Hant");
  out.push_back(text);
  if (auto dash = text.find('-'); dash != std::string::npos) out.push_back(text.substr(0, dash));
  return out;
}

NativeAppDelegate::NativeAppDelegate(Deps deps) : deps_(std::move(deps)) {
  // The main bundle speaks the user's own language where a folder has it.
  if (auto folder = lprojName(deps_.systemLanguage)) {
    if (auto b = LocalizationBundle::Open(deps_.languageFolders + "/" + *folder)) mainBundle_ = std::move(*b);
  }
  // Menus start in the user's own language; applyUiLanguage later replaces only this copy, so
  // mainBundleString keeps its language.
  localization_ = mainBundle_;
}

void NativeAppDelegate::finishLaunching() {
  if (deps_.installMainMenu) deps_.installMainMenu(buildMainMenu());
  // Taken before the first fit, which may shrink the window. Later fits aim for this height again,
  // so a window cut down for a small screen can grow back on a larger one.
  designWindowHeight_ = deps_.window->frame().height;
  fitWindowToScreen();
  if (auto& item = deps_.statusItem) {
    std::weak_ptr<NativeAppDelegate> weak = weak_from_this();
    item->setToolTip("Zephlin");
    item->onClick([weak] {
      if (auto self = weak.lock()) self->onStatusItemClick();
    });
    item->menuProvider([weak] {
      auto self = weak.lock();
      return self ? self->buildStatusMenu() : std::vector<desktop::MenuItem>{};
    });
  }
  // Set before the saved status is asked for, so that a connected report replaces the off icon and
  // not the other way round.
  setStatusIcon(false);
  if (deps_.postSavedVpnStatus) deps_.postSavedVpnStatus();
  if (!quitInProgress_) showMainWindow();
  migrateLaunchAtLogin();
  if (deps_.extension) {
    std::weak_ptr<NativeAppDelegate> weak = weak_from_this();
    deps_.extension->activateExtension([weak](bool ok, const std::string& message) {
      if (auto self = weak.lock()) self->launchCompletion(ok, message);
    });
  }
}

// A failure shows the "sysext" card unless the extension merely waits for a reboot. That case is
// handled like success: the pending card is dropped and the page's card is cleared if a bridge
// exists.
void NativeAppDelegate::launchCompletion(bool ok, const std::string& message) {
  ShellLog(fmt::format("[sysext] {}", message));
  if (!ok && deps_.extension->state() != ExtensionState::pendingReboot) {
    if (deps_.plugin) deps_.plugin->showNativeCard("sysext");
    return;
  }
  if (!deps_.plugin) return;
  deps_.plugin->pendingCard.reset();
  if (auto b = deps_.plugin->bridge()) b->evaluateScript(kNativeCardClear);
}

void NativeAppDelegate::showMainWindow() { deps_.window->show(); }

void NativeAppDelegate::fitWindowToScreen() {
  auto visible = deps_.window->screenVisibleFrame();
  if (!visible) return;
  if (auto r = fittedWindowFrame(deps_.window->frame(), *visible, designWindowHeight_)) deps_.window->setFrame(*r);
}

bool NativeAppDelegate::windowShouldClose() {
  deps_.window->hide();
  if (deps_.showHideHint) deps_.showHideHint();
  // Refuses the close, so the window is only hidden and can be shown again.
  return false;
}

void NativeAppDelegate::onStatusItemClick() {
  if (!quitInProgress_) showMainWindow();
}

std::vector<desktop::MenuItem> NativeAppDelegate::buildStatusMenu() {
  std::weak_ptr<NativeAppDelegate> weak = weak_from_this();
  auto act = [weak](void (NativeAppDelegate::*fn)()) {
    return [weak, fn] {
      if (auto self = weak.lock()) ((*self).*fn)();
    };
  };
  bool loginOn = deps_.login && deps_.login->enabled();
  std::vector<desktop::MenuItem> items;
  items.push_back({localized("Open Zephlin"), false, false, [weak] {
                     auto self = weak.lock();
                     if (self && !self->quitInProgress_) self->showMainWindow();
                   }});
  items.push_back({});
  if (deps_.login) {
    // The click passes on the state the menu was built with, so it reverses the check mark the
    // user saw.
    items.push_back({localized("Launch at Login"), loginOn, true, [weak, loginOn] {
                       if (auto self = weak.lock()) self->toggleLaunchAtLogin(loginOn);
                     }});
    items.push_back({});
  }
  items.push_back({localized("Quit Zephlin"), false, false, act(&NativeAppDelegate::beginAppQuit)});
  return items;
}

void NativeAppDelegate::onVpnStatus(const json& userInfo) {
  bool on = false;
  if (userInfo.is_object()) {
    auto it = userInfo.find("status");
    // Only an integer 0 means connected; a missing field, another type such as "0" or 0.0, or a
    // payload that is no object shows the off icon.
    on = it != userInfo.end() && it->is_number_integer() && it->get<int64_t>() == 0;
  }
  std::weak_ptr<NativeAppDelegate> weak = weak_from_this();
  deps_.main([weak, on] {
    if (auto self = weak.lock()) self->setStatusIcon(on);
  });
}

void NativeAppDelegate::setStatusIcon(bool on) {
  if (!deps_.statusItem) return;
  deps_.statusItem->setImage(on ? "StatusBarOn" : "StatusBarOff", on ? 1.0 : 0.5);
}

// With no saved choice, an existing registration is removed once; the flag is set even if that
// fails, so it is not tried again. A saved true registers anew at each launch, and a saved false
// changes nothing here.
void NativeAppDelegate::migrateLaunchAtLogin() {
  if (!deps_.login || !deps_.defaults) return;
  auto choice = deps_.defaults->Get(kLaunchAtLoginKey);
  if (!choice) {
    auto migrated = deps_.defaults->Get(kDidMigrateLaunchAtLoginKey);
    if (!(migrated && migrated->is_boolean() && migrated->get<bool>())) {
      if (deps_.login->enabled()) {
        if (auto err = deps_.login->unregisterItem()) {
          ShellLog(fmt::format("[login] one-shot unregister of legacy auto-login failed: {}", err.Text()));
        }
      }
      (void)deps_.defaults->Set(kDidMigrateLaunchAtLoginKey, true);
    }
  }
  if (choice && choice->is_boolean() && choice->get<bool>()) {
    if (auto err = deps_.login->registerItem()) {
      ShellLog(fmt::format("[login] launch-at-login register failed: {}", err.Text()));
    }
  }
}

// `checked` is the state before the click. The choice is saved before the service is called, so a
// failed register is tried again by migrateLaunchAtLogin at the next launch.
void NativeAppDelegate::toggleLaunchAtLogin(bool checked) {
  if (!deps_.login || !deps_.defaults) return;
  (void)deps_.defaults->Set(kLaunchAtLoginKey, !checked);
  base::Error err = checked ? deps_.login->unregisterItem() : deps_.login->registerItem();
  if (err) {
    ShellLog(fmt::format("[login] launch-at-login {} failed: {}", checked ? "unregister" : "register", err.Text()));
  }
  // Both menus show the check mark anew, the window's once its item's own
  // handling is over.
  if (deps_.statusItem) deps_.statusItem->menuChanged();
  std::weak_ptr<NativeAppDelegate> weak = weak_from_this();
  if (deps_.installMainMenu && deps_.main) {
    deps_.main([weak] {
      if (auto self = weak.lock()) self->deps_.installMainMenu(self->buildMainMenu());
    });
  }
}

NativeAppDelegate::TerminateReply NativeAppDelegate::applicationShouldTerminate() {
  if (quitInProgress_) return TerminateReply::now;
  beginQuitSequence(deps_.replyTerminate);
  return TerminateReply::later;
}

void NativeAppDelegate::beginAppQuit() {
  if (quitInProgress_) {
    if (deps_.exitProcess) deps_.exitProcess(0);
    return;
  }
  // Copied so that the completion can end the process without needing the delegate to be alive.
  auto exitProcess = deps_.exitProcess;
  beginQuitSequence([exitProcess] {
    if (exitProcess) exitProcess(0);
  });
}

void NativeAppDelegate::beginQuitSequence(std::function<void()> then) {
  // Set before anything is hidden, so that a callback arriving meanwhile can't show the window
  // again.
  quitInProgress_ = true;
  hideForQuit();
  // Armed before the sequence starts and a second longer than its 1.5 second bound, so an orderly
  // end has time to come first.
  if (deps_.armBackstop) deps_.armBackstop(2.5);
  if (!deps_.beginQuit) return;
  Runner main = deps_.main;
  deps_.beginQuit([main, then] { main([then] { if (then) then(); }); }, 1.5);
}

void NativeAppDelegate::hideForQuit() {
  deps_.window->hide();
  if (deps_.statusItem) {
    deps_.statusItem->remove();
    // With the pointer gone, later status reports and menu refreshes skip the item.
    deps_.statusItem.reset();
  }
}

void NativeAppDelegate::applicationDidBecomeActive() {
  if (!deps_.extension || deps_.extension->state() != ExtensionState::needsApproval) return;
  double now = deps_.now ? deps_.now() : 0;
  // At most one recheck in two seconds: activations at 10, 11.5 and 12.5 recheck at 10 and 12.5.
  // The very low starting value lets the first one through.
  if (!(now - lastRecheckAt_ > 2)) return;
  lastRecheckAt_ = now;
  // The result is dropped, so this recheck neither shows nor clears a card through
  // launchCompletion.
  deps_.extension->activateExtension([](bool, const std::string&) {});
}

void NativeAppDelegate::applicationShouldHandleReopen() {
  if (!quitInProgress_) showMainWindow();
}

std::optional<std::string> NativeAppDelegate::lprojName(const std::string& language) {
  if (deps_.languageFolders.empty()) return std::nullopt;
  for (const auto& c : lprojCandidates(language)) {
    // The page names the language: a tag is letters, digits and "-", never
    // a path.
    if (c.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-") != std::string::npos)
      continue;
    if (isLanguageFolder(deps_.languageFolders + "/" + c)) return c;
  }
  return std::nullopt;
}

// If no folder matches or the bundle can't be opened, the current titles stay. Otherwise the
// bundle is swapped before both menus are refreshed, because they read their titles from it.
void NativeAppDelegate::applyUiLanguage(const std::string& language) {
  auto folder = lprojName(language);
  if (!folder) return;
  auto bundle = LocalizationBundle::Open(deps_.languageFolders + "/" + *folder);
  if (!bundle) return;
  localization_ = std::move(*bundle);
  if (deps_.installMainMenu) deps_.installMainMenu(buildMainMenu());
  if (deps_.statusItem) deps_.statusItem->menuChanged();
}

desktop::MainMenu NativeAppDelegate::buildMainMenu() const {
  using A = desktop::MenuAction;
  auto item = [this](const char* title, A action, const char* key) {
    return desktop::MainMenuItem{localized(title), action, key};
  };
  const desktop::MainMenuItem separator;
  // The application menu carries the app's name where a menu bar has no
  // untitled menu.
  // Every item of the status menu is here too: a desktop may show no tray.
  std::vector<desktop::MainMenuItem> appMenu = {item("Hide Zephlin", A::hide, "h"), separator};
  if (deps_.login) {
    desktop::MainMenuItem login = item("Launch at Login", A::toggleLaunchAtLogin, "");
    login.checkable = true;
    login.checked = deps_.login->enabled();
    appMenu.insert(appMenu.end(), {login, separator});
  }
  appMenu.push_back(item("Quit Zephlin", A::terminate, "q"));
  return {
      {"Zephlin", appMenu},
      {localized("Edit"),
       {item("Undo", A::undo, "z"), item("Redo", A::redo, "Z"), separator, item("Cut", A::cut, "x"),
        item("Copy", A::copy, "c"), item("Paste", A::paste, "v"), item("Select All", A::selectAll, "a")}},
      {localized("Window"), {item("Close", A::performClose, "w")}},
  };
}

void NativeAppDelegate::performMenuAction(desktop::MenuAction action) {
  switch (action) {
    case desktop::MenuAction::hide: deps_.window->hide(); return;
    case desktop::MenuAction::terminate:
      // The reply is "now" only when a quit is already running, so choosing Quit a second time
      // exits at once.
      if (applicationShouldTerminate() == TerminateReply::now && deps_.exitProcess) deps_.exitProcess(0);
      return;
    case desktop::MenuAction::performClose: windowShouldClose(); return;
    case desktop::MenuAction::toggleLaunchAtLogin:
      // Reads the state afresh from the service, unlike the status menu, which uses the one it was
      // built with.
      if (deps_.login) toggleLaunchAtLogin(deps_.login->enabled());
      return;
    default:
      if (deps_.editCommand) deps_.editCommand(action);
      return;
  }
}

}  // namespace appshell
