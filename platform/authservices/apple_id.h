// The platform's Apple ID authorization: a request with scopes, answered
// once with a credential or an error.  Linux has no such service: the
// request fails with kNotHandled and a message saying so.  Tests give a
// double that answers with a credential.
//
// Thread-safety: performRequest may be called from any thread; `done` runs
// once, on a thread of the implementation's choosing.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace authservices {

enum class Scope { fullName, email };

struct PersonName {
  std::optional<std::string> givenName, familyName, middleName, nickname, namePrefix, nameSuffix;
};

struct AppleIdCredential {
  std::string user;
  std::optional<std::string> email;
  std::optional<PersonName> fullName;
  std::optional<std::string> authorizationCode;  // raw bytes
  std::optional<std::string> identityToken;      // raw bytes
  int64_t realUserStatus = 0;
};

// An authorization: an Apple ID credential, or (nullopt) a credential of
// another type.
struct Authorization {
  std::optional<AppleIdCredential> appleId;
};

struct AuthorizationError {
  int64_t code = 0;
  std::string description;
};

// Error codes of the authorization service.
inline constexpr int64_t kUnknown = 1000;
inline constexpr int64_t kCanceled = 1001;
inline constexpr int64_t kNotHandled = 1003;

class AppleIdAuthorizer {
 public:
  virtual ~AppleIdAuthorizer() = default;
  using Done = std::function<void(std::optional<Authorization>, std::optional<AuthorizationError>)>;
  virtual void performRequest(const std::vector<Scope>& scopes, Done done) = 0;
};

// The authorizer of this platform (on Linux: always "not available").
std::shared_ptr<AppleIdAuthorizer> SystemAppleIdAuthorizer();
inline constexpr const char* kNotAvailableMessage = "Sign in with Apple is not available on this system";

}  // namespace authservices
