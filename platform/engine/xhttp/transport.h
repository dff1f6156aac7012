// The "xhttp" (also "splithttp") stream transport: one proxied connection
// is a download request and, by mode, a streamed upload request
// ("stream-up"), numbered upload requests ("packet-up"), or one request
// carrying both directions ("stream-one"), all tied by a session id, over
// the pooled carriers of xmux.h.
//
// A dial for an outbound that was closed fails with "XHTTP: the outbound
// was closed".  HTTP version by security: none -> 1.1; TLS with the ALPN
// list exactly "http/1.1" -> 1.1; REALITY and other TLS -> 2 (HTTP/3 is
// refused at build).  Every TLS or REALITY handshake of a carrier is
// bounded by xhttpHandshakeTimeout; HTTP/2 carriers pass the SETTINGS clamp
// and are tracked by their dialer client.
//
// Built within an engine instance, the transport's carriers run their tasks
// on the instance's TaskSet and close when the instance closes.
//
// Thread-safety: Dial from any threads.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/engine/registry.h"
#include "platform/engine/xhttp/dialer_client.h"
#include "platform/engine/xhttp/settings.h"

namespace engine::xhttp {

class XHTTPTransport : public Transport, public std::enable_shared_from_this<XHTTPTransport> {
 public:
  XHTTPTransport(const TransportBuild& b, Settings s, std::string httpVersion, std::string serverName,
                 StreamSettingsPtr download);
  void Attach(StreamSettings* owner) override { owner_ = owner; }
  base::Result<base::StreamConnPtr> Dial(const base::Context& ctx, const Destination& server) override;

  // A new dialer client for `dest` (no I/O).
  std::shared_ptr<DialerClient> createHTTPClient(const Destination& dest);
  StreamSettings* Owner() const { return owner_; }
  // The owning outbound was closed for good (set by the final release); read
  // where the owner itself may be gone already (a running upload task).
  void MarkOwnerClosed() { ownerClosed_->store(true); }
  bool OwnerClosed() const { return ownerClosed_->load(); }
  StreamSettings* Download() const { return download_.get(); }
  const std::string& HTTPVersion() const { return httpVersion_; }
  const Settings& settings() const { return settings_; }
  // Closes every dialer client this transport made and their connections.
  void CloseAllClients();

 private:
  base::Result<base::StreamConnPtr> carrierDial(const base::Context& ctx, const Destination& dest,
                                                const std::weak_ptr<DialerClient>& client);
  std::string hostFor(const Destination& dest) const;

  decltype(TransportBuild::dialRaw) dialRaw_;
  decltype(TransportBuild::handshake) handshake_;
  const std::string securityName_;
  const Settings settings_;
  const std::string httpVersion_;
  const std::string serverName_;
  const StreamSettingsPtr download_;
  StreamSettings* owner_ = nullptr;  // set once, before any dial; an identity for the pool
  const std::shared_ptr<std::atomic<bool>> ownerClosed_ = std::make_shared<std::atomic<bool>>(false);
  const TaskSetPtr tasks_;  // the instance's (none outside an instance)
  std::mutex clientsMu_;
  std::vector<std::weak_ptr<DialerClient>> clients_;  // guarded by clientsMu_: the ones made, pruned as they go
};

}  // namespace engine::xhttp
