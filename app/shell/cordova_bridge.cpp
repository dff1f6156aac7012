/*
 * Takes messages posted by the page, checks their origin and shape, and hands them to a service
 * picked by name. Answers go back through sendCallback, which writes a script call with
 * JSON-encoded arguments, and evaluateScript, which queues that script for the main runner. The
 * plugin and sign-in handlers get the callback id and answer by themselves; the other branches
 * answer before they return.
 */
#include "app/shell/cordova_bridge.h"

#include <fmt/format.h>

#include "app/shell/shell_log.h"
#include "app/shell/url_text.h"
#include "platform/base/text.h"

namespace appshell {

using nlohmann::json;

// dump throws on text that is not valid UTF-8; an empty literal then keeps the script around it
// well formed.
std::string encodeJSONString(const std::string& text) {
  try {
    return json(text).dump();
  } catch (const json::exception&) {
    return "\"\"";
  }
}

std::string encodePayload(const Payload& payload) {
  if (!payload) return "null";
  const json& v = *payload;
  try {
    if (v.is_array() || v.is_object()) return v.dump();
    if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
    if (v.is_number()) return v.dump();
    if (v.is_string()) return encodeJSONString(v.get<std::string>());
  } catch (const json::exception&) {
  }
  return "null";
}

CordovaBridge::CordovaBridge(Deps deps) : deps_(std::move(deps)) {}

// Worked out once, on the first call, and shared by all bridges.
const std::string& CordovaBridge::expectedHost() {
  static const std::string host = [] {
    auto p = SplitUrl(kStartUrl);
    if (!p || p->host.empty()) return std::string("localhost");
    return base::LowerASCII(p->host);
  }();
  return host;
}

void CordovaBridge::routeScriptMessage(const MessageOrigin& origin, const json& body) {
  if (!origin.isMainFrame || base::LowerASCII(origin.scheme) != "app" ||
      base::LowerASCII(origin.host) != expectedHost()) {
    ShellLog(fmt::format("[bridge] dropped a message from outside the www main frame (main={} scheme={})",
                         origin.isMainFrame ? "yes" : "no", origin.scheme),
             slog::Level::Error);
    return;
  }
  auto text = [&](const char* key) -> const json* {
    if (!body.is_object()) return nullptr;
    auto it = body.find(key);
    return it != body.end() && it->is_string() ? &*it : nullptr;
  };
  const json *cb = text("callbackId"), *service = text("service"), *action = text("action");
  if (!cb || !service || !action) {
    ShellLog("[bridge] malformed message", slog::Level::Error);
    return;
  }
  json args = json::array();
  // body is an object at this point, since three texts were found in it. Missing args, or args of
  // another type, stay an empty array, so services need only test for empty before they index.
  if (auto it = body.find("args"); it != body.end() && it->is_array()) args = *it;
  const std::string callbackId = cb->get<std::string>();
  const std::string svc = service->get<std::string>();
  const std::string act = action->get<std::string>();

  if (svc == "VestrelPlugin") {
    ShellLog(fmt::format("[bridge] VestrelPlugin.{}", act));
    if (deps_.vestrelPlugin) deps_.vestrelPlugin(act, args, callbackId);
  } else if (svc == "Clipboard") {
    clipboard(act, args, callbackId);
  } else if (svc == "SignInWithApple") {
    signInWithApple(act, args, callbackId);
  } else if (svc == "CDVWebViewEngine") {
    if (act == "roskaSetChatWidgetOrigins" && deps_.origins) {
      // Without an argument a null goes in, which holds no origins and so restores the built-in
      // list. The page is told the list now in effect.
      auto list = deps_.origins->set(args.empty() ? json() : args[0]);
      sendCallback(callbackId, true, false, json(list));
    } else {
      sendCallback(callbackId, true, false, std::nullopt);
    }
  } else {
    ShellLog(fmt::format("[bridge] unhandled {}.{}", svc, act));
    // An unknown service is answered as a success without payload, so the page's callback is still
    // called.
    sendCallback(callbackId, true, false, std::nullopt);
  }
}

void CordovaBridge::clipboard(const std::string& action, const json& args, const std::string& callbackId) {
  if (action == "paste") {
    std::optional<std::string> text = deps_.pasteboard ? deps_.pasteboard->readString() : std::nullopt;
    sendCallback(callbackId, true, false, json(text.value_or("")));
    return;
  }
  if (action == "copy" && deps_.pasteboard) {
    // A missing or non-text argument copies an empty text, which still replaces what the
    // pasteboard held.
    std::string text = !args.empty() && args[0].is_string() ? args[0].get<std::string>() : std::string();
    deps_.pasteboard->clearContents();
    deps_.pasteboard->setString(text);
  }
  sendCallback(callbackId, true, false, std::nullopt);
}

void CordovaBridge::signInWithApple(const std::string& action, const json& args, const std::string& callbackId) {
  if (action != "signin" && action != "signIn") {
    sendCallback(callbackId, false, false, json("unknown SignInWithApple action: " + action));
    return;
  }
  std::vector<int64_t> scopes;
  if (!args.empty() && args[0].is_object()) {
    auto it = args[0].find("requestedScopes");
    if (it != args[0].end() && it->is_array()) {
      for (const auto& s : *it) {
        // Fractions are cut off, so 1.9 becomes 1; elements that are not numbers are skipped.
        if (s.is_number()) scopes.push_back(s.is_number_float() ? static_cast<int64_t>(s.get<double>()) : s.get<int64_t>());
      }
    }
  }
  if (scopes.empty()) scopes = {1};
  if (deps_.signIn) deps_.signIn(callbackId, scopes);
}

void CordovaBridge::sendCallback(const std::string& callbackId, bool success, bool keep, const Payload& payload) {
  // For "cb1", success and {"port":8123} the script reads window.__cordovaCB("cb1", true, false,
  // {"port":8123}); the id is encoded too, because a quote in it would otherwise end the literal.
  evaluateScript("window.__cordovaCB(" + encodeJSONString(callbackId) + ", " + (success ? "true" : "false") + ", " +
                 (keep ? "true" : "false") + ", " + encodePayload(payload) + ");");
}

void CordovaBridge::evaluateScript(const std::string& script) {
  // The queued work holds only a weak pointer, so it does not keep the bridge alive; a script
  // whose bridge or view is gone by then is dropped. The bridge has to be owned by a shared_ptr,
  // or lock yields null and nothing is evaluated.
  std::weak_ptr<CordovaBridge> weak = weak_from_this();
  deps_.main([weak, script] {
    auto self = weak.lock();
    if (!self) return;
    if (auto view = self->webView_.lock()) view->evaluateJavaScript(script);
  });
}

}  // namespace appshell
