// The traffic policy of a core node: three switches that change what the
// built TransportPair does with traffic, whatever the core.
//
//   "blockUDP"          every UDP socket is a blackhole (sends fail, reads
//                       never deliver)
//   "blockQUIC"         datagrams to port 443 vanish; everything else passes
//   "bittorrentDirect"  a stream whose first bytes are a BitTorrent handshake
//                       goes out on the core's direct outbound instead of the
//                       proxy
//
//   trafficPolicy p = readTrafficPolicy(node);
//   if (p.active()) appendRouteLog(trafficPolicyLine(p));
//   pair = applyTrafficPolicyGated(pair, p, directProvider, gate);
//
// The same header answers whether the installed route carries UDP at all
// (KnownUDPUnsupported walks a listener's wrapper chain to the core behind
// it), forwards the engine leg selector's verdicts to the connectivity
// check (ConnectVerdict, LegUDPVerdict), and delivers UDP-route verdicts of
// the current connect epoch to the tunnel (SetUDPRouteSink,
// noteUDPRouteChanged).
//
// Thread-safety: the wrappers may be used from any thread (a btSniffConn
// serialises its route decision on its own mutex); the sink registration
// and the last verdict are swapped atomically under one sink mutex.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/config/liveness/live_transport.h"
#include "core/config/transport/transport.h"
#include "core/configyaml/node.h"
#include "platform/base/conn.h"
#include "platform/base/context.h"
#include "platform/base/sync.h"

namespace config {

struct trafficPolicy {
  bool blockUDP = false;
  bool blockQUIC = false;
  bool bittorrentDirect = false;
  bool active() const { return blockUDP || blockQUIC || bittorrentDirect; }
};

trafficPolicy readTrafficPolicy(const configyaml::ConfigNode& node);
std::string trafficPolicyLine(const trafficPolicy& p);

using directProviderFn = std::function<streamDialFn()>;
using gateFnT = std::function<base::Error(const base::Context&)>;

TransportPairPtr applyTrafficPolicy(TransportPairPtr pair, const trafficPolicy& p, directProviderFn direct);
TransportPairPtr applyTrafficPolicyGated(TransportPairPtr pair, const trafficPolicy& p, directProviderFn direct,
                                         gateFnT gate);

inline constexpr std::string_view kUDPBlocked = "udp blocked by traffic policy";
inline constexpr std::string_view kBlockUDPReason = "the blockUDP traffic policy drops all UDP";

class blackholePacketListener : public PacketSocketListener {
 public:
  explicit blackholePacketListener(PacketSocketListenerPtr inner) : inner(std::move(inner)) {}
  base::Result<base::PacketSocketPtr> ListenPacket(const base::Context& ctx) const override;
  const PacketSocketListenerPtr inner;
};

class quicDropPacketListener : public PacketSocketListener {
 public:
  explicit quicDropPacketListener(PacketSocketListenerPtr inner) : inner(std::move(inner)) {}
  base::Result<base::PacketSocketPtr> ListenPacket(const base::Context& ctx) const override;
  const PacketSocketListenerPtr inner;
};

// The 20-byte start of the BitTorrent peer-wire handshake.
bool isBitTorrentHandshake(std::span<const uint8_t> first);

// A dial made because the application read before it wrote.
extern const base::ContextKey btClientSilentKey;

// A stream whose route is decided by its first bytes.
base::StreamConnPtr newBtSniffConn(const base::Context& ctx, std::string address,
                                   DialFunc<base::StreamConnPtr> proxyDial, directProviderFn direct);

// How long a read waits for the first write before dialling through the
// proxy (500 ms; a setting read at each read).
extern std::atomic<int64_t> btSilentWaitMs;

// The singbox core's reason to turn bittorrentDirect off ("" when it may
// apply).
std::string singboxBTOffWhy(const trafficPolicy& p, bool hasDirect, std::string_view optionsJSON);
bool singboxDirectEgressProtected(std::string_view optionsJSON);

// ---- UDP route verdicts ----

// What the engine core answers about its own packet listener; installed by
// the engine (none until then).
struct enginePolicyHooks {
  // For the engine's packet listener: (its UDP reason, true); else ("", false).
  std::function<std::pair<std::string, bool>(const PacketSocketListener*)> udpReasonOfListener;
  // For the engine's packet listener: (its leg selector or none, true).
  std::function<std::pair<legSelectorPtr, bool>(const PacketSocketListener*)> selectorOfListener;
  // The singbox core's reason that no member carries UDP.
  std::function<std::string(const liveTransportPtr&)> singBoxUDPNeverCarried;
};
void setEnginePolicyHooks(enginePolicyHooks h);
// The hooks installed now (each core sets its own fields on a copy).
enginePolicyHooks enginePolicyHooksNow();

std::string KnownUDPUnsupported(const PacketListenerPtr& listener);
std::pair<base::Error, bool> ConnectVerdict(const PacketListenerPtr& listener, base::Duration limit);
std::pair<std::shared_ptr<base::Channel<base::Error>>, bool> LegUDPVerdict(const PacketListenerPtr& listener);

using udpRouteSinkFn = std::function<void(std::string_view why)>;
void SetUDPRouteSink(udpRouteSinkFn f);
void noteUDPRouteChanged(int64_t epoch, const liveTransportPtr& t);

}  // namespace config
