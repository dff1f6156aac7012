/*
 * Drives NativeAppDelegate through launch, status, language, menu, login-item and quit calls, with
 * recording fakes in place of the desktop. The fixture passes the fakes and recording lambdas to
 * the delegate as Deps; a test calls the delegate and then reads what they hold. Work given to the
 * main runner waits in main_, so tests drain it before reading results that arrive that way. A
 * quit stays open in the same manner until a test calls the completion parked in quitDone_.
 */
#include "app/shell/app_delegate.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>

#include <gtest/gtest.h>

#include "app/shell/shell_log.h"
#include "app/shell/shell_testing.h"

namespace appshell {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class FakeWindow : public WindowHost {
 public:
  Rect frame() override { return current; }
  void setFrame(const Rect& f) override { current = f; }
  std::optional<Rect> screenVisibleFrame() override { return screen; }
  void show() override { ++shown; visible = true; }
  void hide() override { visible = false; }
  Rect current{100, 50, 420, 760};
  std::optional<Rect> screen = Rect{0, 0, 1920, 1050};
  int shown = 0;
  bool visible = false;
};

// With fail set, registerItem still counts the attempt but leaves on as it was, so a refused
// registration can be told from one never tried.
class FakeLogin : public desktop::LoginItemService {
 public:
  bool enabled() override { return on; }
  base::Error registerItem() override {
    ++registers;
    if (fail) return base::NewError("no session bus");
    on = true;
    return {};
  }
  base::Error unregisterItem() override {
    ++unregisters;
    on = false;
    return {};
  }
  bool on = false, fail = false;
  int registers = 0, unregisters = 0;
};

class AppDelegateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id in both names keeps test processes running side by side apart. Leftovers go
    // first, because defaults stored by an earlier run with the same id would change what the
    // delegate reads.
    path_ = fs::temp_directory_path() / ("zshell-app-" + std::to_string(::getpid()) + ".json");
    fs::remove(path_);
    languages_ = fs::temp_directory_path() / ("zshell-lang-" + std::to_string(::getpid()));
    fs::remove_all(languages_);
    // Each folder covers one case: pt lacks some titles, such as Undo, de has an empty one, fr has
    // no texts and it has texts that do not parse.
    writeLanguage("pt", R"({"Edit": "Editar", "Window": "Janela", "Copy": "Copiar", "Open Zephlin": "Abrir Zephlin",
                            "OK": "OK", "Quit Zephlin": "Encerrar Zephlin"})");
    writeLanguage("de", R"({"Edit": "Bearbeiten", "OK": "Ja", "Cut": ""})");
    fs::create_directories(languages_ / "fr");  // a folder without its texts
    writeLanguage("it", "[not json");
    defaults_ = std::make_shared<netext::UserDefaults>(path_.string());
    item_ = std::make_shared<desktop::HeadlessStatusItem>();
    make();
  }
  void TearDown() override {
    fs::remove(path_);
    fs::remove_all(languages_);
  }
  void writeLanguage(const std::string& name, const std::string& text) {
    fs::create_directories(languages_ / name);
    std::ofstream(languages_ / name / "strings.json") << text;
  }
  // Builds a new delegate over the same fakes and recorders. Counts and lists are not reset, so
  // after a second call they go on from the earlier delegate's values.
  void make(const std::string& systemLanguage = "") {
    NativeAppDelegate::Deps d;
    d.window = &window_;
    d.statusItem = item_;
    d.login = &login_;
    d.defaults = defaults_;
    d.main = main_.runner();
    d.beginQuit = [this](std::function<void()> done, double bound) {
      quitBounds_.push_back(bound);
      // Holding the completion instead of running it lets a test look at a quit halfway, and send
      // a second request, before the first one ends.
      quitDone_ = std::move(done);
    };
    d.armBackstop = [this](double s) { backstops_.push_back(s); };
    d.exitProcess = [this](int code) { exits_.push_back(code); };
    d.replyTerminate = [this] { ++terminateReplies_; };
    d.languageFolders = languages_.string();
    d.systemLanguage = systemLanguage;
    d.installMainMenu = [this](const desktop::MainMenu& m) { menus_.push_back(m); };
    d.editCommand = [this](desktop::MenuAction a) { edits_.push_back(a); };
    d.showHideHint = [this] { ++hints_; };
    app_ = std::make_shared<NativeAppDelegate>(d);
  }

  // The titles of a main menu's top menus and of the items of one of them.
  static std::vector<std::string> titles(const desktop::MainMenu& m) {
    std::vector<std::string> out;
    for (auto& s : m) out.push_back(s.title);
    return out;
  }

  fs::path path_, languages_;
  netext::UserDefaultsPtr defaults_;
  FakeWindow window_;
  FakeLogin login_;
  std::shared_ptr<desktop::HeadlessStatusItem> item_;
  testing::ManualQueue main_;
  std::vector<double> quitBounds_, backstops_;
  std::function<void()> quitDone_;
  std::vector<int> exits_;
  int terminateReplies_ = 0;
  std::vector<desktop::MainMenu> menus_;
  std::vector<desktop::MenuAction> edits_;
  int hints_ = 0;
  std::shared_ptr<NativeAppDelegate> app_;
};

TEST_F(AppDelegateTest, LaunchShowsTheWindowAndAnOffIcon) {
  app_->finishLaunching();
  EXPECT_EQ(window_.shown, 1);
  EXPECT_EQ(item_->toolTip, "Zephlin");
  EXPECT_EQ(item_->image, "StatusBarOff");
  EXPECT_EQ(item_->alpha, 0.5);
  EXPECT_EQ(app_->designWindowHeight(), 760);
  window_.visible = false;
  item_->click();
  EXPECT_TRUE(window_.visible);
  EXPECT_FALSE(app_->windowShouldClose());  // closing only hides
  EXPECT_FALSE(window_.visible);
  app_->applicationShouldHandleReopen();  // a second launch shows it again
  EXPECT_TRUE(window_.visible);
}

TEST_F(AppDelegateTest, StatusIconFollowsThePageStatus) {
  app_->finishLaunching();
  // Only the number 0 means on; other numbers, a missing status and the text "0" mean off. An on
  // case stands before each off case, so the off icon has to come from the new status and cannot
  // be left over.
  struct Case {
    json info;
    bool on;
  } cases[] = {{{{"status", 0}}, true}, {{{"status", 1}}, false}, {{{"status", 0}}, true}, {{{"status", 3}}, false},
               {{{"status", 0}}, true}, {json::object(), false}, {{{"status", 0}}, true}, {{{"status", "0"}}, false}};
  for (auto& c : cases) {
    app_->onVpnStatus(c.info);
    main_.drain();
    EXPECT_EQ(item_->image, c.on ? "StatusBarOn" : "StatusBarOff") << c.info.dump();
    EXPECT_EQ(item_->alpha, c.on ? 1.0 : 0.5);
  }
}

TEST_F(AppDelegateTest, WindowFitsTheScreen) {
  // 700 points of visible height: the window becomes 692 high, its top inside.
  auto r = fittedWindowFrame({100, 300, 420, 760}, {0, 30, 1280, 700}, 760);
  ASSERT_TRUE(r);
  // The visible part runs from y 30 to 730. The frame leaves 8 points free, 700 - 8 = 692, and the
  // checks on y hold both its edges within that range.
  EXPECT_EQ(r->height, 692);
  EXPECT_GE(r->y, 30);
  EXPECT_LE(r->y + r->height, 730);
  // Room again: back to the design height; no change when within half a point.
  auto back = fittedWindowFrame(*r, {0, 0, 1920, 1050}, 760);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->height, 760);
  // 760.4 is only 0.4 from the wanted height, so no frame is returned. On a screen 8 points high,
  // 8 - 8 leaves no height for a window, which also gives none.
  EXPECT_FALSE(fittedWindowFrame({0, 0, 420, 760.4}, {0, 0, 1920, 1050}, 760));
  EXPECT_FALSE(fittedWindowFrame({0, 0, 420, 760}, {0, 0, 1920, 8}, 760));
}

TEST_F(AppDelegateTest, LanguageFolders) {
  // A Chinese tag puts its script first, then the whole tag, then the bare language. zh_TW names
  // no script, so zh-Hant is derived from the region.
  EXPECT_EQ(lprojCandidates("  zh_TW \n"), (std::vector<std::string>{"zh-Hant", "zh-TW", "zh"}));
  EXPECT_EQ(lprojCandidates("zh-Hans-CN"), (std::vector<std::string>{"zh-Hans", "zh-Hans-CN", "zh"}));
  EXPECT_EQ(lprojCandidates("pt_BR"), (std::vector<std::string>{"pt-BR", "pt"}));
  EXPECT_TRUE(lprojCandidates(" \t").empty());

  // pt_BR yields pt-BR and then pt; the first candidate that has a folder wins, and here that is
  // pt.
  EXPECT_EQ(app_->lprojName("pt_BR"), "pt");
  EXPECT_EQ(app_->lprojName("de-AT"), "de");
  EXPECT_FALSE(app_->lprojName("ja"));
  // A tag never names a path.
  for (const std::string& bad : std::vector<std::string>{"../pt", "pt/../de", std::string("de\0x", 4), ".", "de/"}) {
    // The length 4 keeps the zero byte inside the third text; made from the bare literal it would
    // end at "de", a folder that exists. "pt/../de" would likewise reach a real folder if it were
    // joined to the path.
    EXPECT_FALSE(app_->lprojName(bad)) << bad;
  }
  app_->applyUiLanguage("pt_BR");
  ASSERT_EQ(menus_.size(), 1u);
  EXPECT_EQ(titles(menus_[0]), (std::vector<std::string>{"Zephlin", "Editar", "Janela"}));
  EXPECT_EQ(menus_[0][1].items[4].title, "Copiar");
  EXPECT_EQ(menus_[0][1].items[0].title, "Undo");  // no translation: the English title
  EXPECT_EQ(app_->buildStatusMenu()[0].title, "Abrir Zephlin");  // the status menu follows at its next pop-up
  // Nothing changes for blanks, for a language without a folder, for a
  // folder without readable texts.
  for (const char* lang : {"   ", "ja", "fr", "it"}) app_->applyUiLanguage(lang);
  EXPECT_EQ(menus_.size(), 1u);
  EXPECT_EQ(app_->localized("Edit"), "Editar");
  // An empty translation keeps the English title.
  app_->applyUiLanguage("de");
  EXPECT_EQ(app_->localized("Edit"), "Bearbeiten");
  EXPECT_EQ(app_->localized("Cut"), "Cut");
}

TEST_F(AppDelegateTest, MainBundleSpeaksTheLocaleLanguage) {
  // LC_ALL and the first entry of LANGUAGE win over LANG. The encoding after the dot and the
  // modifier after the @ are dropped, so sr_RS@latin becomes sr-RS, while C and POSIX name no
  // language and give an empty text.
  struct Case {
    std::map<std::string, std::string> vars;
    std::string language;
  } cases[] = {
      {{{"LANG", "de_DE.UTF-8"}}, "de-DE"},
      {{{"LANGUAGE", "pt_BR:en"}, {"LANG", "de_DE.UTF-8"}}, "pt-BR"},
      {{{"LC_ALL", "sr_RS@latin"}, {"LANG", "de_DE"}}, "sr-RS"},
      {{{"LC_MESSAGES", "C.UTF-8"}}, ""},
      {{{"LANG", "POSIX"}}, ""},
      {{}, ""},
  };
  for (const auto& c : cases) {
    auto get = [&](const char* name) -> const char* {
      auto it = c.vars.find(name);
      return it == c.vars.end() ? nullptr : it->second.c_str();
    };
    EXPECT_EQ(localeLanguage(get), c.language);
  }
  make("de_DE");
  EXPECT_EQ(app_->mainBundleString("OK"), "Ja");
  EXPECT_EQ(app_->localized("Edit"), "Bearbeiten");  // the menus start in the main bundle's language
  app_->applyUiLanguage("pt");
  EXPECT_EQ(app_->localized("Edit"), "Editar");
  EXPECT_EQ(app_->mainBundleString("OK"), "Ja");  // the page's language does not move the main bundle
  // A page in English brings the English titles back.
  writeLanguage("en", "{}");
  app_->applyUiLanguage("en-US");
  EXPECT_EQ(app_->localized("Edit"), "Edit");
  make("ja");
  EXPECT_EQ(app_->mainBundleString("OK"), "OK");
}

TEST_F(AppDelegateTest, MainMenuItemsAndTheirKeys) {
  app_->finishLaunching();
  ASSERT_EQ(menus_.size(), 1u);
  using A = desktop::MenuAction;
  desktop::MainMenu want = {
      {"Zephlin",
       {{"Hide Zephlin", A::hide, "h"}, {}, {"Launch at Login", A::toggleLaunchAtLogin, "", true, false}, {},
        {"Quit Zephlin", A::terminate, "q"}}},
      {"Edit",
       {{"Undo", A::undo, "z"}, {"Redo", A::redo, "Z"}, {}, {"Cut", A::cut, "x"}, {"Copy", A::copy, "c"},
        {"Paste", A::paste, "v"}, {"Select All", A::selectAll, "a"}}},
      {"Window", {{"Close", A::performClose, "w"}}},
  };
  EXPECT_EQ(menus_[0], want);

  // Editing goes to the focused view; Close hides (the app lives on); Hide
  // hides without the hint; Quit goes through the terminate request.
  for (A a : {A::undo, A::redo, A::cut, A::copy, A::paste, A::selectAll}) app_->performMenuAction(a);
  EXPECT_EQ(edits_, (std::vector<A>{A::undo, A::redo, A::cut, A::copy, A::paste, A::selectAll}));
  window_.visible = true;
  app_->performMenuAction(A::performClose);
  EXPECT_FALSE(window_.visible);
  EXPECT_FALSE(app_->quitInProgress());
  EXPECT_EQ(hints_, 1);
  window_.visible = true;
  app_->performMenuAction(A::hide);
  EXPECT_FALSE(window_.visible);
  EXPECT_EQ(hints_, 1);
  app_->performMenuAction(A::terminate);
  EXPECT_TRUE(app_->quitInProgress());
  EXPECT_EQ(quitBounds_, std::vector<double>{1.5});
  EXPECT_TRUE(exits_.empty());
  app_->performMenuAction(A::terminate);  // a second Quit while quitting ends at once
  EXPECT_EQ(exits_, std::vector<int>{0});
}

TEST_F(AppDelegateTest, LaunchAtLoginMigratesOnceThenFollowsTheUser) {
  ShellLogCapture log;
  login_.on = true;  // registered before the user ever chose
  app_->migrateLaunchAtLogin();
  EXPECT_FALSE(login_.on);
  // This stored flag is what stops a second migration: login_.on is set again below, yet
  // unregisters stays 1.
  EXPECT_EQ(defaults_->Get(kDidMigrateLaunchAtLoginKey), json(true));
  login_.on = true;
  app_->migrateLaunchAtLogin();  // later launches leave it alone
  EXPECT_TRUE(login_.on);
  EXPECT_EQ(login_.unregisters, 1);

  auto menu = app_->buildStatusMenu();
  ASSERT_EQ(menu.size(), 5u);
  EXPECT_EQ(menu[0].title, "Open Zephlin");
  EXPECT_EQ(menu[2].title, "Launch at Login");
  EXPECT_TRUE(menu[2].checked);
  EXPECT_EQ(menu[4].title, "Quit Zephlin");
  menu[2].action();  // the user turns it off
  EXPECT_FALSE(login_.on);
  EXPECT_EQ(defaults_->Get(kLaunchAtLoginKey), json(false));
  app_->buildStatusMenu()[2].action();  // and on again
  EXPECT_EQ(defaults_->Get(kLaunchAtLoginKey), json(true));
  login_.on = false;
  login_.fail = true;
  app_->migrateLaunchAtLogin();  // a user who chose on is registered at each launch
  // One registration came from the menu above and one from this failed attempt, which the fake
  // counts before it returns the error.
  EXPECT_EQ(login_.registers, 2);
  EXPECT_TRUE(log.has("[login] launch-at-login register failed: no session bus"));
}

// Launch at Login is reached from the window's menu as from the tray's: the
// choice is kept, and both menus show the new check mark.
TEST_F(AppDelegateTest, LaunchAtLoginFromTheWindowsMenu) {
  app_->finishLaunching();
  auto loginItem = [](const desktop::MainMenu& m) { return m.at(0).items.at(2); };
  ASSERT_EQ(loginItem(menus_.back()).title, "Launch at Login");
  EXPECT_FALSE(loginItem(menus_.back()).checked);
  const int trayChanges = item_->menuChanges;
  app_->performMenuAction(desktop::MenuAction::toggleLaunchAtLogin);
  EXPECT_TRUE(login_.on);
  EXPECT_EQ(defaults_->Get(kLaunchAtLoginKey), json(true));
  EXPECT_EQ(item_->menuChanges, trayChanges + 1);
  // The tray's change is counted before the drain; the window's menu is read after it, so that a
  // menu rebuilt in a later turn of the main queue has been installed.
  main_.drain();
  EXPECT_TRUE(loginItem(menus_.back()).checked);
  EXPECT_TRUE(item_->popUp()[2].checked);
  app_->performMenuAction(desktop::MenuAction::toggleLaunchAtLogin);
  main_.drain();
  EXPECT_FALSE(login_.on);
  EXPECT_FALSE(loginItem(menus_.back()).checked);
  EXPECT_EQ(defaults_->Get(kLaunchAtLoginKey), json(false));
}

TEST_F(AppDelegateTest, QuitPaths) {
  app_->finishLaunching();
  // The first request hides the icon and the window at once and answers later. The quit is given a
  // bound of 1.5 and the backstop is armed at 2.5, so an orderly end has time to come first. A
  // second request does not wait.
  EXPECT_EQ(app_->applicationShouldTerminate(), NativeAppDelegate::TerminateReply::later);
  EXPECT_TRUE(item_->removed);
  EXPECT_FALSE(window_.visible);
  EXPECT_EQ(backstops_, std::vector<double>{2.5});
  EXPECT_EQ(quitBounds_, std::vector<double>{1.5});
  EXPECT_EQ(app_->applicationShouldTerminate(), NativeAppDelegate::TerminateReply::now);
  quitDone_();
  main_.drain();
  EXPECT_EQ(terminateReplies_, 1);
  app_->onStatusItemClick();  // nothing shows while quitting
  EXPECT_FALSE(window_.visible);
  app_->applicationShouldHandleReopen();  // nor for a second launch
  EXPECT_FALSE(window_.visible);

  make();
  app_->beginAppQuit();
  EXPECT_TRUE(exits_.empty());
  app_->beginAppQuit();  // a second quit ends the process at once
  EXPECT_EQ(exits_, std::vector<int>{0});
  quitDone_();
  main_.drain();
  // Two exits are recorded because the fake returns to its caller: one from the second quit, one
  // from the first quit's completion. In a real process the first exit would be the last.
  EXPECT_EQ(exits_, (std::vector<int>{0, 0}));
}

}  // namespace
}  // namespace appshell
