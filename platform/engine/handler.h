// The handler of one configured outbound: proxy + stream settings (+ the
// Mux.Cool managers when the outbound multiplexes), with the runtime's
// controls.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "platform/engine/dialer.h"
#include "platform/engine/outbound.h"
#include "platform/engine/proxy.h"
#include "platform/engine/stream.h"

namespace engine {

class MuxManager;

class ProxyHandler : public OutboundHandler, public HandlerControls, public OutboundDialer {
 public:
  ProxyHandler(std::string tag, std::string protocol, std::shared_ptr<Proxy> proxy, StreamSettingsPtr stream,
               std::shared_ptr<const SystemDialer> sys);
  ~ProxyHandler() override;

  // OutboundHandler
  const std::string& Tag() const override { return tag_; }
  const std::string& Protocol() const override { return protocol_; }
  void Dispatch(const base::Context& ctx, const Link& link) override;
  base::Error Close() override;

  // HandlerControls
  void RetireTransportConnections() override;
  void ReleaseTransportConnections() override { RetireTransportConnections(); }
  void SetSingleDialAttempt(bool on) override;
  void SetReportCarrierFailures(bool on) override;
  bool ReportsCarrierFailures() const override;
  StreamSettingsPtr Stream() const override { return stream_; }

  // OutboundDialer
  base::Result<base::StreamConnPtr> DialStream(const base::Context& ctx, const Destination& server) override;
  base::Result<base::PacketConnPtr> DialPacket(const base::Context& ctx, const Destination& server) override;

  // Mux.Cool: the managers for TCP and for UDP (either may be empty).
  void SetMux(std::shared_ptr<MuxManager> tcp, std::shared_ptr<MuxManager> udp);
  void SetMuxOwner(const void* owner);
  MuxManager* muxTCP() const { return muxTCP_.get(); }
  const std::shared_ptr<Proxy>& proxy() const { return proxy_; }
  // Runs the proxy for one flow without Mux.Cool (the carrier of a worker).
  base::Error ProcessDirect(const base::Context& ctx, const Link& link);

 private:
  const std::string tag_;
  const std::string protocol_;
  const std::shared_ptr<Proxy> proxy_;
  const StreamSettingsPtr stream_;
  const std::shared_ptr<const SystemDialer> sys_;
  std::shared_ptr<MuxManager> muxTCP_;  // set once before use
  std::shared_ptr<MuxManager> muxUDP_;  // set once before use
};

// Ends a link after its flow: a clean end closes the downlink, a failure
// interrupts it; the uplink is interrupted either way.
void EndLink(const Link& link, const base::Error& err);

}  // namespace engine
