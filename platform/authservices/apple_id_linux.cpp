// Linux has no Apple ID service: every request fails as not handled.
#include "platform/authservices/apple_id.h"

namespace authservices {
namespace {

class UnavailableAuthorizer final : public AppleIdAuthorizer {
 public:
  void performRequest(const std::vector<Scope>&, Done done) override {
    done(std::nullopt, AuthorizationError{kNotHandled, kNotAvailableMessage});
  }
};

}  // namespace

std::shared_ptr<AppleIdAuthorizer> SystemAppleIdAuthorizer() { return std::make_shared<UnavailableAuthorizer>(); }

}  // namespace authservices
