// The user-space network under an AmneziaWG device: one object with two
// faces.  Towards the device it is the packet device (the stack's outgoing
// packets are read from it, the tunnel's incoming packets written into it);
// towards the core it is a network that dials TCP, opens UDP sockets and
// resolves names through the tunnel's DNS servers.
//
//   auto net = awg::Net::CreateNetTUNTuned({ip}, {dns}, 1280, {4, 512, 512, 128});
//   auto dev = awg::Device::Create(*net, bind, logger);
//   auto conn = (*net)->DialContextTCPAddrPort(ctx, dst);     // StreamConn
//
// Every network runs on one process-wide copy of the stack of its own
// (not the packet path's), one interface per network; each connection is
// bound to its network's interface.  Networks may come and go at any time.
//
// Thread-safety: every method may be called from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/awg/device.h"
#include "platform/awg/netstack/inbound.h"
#include "platform/base/conn.h"
#include "platform/base/context.h"
#include "platform/base/netaddr.h"
#include "platform/base/result.h"
#include "platform/base/sync.h"

namespace awg {

struct BufferOptions {
  int TCPMinKB = 0, TCPDefaultKB = 0, TCPMaxKB = 0;
  // Length of the outgoing packet queue; 0 or less: 1024.
  int ChannelQueue = 0;
};

struct TCPSendStateResult {
  bool sendFinished = false;  // FIN-WAIT-2, TIME-WAIT, CLOSED
  bool peerClosed = false;    // TIME-WAIT, CLOSE-WAIT, LAST-ACK, CLOSING
  uint64_t ackAdvances = 0;   // while a send watch is registered
  bool found = false;
};

struct NetState;  // the stack side, net.cpp

class Net : public PacketDevice, public std::enable_shared_from_this<Net> {
 public:
  static base::Result<std::shared_ptr<Net>> CreateNetTUNTuned(const std::vector<base::IPAddr>& locals,
                                                               const std::vector<base::IPAddr>& dnsServers, int mtu,
                                                               BufferOptions opts);
  ~Net() override;

  // ---- the packet device ----
  base::IoResult Read(std::span<uint8_t> buf) override;
  base::Error Write(std::span<const uint8_t> packet) override;
  int MTU() const override { return mtu_; }
  base::Error Close() override;
  size_t Pending() const override {
    std::lock_guard<std::mutex> lk(qMu_);
    return queue_.size();
  }

  // ---- the network ----
  // New TCP connections get buffers of TCPDefaultKB (send and receive).
  base::Error SetTCPBufferCap(BufferOptions opts);
  base::Result<base::StreamConnPtr> DialContextTCPAddrPort(const base::Context& ctx, base::AddrPort dst);
  // An unconnected UDP socket from `local` (port 0: one the network picks).
  base::Result<base::PacketSocketPtr> ListenUDPAddrPort(base::AddrPort local);
  // Asks the DNS servers through the tunnel (A and AAAA by the families the
  // network has); the answers as IP texts.
  base::Result<std::vector<std::string>> LookupContextHost(const base::Context& ctx, std::string_view host);
  TCPSendStateResult TCPSendState(base::AddrPort local, base::AddrPort remote);
  std::function<void()> WatchTCPSend(base::AddrPort local, base::AddrPort remote);

  const std::vector<base::IPAddr>& Locals() const { return locals_; }
  const std::vector<base::IPAddr>& DNSServers() const { return dns_; }
  bool HasV4() const { return hasV4_; }
  bool HasV6() const { return hasV6_; }
  // Bytes of TCP buffer (send and receive) new connections get.
  size_t TCPBufferBytes() const { return tcpBufBytes_.load(); }

  // Called by the stack with an outgoing packet (stack lock held).
  void emit(std::span<const uint8_t> packet);
  // Waits, never under the stack lock, until the outgoing queue has room
  // for a sender's packets, the network closes, or `dl` (at most a second)
  // passes: the back-pressure of a device that reads slower than its
  // network's sockets write.
  void waitForRoom(base::Deadline dl);

 private:
  Net() = default;
  base::IPAddr localFor(const base::IPAddr& dst) const;

  int mtu_ = 1280;
  std::vector<base::IPAddr> locals_, dns_;
  bool hasV4_ = false, hasV6_ = false;
  std::atomic<size_t> tcpBufBytes_{0};
  std::unique_ptr<NetState> st_;  // the interface; guarded by the stack lock

  // Outgoing packets waiting for the device's Read.
  mutable std::mutex qMu_;
  base::CondVar qCv_;
  std::deque<std::vector<uint8_t>> queue_;  // guarded by qMu_
  // Senders wait for room below queueCap_; what the stack emits on its own
  // (acknowledgements, retransmissions) may fill the queue to twice that,
  // and beyond it packets are dropped as a full link drops them.
  size_t queueCap_ = 1024;
  base::CondVar roomCv_;
  int roomWaiters_ = 0;                     // guarded by qMu_
  bool closing_ = false;                    // guarded by qMu_
  std::atomic<bool> closed_{false};

  AckWatches acks_;
  std::atomic<uint16_t> dnsId_{1};
};

}  // namespace awg
