// NavigationPolicy decides every navigation the web view is about to make
// and every request of the page to open a window: the main frame only ever
// shows the app's own pages, sub-frames may show the chat widget of an
// allowed origin and a few embed pages, links to the web open in the user's
// browser, and no pop-up ever makes a window.
//
//   NavigationPolicy policy(origins, openUrl);
//   NavigationAction a{.url = "https://example.com/", .target = FrameInfo{true, "app://localhost/"},
//                      .type = NavigationType::linkActivated};
//   policy.decideNavigation(a);   // cancel; the page opened in the browser
//
// Thread-safety: main thread only (the origins are kept there).
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "app/shell/chat_origins.h"

namespace appshell {

// The web engine's navigation types.
enum class NavigationType { linkActivated = 0, formSubmitted = 1, backForward = 2, reload = 3, formResubmitted = 4, other = -1 };

struct FrameInfo {
  bool isMain = false;
  std::string url;  // the frame's current URL; empty when unknown
};

struct NavigationAction {
  std::optional<std::string> url;     // the request's URL
  std::optional<FrameInfo> target;    // the frame that navigates
  std::optional<FrameInfo> source;    // the frame that asked
  NavigationType type = NavigationType::other;
};

enum class NavigationDecision { allow, cancel };

enum class PopupOutcome {
  none,              // no URL
  loadInPlace,       // an "app" page: the asking web view loads the request
  dropped,
  openedExternally,
};

class NavigationPolicy {
 public:
  // `openUrl` hands a URL to the user's default application for it.
  NavigationPolicy(ChatWidgetOrigins& origins, std::function<void(const std::string&)> openUrl);

  NavigationDecision decideNavigation(const NavigationAction& action);
  // Never makes a web view; says what became of the request.
  PopupOutcome decidePopup(const NavigationAction& action);

  // For engines that tell the navigating frame only at the response: the
  // decision when it is the same whichever frame navigates (made, with its
  // log line and external open), else nullopt (decide at the response,
  // with the target frame known).
  std::optional<NavigationDecision> decideBeforeFrameIsKnown(const NavigationAction& action,
                                                             const std::string& mainFrameUrl);

  bool allowedSubframeNavigation(const NavigationAction& action, const std::string& url, const std::string& scheme);
  static bool isChatEmbed(const std::optional<std::string>& url);
  void openExternally(const std::string& url);

 private:
  void log(const std::string& line);

  ChatWidgetOrigins& origins_;
  bool quiet_ = false;  // a trial decision: no log line, no external open
  std::function<void(const std::string&)> openUrl_;
};

}  // namespace appshell
