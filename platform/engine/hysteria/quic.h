// A QUIC connection on ngtcp2 with GnuTLS, over one of our packet
// connections (which may hop ports or mask its datagrams underneath).
//
//   auto c = QuicConn::Dial(ctx, packetConn, cfg, tlsCfg);   // handshake done
//   auto s = (*c)->OpenStream();                             // never waits
//   s->Write(...); s->Read(...);
//   (*c)->SendDatagram(bytes);
//
// One driver task per connection reads the packet connection and runs the
// library's timers; whoever changes the connection's state (a write, a
// consumed read, a close) sends what became sendable at once, on its own
// thread, under the connection's lock.  The server side (tests) makes
// connections with Accept from packets its listener routes to them.
//
// Thread-safety: every operation may be called from any thread; one Read
// and one Write may run at the same time on a stream.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/conn.h"
#include "platform/base/context.h"
#include "platform/base/result.h"
#include "platform/base/sync.h"
#include "platform/tls/client.h"

namespace engine::hysteria {

enum class Congestion { kReno, kCubic, kBBR };

struct QuicConfig {
  uint64_t streamWindow = 8u << 20;       // initial and maximum per stream
  uint64_t connWindow = 20u << 20;        // initial and maximum per connection
  base::Duration idleTimeout = base::seconds(30);
  base::Duration keepAlive{};             // zero: none
  bool disablePathMTUDiscovery = false;
  uint64_t maxDatagramFrame = 1200;
  uint64_t maxIncomingStreams = 1024;     // bidirectional streams the peer may open
  size_t packetOverhead = 0;              // bytes a mask adds to every datagram
  Congestion congestion = Congestion::kCubic;
};

struct QuicTLS {
  std::string serverName;                 // SNI and the verifier's host
  std::vector<std::string> alpn{"h3"};
  tls::CertificateVerifier verifier;      // required on a client
  // Server side: its chain and key in PEM.
  std::string certPEM, keyPEM;
};

// The library's "stream limit reached": OpenStream while the peer allows no
// more streams.
const base::Error& ErrStreamLimit();

// Gives a UDP socket of ours buffers deep enough for a connection at
// speed: the system's default holds about a millisecond of a fast
// download, and a reader late by more loses packets that the sender then
// sends again.  Other connections are left as they are.
void GrowSocketBuffers(base::PacketConn& c);
void GrowSocketBuffers(base::PacketSocket& s);

class QuicConn;

class QuicStream {
 public:
  QuicStream(std::shared_ptr<QuicConn> conn, int64_t id) : conn_(std::move(conn)), id_(id) {}
  ~QuicStream();
  QuicStream(const QuicStream&) = delete;
  QuicStream& operator=(const QuicStream&) = delete;

  int64_t Id() const { return id_; }
  base::IoResult Read(std::span<uint8_t> buf);
  // Read into several buffers, filled in order: all that is at hand, up to
  // their room.
  base::IoResult ReadScatter(std::span<const std::span<uint8_t>> bufs);
  // Queues all of `data`, waiting while the stream's send buffer is full.
  base::IoResult Write(std::span<const uint8_t> data);
  // Ends the sending side after what was written (FIN).
  base::Error CloseWrite();
  // Reset of the sending side / stop of the receiving side, with `code`.
  void CancelWrite(uint64_t code);
  void CancelRead(uint64_t code);
  base::Error SetReadDeadline(base::Deadline d);
  base::Error SetWriteDeadline(base::Deadline d);
  const std::shared_ptr<QuicConn>& Conn() const { return conn_; }

 private:
  std::shared_ptr<QuicConn> conn_;
  int64_t id_;
};
using QuicStreamPtr = std::shared_ptr<QuicStream>;

class QuicConn : public std::enable_shared_from_this<QuicConn> {
 public:
  struct Impl;
  explicit QuicConn(std::unique_ptr<Impl> impl);
  ~QuicConn();
  QuicConn(const QuicConn&) = delete;
  QuicConn& operator=(const QuicConn&) = delete;

  // Opens the connection over `pc` and runs the handshake until it is done,
  // fails, or `ctx` ends.  `remote` is the address the connection reports
  // (the packet connection's when empty).  On failure `pc` is closed.
  static base::Result<std::shared_ptr<QuicConn>> Dial(const base::Context& ctx, base::PacketConnPtr pc,
                                                      const QuicConfig& cfg, const QuicTLS& tls);
  // Server side: a connection for the first packet `initial` that arrived on
  // `pc` (a per-client packet connection its listener feeds).  The
  // handshake completes as packets arrive.  `newID` is told every
  // connection id the connection answers to, so the listener can route.
  static base::Result<std::shared_ptr<QuicConn>> Accept(base::PacketConnPtr pc, std::span<const uint8_t> initial,
                                                        const QuicConfig& cfg, const QuicTLS& tls,
                                                        std::function<void(std::string cid)> newID);

  // Server side: handles a packet its listener received for this
  // connection at once, on the caller's task, as an event-loop server does,
  // instead of handing it to the connection's driver through `pc`.
  void Deliver(std::span<const uint8_t> packet);

  // A new bidirectional stream, without waiting: ErrStreamLimit when the
  // peer allows no more.
  base::Result<QuicStreamPtr> OpenStream();
  base::Result<QuicStreamPtr> OpenUniStream();
  // The next stream the peer opened (bidirectional or unidirectional);
  // an error once the connection ended or `ctx` did.
  base::Result<QuicStreamPtr> AcceptStream(const base::Context& ctx, bool uni);
  // Sends one datagram (unreliable); too large for a frame: an error.
  base::Error SendDatagram(std::span<const uint8_t> data);
  // The next datagram received; an error once the connection ended.
  base::Result<std::vector<uint8_t>> ReceiveDatagram();
  // Sends at a fixed rate from now on (Brutal, brutal.h) instead of the
  // controller the configuration chose.
  void SetBrutal(uint64_t bytesPerSecond);
  // The congestion window and the controller's name ("brutal" once
  // SetBrutal ran), for tests and measurements.
  uint64_t CongestionWindow() const;
  std::string CongestionName() const;
  // How the sending side has fared so far, sampled at each flush that sent
  // stream or datagram bytes: for measurements (what held the sender back).
  struct SenderStats {
    uint64_t sends = 0;          // flushes that sent payload
    uint64_t windowLimited = 0;  // of them, ended with the congestion window full
    uint64_t windowSum = 0;      // congestion windows (bytes), summed over the sends
    uint64_t rttSumNs = 0;       // smoothed round trips, summed over the sends
    uint64_t minRttNs = 0;       // the least round trip seen (the latest sample of it)
    uint64_t drained = 0;        // of them, ended with nothing left to send (and room in the window)
  };
  SenderStats Sent() const;
  // Closes with an application error code; idempotent.
  void Close(uint64_t appCode, const std::string& reason = "");
  // Fires when the connection ended (closed by either side, idle, failed).
  base::SignalPtr Done() const;
  base::Error Err() const;
  bool HandshakeDone() const;
  base::NetAddr LocalAddr() const;
  base::NetAddr RemoteAddr() const;
  Impl& impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};
using QuicConnPtr = std::shared_ptr<QuicConn>;

}  // namespace engine::hysteria
