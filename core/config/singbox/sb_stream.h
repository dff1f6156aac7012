// The stream connection the singbox core hands the packet path for every
// TCP connection it dials: the platform's connection with four additions.
//
//  - The early-write kick: a connection that sends its protocol handshake
//    only with the client's first write sends it at once to the ports whose
//    servers speak first (mail), or when the traffic policy dialled before
//    the client sent a byte, and after 300 ms of client silence otherwise.
//  - The idle reaper: once the client has finished sending (write side
//    closed), the connection closes after 300 s without a byte from the
//    server; every byte the server sends moves that to 300 s later.
//  - One release for the packet path's two half-closes: when both sides are
//    closed the platform connection is closed (the server's side ended) or
//    closed gracefully (it had not).
//  - The graceful close (CloseFlush, the app reset its side): the client's
//    last bytes go out, the connection's own carrier socket is watched
//    until the server acknowledged them (30 s without progress or 300 s in
//    all end it), and only then is the connection closed.  A connection
//    without a carrier of its own (multiplexed, over QUIC) closes at once.
//
// Thread-safety: one Read and one Write may run at once; the closes, the
// deadlines and the timers' actions may come from any task.  Flags are
// atomics; the kick record's mutex orders the kick against the first write.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "core/tun2socks/hooks.h"
#include "platform/base/conn.h"
#include "platform/base/sync.h"
#include "platform/base/timer.h"

namespace config {

class singBoxTransport;
class xrayCarrierSlot;

// ---- Settings (read at each use) ----

// The early-write kick's delay and the deadline of a header write (300 ms).
extern std::atomic<int64_t> sbEarlyKickMs;
// A half-closed connection whose server is silent this long closes (300 s).
extern std::atomic<int64_t> sbIdleReapMs;
// The graceful close's drain: no progress for this long ends it (30 s), and
// it ends after this long in all (300 s).
extern std::atomic<int64_t> sbDrainStallMs;
extern std::atomic<int64_t> sbDrainMaxMs;

// True for the ports whose servers speak first: 25, 465, 587, 110, 995,
// 143, 993.
bool sbServerSpeaksFirst(uint16_t port);

// The handshake written on its own: an empty write under a 300 ms write
// deadline.  The platform's "invalid argument", a deadline, the end of the
// stream or a timeout count as sent.
base::Error sbEarlyHeaderWrite(base::StreamConn& c);

// The pending early write of one connection.
struct sbEarlyKick {
  std::mutex mu;  // orders the kick against the client's first write
  std::atomic<bool> pending{true};
  base::Timer timer;                            // guarded by mu
  base::SignalPtr sent = base::Signal::Make();  // the handshake is out, or the connection closed
  // Clears `pending` (when `clear`) and fires `sent`.
  void settle(bool clear) {
    if (clear) pending.store(false);
    sent->Fire();
  }
};

class singBoxStreamConn : public base::StreamConn,
                          public tun2socks::CloseFlusher,
                          public base::ReadWaiter,
                          public std::enable_shared_from_this<singBoxStreamConn> {
 public:
  explicit singBoxStreamConn(base::StreamConnPtr conn) : conn_(std::move(conn)) {}
  ~singBoxStreamConn() override;

  // What the graceful close needs, set right after the dial: the connection
  // epoch of the dial, the instance that dialled (identity only), the
  // transport, and the carrier sockets its dial recorded.
  void setDrain(int64_t epoch, const void* owner, std::weak_ptr<singBoxTransport> t,
                std::shared_ptr<xrayCarrierSlot> carriers);

  // Arms the early write (once, at the dial): an error closed the
  // connection and fails the dial.
  base::Error armEarlyWrite(uint16_t port, bool clientSilent);

  base::IoResult Read(std::span<uint8_t> buf) override;
  base::IoResult Write(std::span<const uint8_t> data) override;
  base::Error Close() override;
  base::Error CloseRead() override;
  base::Error CloseWrite() override;
  base::Error CloseFlush() override;
  void WaitReadable() override;
  base::NetAddr LocalAddr() const override { return conn_->LocalAddr(); }
  base::NetAddr RemoteAddr() const override { return conn_->RemoteAddr(); }
  base::Error SetDeadline(base::Deadline d) override { return conn_->SetDeadline(d); }
  base::Error SetReadDeadline(base::Deadline d) override { return conn_->SetReadDeadline(d); }
  base::Error SetWriteDeadline(base::Deadline d) override { return conn_->SetWriteDeadline(d); }

  const base::StreamConnPtr& platformConn() const { return conn_; }
  // The platform connection has been closed (by whoever).
  bool released() const { return released_.load(); }
  // A graceful close is draining the carrier now.
  bool draining() const { return draining_.load(); }

 private:
  void earlyKick();
  // Closes the platform connection once; the error of the call that did.
  base::Error release();
  void armIdleReap();
  void rearmIdleReap(base::Duration d);
  void idleReapFire();
  void stopIdleReap();
  void maybeRelease();
  bool drainStopped() const;
  void carrierDrain(std::vector<base::StreamConnPtr> sockets);

  const base::StreamConnPtr conn_;
  std::atomic<bool> rclosed_{false}, wclosed_{false}, flushing_{false}, readEnd_{false};
  std::atomic<bool> released_{false}, draining_{false};
  std::atomic<int32_t> inRead_{0};
  std::atomic<int64_t> lastAct_{0};  // steady clock, ns: the server's last bytes after the write-side close
  std::mutex timerMu_;
  base::Timer idleTimer_;  // guarded by timerMu_
  bool reapStopped_ = false;  // guarded by timerMu_
  std::shared_ptr<sbEarlyKick> early_;  // set once by armEarlyWrite, before the connection is handed out

  int64_t drainEpoch_ = 0;
  const void* drainOwner_ = nullptr;
  std::weak_ptr<singBoxTransport> drainT_;
  bool hasDrainT_ = false;
  std::shared_ptr<xrayCarrierSlot> carriers_;
};

}  // namespace config
