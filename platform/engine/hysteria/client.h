// The Hysteria 2 client: one shared QUIC connection to a server, which
// streams (TCP requests) and UDP sessions use, and the lifecycle of those
// shared connections.
//
// A Client exists per pair of outbound stream settings and server address
// (the ClientManager's key).  It counts the streams and UDP sessions that
// use it.  Retired (its outbound's connections retired) it takes no new
// streams and closes 2 s after its last stream ended; killed (its outbound
// closed) it closes at once and new dials for that outbound fail with
// "hysteria: the outbound was closed".  A sweep every 30 s closes
// connections that died and forgets retired clients that have none.
//
// Used without the engine (another proxy core), a Client is made directly:
//
//   auto c = hysteria::NewClient(cfg);
//   auto tcp = hysteria::DialTCP(ctx, *c, "example.com:443");  // request + response
//   auto udp = hysteria::OpenUDP(ctx, *c);                       // a UDP session
//   c->Kill();                                                   // when done
//
// Thread-safety: every operation may be called from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/base/conn.h"
#include "platform/base/context.h"
#include "platform/base/result.h"
#include "platform/base/timer.h"
#include "platform/engine/destination.h"
#include "platform/engine/dialer.h"
#include "platform/engine/hysteria/conn.h"
#include "platform/engine/hysteria/packet.h"
#include "platform/engine/hysteria/protocol.h"
#include "platform/engine/hysteria/quic.h"

namespace engine::hysteria {

// The QUIC parameters of an outbound (zero: the default).
struct QuicParams {
  std::string congestion;  // "bbr", "brutal", "force-brutal", "" or another name
  uint64_t brutalUp = 0;    // bytes per second we send at
  uint64_t brutalDown = 0;  // bytes per second we announce to receive at
  std::vector<uint16_t> hopPorts;
  HopInterval hopInterval;
  uint64_t initStreamWindow = 0, maxStreamWindow = 0;
  uint64_t initConnWindow = 0, maxConnWindow = 0;
  int64_t maxIdleTimeout = 0;   // seconds
  int64_t keepAlivePeriod = 0;  // seconds
  bool disablePathMTUDiscovery = false;
};

struct ClientConfig {
  Destination server;  // network UDP
  std::string auth;
  QuicTLS tls;
  QuicParams params;
  std::string salamander;  // the mask's password; empty: no mask
  std::shared_ptr<const SystemDialer> sys;
};

// Sentinels.
const base::Error& ErrClientRetired();       // "hysteria client retired"
const base::Error& ErrTooManyOpenStreams();  // "hysteria: too many open streams on the connection"
const base::Error& ErrServerCouldNotReach(); // "hysteria: the server reported that it could not reach the destination"

// True when the error is no evidence against the path: the stream limit of
// a shared connection, or the server's report that it could not reach the
// destination.
bool IsNotPathFailure(const base::Error& err);

// The linger of a retired client after its last stream, in milliseconds
// (2000; tests shorten it).
extern std::atomic<int64_t> drainLingerMs;
// The bound of one connection's handshake and authentication, in
// milliseconds (10000; tests shorten it).
extern std::atomic<int64_t> handshakeLimitMs;
inline constexpr base::Duration kSweepPeriod = base::seconds(30);

class ClientManager;

class Client : public std::enable_shared_from_this<Client> {
 public:
  explicit Client(ClientConfig cfg);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  enum class Status { kNone, kLive, kClosed };

  // A new stream (an InterConn whose first write carries the request frame
  // type); its Close gives the use back.  A caller that finds another's
  // handshake under way waits for it no longer than its own context.
  base::Result<base::StreamConnPtr> TCP(const base::Context& ctx);
  // A new UDP session; its Close gives the use back.
  base::Result<std::shared_ptr<InterUdpConn>> UDP(const base::Context& ctx);

  Status status();
  // Closes a connection that died.
  void Clean();
  // No connection.
  bool Gone();
  // Takes no new streams; closes once drained.
  void Retire();
  // Closes at once, aborting a handshake in progress.
  void Kill();

  int Uses() const { return uses_.load(); }
  bool Retired() const { return retired_.load(); }
  bool Dead() const { return dead_.load(); }
  bool AllowsUDP();
  // The live connection (tests), or nothing.
  QuicConnPtr Conn();
  std::shared_ptr<HopConn> Hopper();

 private:
  friend class ClientManager;
  // Locks `lk` (on mu_) and readies the connection: a flow waits for
  // another's handshake (which holds mu_ throughout) on the client's turn,
  // no longer than its own context.
  base::Error enter(const base::Context& ctx, std::unique_lock<std::mutex>& lk);
  base::Error begin(const base::Context& ctx);
  // The turn to ready the connection: one caller at a time; false when
  // `ctx` ended while waiting for it.
  bool takeTurn(const base::Context& ctx);
  void giveTurn();
  base::Error dial();
  void close();
  void unuse();
  void closeWhenDrained();
  base::Result<base::PacketConnPtr> hopDialer(uint16_t port);

  ClientConfig cfg_;
  std::mutex turnMu_;
  bool turnTaken_ = false;     // guarded by turnMu_
  base::SignalPtr turnFree_;   // guarded by turnMu_: fired when the turn is given back
  std::mutex mu_;
  base::Context ctx_;
  base::PacketConnPtr pktConn_;
  std::shared_ptr<HopConn> hop_;
  QuicConnPtr conn_;
  QuicStreamPtr control_;
  std::shared_ptr<UdpSessionManager> udpSM_;
  ClientManager* owner_ = nullptr;
  const void* keySS_ = nullptr;
  std::string keyAddr_;
  std::atomic<int> uses_{0};
  std::atomic<int64_t> lastDone_{0};
  std::atomic<bool> retired_{false}, dead_{false};
  base::Context life_;
  base::CancelFunc lifeStop_;
};
using ClientPtr = std::shared_ptr<Client>;

// A client outside any manager (for other proxy cores).
ClientPtr NewClient(ClientConfig cfg);

// A TCP connection to `target` ("host:port") through `c`: the request is
// sent and the server's response read before this returns.  A refusal
// carries ErrServerCouldNotReach.
base::Result<base::StreamConnPtr> DialTCP(const base::Context& ctx, Client& c, std::string_view target);

// A UDP session with addressed datagrams: messages too large for one QUIC
// datagram are sent in fragments and reassembled on receipt.
class UDPSession {
 public:
  explicit UDPSession(std::shared_ptr<InterUdpConn> conn);
  ~UDPSession();
  // Sends `payload` to `address` ("host:port").
  base::Error WriteTo(std::span<const uint8_t> payload, const std::string& address);
  struct Datagram {
    std::vector<uint8_t> payload;
    std::string address;  // where it came from
  };
  // The next whole datagram; end of file once the session is closed.
  base::Result<Datagram> ReadFrom();
  void Close();
  const std::shared_ptr<InterUdpConn>& Conn() const { return conn_; }

 private:
  std::shared_ptr<InterUdpConn> conn_;
  std::atomic<uint16_t> packetID_;
  Defragger defrag_;
};

// A UDP session through `c`.
base::Result<std::shared_ptr<UDPSession>> OpenUDP(const base::Context& ctx, Client& c);

class ClientManager {
 public:
  // `sweep`: the period of the sweep task (none when zero).
  explicit ClientManager(base::Duration sweep = base::Duration{});
  ~ClientManager();

  // The process's manager (its sweep runs every 30 s).
  static ClientManager& Process();

  // The client for (settings, address): the live one, or a new one from
  // `make`; nothing when the settings' owner was closed.
  ClientPtr Get(const void* settings, bool ownerClosed, const std::string& addr,
                const std::function<ClientPtr()>& make);
  void Forget(Client* c);
  // Retires (not final) or kills (final) every client of `settings`.
  void Release(const void* settings, bool final);
  // Closes dead connections; forgets retired clients without one.
  void Clean();
  size_t Live() const;
  size_t Draining() const;

 private:
  mutable std::mutex mu_;
  std::map<std::pair<const void*, std::string>, ClientPtr> m_;
  std::set<ClientPtr> draining_;
  base::SignalPtr stop_ = base::Signal::Make();
};

}  // namespace engine::hysteria
