// Stream settings of one outbound: how its connections to the server are
// made (transport over security over the system dialer).
//
// A transport ("tcp", "ws", "h2", ...) and a security layer ("none", "tls")
// are built from the outbound's "streamSettings" by the factories
// registered under their names (registry.h); this file only joins them.
//
// Thread-safety: Dial may run at once on any threads.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/base/conn.h"
#include "platform/base/context.h"
#include "platform/base/result.h"
#include "platform/engine/destination.h"
#include "platform/engine/dialer.h"

namespace engine {

// Opens one byte stream to the server.
using StreamDialFunc =
    std::function<base::Result<base::StreamConnPtr>(const base::Context&, const Destination& server)>;

// The security layer: wraps a raw connection (TLS) or passes it through.
class Security {
 public:
  virtual ~Security() = default;
  // `alpn` is what the transport asks for when the settings name none.
  virtual base::Result<base::StreamConnPtr> Client(const base::Context& ctx, base::StreamConnPtr raw,
                                                   const Destination& server,
                                                   const std::vector<std::string>& alpn) = 0;
};

// The transport: opens a stream to the server over `lower`, which already
// applies the security layer.
class StreamSettings;

class Transport {
 public:
  virtual ~Transport() = default;
  virtual base::Result<base::StreamConnPtr> Dial(const base::Context& ctx, const Destination& server) = 0;
  // The stream settings that own this transport, told once when they are
  // made; transports keyed by their owner (pooled carriers) keep it.
  virtual void Attach(StreamSettings* /*owner*/) {}
};

// The engine's in-memory stream settings of one outbound.
class StreamSettings {
 public:
  StreamSettings(std::string network, std::string security, std::shared_ptr<Transport> t)
      : network_(std::move(network)), security_(std::move(security)), transport_(std::move(t)) {
    transport_->Attach(this);
  }
  StreamSettings(const StreamSettings&) = delete;
  StreamSettings& operator=(const StreamSettings&) = delete;

  base::Result<base::StreamConnPtr> Dial(const base::Context& ctx, const Destination& server) const {
    return transport_->Dial(ctx, server);
  }
  const std::string& Network() const { return network_; }
  const std::string& SecurityName() const { return security_; }
  Transport* TransportLayer() const { return transport_.get(); }

  // The outbound that owns these settings has been closed: transports with
  // carriers of their own never dial for it again.
  bool OwnerClosed() const { return ownerClosed_.load(); }
  void MarkOwnerClosed() { ownerClosed_.store(true); }

 private:
  std::string network_;
  std::string security_;
  std::shared_ptr<Transport> transport_;
  std::atomic<bool> ownerClosed_{false};
};
using StreamSettingsPtr = std::shared_ptr<StreamSettings>;

// Stream releasers: transports with carriers of their own register one at
// program start; a release of an outbound's settings calls each in order.
using StreamReleaser = std::function<void(const StreamSettingsPtr&, bool final)>;
void RegisterStreamReleaser(StreamReleaser fn);
// Marks the settings owner-closed when `final`, then calls every releaser.
// Missing settings: nothing happens.
void ReleaseStreamSettings(const StreamSettingsPtr& s, bool final);

}  // namespace engine
