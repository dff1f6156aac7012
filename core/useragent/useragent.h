// Build identity and user agents.
//
// The build identity (product code, platform, version) is what the core
// announces to the service's backend; `GetVestrelUserAgent` is the
// "User-Agent" of the core's own HTTP clients (usage reporter, WebSocket
// endpoints).
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace useragent {

// Build settings, fixed when the program is built.
inline constexpr std::string_view kProductCode = "QUOLT";
inline constexpr std::string_view kPlatform = "macos";
inline constexpr std::string_view kAppVersion = "1.21.1";

struct BuildSettings {
  std::string productCode;
  std::string platform;
  std::string appVersion;
};

// The identity the core announces: "Product-Code" and "User-Agent" headers.
struct ClientIdentity {
  std::string productCode;
  std::string platform;
  std::string appVersion;
  std::string userAgent;

  friend bool operator==(const ClientIdentity&, const ClientIdentity&) = default;
};

// The identity fields of the reconnect policy, used only by a build that
// leaves a build setting empty.
struct PolicyIdentity {
  std::string productCode;
  std::string platform;
  std::string appVersion;
  std::string userAgent;
};

// The identity for given build settings: with all three set, the build's
// identity and "TavoKesh/<code>/<platform>/<version>" (the hint is unused);
// otherwise the hint (or the policy's code), the policy's platform, version
// and user agent (or "TavoKesh/<code>").
ClientIdentity clientIdentityOf(const BuildSettings& build, std::string_view hint, const PolicyIdentity& policy);

// The running build's identity.
ClientIdentity currentClientIdentity(std::string_view hint);

// Installs the reader of the reconnect policy's identity fields (the policy
// installs it at start; until then the fields are empty).  Not for use while
// other threads call currentClientIdentity.
void setPolicyIdentitySource(std::function<PolicyIdentity()> source);

// "Vestrel (macos; amd64; <runtime version>)".
std::string GetVestrelUserAgent();

// The version text of the runtime the core was built with.
std::string runtimeVersion();

}  // namespace useragent
