// The packet-tunnel provider base: what the system offers a tunnel provider
// and how it calls it.
//
// The system (here a TunnelHost, host.h) creates one provider per tunnel
// session, hands it the profile's protocol configuration and the packet
// flow, then calls startTunnel, handleAppMessage for each message of the
// app, and stopTunnel.  The provider applies tunnel network settings with
// setTunnelNetworkSettings and may end the session itself with
// cancelTunnelWithError.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/netext/nserror.h"
#include "platform/netext/packet_flow.h"
#include "platform/netext/queue.h"
#include "platform/netext/settings.h"

namespace netext {

// The profile's protocol configuration.
struct TunnelProviderProtocol {
  // The provider configuration dictionary (a JSON object), if any.
  std::optional<nlohmann::json> providerConfiguration;
  std::string serverAddress;
  bool includeAllNetworks = false;
  bool excludeLocalNetworks = false;
};
using TunnelProviderProtocolPtr = std::shared_ptr<const TunnelProviderProtocol>;

// The stop reasons the system gives.
enum StopReason : int64_t {
  StopReasonNone = 0,
  StopReasonUserInitiated = 1,
  StopReasonProviderFailed = 2,
  StopReasonNoNetworkAvailable = 3,
  StopReasonUnrecoverableNetworkChange = 4,
  StopReasonProviderDisabled = 5,
  StopReasonConfigurationRemoved = 10,
  StopReasonSuperceded = 11,
  StopReasonUserLogout = 12,
  StopReasonUserSwitch = 13,
};

using Bytes = std::vector<uint8_t>;

// The answer to one app message: data or none, called once.  The message
// socket also carries a failure (Fail), which its sender sees as an error;
// a handler made from a plain function answers a failure with none.
class ReplyHandler {
 public:
  using Fn = std::function<void(std::optional<Bytes>)>;
  using FailFn = std::function<void(const std::string&)>;
  ReplyHandler() = default;
  ReplyHandler(std::nullptr_t) {}
  template <class F, class = std::enable_if_t<std::is_invocable_v<F&, std::optional<Bytes>> &&
                                              !std::is_same_v<std::decay_t<F>, ReplyHandler>>>
  ReplyHandler(F fn) : fn_(std::move(fn)) {}
  ReplyHandler(Fn fn, FailFn fail) : fn_(std::move(fn)), fail_(std::move(fail)) {}

  void operator()(std::optional<Bytes> reply) const {
    if (fn_) fn_(std::move(reply));
  }
  void Fail(const std::string& text) const {
    if (fail_) {
      fail_(text);
    } else if (fn_) {
      fn_(std::nullopt);
    }
  }
  explicit operator bool() const { return static_cast<bool>(fn_); }

 private:
  Fn fn_;
  FailFn fail_;
};

// What the system side does for a provider.
class ProviderHost {
 public:
  virtual ~ProviderHost() = default;
  // Applies settings (nullptr withdraws them); an error text on failure.
  virtual std::optional<std::string> ApplySettings(const PacketTunnelNetworkSettingsPtr& settings) = 0;
  // The provider ended its session.
  virtual void ProviderCancelled(const NSErrorPtr& error) = 0;
  // A description of the machine's default network path.
  virtual std::string DefaultPathDescription() = 0;
};

class PacketTunnelProviderBase {
 public:
  PacketTunnelProviderBase();
  virtual ~PacketTunnelProviderBase();
  // Waits until every settings change queued so far, and its completion,
  // has run.
  void drainSettingsQueue() { settingsQueue_->Drain(); }

  // ---- Called by the system ----
  virtual void startTunnel(const std::optional<nlohmann::json>& options, std::function<void(NSErrorPtr)> completion) = 0;
  virtual void stopTunnel(int64_t reason, std::function<void()> completion) = 0;
  // Default: no reply.
  virtual void handleAppMessage(Bytes message, ReplyHandler reply);

  // ---- Offered to the provider ----
  // Applies settings on the platform's settings thread; the completion runs
  // there.  The domain of a failure is "NETunnelProviderErrorDomain".
  void setTunnelNetworkSettings(PacketTunnelNetworkSettingsPtr settings, std::function<void(NSErrorPtr)> completion);
  // Ends the session; the system tears the tunnel down.
  virtual void cancelTunnelWithError(NSErrorPtr error);
  PacketFlowPtr packetFlow() const;
  TunnelProviderProtocolPtr protocolConfiguration() const;
  std::string defaultPath() const;
  std::atomic<bool> reasserting{false};

  // ---- Wiring, done by the host before startTunnel ----
  void attach(ProviderHost* host, PacketFlowPtr flow, TunnelProviderProtocolPtr protocol);
  // Unhooks the host; waits for calls into it that are running, then for
  // the settings applies already queued and their completions (which find
  // no host).  From a settings completion it cannot wait for the queue and
  // only unhooks.
  void detach();

 private:
  mutable std::mutex mu_;
  // Held shared while a call into the host runs; detach waits for them.
  mutable std::shared_mutex hostMu_;
  ProviderHost* host_ = nullptr;
  PacketFlowPtr flow_;
  TunnelProviderProtocolPtr protocol_;
  std::unique_ptr<SerialQueue> settingsQueue_;
};

inline constexpr const char* kTunnelProviderErrorDomain = "NETunnelProviderErrorDomain";
inline constexpr int64_t kNetworkSettingsFailed = 3;
// The host's answer to a start that a stop cut short (not one of the
// system's codes).
inline constexpr int64_t kStartStopped = 1001;

}  // namespace netext
