// CordovaBridge: the page's one way to native code.  The page posts a
// message {callbackId, service, action, args} to the "cordovaBridge"
// handler; the bridge checks that it came from the main frame of a page of
// the app's own origin, routes it by service, and the service answers with
// a script call of window.__cordovaCB in the same page.
//
//   CordovaBridge bridge(deps);
//   bridge.setWebView(view);                       // weak
//   bridge.routeScriptMessage({true, "app", "localhost"}, body);
//   bridge.sendCallback("cb1", true, false, nlohmann::json{{"port", 8123}});
//
// Thread-safety: routeScriptMessage and the services run on the main
// thread.  sendCallback and evaluateScript may run on any thread: they build
// the text at once and evaluate it in a later turn of the main runner, so
// answers reach the page in the order they were handed over.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/common/page_answers.h"
#include "app/shell/chat_origins.h"

namespace appshell {

inline constexpr const char* kStartUrl = "app://localhost/index_cordova.html";

// Where a message came from, as the web engine saw it.
struct MessageOrigin {
  bool isMainFrame = false;
  std::string scheme;  // the frame's origin's scheme, as given
  std::string host;
};

// The web view as the bridge sees it.
class ScriptTarget {
 public:
  virtual ~ScriptTarget() = default;
  virtual void evaluateJavaScript(const std::string& script) = 0;
};

// The general pasteboard's plain text.
class Pasteboard {
 public:
  virtual ~Pasteboard() = default;
  virtual std::optional<std::string> readString() = 0;
  virtual void clearContents() = 0;
  virtual void setString(const std::string& text) = 0;
};

// A payload: nullopt is "none".
using Payload = std::optional<nlohmann::json>;

std::string encodeJSONString(const std::string& text);
std::string encodePayload(const Payload& payload);

class CordovaBridge : public appcommon::PageAnswers, public std::enable_shared_from_this<CordovaBridge> {
 public:
  using Runner = std::function<void(std::function<void()>)>;
  struct Deps {
    Runner main;                        // runs work in a later turn of the main thread
    Pasteboard* pasteboard = nullptr;   // outlives the bridge
    ChatWidgetOrigins* origins = nullptr;  // outlives the bridge
    // "VestrelPlugin": action, arguments, callback id.
    std::function<void(const std::string&, const nlohmann::json&, const std::string&)> vestrelPlugin;
    // "SignInWithApple": callback id and scope numbers; answers later.
    std::function<void(const std::string&, const std::vector<int64_t>&)> signIn;
  };

  explicit CordovaBridge(Deps deps);

  void setWebView(std::weak_ptr<ScriptTarget> view) { webView_ = std::move(view); }
  // The host of the start page, lower-cased ("localhost" when it has none).
  static const std::string& expectedHost();

  void routeScriptMessage(const MessageOrigin& origin, const nlohmann::json& body);
  void sendCallback(const std::string& callbackId, bool success, bool keep, const Payload& payload);
  // The page services' answer: never kept.
  void sendCallback(const std::string& callbackId, bool success, const Payload& payload) override {
    sendCallback(callbackId, success, false, payload);
  }
  void evaluateScript(const std::string& script) override;

 private:
  void clipboard(const std::string& action, const nlohmann::json& args, const std::string& callbackId);
  void signInWithApple(const std::string& action, const nlohmann::json& args, const std::string& callbackId);

  Deps deps_;
  std::weak_ptr<ScriptTarget> webView_;
};

}  // namespace appshell
