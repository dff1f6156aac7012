// The standalone awg core: tunnels whose transport node is "$type": "awg"
// run over one AmneziaWG device and its user-space network, dialled
// through directly, with no alternative routes.
//
//   config::installAWG();    // at start: the "awg" sub-parser of the registry
//
// The core is a liveTransport: the liveness supervisor probes through it and
// rebuilds its device in place (awg_rebuild.cpp); the pair handed to the
// packet path dials through whatever device is current.
//
// Thread-safety: an awgTransport is shared by every connection dialled
// through it, the supervisor and the core switch.  `mu` guards the device
// fields (written only by a rebuild); counters are atomics; `capMu`
// serialises buffer-cap changes.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "core/config/awg/awg_device.h"
#include "core/config/liveness/live_transport.h"
#include "core/config/transport/provider.h"
#include "platform/engine/task_set.h"

namespace config {

class awgTransport : public liveTransport,
                     public coreInstanceHolder,
                     public redialSeeder,
                     public std::enable_shared_from_this<awgTransport> {
 public:
  // Waits, bounded, until the devices the rebuilds closed in vain are closed.
  ~awgTransport() override;

  // ---- liveTransport ----
  std::string avoided() override { return ""; }
  std::string coreKind() override { return "awg"; }
  base::Result<base::StreamConnPtr> dialStream(const base::Context& ctx, std::string_view address) override {
    return dial(ctx, address, false);
  }
  base::Result<base::StreamConnPtr> dialStreamNoSpread(const base::Context& ctx, std::string_view address) override {
    return dial(ctx, address, true);
  }
  bool livenessVeto() override;
  bool maybeSwitchRoute(int64_t) override { return false; }
  bool rebuild(std::string_view cfg, int64_t epoch) override;
  // ---- core switch questions ----
  coreInstancePtr liveInstance() override;
  std::string redialSeedConfig() override;
  bool retirableBeforeSwap();

  base::Result<base::StreamConnPtr> dial(const base::Context& ctx, std::string_view address, bool probeTracking);
  base::Result<base::PacketSocketPtr> listenPacket(const base::Context& ctx);
  TransportPairPtr pair(const std::string& firstHop);
  DialFunc<base::StreamConnPtr> directDial();

  struct Snap {
    std::shared_ptr<awg::Net> tnet;
    std::shared_ptr<awgConfig> cfg;
  };
  Snap snap();
  std::vector<base::IPAddr> locals();
  std::pair<std::string, bool> uplinkRefused();
  // At most one "dial failed" line per 30 s, for dials through the current
  // device: `through` is the network the dial used.  A device a rebuild
  // retired fails the dials still on it as it closes; those neither log nor
  // take the new device's slot.
  void noteDialError(const base::Error& err, const awg::Net* through);

  // Flow count and the per-connection buffer cap.
  void admitFlow();
  void retireFlow();
  void recap(awg::Net* net);
  int64_t flowCount() const { return flows_.load(); }

  // Device fields, guarded by mu.
  std::shared_mutex mu;
  coreInstancePtr closer;  // the instance owning the current device
  std::shared_ptr<awg::Device> dev;
  std::shared_ptr<awg::Net> tnet;
  std::shared_ptr<awgConfig> cfg;
  std::optional<ConfigNode> rebuildCfg, pendingCfg;
  std::string resolvedEndpoint, resolvedFromHost;
  awgUplinkNotePtr uplink;

  std::atomic<int64_t> flows_{0};
  std::atomic<int32_t> bucket{0};
  std::mutex capMu;
  std::atomic<bool> bucketLogged{false};
  std::atomic<int64_t> lastErrLog{0};
  std::atomic<bool> lastDialResolveFail{false};
  // The tasks that close the devices a rebuild built in vain.
  engine::TaskSet retiring;
};
using awgTransportPtr = std::shared_ptr<awgTransport>;

// The instance that owns one device (its close closes the device or
// releases the registry claim).
class awgInstance : public coreInstance {
 public:
  explicit awgInstance(awgCloserPtr c) : closer(std::move(c)) {}
  void Close() override { closer->Close(); }
  awgCloserPtr closer;
};

ParseFunc<TransportPairPtr> NewAWGTransportSubParser();
void installAWG();

std::string awgReuseKey(const awgConfig& c, std::string_view uapi);
std::string awgRouteSelectionBlock(const std::string& firstHop, const std::string& resolvedHost, const awgSummary& s);
void awgReportRouteDecision(const std::string& firstHop, const awgSummary& s);

// ---- Name resolution (awg_dial.cpp) ----
bool awgIsNameTarget(std::string_view address);
using awgDoHGate = std::function<bool()>;
base::Result<base::AddrPort> awgResolveDialTargetGated(const base::Context& ctx, awg::Net& net,
                                                       std::string_view address,
                                                       const std::vector<base::IPAddr>& locals,
                                                       const awgDoHGate& gate);
std::optional<base::IPAddr> awgPickFamily(const std::vector<std::string>& answers,
                                          const std::vector<base::IPAddr>& locals);
bool awgDoHAskerWaiting(const base::Context& ctx);
bool awgLookupTimedOut(const base::Error& err);
std::optional<base::IPAddr> awgNameCacheGet(std::string_view host);
void awgNameCachePut(std::string_view host, const base::IPAddr& ip);
void awgNameCacheDrop(std::string_view host);
// The cache's clock (tests move it).
extern std::function<std::chrono::steady_clock::time_point()> awgNameCacheNow;

// How long a rebuilt device has to complete a handshake before the rebuild
// counts as failed; 0 (as the product leaves it): the configuration's own
// settle time (awgRebuildSettleFor).
extern std::atomic<int64_t> awgRebuildSettleMs;

// ---- Stream connections (awg_conn.cpp) ----
// `drains`: the drains record of the engine instance whose AmneziaWG leg
// made the connection (none for the standalone core): its drain-close ends
// at once when that instance stops or its session ends.
base::StreamConnPtr newAWGStreamConn(base::StreamConnPtr inner, awgTransportPtr t, std::shared_ptr<awg::Net> net,
                                     std::shared_ptr<const void> drains = nullptr);
base::StreamConnPtr newAWGDirectConn(base::StreamConnPtr inner);
// For a connection made by newAWGStreamConn: the drain-close (fires once it
// is closed; closes at once without a send view), the discard of what still
// arrives, whether this side closed it, and whether it has a send view.
base::SignalPtr awgDrainClose(const base::StreamConnPtr& c);
void awgStartDiscard(const base::StreamConnPtr& c);
bool awgClosedHere(const base::StreamConnPtr& c);
bool awgHasSendView(const base::StreamConnPtr& c);
// ---- Packet connections (awg_conn.cpp) ----
// A socket deadline applied lazily: a deadline that only moves later is
// remembered, not applied; when the socket's earlier deadline fires, the
// operation moves it on to the wanted one and resumes.  The relays push
// their deadlines later on every datagram, and each such push costs one
// lock and one store.  Thread-safety: internally locked; `apply` runs
// under the lock.
class awgLazyDeadline {
 public:
  using Apply = std::function<base::Error(base::Deadline)>;
  base::Error set(base::Deadline t, const Apply& apply);
  // After the socket timed out: false when the wanted deadline has passed
  // (the time-out is real); otherwise the wanted one is applied.
  bool rearm(const Apply& apply);

 private:
  std::mutex mu_;
  base::Deadline want_, armed_;  // guarded by mu_
};
base::Result<base::PacketSocketPtr> newAWGPacketConn(awg::Net& net, const std::vector<base::IPAddr>& locals);

}  // namespace config
