// The system side of one tunnel session on Linux: opens the system tunnel,
// hands the provider its profile and packet flow, starts it, delivers the
// app's messages from the message socket, and stops it.
//
//   TunnelHost host(provider, protocol, opts);
//   if (auto err = host.Start(startOptions)) ...     // the provider's start error
//   host.WaitForEnd(stopSignal);                     // signal or self-cancel
//   host.Stop(StopReasonUserInitiated);              // provider stopped, system restored
//
// Thread-safety: Start, Stop and WaitForEnd are called from one thread;
// ApplySettings and ProviderCancelled may arrive from any thread.
#pragma once

#include <sys/types.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/netext/app_messages.h"
#include "platform/netext/provider.h"
#include "platform/netext/system_tunnel.h"
#include "platform/base/sync.h"

namespace netext {

struct HostOptions {
  SystemTunnelOptions tunnel;
  // Where app messages are served (empty = no message socket).
  std::string messageSocket;
  // Users besides root and this process's user that may send messages.
  std::vector<uid_t> allowedUids;
};

class TunnelHost : public ProviderHost {
 public:
  TunnelHost(std::shared_ptr<PacketTunnelProviderBase> provider, TunnelProviderProtocol protocol, HostOptions opts);
  ~TunnelHost() override;

  // Opens the system tunnel and starts the provider; answers the provider's
  // start error (or a platform error).  After a failure everything the
  // platform set up is removed again.
  NSErrorPtr Start(const std::optional<nlohmann::json>& options);
  // Waits until the provider cancels itself or `stop` (another thread's
  // request, e.g. a signal) fires.  True when the provider cancelled.
  bool WaitForEnd(const std::function<bool()>& stopRequested);
  // Stops the provider (when it runs) and restores the system.
  void Stop(int64_t reason);
  // The provider's cancel error, if it cancelled itself with one.
  NSErrorPtr cancelError() const;

  // ProviderHost
  std::optional<std::string> ApplySettings(const PacketTunnelNetworkSettingsPtr& settings) override;
  void ProviderCancelled(const NSErrorPtr& error) override;
  std::string DefaultPathDescription() override;

 private:
  void teardown();
  std::shared_ptr<PacketTunnelProviderBase> provider_;
  TunnelProviderProtocolPtr protocol_;
  HostOptions opts_;
  std::unique_ptr<SystemTunnel> tunnel_;
  std::unique_ptr<AppMessageServer> messages_;
  mutable std::mutex mu_;
  base::CondVar cv_;
  bool running_ = false;
  bool cancelled_ = false;
  NSErrorPtr cancelError_;
};

}  // namespace netext
