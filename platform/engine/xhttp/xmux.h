// Carrier pooling of XHTTP (XMUX): a manager per (destination, stream
// settings) holds the pooled carriers of one outbound; each carrier is one
// dialer client shared by many proxied connections.
//
// The system's controls on top of the pooling rules:
//  - carriers can be retired: no new picks; their idle connections close
//    once no proxied connection uses them;
//  - a release of an outbound's stream settings retires all its carriers
//    (a final release also forgets the outbound, and later dials fail);
//  - a dial that asks for a carrier of its own gets one outside the pool.
//
// Thread-safety: one process-wide lock (`xhttpDialerLock`) guards the
// cache, every manager's list and every selection; counters are atomic.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/base/context.h"
#include "platform/engine/destination.h"
#include "platform/engine/stream.h"
#include "platform/engine/xhttp/dialer_client.h"
#include "platform/engine/xhttp/settings.h"

namespace engine::xhttp {

std::mutex& xhttpDialerLock();

struct XmuxClient {
  std::shared_ptr<DialerClient> XmuxConn;
  std::atomic<int32_t> OpenUsage{0};
  int32_t leftUsage = -1;  // under xhttpDialerLock; -1 = unlimited
  std::atomic<int32_t> LeftRequests{INT32_MAX};
  std::optional<base::TimePoint> UnreusableAt;
  std::atomic<bool> retired{false};
  bool own = false;

  // Retired and unused: closes the dialer client's idle connections.
  void closeIfRetiredAndIdle();
};
using XmuxClientPtr = std::shared_ptr<XmuxClient>;

class XmuxManager {
 public:
  using Factory = std::function<std::shared_ptr<DialerClient>()>;
  XmuxManager(const XmuxConfig& cfg, Factory newConn);

  // Under xhttpDialerLock.
  XmuxClientPtr GetXmuxClient(const base::Context& ctx);
  XmuxClientPtr newOwnXmuxClient();
  std::vector<XmuxClientPtr> takeAll();
  size_t size() const { return clients_.size(); }

 private:
  XmuxClientPtr newClient();

  const XmuxConfig cfg_;
  const int32_t concurrency_;
  const int32_t connections_;
  const Factory newConnFunc_;
  std::vector<XmuxClientPtr> clients_;  // under xhttpDialerLock
};

struct Selected {
  std::shared_ptr<DialerClient> client;
  XmuxClientPtr carrier;
};

// Picks the carrier of one dial.  `settings` is the identity of the
// outbound's stream settings (compared, never followed); `ownerClosed` says
// whether that outbound was closed; `xmux` and `factory` make its manager.
Selected getHTTPClient(const base::Context& ctx, const Destination& dest, const StreamSettings* settings,
                       bool ownerClosed, const XmuxConfig& xmux, XmuxManager::Factory factory);

// The stream releaser: retires (and on `final` forgets) every carrier of
// `settings` and of its download settings `download` (may be null).
void releaseDialers(StreamSettings* settings, StreamSettings* download, bool final);

// Managers in the cache (for tests).
size_t xhttpDialerCacheSize();

}  // namespace engine::xhttp
