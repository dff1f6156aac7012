// The split session of one tunnel: the direct connections and flows made on
// its behalf, and the stream dialer that sends bypassed destinations
// around the tunnel.
//
//   auto s = NewAppleSplitSession(nullptr, nullptr);     // system sockets
//   StreamDialerPtr d = s->StreamDialer(clientDialer);    // for the TCP flow handler
//   auto conn = d->Dial(ctx, "10.1.2.3:443");             // direct when the set covers it
//   ...
//   s->Close();                                           // tunnel stop: closes every direct one
//
// A direct TCP connection is revoked at its next read or write once the
// installed set no longer covers its destination: it is closed and the
// call fails with ErrSplitNoLongerBypassed().  After Close nothing can join
// the session; a direct connection or flow that tries is closed at once
// and the dial fails with ErrSplitTunnelStopped().
//
// Thread-safety: every operation may be called from any thread.  The
// session's lock guards only its live set and closed flag; members are
// closed after it is released.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "core/config/splitbypass/splitbypass.h"
#include "core/config/transport/transport.h"
#include "core/tun2socks/hooks.h"
#include "platform/base/conn.h"
#include "platform/base/timer.h"

namespace config {

// "split tunnel: the tunnel has stopped"
const base::Error& ErrSplitTunnelStopped();
// "split tunnel: destination no longer bypasses the VPN"
const base::Error& ErrSplitNoLongerBypassed();

// Something the session closes at tunnel stop.
class splitClosable {
 public:
  virtual ~splitClosable() = default;
  virtual base::Error Close() = 0;
};

class AppleSplitSession : public std::enable_shared_from_this<AppleSplitSession> {
 public:
  AppleSplitSession(StreamDialerPtr directTCP, PacketSocketListenerPtr listenDirect)
      : directTCP_(std::move(directTCP)), listenDirect_(std::move(listenDirect)) {}

  // Closes every live direct connection and flow (once); later calls do
  // nothing.  Returns the number closed.  Logs one "[split] tunnel stop"
  // route-log line when there were any.
  int Close();

  // The TCP flow handler's dialer: bypassed destinations through the
  // session's direct TCP dialer, everything else through `tunnel`.
  StreamDialerPtr StreamDialer(StreamDialerPtr tunnel);

  // The packet listener of the direct UDP side (split_udp.h).  `tunnel` may
  // be empty (then packets outside the bypass are dropped); `tunnelOK` may
  // be empty (then the tunnel is always usable).
  PacketSocketListenerPtr DirectFirstListener(PacketSocketListenerPtr tunnel, std::function<bool()> tunnelOK);

  // Adds a member; false (nothing added) once the session is closed.
  bool track(std::shared_ptr<splitClosable> c);
  void untrack(const splitClosable* c);
  size_t liveCount() const;
  bool closed() const;

  const StreamDialerPtr& directTCP() const { return directTCP_; }
  // An unconnected IPv4 UDP socket on any local address and port.
  base::Result<base::PacketSocketPtr> listenDirect(const base::Context& ctx) const;

 private:
  StreamDialerPtr directTCP_;
  PacketSocketListenerPtr listenDirect_;
  mutable std::mutex mu_;
  std::unordered_map<const splitClosable*, std::shared_ptr<splitClosable>> live_;
  bool closed_ = false;
};
using AppleSplitSessionPtr = std::shared_ptr<AppleSplitSession>;

// A session for a tunnel.  Empty dialers mean the defaults: system TCP
// sockets with a 30 s connect time-out and keep-alive on
// (appleSplitDefaultDirectTCP), and unconnected IPv4 UDP sockets.
AppleSplitSessionPtr NewAppleSplitSession(StreamDialerPtr directTCP, PacketSocketListenerPtr listenDirect);

// Closes `s`; 0 for an absent session.
int closeAppleSplitSession(const AppleSplitSessionPtr& s);

// The session's stream dialer over `tunnel`; `tunnel` itself without a
// session or without a tunnel dialer.
StreamDialerPtr appleSplitStreamDialer(const AppleSplitSessionPtr& s, StreamDialerPtr tunnel);

StreamDialerPtr appleSplitDefaultDirectTCP();

// ---- Direct TCP connections ----

// The split bypass's direct connection wrapper, the reduced form of the
// singbox core's stream connection (core/config/singbox/sb_stream.h): no
// early-write kick, no carrier drain.  Closing both halves releases the
// connection; closing the write half alone arms an idle reaper that closes
// the connection once nothing was read for the reap time (300 s).
class splitStreamConn : public base::StreamConn,
                          public tun2socks::CloseFlusher,
                          public std::enable_shared_from_this<splitStreamConn> {
 public:
  explicit splitStreamConn(base::StreamConnPtr conn) : Conn(std::move(conn)) {}
  ~splitStreamConn() override;

  base::IoResult Read(std::span<uint8_t> buf) override;
  base::IoResult Write(std::span<const uint8_t> data) override { return Conn->Write(data); }
  base::Error Close() override;
  base::Error CloseRead() override;
  base::Error CloseWrite() override;
  // No carrier drain runs on this platform's direct sockets: a plain Close.
  base::Error CloseFlush() override;
  base::NetAddr LocalAddr() const override { return Conn->LocalAddr(); }
  base::NetAddr RemoteAddr() const override { return Conn->RemoteAddr(); }
  base::Error SetDeadline(base::Deadline d) override { return Conn->SetDeadline(d); }
  base::Error SetReadDeadline(base::Deadline d) override { return Conn->SetReadDeadline(d); }
  base::Error SetWriteDeadline(base::Deadline d) override { return Conn->SetWriteDeadline(d); }

  bool isClosed() const { return closed_.load(); }

  const base::StreamConnPtr Conn;

 private:
  void release(bool readEnded);
  void armReaper(base::Duration d);
  void reap();

  std::mutex mu_;
  bool readClosed_ = false;
  bool writeClosed_ = false;
  bool readEnded_ = false;
  base::TimePoint lastRead_{};
  base::Timer reaper_;
  std::once_flag closeOnce_;
  std::atomic<bool> closed_{false};
  base::Error closeErr_;
};

// The idle time after which a half-closed direct connection is reaped
// (300 s; a setting so tests can shorten it).
void setSplitIdleReap(base::Duration d);
base::Duration splitIdleReap();

// A direct TCP connection of a session: its Close leaves the session's
// live set, then closes the connection.
class appleDirectSock : public base::StreamConn, public splitClosable {
 public:
  appleDirectSock(base::StreamConnPtr conn, std::weak_ptr<AppleSplitSession> s)
      : conn_(std::move(conn)), s_(std::move(s)) {}
  base::IoResult Read(std::span<uint8_t> buf) override { return conn_->Read(buf); }
  base::IoResult Write(std::span<const uint8_t> data) override { return conn_->Write(data); }
  base::Error Close() override;
  base::Error CloseRead() override { return conn_->CloseRead(); }
  base::Error CloseWrite() override { return conn_->CloseWrite(); }
  base::NetAddr LocalAddr() const override { return conn_->LocalAddr(); }
  base::NetAddr RemoteAddr() const override { return conn_->RemoteAddr(); }
  base::Error SetDeadline(base::Deadline d) override { return conn_->SetDeadline(d); }
  base::Error SetReadDeadline(base::Deadline d) override { return conn_->SetReadDeadline(d); }
  base::Error SetWriteDeadline(base::Deadline d) override { return conn_->SetWriteDeadline(d); }

 private:
  base::StreamConnPtr conn_;
  std::weak_ptr<AppleSplitSession> s_;
};

// What the split dialer hands out for a bypassed destination.  Before each
// Read and Write it checks that the installed set still covers `ip`; when
// not, it closes the socket once and fails with ErrSplitNoLongerBypassed().
class appleDirectStreamConn : public splitStreamConn {
 public:
  appleDirectStreamConn(std::shared_ptr<appleDirectSock> sock, base::IPAddr ip, splitBypassSetPtr set)
      : splitStreamConn(sock), sock_(std::move(sock)), ip_(ip), set_(std::move(set)) {}

  base::IoResult Read(std::span<uint8_t> buf) override;
  base::IoResult Write(std::span<const uint8_t> data) override;

  bool revoked() const { return revoked_.load(); }

 private:
  bool stillBypass();

  std::shared_ptr<appleDirectSock> sock_;
  base::IPAddr ip_;
  std::atomic<std::shared_ptr<const splitBypassSet>> set_;
  std::atomic<bool> revoked_{false};
};

}  // namespace config
