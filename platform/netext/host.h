// The system side of one tunnel session on Linux: opens the system tunnel,
// hands the provider its profile and packet flow, starts it, delivers the
// app's messages from the message socket, and stops it.
//
//   TunnelHost host(provider, protocol, opts);
//   if (auto err = host.Start(startOptions, stopSignal)) ...  // the provider's start error
//   host.WaitForEnd(stopSignal);                     // signal or self-cancel
//   host.Stop(StopReasonUserInitiated);              // provider stopped, system restored
//
// The provider's start runs on a thread of its own, as the system calls it;
// a stop asked for while it runs (its connectivity check may take 25 s) is
// honoured at once: the provider is stopped, everything the start made is
// removed, the kill switch with it (the user asked to disconnect), and
// Start returns without waiting for the start to finish.
//
// Thread-safety: Start, Stop and WaitForEnd are called from one thread;
// ApplySettings and ProviderCancelled may arrive from any thread.
#pragma once

#include <sys/types.h>

#include <functional>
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
  // platform set up is removed again.  When `stopRequested` (polled) fires
  // before the start completed, the session is stopped as described above
  // and Start answers an error; startStopped() is true then.  The provider's
  // start may still be running on its thread: the caller leaves the process
  // rather than wait for it.
  NSErrorPtr Start(const std::optional<nlohmann::json>& options, const std::function<bool()>& stopRequested = {});
  bool startStopped() const { return startStopped_; }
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
  // Asks the provider to stop and waits for it (bounded).
  void stopProvider(int64_t reason);
  std::shared_ptr<PacketTunnelProviderBase> provider_;
  TunnelProviderProtocolPtr protocol_;
  HostOptions opts_;
  std::unique_ptr<SystemTunnel> tunnel_;
  std::unique_ptr<AppMessageServer> messages_;
  mutable std::mutex mu_;
  base::CondVar cv_;
  bool running_ = false;
  bool cancelled_ = false;
  bool startStopped_ = false;
  NSErrorPtr cancelError_;
};

}  // namespace netext
