/*
 * Sorts navigations and pop-ups by URL scheme first and then by the frames involved, and hands
 * what the web view must not show to openUrl_. decideNavigation settles internal schemes, asks
 * allowedSubframeNavigation about https in sub-frames, and treats the rest as external or dropped.
 * decidePopup follows a shorter path without looking at the target frame. decideBeforeFrameIsKnown
 * runs decideNavigation on trial, borrowing quiet_ and openUrl_ while it does so.
 */
#include "app/shell/navigation_policy.h"

#include <set>

#include <fmt/format.h>

#include "app/shell/shell_log.h"
#include "app/shell/url_text.h"

namespace appshell {

namespace {

const std::set<std::string> kInternalSchemes = {"app", "about", "data", "blob", "file"};
// A subset of kInternalSchemes, because it is consulted only inside that branch of
// decideNavigation.
const std::set<std::string> kLocalDataSchemes = {"data", "blob", "file"};
const std::set<std::string> kExternalSchemes = {"http", "https", "mailto"};
const std::set<std::string> kEmbedPaths = {"/app/v1/chat/embed", "/app-embed/checkout", "/app-embed/legal"};

std::string schemeOf(const std::string& url) {
  auto p = SplitUrl(url);
  return p ? p->scheme : std::string();
}

// The percent-encoded path; nullopt when the URL cannot be read.
std::optional<std::string> encodedPath(const std::string& url) {
  auto p = SplitUrl(url);
  if (!p) return std::nullopt;
  return p->path;
}

std::optional<std::string> decodedPath(const std::string& url) {
  auto p = encodedPath(url);
  if (!p) return std::nullopt;
  return PercentDecode(*p);
}

// An unknown frame does not count as a sub-frame, so a navigation without a source is judged as if
// the main frame had asked.
bool isSubframe(const std::optional<FrameInfo>& f) { return f && !f->isMain; }

}  // namespace

NavigationPolicy::NavigationPolicy(ChatWidgetOrigins& origins, std::function<void(const std::string&)> openUrl)
    : origins_(origins), openUrl_(std::move(openUrl)) {}

NavigationDecision NavigationPolicy::decideNavigation(const NavigationAction& action) {
  if (!action.url) return NavigationDecision::allow;
  const std::string& url = *action.url;
  std::string scheme = schemeOf(url);
  int type = static_cast<int>(action.type);
  if (kInternalSchemes.count(scheme)) {
    bool mainTarget = action.target && action.target->isMain;
    if (mainTarget && kLocalDataSchemes.count(scheme)) {
      log(fmt::format("[webview] refused a main-frame {}: navigation", scheme));
      return NavigationDecision::cancel;
    }
    // The engine's own blank page arrives with type other and is let through; a reload of
    // about:blank (type 3) is refused.
    if (mainTarget && scheme == "about" && action.type != NavigationType::other) {
      log(fmt::format("[webview] refused a main-frame about: navigation (type {})", type));
      return NavigationDecision::cancel;
    }
    return NavigationDecision::allow;
  }
  // This must come before the sub-frame branch below, which cancels whatever reaches it.
  if (allowedSubframeNavigation(action, url, scheme)) return NavigationDecision::allow;
  if (isSubframe(action.target)) {
    if (action.type == NavigationType::linkActivated && kExternalSchemes.count(scheme)) {
      openExternally(url);
    } else {
      log(fmt::format("[webview] dropped a subframe {}: navigation (type {})", scheme, type));
    }
    return NavigationDecision::cancel;
  }
  // Reached when the target is the main frame or unknown: the page opens outside and the web view
  // stays where it is.
  openExternally(url);
  return NavigationDecision::cancel;
}

bool NavigationPolicy::allowedSubframeNavigation(const NavigationAction& action, const std::string& url,
                                                 const std::string& scheme) {
  if (scheme != "https") return false;
  if (!isSubframe(action.target)) return false;
  auto origin = httpsOrigin(url);
  // A clicked link stays in the frame only when it leads from one /widget page to another on the
  // same allowed origin. Queries do not matter: /widget?x=1 to /widget?y=2 passes.
  if (action.type == NavigationType::linkActivated) {
    if (!isSubframe(action.source)) return false;
    if (!origin || !origins_.contains(*origin)) return false;
    if (encodedPath(url) != std::optional<std::string>("/widget")) return false;
    auto targetOrigin = httpsOrigin(action.target->url);
    if (!targetOrigin || *targetOrigin != *origin) return false;
    return encodedPath(action.target->url) == std::optional<std::string>("/widget");
  }
  // The main frame, or an unknown source, may fill a sub-frame with one of the embed paths. The
  // path is decoded first, so a percent-encoded spelling matches too.
  if (!isSubframe(action.source)) {
    if (action.type == NavigationType::formSubmitted) return false;
    auto path = decodedPath(url);
    return path && kEmbedPaths.count(*path) > 0;
  }
  // Sub-frames other than the chat embed may load https pages freely. The chat embed itself is
  // held to /widget on an allowed origin, and never by a form.
  if (!isChatEmbed(action.source->url)) return true;
  if (action.type == NavigationType::formSubmitted || action.type == NavigationType::formResubmitted) return false;
  if (!origin || !origins_.contains(*origin)) return false;
  if (encodedPath(url) != std::optional<std::string>("/widget")) return false;
  return httpsOrigin(action.source->url) && encodedPath(action.source->url) == std::optional<std::string>("/app/v1/chat/embed");
}

bool NavigationPolicy::isChatEmbed(const std::optional<std::string>& url) {
  if (!url || !httpsOrigin(*url)) return false;
  return encodedPath(*url) == std::optional<std::string>("/app/v1/chat/embed");
}

PopupOutcome NavigationPolicy::decidePopup(const NavigationAction& action) {
  if (!action.url) return PopupOutcome::none;
  std::string scheme = schemeOf(*action.url);
  if (kInternalSchemes.count(scheme)) {
    if (scheme == "app") return PopupOutcome::loadInPlace;
    log(fmt::format("[webview] dropped a {}: popup", scheme));
    return PopupOutcome::dropped;
  }
  if (isSubframe(action.source) && !kExternalSchemes.count(scheme)) {
    log(fmt::format("[webview] dropped a subframe {}: popup", scheme));
    return PopupOutcome::dropped;
  }
  openExternally(*action.url);
  return PopupOutcome::openedExternally;
}

void NavigationPolicy::openExternally(const std::string& url) {
  auto p = SplitUrl(url);
  std::string scheme = p && !p->scheme.empty() ? p->scheme : "?";
  std::string host = p ? p->host.substr(0, 4) : std::string();
  log(fmt::format("[webview] opened externally: {}://{}\u2026", scheme, host));
  if (openUrl_) openUrl_(url);
}

void NavigationPolicy::log(const std::string& line) {
  if (!quiet_) ShellLog(line);
}

std::optional<NavigationDecision> NavigationPolicy::decideBeforeFrameIsKnown(const NavigationAction& action,
                                                                             const std::string& mainFrameUrl) {
  NavigationAction asMain = action, asSub = action;
  asMain.target = FrameInfo{true, mainFrameUrl};
  asSub.target = FrameInfo{false, ""};
  std::vector<std::string> openedMain, openedSub;
  // Swaps in a recorder for openUrl_ and silences the log, then restores both, so a trial leaves
  // no trace.
  auto trial = [&](const NavigationAction& a, std::vector<std::string>& opened) {
    auto keep = std::move(openUrl_);
    openUrl_ = [&opened](const std::string& u) { opened.push_back(u); };
    quiet_ = true;
    auto d = decideNavigation(a);
    quiet_ = false;
    openUrl_ = std::move(keep);
    return d;
  };
  // The trials record their external opens instead of making them.
  auto dMain = trial(asMain, openedMain);
  auto dSub = trial(asSub, openedSub);
  // Equal decisions are not enough. An https navigation of type other is cancelled for both
  // frames, but only the main frame's trial opens the browser, so the answer must wait.
  if (dMain != dSub || openedMain != openedSub) return std::nullopt;
  // Both trials agreed, so either could be repeated; this run writes the log line and makes the
  // external open.
  return decideNavigation(asMain);
}

}  // namespace appshell
