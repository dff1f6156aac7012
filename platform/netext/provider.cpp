/*
 * Connects a tunnel provider to the host that runs its session. attach stores the host pointer,
 * and each call into the host copies it under mu_ but holds hostMu_ shared for the whole call, so
 * detach, which takes hostMu_ exclusively, returns only when no such call is running. Settings
 * changes go through a serial queue and therefore reach the host one at a time, in the order
 * requested.
 */
#include "platform/netext/provider.h"

namespace netext {

PacketTunnelProviderBase::PacketTunnelProviderBase()
    : settingsQueue_(std::make_unique<SerialQueue>("ne-settings")) {}

// Queued blocks capture this, so the queue goes first, while the members they use still exist.
PacketTunnelProviderBase::~PacketTunnelProviderBase() { settingsQueue_.reset(); }

void PacketTunnelProviderBase::handleAppMessage(Bytes, ReplyHandler reply) {
  if (reply) reply(std::nullopt);
}

void PacketTunnelProviderBase::setTunnelNetworkSettings(PacketTunnelNetworkSettingsPtr settings,
                                                        std::function<void(NSErrorPtr)> completion) {
  settingsQueue_->Async([this, settings = std::move(settings), completion = std::move(completion)] {
    NSErrorPtr err;
    {
      std::shared_lock hl(hostMu_);
      ProviderHost* host;
      {
        std::lock_guard lk(mu_);
        host = host_;
      }
      // A block that runs after detach still reports to its completion, with this error. On
      // success err stays null.
      if (!host) {
        err = NSError::Make(kTunnelProviderErrorDomain, kNetworkSettingsFailed,
                            {{NSLocalizedDescriptionKey, "the tunnel is not running"}});
      } else if (auto fault = host->ApplySettings(settings)) {
        err = NSError::Make(kTunnelProviderErrorDomain, kNetworkSettingsFailed, {{NSLocalizedDescriptionKey, *fault}});
      }
    }
    // The shared lock is released by now, so a completion may call detach without waiting for
    // itself.
    if (completion) completion(err);
  });
}

void PacketTunnelProviderBase::cancelTunnelWithError(NSErrorPtr error) {
  // The host must not call detach on this thread from inside ProviderCancelled: the exclusive lock
  // would wait for this shared one.
  std::shared_lock hl(hostMu_);
  ProviderHost* host;
  {
    std::lock_guard lk(mu_);
    host = host_;
  }
  if (host) host->ProviderCancelled(error);
}

PacketFlowPtr PacketTunnelProviderBase::packetFlow() const {
  std::lock_guard lk(mu_);
  return flow_;
}

TunnelProviderProtocolPtr PacketTunnelProviderBase::protocolConfiguration() const {
  std::lock_guard lk(mu_);
  return protocol_;
}

std::string PacketTunnelProviderBase::defaultPath() const {
  std::shared_lock hl(hostMu_);
  ProviderHost* host;
  {
    std::lock_guard lk(mu_);
    host = host_;
  }
  return host ? host->DefaultPathDescription() : "(null)";
}

void PacketTunnelProviderBase::attach(ProviderHost* host, PacketFlowPtr flow, TunnelProviderProtocolPtr protocol) {
  std::lock_guard lk(mu_);
  host_ = host;
  flow_ = std::move(flow);
  protocol_ = std::move(protocol);
}

void PacketTunnelProviderBase::detach() {
  {
    std::unique_lock hl(hostMu_);
    std::lock_guard lk(mu_);
    // Only the host is cleared; packetFlow and protocolConfiguration keep answering with the
    // session's values.
    host_ = nullptr;
  }
  // Settings applies already queued finish (they find no host) before the
  // caller goes on: no completion outlives the session that asked for it.
  settingsQueue_->Drain();
}

}  // namespace netext
