/*
 * Checks NavigationPolicy's decisions with tables of navigations and pop-ups. The fixture gives
 * the policy two allowed origins and an openUrl that records URLs, so a test sees both the
 * returned decision and whether the browser would have opened. Log output is captured where its
 * wording or its absence matters. No web view takes part: frames are plain FrameInfo values built
 * by mainFrame and sub.
 */
#include "app/shell/navigation_policy.h"

#include <gtest/gtest.h>

#include "app/shell/shell_log.h"

namespace appshell {
namespace {

using T = NavigationType;
constexpr const char* kPage = "app://localhost/index_cordova.html";
constexpr const char* kEmbed = "https://chat.example.com/app/v1/chat/embed";
// The query is there on purpose: it shows that the /widget comparison looks at the path alone.
constexpr const char* kWidget = "https://chat.example.com/widget?x=1";

FrameInfo mainFrame() { return {true, kPage}; }
FrameInfo sub(const std::string& url) { return {false, url}; }

// The policy refers to origins_ and its lambda appends to opened_, so both are declared before
// policy_ and outlive it. Tests may change origins_ and see the effect in later decisions.
class NavigationPolicyTest : public ::testing::Test {
 protected:
  NavigationPolicyTest()
      : origins_(nullptr, {"https://chat.example.com", "https://help.example.org"}),
        policy_(origins_, [this](const std::string& u) { opened_.push_back(u); }) {}
  ChatWidgetOrigins origins_;
  std::vector<std::string> opened_;
  NavigationPolicy policy_;
};

// Each action lists the URL, the target frame, the source frame and the type, in that order. The
// last column separates the two kinds of cancel: handed to the browser, or dropped. Rows that
// differ in one field mark the borders of a rule: kEmbed from the main frame is allowed with type
// other and cancelled with formSubmitted.
TEST_F(NavigationPolicyTest, DecisionTable) {
  struct Case {
    const char* name;
    NavigationAction action;
    NavigationDecision decision;
    bool openedExternally;
  } cases[] = {
      {"no url", {std::nullopt, mainFrame(), std::nullopt, T::other}, NavigationDecision::allow, false},
      {"app page in main", {kPage, mainFrame(), mainFrame(), T::linkActivated}, NavigationDecision::allow, false},
      {"data in main", {"data:text/html,hi", mainFrame(), mainFrame(), T::other}, NavigationDecision::cancel, false},
      {"data with spaces in main", {"data:text/html,<b>a b</b>", mainFrame(), mainFrame(), T::other},
       NavigationDecision::cancel, false},
      {"file in main", {"file:///etc/passwd", mainFrame(), mainFrame(), T::linkActivated}, NavigationDecision::cancel, false},
      {"blank about type other", {"about:blank", mainFrame(), std::nullopt, T::other}, NavigationDecision::allow, false},
      {"about reload in main", {"about:blank", mainFrame(), std::nullopt, T::reload}, NavigationDecision::cancel, false},
      {"data in a sub-frame", {"data:text/html,x", sub("about:blank"), mainFrame(), T::other}, NavigationDecision::allow, false},
      {"https link in main", {"https://example.com/", mainFrame(), mainFrame(), T::linkActivated}, NavigationDecision::cancel, true},
      {"https other in main", {"https://example.com/", mainFrame(), std::nullopt, T::other}, NavigationDecision::cancel, true},
      {"mailto link", {"mailto:help@example.com", mainFrame(), mainFrame(), T::linkActivated}, NavigationDecision::cancel, true},
      {"no target frame", {"https://example.com/", std::nullopt, std::nullopt, T::other}, NavigationDecision::cancel, true},
      {"sub link out of allowed origins", {"https://elsewhere.example.com/", sub(kEmbed), sub(kEmbed), T::linkActivated},
       NavigationDecision::cancel, true},
      {"sub link of another scheme", {"ftp://example.com/", sub(kEmbed), sub(kEmbed), T::linkActivated},
       NavigationDecision::cancel, false},
      {"widget link same origin", {"https://chat.example.com/widget?y=2", sub(kWidget), sub(kWidget), T::linkActivated},
       NavigationDecision::allow, false},
      {"widget link other allowed origin", {"https://help.example.org/widget", sub(kWidget), sub(kWidget), T::linkActivated},
       NavigationDecision::cancel, true},
      {"main frame makes the chat embed", {kEmbed, sub(""), mainFrame(), T::other}, NavigationDecision::allow, false},
      {"legal embed on any host", {"https://any.example.io/app-embed/legal", sub(""), mainFrame(), T::other},
       NavigationDecision::allow, false},
      {"embed page by form from main", {kEmbed, sub(""), mainFrame(), T::formSubmitted}, NavigationDecision::cancel, false},
      {"other page into a sub-frame", {"https://any.example.io/page", sub(""), mainFrame(), T::other},
       NavigationDecision::cancel, false},
      {"form in chat embed", {"https://any.example.io/post", sub(kEmbed), sub(kEmbed), T::formSubmitted},
       NavigationDecision::cancel, false},
      {"form in another sub-frame", {"https://any.example.io/post", sub("https://x.example.io/a"),
                                     sub("https://x.example.io/a"), T::formSubmitted},
       NavigationDecision::allow, false},
      {"chat embed loads widget", {"https://chat.example.com/widget", sub(""), sub(kEmbed), T::other},
       NavigationDecision::allow, false},
      {"chat embed loads other path", {"https://chat.example.com/other", sub(""), sub(kEmbed), T::other},
       NavigationDecision::cancel, false},
      {"user name never an allowed origin", {"https://u@chat.example.com/widget", sub(""), sub(kEmbed), T::other},
       NavigationDecision::cancel, false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this, one case's external open would count for the cases after it.
    opened_.clear();
    EXPECT_EQ(policy_.decideNavigation(c.action), c.decision);
    EXPECT_EQ(!opened_.empty(), c.openedExternally);
  }
}

// The four calls give one line each, in order. The expected text leaves out the data URL's
// content, the path and the token; of the host example.com just "exam" remains. The number in
// parentheses is the NavigationType value, so 3 is a reload and 1 a submitted form.
TEST_F(NavigationPolicyTest, RefusalsAndExternalOpensAreLoggedWithoutTheUrl) {
  ShellLogCapture log;
  policy_.decideNavigation({"data:text/html,secret", mainFrame(), mainFrame(), T::other});
  policy_.decideNavigation({"about:blank", mainFrame(), std::nullopt, T::reload});
  policy_.decideNavigation({"ftp://example.com/", sub(kEmbed), sub(kEmbed), T::formSubmitted});
  policy_.decideNavigation({"https://example.com/private?token=abc", mainFrame(), mainFrame(), T::linkActivated});
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"[webview] refused a main-frame data: navigation",
                                                    "[webview] refused a main-frame about: navigation (type 3)",
                                                    "[webview] dropped a subframe ftp: navigation (type 1)",
                                                    "[webview] opened externally: https://exam\u2026"}));
  // openUrl still gets the complete URL, query included; the shortening applies to the log. The
  // refused data, about and ftp navigations add nothing here.
  EXPECT_EQ(opened_, (std::vector<std::string>{"https://example.com/private?token=abc"}));
}

// The chat embed of help.example.org asks for its own /widget, which needs that origin on the
// list. After set leaves it out, the same action is cancelled: the policy keeps a reference to the
// origins and reads them anew at each decision.
TEST_F(NavigationPolicyTest, ANewOriginListReplacesTheOldOne) {
  NavigationAction fromHelpEmbed{"https://help.example.org/widget", sub(""),
                                 sub("https://help.example.org/app/v1/chat/embed"), T::other};
  EXPECT_EQ(policy_.decideNavigation(fromHelpEmbed), NavigationDecision::allow);
  origins_.set(nlohmann::json::array({"https://chat.example.com"}));
  EXPECT_EQ(policy_.decideNavigation(fromHelpEmbed), NavigationDecision::cancel);
}

// The target is empty in these cases because a pop-up has no frame yet. What the source frame
// changes is the treatment of schemes beyond http, https and mailto: the ftp request from a
// sub-frame is dropped, while https from the same frame goes to the browser.
TEST_F(NavigationPolicyTest, PopupsNeverMakeAWindow) {
  struct Case {
    NavigationAction action;
    PopupOutcome outcome;
  } cases[] = {
      {{std::nullopt, std::nullopt, mainFrame(), T::other}, PopupOutcome::none},
      {{"app://localhost/other.html", std::nullopt, mainFrame(), T::linkActivated}, PopupOutcome::loadInPlace},
      {{"file:///etc/hosts", std::nullopt, mainFrame(), T::linkActivated}, PopupOutcome::dropped},
      {{"https://example.com/", std::nullopt, mainFrame(), T::linkActivated}, PopupOutcome::openedExternally},
      {{"ftp://example.com/", std::nullopt, sub(kEmbed), T::linkActivated}, PopupOutcome::dropped},
      {{"https://example.com/", std::nullopt, sub(kEmbed), T::linkActivated}, PopupOutcome::openedExternally},
  };
  for (auto& c : cases) {
    opened_.clear();
    EXPECT_EQ(policy_.decidePopup(c.action), c.outcome) << c.action.url.value_or("(none)");
    // Ties the outcome to the effect: a pop-up reported as openedExternally must have opened one
    // URL, and the other outcomes none.
    EXPECT_EQ(opened_.size(), c.outcome == PopupOutcome::openedExternally ? 1u : 0u);
  }
}

}  // namespace
}  // namespace appshell

namespace appshell {
namespace {

// nullopt means that the two possible frames lead to different results. For the data URL the
// decisions differ: cancel in the main frame, allow in a sub-frame. For the last case both say
// cancel, but the main frame would open the browser and the sub-frame would drop the request.
TEST_F(NavigationPolicyTest, BeforeTheFrameIsKnownOnlyFrameIndependentDecisionsAreMade) {
  ShellLogCapture log;
  struct Case {
    const char* url;
    NavigationType type;
    std::optional<NavigationDecision> decision;
    size_t opened;
  } cases[] = {
      {"app://localhost/next.html", T::linkActivated, NavigationDecision::allow, 0},
      {"https://example.com/", T::linkActivated, NavigationDecision::cancel, 1},  // the browser either way
      {"mailto:a@example.com", T::linkActivated, NavigationDecision::cancel, 1},
      {"data:text/html,x", T::other, std::nullopt, 0},                            // refused only in the main frame
      {kEmbed, T::other, std::nullopt, 0},                                        // an embed in a sub-frame, else the browser
      {"https://example.com/", T::other, std::nullopt, 0},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.url);
    opened_.clear();
    // Cleared per case, since the number of lines is compared below.
    log.clear();
    NavigationAction a{c.url, std::nullopt, mainFrame(), c.type};
    EXPECT_EQ(policy_.decideBeforeFrameIsKnown(a, kPage), c.decision);
    // One open, not two or three, although the policy is run twice on trial and once for real.
    EXPECT_EQ(opened_.size(), c.opened);
    // In these cases an external open is the one thing that logs, so the two counts match. A line
    // from a trial, such as the refusal of data in the main frame, would break the equality.
    EXPECT_EQ(log.lines().size(), c.opened);  // a trial writes nothing
  }
}

}  // namespace
}  // namespace appshell
