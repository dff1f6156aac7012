// The packet connections of UDP flows whose first destination bypasses
// the tunnel.
//
// An application's UDP socket may send to several destinations.  A split
// connection sends each packet by its own destination: bypassed ones
// through a direct UDP socket, all others through a tunnel leg, a socket of
// the tunnel's packet listener opened on the first such packet (the packets
// that arrive meanwhile wait in a queue of at most 64).  Replies from both
// sockets come back merged through ReadFrom.
//
//   PacketSocketListenerPtr l = session->DirectFirstListener(tunnelListener, tunnelUsable);
//   auto sock = l->ListenPacket(ctx);          // one per flow
//   sock->WriteTo(dns, bypassedResolver);      // direct
//   sock->WriteTo(ntp, elsewhere);             // through the tunnel
//   sock->ReadFrom(buf);                       // replies from either
//
// Until the first packet outside the bypass, the connection is a thin
// wrapper of the direct socket.  Once a tunnel leg was opened, reads are
// multiplexed over both sockets for the rest of its life.  A packet outside
// the bypass is dropped (reported as sent) while the tunnel is not usable,
// without a tunnel listener, after a failed leg open, or with 64 queued.
//
// The direct socket accepts replies only from the addresses the flow sent
// to through it; datagrams from anywhere else are dropped.
//
// Thread-safety: one reader and any number of writers; deadline setters and
// Close from any thread.  Socket reads and writes happen with the
// connection's lock released.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "core/config/splitbypass/split_session.h"
#include "core/config/transport/transport.h"
#include "platform/base/sync.h"

namespace config {

class appleSplitUDPListener : public PacketSocketListener {
 public:
  appleSplitUDPListener(AppleSplitSessionPtr s, PacketSocketListenerPtr tunnel, std::function<bool()> tunnelOK)
      : s_(std::move(s)), tunnel_(std::move(tunnel)), tunnelOK_(std::move(tunnelOK)) {}
  // Opens the flow's direct socket.  Fails with the socket's error, or with
  // ErrSplitTunnelStopped() once the session is closed.
  base::Result<base::PacketSocketPtr> ListenPacket(const base::Context& ctx) const override;

 private:
  AppleSplitSessionPtr s_;
  PacketSocketListenerPtr tunnel_;
  std::function<bool()> tunnelOK_;
};

class appleSplitUDPConn : public base::PacketSocket,
                          public splitClosable,
                          public std::enable_shared_from_this<appleSplitUDPConn> {
 public:
  using OpenFn = std::function<base::Result<base::PacketSocketPtr>(const base::Context&)>;

  appleSplitUDPConn(std::weak_ptr<AppleSplitSession> s, base::PacketSocketPtr direct, OpenFn openTunnel,
                    std::function<bool()> tunnelOK)
      : s_(std::move(s)),
        openTunnel_(std::move(openTunnel)),
        tunnelOK_(std::move(tunnelOK)),
        primary_(direct),
        direct_(std::move(direct)) {}

  base::ReadFromResult ReadFrom(std::span<uint8_t> buf) override;
  base::IoResult WriteTo(std::span<const uint8_t> data, const base::AddrPort& to) override;
  base::Error Close() override;
  base::NetAddr LocalAddr() const override { return primary_->LocalAddr(); }
  base::Error SetDeadline(base::Deadline d) override { return setDeadlines(true, d, true, d); }
  base::Error SetReadDeadline(base::Deadline d) override { return setDeadlines(true, d, false, std::nullopt); }
  base::Error SetWriteDeadline(base::Deadline d) override { return setDeadlines(false, std::nullopt, true, d); }

  // Test views.
  bool muxed() const;
  bool hasTunnelLeg() const;
  size_t queued() const;

  // Packets waiting for a tunnel leg; more are dropped.
  static constexpr size_t kMaxQueued = 64;
  // Distinct addresses the direct socket may send to (and hear from).
  static constexpr size_t kMaxDirectPeers = 1024;

 private:
  struct pumpBuf {
    std::vector<uint8_t> buf = std::vector<uint8_t>(8192);
    bool released = true;
  };
  struct spcRead {
    std::shared_ptr<pumpBuf> pb;
    size_t n = 0;
    base::AddrPort addr;
    base::Error err;
  };
  struct queuedPacket {
    std::vector<uint8_t> p;
    base::AddrPort addr;
  };

  bool bypassLocked(const base::AddrPort& to);
  bool notePeerLocked(const base::AddrPort& to);
  bool peerAllowed(const base::AddrPort& from);
  void openTunnelLeg();
  void addLegLocked(const base::PacketSocketPtr& leg);
  void startPump(base::PacketSocketPtr sock, bool isDirect);
  void pump(const base::PacketSocketPtr& sock, bool isDirect);
  base::Error setDeadlines(bool setRead, base::Deadline rd, bool setWrite, base::Deadline wd);

  const std::weak_ptr<AppleSplitSession> s_;
  const OpenFn openTunnel_;
  const std::function<bool()> tunnelOK_;
  const base::PacketSocketPtr primary_;  // for LocalAddr after Close

  mutable std::mutex mu_;
  base::CondVar cv_;  // results, releases, read-deadline changes, close
  base::PacketSocketPtr direct_;
  base::PacketSocketPtr tunnel_;
  base::PacketSocketPtr pending_;
  bool opening_ = false;
  bool noTunnel_ = false;
  std::deque<queuedPacket> queue_;
  bool muxed_ = false;
  bool primPump_ = false;
  base::Deadline rdl_, wdl_;
  uint64_t rdlGen_ = 0;
  bool closed_ = false;
  std::deque<spcRead> readQ_;
  splitBypassSetPtr vSet_;
  base::IPAddr vIP_;
  bool vOK_ = false;
  std::set<base::AddrPort> peers_;
};

}  // namespace config
