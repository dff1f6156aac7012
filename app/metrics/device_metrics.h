// Device metrics the page reads from native code: `window.__roskaNativeMetrics`
// with its seven getters, set by a document-start script.
//
//   auto defaults = ...;                              // the app's standard defaults
//   auto m = appmetrics::collectDeviceMetrics(appmetrics::readMachineFacts(),
//                                             {.appId = bundleId, .appVersion = version},
//                                             appmetrics::storedNetworkEnv(*defaults));
//   addUserScript(appmetrics::metricsScript(m));      // document start, main frame only
//   // on a utility thread, once per web view build:
//   auto fresh = appmetrics::networkEnvHash(appmetrics::ProcNetworkEnvSource());
//   // back on the main thread:
//   if (appmetrics::applyFreshNetworkEnv(*defaults, m, fresh)) {
//     addUserScript(appmetrics::envUpdateScript(m.env)); evaluate(appmetrics::envUpdateScript(m.env));
//   }
//
// Linux sources (the macOS ones have no meaning here):
//   - `did`: the machine id (/etc/machine-id) never leaves the process: the
//     value is an HMAC-SHA-256 keyed with it over the app id, so each app
//     gets its own stable identifier and none can be linked back to the
//     machine id; lower-case hex, first 16 characters.
//   - the hardware model: DMI's vendor and product name
//     (/sys/class/dmi/id/sys_vendor, product_name) joined by a space;
//   - the OS version: VERSION_ID of os-release as major.minor.patch;
//   - the machine type: uname's machine; processors and memory: sysconf;
//   - `it`: the birth time of the home folder (statx), when the file system
//     keeps one;
//   - `chk`: a proxy set in the environment (http_proxy, https_proxy,
//     all_proxy, either case), the way Linux programs are told of one;
//   - `env`: the default gateway (/proc/net/route) and its neighbour entry
//     (/proc/net/arp).
//
// Thread-safety: every function is pure or reads the system; none keeps
// state.  `networkEnvHash` may block briefly and belongs off the main thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace netext {
class UserDefaults;
}

namespace appmetrics {

// App standard-defaults key of the last network-environment value.
inline constexpr const char* kNetworkEnvKey = "roskaNativeMetricsEnv";
// The app's short version when the build has none.
inline constexpr const char* kDefaultAppVersion = "1.21.1";

struct DeviceMetrics {
  std::string did;
  std::string rev;
  std::string it;
  std::string env;
  std::string chk;
  std::string sys;
  bool operator==(const DeviceMetrics&) const = default;
};

// What the system tells of the machine; every field that cannot be read is
// empty (or 0).
struct MachineFacts {
  std::string machineId;      // 32 hex digits, as /etc/machine-id holds them
  std::string model;          // "hw.model": DMI vendor and product name
  std::string osVersion;      // major.minor.patch
  std::string machine;        // "hw.machine": uname's machine
  long processors = 0;
  uint64_t memoryBytes = 0;
  std::optional<int64_t> homeCreated;  // seconds since 1970, fraction dropped
  bool proxyEnabled = false;
};

// Reads the facts under `root` ("/" for the real system; tests give a
// folder with etc/machine-id, etc/os-release, sys/class/dmi/id/...).
// `home` is the user's home folder (default: $HOME).
MachineFacts readMachineFacts(const std::string& root = "/", std::string home = "");

struct AppIdentity {
  std::string appId;       // the app's bundle identifier
  std::string appVersion;  // its short version; empty: kDefaultAppVersion
};

// The stored network-environment value when valid (at most 12 characters,
// each 0-9 or a-f), else "".
std::string storedNetworkEnv(const netext::UserDefaults& defaults);
std::string validNetworkEnv(const std::string& stored);

// The per-app device id: HMAC-SHA-256(key = the machine id, message = the
// app id), lower-case hex, first 16 characters; "" without a machine id.
std::string deviceIdFor(const std::string& machineId, const std::string& appId);
// True when the model names a virtual machine.
bool isVirtualMachineModel(const std::string& model);
// "model|os|machine|cpus|MiB", UTF-8, URL-safe Base64 without padding.
std::string packedSystem(const MachineFacts& f);

DeviceMetrics collectDeviceMetrics(const MachineFacts& facts, const AppIdentity& app, const std::string& storedEnv);

// The document-start script that sets the page object and the getters.
std::string metricsScript(const DeviceMetrics& m);
// The script that replaces `env` of the page object when it exists.
std::string envUpdateScript(const std::string& env);

// Where the default gateway's hardware address comes from.
class NetworkEnvSource {
 public:
  virtual ~NetworkEnvSource() = default;
  // nullopt: the source could not be read at all; "" : no default gateway.
  virtual std::optional<std::string> defaultGateway() = 0;
  // nullopt: unreadable; "" or "(incomplete)": not resolved.
  virtual std::optional<std::string> hardwareAddressOf(const std::string& gateway) = 0;
};

// /proc/net/route and /proc/net/arp (under `root`).
class ProcNetworkEnvSource final : public NetworkEnvSource {
 public:
  explicit ProcNetworkEnvSource(std::string root = "/") : root_(std::move(root)) {}
  std::optional<std::string> defaultGateway() override;
  std::optional<std::string> hardwareAddressOf(const std::string& gateway) override;

 private:
  std::string root_;
};

// The fingerprint of the default gateway's hardware address: the first 12
// hex digits of SHA-256 over it, lower-cased; "" when there is no gateway or
// it is not resolved; nullopt when a source could not be read.
std::optional<std::string> networkEnvHash(NetworkEnvSource& source);

// Applies a fresh value (nullopt counts as ""): when it differs from
// `metrics.env`, stores it under kNetworkEnvKey, sets `metrics.env` and
// answers true (the caller adds and evaluates envUpdateScript).
bool applyFreshNetworkEnv(netext::UserDefaults& defaults, DeviceMetrics& metrics,
                          const std::optional<std::string>& fresh);

}  // namespace appmetrics
