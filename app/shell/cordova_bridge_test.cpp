/*
 * Drives a CordovaBridge with hand-made page messages and checks the JavaScript it sends back. The
 * fixture replaces the bridge's surroundings with a queue that runs on demand, an in-memory
 * pasteboard, a page that records scripts, and lambdas that record plugin and sign-in calls. A
 * test normally builds a message with msg, passes it through route, and compares the returned
 * scripts word for word. The last two tests call the bridge's sending methods directly and drain
 * the queue themselves.
 */
#include "app/shell/cordova_bridge.h"

#include <gtest/gtest.h>

#include "app/shell/shell_log.h"
#include "app/shell/shell_testing.h"

namespace appshell {
namespace {

using nlohmann::json;

// The bridge holds raw pointers to pasteboard_ and origins_, and its lambdas write to plugin_ and
// signIns_ through `this`. Members are destroyed in reverse order, so bridge_ must stay declared
// after them.
class CordovaBridgeTest : public ::testing::Test {
 protected:
  CordovaBridgeTest() : origins_(nullptr, {"https://chat.example.com"}) {
    CordovaBridge::Deps deps;
    deps.main = main_.runner();
    deps.pasteboard = &pasteboard_;
    deps.origins = &origins_;
    deps.vestrelPlugin = [this](const std::string& action, const json& args, const std::string& cb) {
      plugin_.push_back({action, args, cb});
    };
    deps.signIn = [this](const std::string& cb, const std::vector<int64_t>& scopes) { signIns_.push_back({cb, scopes}); };
    bridge_ = std::make_shared<CordovaBridge>(deps);
    bridge_->setWebView(page_);
  }
  // The page is cleared first, so the result holds just this message's scripts. Without the drain
  // the answer would still sit in the queue and the result would be empty.
  std::vector<std::string> route(const MessageOrigin& o, const json& body) {
    page_->clear();
    bridge_->routeScriptMessage(o, body);
    main_.drain();
    return page_->scripts();
  }
  // The fixed callback id is why the expected scripts below start with "cb1".
  static json msg(const std::string& service, const std::string& action, json args = json::array()) {
    return json{{"callbackId", "cb1"}, {"service", service}, {"action", action}, {"args", std::move(args)}};
  }

  const MessageOrigin app_{true, "app", "localhost"};
  testing::ManualQueue main_;
  testing::MemoryPasteboard pasteboard_;
  ChatWidgetOrigins origins_;
  std::shared_ptr<testing::RecordingPage> page_ = std::make_shared<testing::RecordingPage>();
  struct PluginCall {
    std::string action;
    json args;
    std::string cb;
  };
  std::vector<PluginCall> plugin_;
  std::vector<std::pair<std::string, std::vector<int64_t>>> signIns_;
  std::shared_ptr<CordovaBridge> bridge_;
};

TEST_F(CordovaBridgeTest, OnlyTheAppsMainFrameIsAnswered) {
  ShellLogCapture log;
  // Each case breaks the accepted origin in one or more ways. The log line names the frame kind
  // and scheme but not the host: the third case is dropped for its host and still logs main=yes
  // scheme=app.
  struct Case {
    MessageOrigin origin;
    const char* line;
  } dropped[] = {
      {{false, "app", "localhost"}, "[bridge] dropped a message from outside the www main frame (main=no scheme=app)"},
      {{true, "https", "localhost"}, "[bridge] dropped a message from outside the www main frame (main=yes scheme=https)"},
      {{true, "app", "evil.example.com"}, "[bridge] dropped a message from outside the www main frame (main=yes scheme=app)"},
      {{true, "", ""}, "[bridge] dropped a message from outside the www main frame (main=yes scheme=)"},
  };
  for (auto& c : dropped) {
    log.clear();
    EXPECT_TRUE(route(c.origin, msg("Clipboard", "paste")).empty());
    EXPECT_EQ(log.lines(), std::vector<std::string>{c.line});
  }
  // Scheme and host are compared without regard to case, so this origin gets its one answer.
  EXPECT_EQ(route({true, "APP", "LocalHost"}, msg("Clipboard", "paste")).size(), 1u);
}

TEST_F(CordovaBridgeTest, MalformedMessagesAreDropped) {
  ShellLogCapture log;
  // In order: not an object, no callbackId, a callbackId that is a number, no action. Each is
  // dropped unanswered and adds one log line, hence the count of four.
  json bad[] = {json("text"), json{{"service", "Clipboard"}, {"action", "paste"}},
                json{{"callbackId", 5}, {"service", "Clipboard"}, {"action", "paste"}},
                json{{"callbackId", "c"}, {"service", "Clipboard"}}};
  for (auto& b : bad) EXPECT_TRUE(route(app_, b).empty()) << b.dump();
  EXPECT_EQ(log.lines().size(), 4u);
  EXPECT_EQ(log.lines()[0], "[bridge] malformed message");
}

TEST_F(CordovaBridgeTest, RoutesByServiceAndAnswersWithTheCallbackCall) {
  ShellLogCapture log;
  route(app_, json{{"callbackId", "c9"}, {"service", "VestrelPlugin"}, {"action", "start"}, {"args", {{"a", 1}}}});
  ASSERT_EQ(plugin_.size(), 1u);
  EXPECT_EQ(plugin_[0].action, "start");
  EXPECT_EQ(plugin_[0].args, json::array());  // a dictionary counts as no arguments
  EXPECT_EQ(plugin_[0].cb, "c9");
  EXPECT_TRUE(log.has("[bridge] VestrelPlugin.start"));

  // An unknown service is still answered, with success and null, so the page's callback does not
  // wait forever.
  EXPECT_EQ(route(app_, msg("Nope", "act")), std::vector<std::string>{"window.__cordovaCB(\"cb1\", true, false, null);"});
  EXPECT_TRUE(log.has("[bridge] unhandled Nope.act"));
  EXPECT_EQ(route(app_, msg("vestrelplugin", "start")).size(), 1u);  // names match case-sensitively
  EXPECT_EQ(plugin_.size(), 1u);
}

TEST_F(CordovaBridgeTest, Clipboard) {
  EXPECT_EQ(route(app_, msg("Clipboard", "paste")), std::vector<std::string>{"window.__cordovaCB(\"cb1\", true, false, \"\");"});
  // The quotes reach the pasteboard unescaped; the escaping seen in the next paste belongs to the
  // script text.
  route(app_, msg("Clipboard", "copy", json::array({"hello \"there\""})));
  EXPECT_EQ(pasteboard_.text, "hello \"there\"");
  EXPECT_EQ(route(app_, msg("Clipboard", "paste")),
            std::vector<std::string>{"window.__cordovaCB(\"cb1\", true, false, \"hello \\\"there\\\"\");"});
  // A copy without an argument overwrites the earlier text with an empty one.
  route(app_, msg("Clipboard", "copy"));
  EXPECT_EQ(pasteboard_.text, "");
}

TEST_F(CordovaBridgeTest, SignInScopesAndUnknownAction) {
  // Both spellings of the action are accepted. The non-number "x" is skipped, giving {0, 1}, while
  // an empty scope list yields the default {1}.
  route(app_, msg("SignInWithApple", "signin", json::array({{{"requestedScopes", json::array({0, "x", 1})}}})));
  route(app_, msg("SignInWithApple", "signIn", json::array({{{"requestedScopes", json::array()}}})));
  ASSERT_EQ(signIns_.size(), 2u);
  EXPECT_EQ(signIns_[0].second, (std::vector<int64_t>{0, 1}));
  EXPECT_EQ(signIns_[1].second, (std::vector<int64_t>{1}));
  EXPECT_EQ(route(app_, msg("SignInWithApple", "other")),
            std::vector<std::string>{"window.__cordovaCB(\"cb1\", false, false, \"unknown SignInWithApple action: other\");"});
}

TEST_F(CordovaBridgeTest, ChatWidgetOriginsFromThePage) {
  // The argument is a list inside the argument array. The answer is the list now in force,
  // normalised: lower-case host, no trailing slash.
  EXPECT_EQ(route(app_, msg("CDVWebViewEngine", "roskaSetChatWidgetOrigins", json::array({json::array({"https://A.example.com/"})}))),
            std::vector<std::string>{"window.__cordovaCB(\"cb1\", true, false, [\"https://a.example.com\"]);"});
  EXPECT_TRUE(origins_.contains("https://a.example.com"));
  // Without an argument the list goes back to the one given to the constructor.
  EXPECT_EQ(route(app_, msg("CDVWebViewEngine", "roskaSetChatWidgetOrigins")),
            std::vector<std::string>{"window.__cordovaCB(\"cb1\", true, false, [\"https://chat.example.com\"]);"});
  EXPECT_EQ(route(app_, msg("CDVWebViewEngine", "other")), std::vector<std::string>{"window.__cordovaCB(\"cb1\", true, false, null);"});
}

TEST_F(CordovaBridgeTest, PayloadsAndCallbackIdsAreEncodedAsJson) {
  struct Case {
    Payload payload;
    const char* text;
  } cases[] = {
      {std::nullopt, "null"},
      {json(nullptr), "null"},
      {json(true), "true"},
      {json(42), "42"},
      {json(-1.5), "-1.5"},
      {json("a\"b\\c\n</script>"), "\"a\\\"b\\\\c\\n</script>\""},
      {json{{"id", "t1"}, {"status", 0}}, "{\"id\":\"t1\",\"status\":0}"},
      {json::array({1, "x"}), "[1,\"x\"]"},
      {json(std::string("\xff\xfe")), "\"\""},
      {json::array({std::string("\xff")}), "null"},
  };
  // No payload and a JSON null both give null. Text that is not valid UTF-8 becomes an empty
  // string when it is the whole payload, but turns a surrounding array into null.
  for (auto& c : cases) EXPECT_EQ(encodePayload(c.payload), c.text);
  // The callback id is encoded like the payload, so a quote or backslash in it cannot end the
  // string literal early.
  bridge_->sendCallback("id\"with\\quote", false, true, json("x"));
  main_.drain();
  EXPECT_EQ(page_->scripts(), std::vector<std::string>{"window.__cordovaCB(\"id\\\"with\\\\quote\", false, true, \"x\");"});
}

TEST_F(CordovaBridgeTest, ScriptsRunInOrderInALaterTurnAndNotAfterTheViewIsGone) {
  bridge_->evaluateScript("one();");
  bridge_->sendCallback("c", true, false, std::nullopt);
  EXPECT_TRUE(page_->scripts().empty());
  main_.drain();
  EXPECT_EQ(page_->scripts(), (std::vector<std::string>{"one();", "window.__cordovaCB(\"c\", true, false, null);"}));
  // This script is queued while the view is still set, and the view is removed before the drain.
  // The count staying at 2 shows that the view is looked up when the task runs; `keep` holds the
  // page alive so that its record can still be read.
  bridge_->evaluateScript("two();");
  auto keep = page_;
  page_.reset();
  bridge_->setWebView({});
  main_.drain();
  EXPECT_EQ(keep->scripts().size(), 2u);
}

}  // namespace
}  // namespace appshell
