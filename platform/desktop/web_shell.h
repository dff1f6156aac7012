// The app's window with its web view, on GTK 3 and WebKitGTK: one fixed-size
// window, the "app" scheme (registered secure and CORS-enabled, so the
// page's storage and fetch work), document-start scripts for the main frame
// only, the page bridge's messages with the frame they came from (see
// web_extension.cpp), navigation and pop-up decisions, the web process's
// end, the page's script dialogs, the main menu bar with its accelerators,
// changes of the screens, and the small desktop services the shell needs
// (main-loop runners, the clipboard, alerts, a snapshot of the view).
//
//   auto shell = desktop::WebShell::Create({.webExtensionFolder = dir});
//   shell->hooks().scriptMessage = [](bool main, auto url, auto json) { ... };
//   shell->addUserScript(js);
//   shell->build();
//   shell->loadUrl("app://localhost/index_cordova.html", 60);
//   desktop::RunMainLoop();
//
// GTK types stay inside gtk_web_shell.cpp; this header is plain C++.
//
// Thread-safety: everything runs on the main thread, except PostMain and
// PostMainAfter, which any thread may call.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/desktop/main_menu.h"

namespace desktop {

// Main-loop plumbing.
void PostMain(std::function<void()> fn);
void PostMainAfter(int ms, std::function<void()> fn);
void InitMainLoop(int* argc, char*** argv);  // gtk_init
void RunMainLoop();
void QuitMainLoop();

// One request of the web view for an "app" URL; answer it once.
class SchemeRequest {
 public:
  virtual ~SchemeRequest() = default;
  virtual std::string url() const = 0;
  virtual void respond(int status, const std::map<std::string, std::string>& headers, const std::string& body) = 0;
  virtual void fail(const std::string& domain, int code) = 0;
};

// What the web engine tells of a navigation.  The target frame is known
// only at the response (`targetIsMain`); before that it is nullopt.
struct NavigationInfo {
  std::string url;
  int type = -1;  // link 0, form 1, back-forward 2, reload 3, form again 4, other -1
  std::optional<bool> targetIsMain;
  std::string mainFrameUrl;  // the main frame's current URL
};

enum class NavigationVerdict { allow, cancel };

// A dialog the page asked for (window.alert, confirm, prompt).
enum class ScriptDialogKind { alert, confirm, prompt };
// The page's answer: confirmed (confirm) and the text (prompt; nullopt
// counts as cancelled).
using ScriptDialogReply = std::function<void(bool confirmed, std::optional<std::string> text)>;

struct WebShellOptions {
  std::string title = "Zephlin";
  int width = 420, height = 760;
  std::string webExtensionFolder;  // holds the bridge's web-process extension
  // Where the web view keeps the page's storage (local storage, IndexedDB,
  // cookies); empty: WebKit's default for the program.  The app gives its
  // own folder from the locations table, where the legacy-store import
  // looks for this app's store.
  std::string dataFolder;
  bool consoleToStdout = false;    // the page's console lines on standard output
};

class WebShell {
 public:
  struct Hooks {
    // A message to one of the page's handlers ("cordovaBridge",
    // "roskaLegacyStore").
    std::function<void(const std::string& handler, bool mainFrame, const std::string& frameUrl,
                       const std::string& bodyJson)>
        scriptMessage;
    std::function<NavigationVerdict(const NavigationInfo&)> navigationAction;
    // Only for navigations `navigationAction` let through to their response.
    std::function<NavigationVerdict(const NavigationInfo&)> navigationResponse;
    std::function<void(const NavigationInfo&)> popup;  // never makes a window
    std::function<void(std::shared_ptr<SchemeRequest>)> schemeRequest;
    std::function<void()> webProcessTerminated;
    std::function<void()> loadFinished;
    std::function<void()> becameActive;
    std::function<void()> closeRequested;  // the window stays open; the hook hides it
    // A screen was added or removed, or changed its size, or the window
    // moved to another screen.
    std::function<void()> screenChanged;
    // The page's alert, confirm or prompt; the hook answers through
    // `reply`, once, later or at once.  Unset: WebKit's own dialogs.
    std::function<void(ScriptDialogKind, const std::string& message, const std::string& defaultText,
                       ScriptDialogReply reply)>
        scriptDialog;
  };

  static std::unique_ptr<WebShell> Create(WebShellOptions options);
  virtual ~WebShell() = default;

  virtual Hooks& hooks() = 0;
  // Scripts (before or after build(); one added later runs from the next
  // page load on) and, before build(), the scheme.
  virtual void addUserScript(const std::string& source) = 0;
  virtual void registerAppScheme(const std::string& scheme) = 0;
  virtual void build() = 0;

  virtual void loadUrl(const std::string& url, int timeoutSeconds) = 0;
  virtual void loadHtml(const std::string& html) = 0;
  virtual void reload() = 0;
  // `done` gets the value as JSON text, or nullopt on an exception.
  virtual void evaluate(const std::string& script, std::function<void(std::optional<std::string>)> done) = 0;
  virtual void showAlert(const std::string& title, const std::string& body) = 0;
  // A modal panel attached to the window with the message, the buttons
  // (the first is the default, Return presses it) and, with `textField`, a
  // text field holding `defaultText`.  `done` gets the index of the button
  // pressed, -1 when the panel was dismissed (Escape), and the field's text.
  virtual void runPanel(const std::string& message, const std::vector<std::string>& buttons, bool textField,
                        const std::string& defaultText, std::function<void(int, std::string)> done) = 0;

  // The menu bar above the page; replaces the one installed before.  Each
  // item's key is bound as Ctrl+key (Ctrl+Shift for an upper-case key).
  virtual void installMainMenu(const MainMenu& menu, std::function<void(MenuAction)> onAction) = 0;
  // Undo, redo, cut, copy, paste or select all in the web view.
  virtual void performEditingCommand(MenuAction action) = 0;

  virtual void show() = 0;
  virtual void hide() = 0;
  virtual bool isInFront() = 0;
  virtual bool isVisible() = 0;
  // The window's frame includes the menu bar; the page gets the rest.
  struct Frame {
    int x = 0, y = 0, width = 0, height = 0;
  };
  virtual Frame frame() = 0;
  virtual void setFrame(const Frame& f) = 0;
  virtual std::optional<Frame> screenWorkArea() = 0;

  // The visible part of the view as a PNG file; `done(false)` on failure.
  virtual void snapshot(const std::string& pngPath, std::function<void(bool)> done) = 0;

  // The clipboard's plain text.
  virtual std::optional<std::string> clipboardText() = 0;
  virtual void setClipboardText(const std::string& text) = 0;
  virtual void clearClipboard() = 0;
};

}  // namespace desktop
