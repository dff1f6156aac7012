/*
 * Drives one provider through a session on one system tunnel. Start opens the tunnel, attaches the
 * provider and then polls a promise that the provider's callback completes on another thread. The
 * flags under mu_ carry a cancel from the provider's threads to WaitForEnd and tell Stop whether
 * the provider still has to be asked to stop. Once the tunnel is open, a failed or interrupted
 * Start, Stop and the destructor all end in teardown.
 */
#include "platform/netext/host.h"

#include <future>
#include <thread>

#include "platform/base/log.h"
#include "platform/netext/defaults.h"
#include "platform/netext/recovery.h"

namespace netext {

TunnelHost::TunnelHost(std::shared_ptr<PacketTunnelProviderBase> provider, TunnelProviderProtocol protocol,
                       HostOptions opts)
    : provider_(std::move(provider)),
      protocol_(std::make_shared<TunnelProviderProtocol>(std::move(protocol))),
      opts_(std::move(opts)) {
  // The profile's two flags replace whatever the caller put in opts. They are read through
  // protocol_ because the parameter has been moved from.
  opts_.tunnel.includeAllNetworks = protocol_->includeAllNetworks;
  opts_.tunnel.excludeLocalNetworks = protocol_->excludeLocalNetworks;
}

// Doesn't ask the provider to stop: a running session needs Stop first.
TunnelHost::~TunnelHost() { teardown(); }

NSErrorPtr TunnelHost::Start(const std::optional<nlohmann::json>& options, const std::function<bool()>& stopRequested) {
  if (opts_.tunnel.backupFolder.empty()) opts_.tunnel.backupFolder = DefaultBackupFolder();
  auto st = SystemTunnel::Open(opts_.tunnel);
  if (!st) {
    return NSError::Make(kTunnelProviderErrorDomain, kNetworkSettingsFailed,
                         {{NSLocalizedDescriptionKey, st.error().Text()}});
  }
  tunnel_ = std::move(*st);
  provider_->attach(this, tunnel_->packetFlow(), protocol_);
  {
    // Set before the start thread exists, so a cancel raised inside startTunnel survives and
    // WaitForEnd returns true at once.
    std::lock_guard lk(mu_);
    running_ = true;
    cancelled_ = false;
  }
  if (!opts_.messageSocket.empty()) {
    std::weak_ptr<PacketTunnelProviderBase> weak = provider_;
    auto srv = AppMessageServer::Listen(opts_.messageSocket, opts_.allowedUids, [weak](Bytes msg, ReplyHandler reply) {
      if (auto p = weak.lock()) {
        p->handleAppMessage(std::move(msg), std::move(reply));
      } else {
        reply(std::nullopt);
      }
    });
    if (!srv) {
      teardown();
      return NSError::Make(kTunnelProviderErrorDomain, kNetworkSettingsFailed,
                           {{NSLocalizedDescriptionKey, srv.error().Text()}});
    }
    messages_ = std::move(*srv);
  }
  auto done = std::make_shared<std::promise<NSErrorPtr>>();
  auto fut = done->get_future();
  // A second set_value on a promise throws, so repeated callbacks are dropped. Both objects are
  // shared because the detached thread may outlive this call.
  auto once = std::make_shared<std::once_flag>();
  // The system's own thread for the start: the provider may block it (the
  // connectivity check) while a stop arrives.  It holds what it uses.
  std::thread([provider = provider_, options, done, once] {
    provider->startTunnel(options, [done, once](NSErrorPtr err) {
      std::call_once(*once, [&] { done->set_value(std::move(err)); });
    });
  }).detach();
  while (fut.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
    if (!stopRequested || !stopRequested()) continue;
    slog::Info("a stop came while the tunnel was starting: stopping at once");
    {
      // Cleared so that a later Stop doesn't call stopTunnel a second time.
      std::lock_guard lk(mu_);
      running_ = false;
    }
    stopProvider(StopReasonUserInitiated);
    // The user asked to disconnect: nothing of the run stays, the kill
    // switch included.
    tunnel_->OpenOnClose();
    teardown();
    startStopped_ = true;
    return NSError::Make(kTunnelProviderErrorDomain, kStartStopped,
                         {{NSLocalizedDescriptionKey, "the tunnel was stopped while it was starting"}});
  }
  NSErrorPtr err = fut.get();
  if (err) {
    // The system tears a session down after a failed start.
    std::lock_guard lk(mu_);
    running_ = false;
  }
  if (err) {
    teardown();
  } else {
    tunnel_->Established();
  }
  return err;
}

bool TunnelHost::WaitForEnd(const std::function<bool()>& stopRequested) {
  std::unique_lock lk(mu_);
  for (;;) {
    // Tested before the stop request, so when both have happened the answer is true.
    if (cancelled_) return true;
    if (stopRequested && stopRequested()) return false;
    // A stop request doesn't notify cv_, so it is noticed within about 200 ms. stopRequested runs
    // with mu_ held and must not call cancelError or ProviderCancelled.
    cv_.wait_for(lk, std::chrono::milliseconds(200));
  }
}

void TunnelHost::Stop(int64_t reason) {
  bool running;
  {
    std::lock_guard lk(mu_);
    running = running_;
    running_ = false;
  }
  if (running) stopProvider(reason);
  teardown();
}

void TunnelHost::stopProvider(int64_t reason) {
  // The promise outlives a stop that finishes after the wait gave up.
  auto done = std::make_shared<std::promise<void>>();
  auto fut = done->get_future();
  auto once = std::make_shared<std::once_flag>();
  provider_->stopTunnel(reason, [done, once] { std::call_once(*once, [&] { done->set_value(); }); });
  // After 30 seconds the caller goes on to teardown even though the provider may still be working.
  if (fut.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    slog::Error("the provider did not finish its stop in time");
  }
}

// tunnel_ is kept after closing, so the destructor following Stop calls Close again: Close and
// detach have to bear repeated calls.
void TunnelHost::teardown() {
  if (messages_) {
    messages_->Close();
    messages_.reset();
  }
  if (tunnel_) {
    if (base::Error e = tunnel_->Close()) slog::Error("restoring the system after the tunnel failed", "err", e);
  }
  provider_->detach();
}

NSErrorPtr TunnelHost::cancelError() const {
  std::lock_guard lk(mu_);
  return cancelError_;
}

std::optional<std::string> TunnelHost::ApplySettings(const PacketTunnelNetworkSettingsPtr& settings) {
  if (!tunnel_) return "the tunnel is not running";
  if (base::Error e = tunnel_->Apply(settings)) return e.Text();
  return std::nullopt;
}

// Only records the cancel and wakes WaitForEnd; the owner's thread does the teardown. A null error
// still counts, since cancelled_ is separate from cancelError_.
void TunnelHost::ProviderCancelled(const NSErrorPtr& error) {
  std::lock_guard lk(mu_);
  cancelled_ = true;
  cancelError_ = error;
  cv_.notify_all();
}

// Judges by addresses, not routes: with lo, two addresses on eth0 and one on wlan0 it answers
// "satisfied (eth0, wlan0)". The tunnel's own interface is left out, as it would otherwise count
// as a network beneath itself.
std::string TunnelHost::DefaultPathDescription() {
  auto nl = Netlink::Open();
  if (!nl) return "unsatisfied";
  auto addrs = (*nl)->ListAddresses();
  if (!addrs) return "unsatisfied";
  std::string names;
  for (const auto& a : *addrs) {
    if (a.loopback || (tunnel_ && a.ifname == opts_.tunnel.tunName)) continue;
    if (names.find(a.ifname) != std::string::npos) continue;
    names += (names.empty() ? "" : ", ") + a.ifname;
  }
  return names.empty() ? "unsatisfied" : "satisfied (" + names + ")";
}

}  // namespace netext
