/*
 * Picks the announced identity either from compiled-in constants or from policy fields read
 * through a process-wide callback, keeping the choice in a function of its arguments alone so that
 * tests can try settings this build does not have.
 */
#include "core/useragent/useragent.h"

#include <fmt/format.h>

#include <utility>

namespace useragent {

namespace {

// A function-local static is built on first use, so a source may be installed even during static
// initialization.
std::function<PolicyIdentity()>& policySource() {
  static std::function<PolicyIdentity()> source;
  return source;
}

}  // namespace

ClientIdentity clientIdentityOf(const BuildSettings& build, std::string_view hint, const PolicyIdentity& policy) {
  if (!build.productCode.empty() && !build.platform.empty() && !build.appVersion.empty()) {
    return ClientIdentity{
        build.productCode, build.platform, build.appVersion,
        fmt::format("TavoKesh/{}/{}/{}", build.productCode, build.platform, build.appVersion)};
  }
  // One empty setting drops the others too: {"A", "", "1"} with hint "H" announces "H", not "A".
  ClientIdentity id;
  id.productCode = hint.empty() ? policy.productCode : std::string(hint);
  id.platform = policy.platform;
  id.appVersion = policy.appVersion;
  id.userAgent = policy.userAgent.empty() ? "TavoKesh/" + id.productCode : policy.userAgent;
  return id;
}

ClientIdentity currentClientIdentity(std::string_view hint) {
  static const BuildSettings build{std::string(kProductCode), std::string(kPlatform), std::string(kAppVersion)};
  PolicyIdentity policy;
  // Calling an empty std::function throws, so without a source the fields stay empty.
  if (auto& source = policySource()) policy = source();
  return clientIdentityOf(build, hint, policy);
}

void setPolicyIdentitySource(std::function<PolicyIdentity()> source) { policySource() = std::move(source); }

std::string runtimeVersion() {
  return fmt::format("gcc{}.{}.{}", __GNUC__, __GNUC_MINOR__, __GNUC_PATCHLEVEL__);
}

std::string GetVestrelUserAgent() { return fmt::format("Vestrel ({}; {}; {})", kPlatform, "amd64", runtimeVersion()); }

}  // namespace useragent
