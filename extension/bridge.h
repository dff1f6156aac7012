// ExtensionBridge: the stateless class whose class methods the provider
// calls to build tunnel settings, clients and errors, and to keep the last
// error.  Also the in-core split-tunnel session records.
//
// Settings every public address the bridge would otherwise fix comes from:
// BridgeSettings (the tunnel's DNS servers).  The core's shared folder is
// locations::CoreFolder().
//
// Thread-safety: every class method may be called from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/platerrors/platform_error.h"
#include "core/vestrel/client.h"
#include "platform/netext/defaults.h"
#include "platform/netext/nserror.h"
#include "platform/netext/settings.h"

namespace extension {

inline constexpr const char* kAppGroup = "group.com.zephlin.client";
inline constexpr const char* kBundleId = "com.zephlin.macos.native.client.Wendrow";
inline constexpr const char* kReconnectPolicyFile = "reconnectPolicy.json";

struct BridgeSettings {
  std::vector<std::string> dnsServers = {"1.1.1.1", "9.9.9.9", "208.67.222.222", "208.67.220.220"};
};
void SetBridgeSettings(BridgeSettings s);
BridgeSettings GetBridgeSettings();

// One parsed CIDR entry: the address as written, its prefix length and mask.
class Subnet {
 public:
  Subnet(std::string address, uint16_t prefix);
  const std::string& address() const { return address_; }
  uint16_t prefix() const { return prefix_; }
  const std::string& mask() const { return mask_; }

 private:
  std::string address_;
  uint16_t prefix_;
  std::string mask_;
};

// Dotted-quad text of a 32-bit value, most significant byte first.
std::string IPv4String(uint32_t v);

class ExtensionBridge {
 public:
  ExtensionBridge() = delete;

  // ---- In-core split-tunnel session ----
  static void stBeginSession(bool includeAllNetworks);
  static bool stSessionConfigArrived();
  static void reportInCoreBypass(const std::string& mode);

  // ---- Tunnel network settings ----
  static netext::PacketTunnelNetworkSettingsPtr getTunnelNetworkSettings();
  static std::vector<std::string> getNetworkInterfaceAddresses();
  // `current`: the address the system tunnel holds now ("" before the
  // first build).  It is not a collision of its own: while no other
  // interface claims its network it is kept, so a rebuild of the settings
  // (a reapply, a split-tunnel change) does not move the tunnel to another
  // address and break every connection made from the old one.
  static std::string chooseTunnelIPv4Address(const std::vector<std::string>& addresses,
                                             const std::string& current = "");
  static std::vector<netext::IPv4Route> getExcludedIpv4Routes();
  static std::optional<Subnet> parseCidrSubnet(const std::string& text);
  static const std::vector<std::string>& fixedExcludedCidrs();

  // ---- Client construction ----
  static vestrel::NewClientResult newClient(const std::string& id, const std::string& transportConfig);

  // ---- Errors ----
  static netext::NSErrorPtr newInternalVestrelErrorWithMessage(const std::string& message);
  static netext::NSErrorPtr newInvalidConfigVestrelErrorWithMessage(const std::string& message);
  static netext::NSErrorPtr newVestrelErrorFromPlatformError(const platerrors::PlatformErrorPtr& error);
  static netext::NSErrorPtr newVestrelErrorFromNsError(const netext::NSErrorPtr& error);

  // ---- Last error ----
  static void saveLastErrorWithNsError(const netext::NSErrorPtr& error);
  static std::optional<std::vector<uint8_t>> loadLastErrorToIPCResponse();

  // The stores.
  static netext::UserDefaultsPtr appGroupDefaults();
  static netext::UserDefaultsPtr standardDefaults();
};

}  // namespace extension
