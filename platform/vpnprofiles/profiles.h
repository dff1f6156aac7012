// The system's VPN profiles and sessions, as the app's controller uses them: the
// saved profiles of this app, each with its tunnel-provider protocol and its
// connection (the session the system runs for it).  On Linux the
// zephlin-vpnd service keeps them; tests use an in-memory double.
//
// Every operation is blocking and answers the system's error (domain and
// code) or nullptr.  Status changes of a connection are delivered to its
// observers on whichever thread posts them.
//
// Thread-safety: implementations may be called from any thread.  A Profile's
// plain fields belong to the task that loaded it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/netext/nserror.h"

namespace vpnprofiles {

// Connection status values.
enum VpnStatus : int { kInvalid = 0, kDisconnected = 1, kConnecting = 2, kConnected = 3, kReasserting = 4,
                       kDisconnecting = 5 };
inline bool isUpStatus(int s) { return s == kConnecting || s == kConnected || s == kReasserting; }

// The system's error domain for profile and session failures; code 2 is a
// configuration conflict, 4 a stale configuration, 5 a refused permission.
inline constexpr const char* kNEVPNErrorDomain = "NEVPNErrorDomain";

struct TunnelProtocol {
  std::string serverAddress;
  std::string providerBundleIdentifier;
  // A JSON object, or null when the protocol has no provider configuration.
  nlohmann::json providerConfiguration = nullptr;
  bool includeAllNetworks = false;
  bool excludeLocalNetworks = false;
};

class Connection {
 public:
  virtual ~Connection() = default;
  virtual int status() = 0;
  // Asks the system to start the session; an error when it refuses.
  virtual netext::NSErrorPtr startTunnel(const nlohmann::json& options) = 0;
  virtual void stopVPNTunnel() = 0;
  // Sends a provider message and waits for the reply: `reply` is empty when
  // the provider answered no data.  An error when the send failed.
  virtual netext::NSErrorPtr sendProviderMessage(const std::vector<uint8_t>& message,
                                                 std::optional<std::vector<uint8_t>>& reply) = 0;
  // Status-change observation of this connection; `fn` runs on the posting
  // thread.  The token removes it.
  virtual uint64_t observeStatus(std::function<void()> fn) = 0;
  virtual void unobserve(uint64_t token) = 0;
};
using ConnectionPtr = std::shared_ptr<Connection>;

class Profile {
 public:
  virtual ~Profile() = default;
  std::string localizedDescription;
  bool onDemandEnabled = false;
  bool onDemandRules = false;  // whether rules are set; the app never sets any
  bool enabled = false;
  // nullopt: not a tunnel-provider protocol (or none).
  std::optional<TunnelProtocol> protocol;

  virtual ConnectionPtr connection() = 0;
  virtual netext::NSErrorPtr saveToPreferences() = 0;
  virtual netext::NSErrorPtr loadFromPreferences() = 0;
  virtual netext::NSErrorPtr removeFromPreferences() = 0;
};
using ProfilePtr = std::shared_ptr<Profile>;

class ProfileStore {
 public:
  virtual ~ProfileStore() = default;
  // All of this app's saved profiles, in the system's order.
  virtual netext::NSErrorPtr loadAllFromPreferences(std::vector<ProfilePtr>& out) = 0;
  // A new profile, not saved yet.
  virtual ProfilePtr makeProfile() = 0;
  // Status changes of every profile of the app: `fn` gets the profile (or
  // nullptr when the change is not about a tunnel profile of the app).
  virtual void observeAllStatus(std::function<void(const ProfilePtr&)> fn) = 0;
};

// The "id" entry of the profile's provider configuration when it is text.
std::optional<std::string> tunnelIdOf(const Profile& p);

}  // namespace vpnprofiles
