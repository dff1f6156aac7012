// The page service "SignInWithApple": runs the platform's Apple ID
// authorization and answers the page's callback once, with the
// credential's data or with {"error": code, "message": text}.
//
//   appsignin::AppleSignInManager apple(authservices::SystemAppleIdAuthorizer(), postToMain);
//   bridgeDeps.signIn = [&](const std::string& cb, const std::vector<int64_t>& scopes) {
//     apple.signIn(pageAnswers, cb, scopes);
//   };
//
// A request started while another is pending takes its place: the earlier
// callback is never answered, and the first completion answers the callback
// held at that moment.  On Linux the platform has no Apple ID service, so
// the page gets the error answer with code 1003 and
// "Sign in with Apple is not available on this system".
//
// Thread-safety: signIn and the completions run on the main thread (`main`
// moves the platform's answers there).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/common/page_answers.h"
#include "platform/authservices/apple_id.h"

namespace appsignin {

class AppleSignInManager {
 public:
  AppleSignInManager(std::shared_ptr<authservices::AppleIdAuthorizer> authorizer,
                     std::function<void(std::function<void()>)> main = nullptr);
  ~AppleSignInManager();

  void signIn(std::weak_ptr<appcommon::PageAnswers> bridge, const std::string& callbackId,
              const std::vector<int64_t>& scopeNumbers);

  // Full name when the numbers hold 0, e-mail when they hold 1; e-mail alone
  // when neither.
  static std::vector<authservices::Scope> requestedScopes(const std::vector<int64_t>& numbers);
  static nlohmann::json successAnswer(const authservices::AppleIdCredential& c);
  bool pending() const { return callbackId_.has_value(); }

 private:
  void completeWithAuthorization(const authservices::Authorization& a);
  void completeWithError(const authservices::AuthorizationError& e);
  void clear();

  std::shared_ptr<authservices::AppleIdAuthorizer> authorizer_;
  std::function<void(std::function<void()>)> main_;
  // The pending request (main thread only).
  std::weak_ptr<appcommon::PageAnswers> bridge_;
  std::optional<std::string> callbackId_;
  std::shared_ptr<AppleSignInManager*> alive_;
};

}  // namespace appsignin
