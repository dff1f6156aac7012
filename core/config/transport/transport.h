// The transport records every proxy core hands to the rest of the program.
//
// A core offers a way to open streams (a stream dialer), a way to open
// datagram sockets (a packet listener), and the pair of both.  Each record
// says whether it reaches destinations itself (direct) or through a proxy
// server (tunneled), and which server is the first hop on the way.
//
//   TransportPairPtr pair = ...;                    // from the transport parser
//   auto conn = pair->DialStream(ctx, "example.test:443");
//   auto sock = pair->ListenPacket(ctx);
//   if (pair->StreamDialer->ConnType == ConnType::kTunneled) ...
//
// Endpoints are the one-server form: `Connect` reaches a fixed server (a
// Shadowsocks or WebSocket server), through whatever dialer the
// configuration names.
//
// Thread-safety: the records are immutable once handed out; their functions
// may be called from any number of threads at once.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/base/conn.h"
#include "platform/base/context.h"
#include "platform/base/result.h"

namespace config {

enum class ConnType : int {
  kDirect = 0,    // the dialer reaches destinations itself
  kTunneled = 1,  // through a proxy server
};

struct ConnectionProviderInfo {
  config::ConnType ConnType = config::ConnType::kDirect;
  // host:port of the first server on the way; empty when no server is
  // involved (a plain direct dialer).
  std::string FirstHop;
};

// (context, "host:port") -> connection.
template <typename T>
using DialFunc = std::function<base::Result<T>(const base::Context&, std::string_view)>;
// (context) -> connection to one fixed server.
template <typename T>
using ConnectFunc = std::function<base::Result<T>(const base::Context&)>;

// T is base::StreamConnPtr or base::PacketConnPtr.
template <typename T>
struct Dialer : ConnectionProviderInfo {
  DialFunc<T> Dial;
};

template <typename T>
struct Endpoint : ConnectionProviderInfo {
  ConnectFunc<T> Connect;
};

using StreamDialer = Dialer<base::StreamConnPtr>;
using PacketDialer = Dialer<base::PacketConnPtr>;
using StreamEndpoint = Endpoint<base::StreamConnPtr>;
using PacketEndpoint = Endpoint<base::PacketConnPtr>;
using StreamDialerPtr = std::shared_ptr<const StreamDialer>;
using PacketDialerPtr = std::shared_ptr<const PacketDialer>;
using StreamEndpointPtr = std::shared_ptr<const StreamEndpoint>;
using PacketEndpointPtr = std::shared_ptr<const PacketEndpoint>;

// Something that opens unconnected datagram sockets.
class PacketSocketListener {
 public:
  virtual ~PacketSocketListener() = default;
  virtual base::Result<base::PacketSocketPtr> ListenPacket(const base::Context& ctx) const = 0;
};
using PacketSocketListenerPtr = std::shared_ptr<const PacketSocketListener>;

// A packet-socket listener given as a function.
class FuncPacketSocketListener : public PacketSocketListener {
 public:
  using Fn = std::function<base::Result<base::PacketSocketPtr>(const base::Context&)>;
  explicit FuncPacketSocketListener(Fn fn) : fn_(std::move(fn)) {}
  base::Result<base::PacketSocketPtr> ListenPacket(const base::Context& ctx) const override { return fn_(ctx); }

 private:
  Fn fn_;
};

// A packet-socket listener with its provider information.  It is itself a
// packet-socket listener: ListenPacket forwards to the listener it carries.
struct PacketListener : ConnectionProviderInfo, PacketSocketListener {
  PacketListener() = default;
  PacketListener(ConnectionProviderInfo info, PacketSocketListenerPtr listener)
      : ConnectionProviderInfo(std::move(info)), Listener(std::move(listener)) {}

  base::Result<base::PacketSocketPtr> ListenPacket(const base::Context& ctx) const override;

  PacketSocketListenerPtr Listener;
};
using PacketListenerPtr = std::shared_ptr<const PacketListener>;

struct TransportPair {
  StreamDialerPtr StreamDialer;
  PacketListenerPtr PacketListener;

  base::Result<base::StreamConnPtr> DialStream(const base::Context& ctx, std::string_view address) const;
  base::Result<base::PacketSocketPtr> ListenPacket(const base::Context& ctx) const;
};
using TransportPairPtr = std::shared_ptr<const TransportPair>;

// A packet socket bound to one destination, used as a connected packet
// connection: Write sends to the destination, Read returns the next datagram
// the socket receives.  Closing it closes the socket.
base::PacketConnPtr NewBoundPacketConn(base::PacketSocketPtr socket, base::AddrPort destination,
                                       std::string destinationText);

// Opens a socket from `listener` and binds it to `address` ("host:port"; a
// host name is resolved first).  This is how a packet listener is used as a
// packet dialer.
base::Result<base::PacketConnPtr> DialPacketThroughListener(const base::Context& ctx,
                                                            const PacketSocketListener& listener,
                                                            std::string_view address);

// ---- Router knobs --------------------------------------------------------

// Optional process-wide tuning overrides.  Nothing installs them by
// default, and every reader then takes its own defaults.
struct RouterKnobs {
  // Relay copy sizes in KiB (0 = keep the default).
  int UplinkRelayCopyKiB = 0;
  int DownlinkRelayCopyKiB = 0;
  // Classify leg dial errors as refusals.
  bool LegRefusal = false;
};

// The installed record, or nullptr.
std::shared_ptr<const RouterKnobs> routerKnobs();
// Installs (or with nullptr removes) the record.  Install before use.
void installRouterKnobs(std::shared_ptr<const RouterKnobs> knobs);

// Whether a pooled leg session is active; installed by the memory valve
// (default: none active).
extern std::function<bool()> relayPoolSessionHook;

struct RelayCopySizes {
  int up;
  int down;
};
// The relay copy sizes after the knobs' overrides (unchanged without knobs).
RelayCopySizes routerRelayCopy(int up, int down);

// Whether an engine dial error text says a TCP dial was refused; installed
// by the engine (default: never).
extern std::function<bool(std::string_view)> xrayDialRefusedHook;

// The refusal kind of a failed leg dial when refusal classification is
// switched on by the knobs, else "".
std::string xrayLegRefusalCompletes(std::string_view errText);
// "local" for a dial the local system refused (permission), "refused" for
// a refused TCP dial, "" otherwise (and always "" for a remote error).
std::string xrayLegRefusalKind(std::string_view errText);

}  // namespace config
