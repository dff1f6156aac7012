/*
 * Turns a page's sign-in call into one platform authorization request and the outcome into a JSON
 * answer for the page. signIn stores the page bridge and callback id, and the authorizer's reply
 * travels through main_ to one of the two complete methods, which answers and then clears the
 * stored pair. That pair is a single slot: a reply is not matched to its own request, so it
 * answers whichever callback id is stored when it arrives.
 */
#include "app/signin/apple_sign_in.h"

#include <algorithm>

#include "app/common/utf8.h"

namespace appsignin {

using nlohmann::json;

// alive_ is a shared cell holding this. Closures given to the authorizer keep only a weak
// reference to it, so a reply can outlast the manager.
AppleSignInManager::AppleSignInManager(std::shared_ptr<authservices::AppleIdAuthorizer> authorizer,
                                       std::function<void(std::function<void()>)> main)
    : authorizer_(std::move(authorizer)), main_(std::move(main)), alive_(std::make_shared<AppleSignInManager*>(this)) {
  if (!main_) main_ = [](std::function<void()> fn) { fn(); };
}

// A reply still queued finds the cell gone or null and returns without touching the manager.
AppleSignInManager::~AppleSignInManager() { *alive_ = nullptr; }

// Membership tests fix the output order and drop repeats: {1, 0} gives full name then e-mail, and
// {7} matches nothing, so it falls back to e-mail.
std::vector<authservices::Scope> AppleSignInManager::requestedScopes(const std::vector<int64_t>& numbers) {
  std::vector<authservices::Scope> scopes;
  auto has = [&](int64_t n) { return std::find(numbers.begin(), numbers.end(), n) != numbers.end(); };
  if (has(0)) scopes.push_back(authservices::Scope::fullName);
  if (has(1)) scopes.push_back(authservices::Scope::email);
  if (scopes.empty()) scopes.push_back(authservices::Scope::email);
  return scopes;
}

json AppleSignInManager::successAnswer(const authservices::AppleIdCredential& c) {
  json out = {{"user", c.user}};
  if (c.email) out["email"] = *c.email;
  if (c.fullName) {
    json name = json::object();
    const auto& n = *c.fullName;
    for (const auto& [key, part] : {std::pair{"givenName", &n.givenName}, std::pair{"familyName", &n.familyName},
                                    std::pair{"middleName", &n.middleName}, std::pair{"nickname", &n.nickname},
                                    std::pair{"namePrefix", &n.namePrefix}, std::pair{"nameSuffix", &n.nameSuffix}}) {
      if (*part) name[key] = **part;
    }
    if (!name.empty()) out["fullName"] = name;
  }
  // nlohmann::json throws when it dumps a string that is not UTF-8, so a code or token with such
  // bytes is left out.
  if (c.authorizationCode && appcommon::isValidUtf8(*c.authorizationCode)) out["authorizationCode"] = *c.authorizationCode;
  if (c.identityToken && appcommon::isValidUtf8(*c.identityToken)) out["identityToken"] = *c.identityToken;
  out["realUserStatus"] = c.realUserStatus;
  return out;
}

void AppleSignInManager::signIn(std::weak_ptr<appcommon::PageAnswers> bridge, const std::string& callbackId,
                                const std::vector<int64_t>& scopeNumbers) {
  // Stored before performRequest, because an authorizer may reply within that call.
  bridge_ = std::move(bridge);
  callbackId_ = callbackId;
  std::weak_ptr<AppleSignInManager*> alive = alive_;
  auto main = main_;
  authorizer_->performRequest(requestedScopes(scopeNumbers),
                              [alive, main](std::optional<authservices::Authorization> a,
                                            std::optional<authservices::AuthorizationError> e) {
                                main([alive, a = std::move(a), e = std::move(e)] {
                                  auto p = alive.lock();
                                  if (!p || !*p) return;
                                  // An authorization wins if both arguments are set; with neither,
                                  // the page gets kUnknown and "unknown error".
                                  if (a) (*p)->completeWithAuthorization(*a);
                                  else (*p)->completeWithError(e.value_or(authservices::AuthorizationError{
                                      authservices::kUnknown, "unknown error"}));
                                });
                              });
}

void AppleSignInManager::completeWithAuthorization(const authservices::Authorization& a) {
  auto bridge = bridge_.lock();
  if (callbackId_ && bridge) {
    if (a.appleId) bridge->sendCallback(*callbackId_, true, successAnswer(*a.appleId));
    else bridge->sendCallback(*callbackId_, false, json{{"error", -1}, {"message", "unexpected Apple credential type"}});
  }
  // Runs even when the page is gone, so pending() turns false. It comes after sendCallback, which
  // still needs the id.
  clear();
}

void AppleSignInManager::completeWithError(const authservices::AuthorizationError& e) {
  auto bridge = bridge_.lock();
  if (callbackId_ && bridge) bridge->sendCallback(*callbackId_, false, json{{"error", e.code}, {"message", e.description}});
  clear();
}

void AppleSignInManager::clear() {
  callbackId_.reset();
  bridge_.reset();
}

}  // namespace appsignin
