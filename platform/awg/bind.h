// The device's UDP bind: where its datagrams leave and arrive.
//
// UDPBind is one dual-stack UDP socket (an IPv4-only one where the network
// has no IPv6) carrying the core's socket mark, so that the device's own
// traffic bypasses the tunnel it builds.
//
// Thread-safety: one Receive at a time; Send from any thread; Close wakes
// a waiting Receive.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "platform/base/conn.h"
#include "platform/base/netaddr.h"
#include "platform/base/result.h"

namespace awg {

class Bind {
 public:
  virtual ~Bind() = default;
  // Opens the socket on `port` (0: any) and returns the port taken.
  virtual base::Result<uint16_t> Open(uint16_t port) = 0;
  // Waits for one datagram; ErrClosed once closed.
  virtual base::ReadFromResult Receive(std::span<uint8_t> buf) = 0;
  // Waits for at least one datagram and takes what else is ready, up to
  // bufs.size(); the results go to out (one per datagram).  By default one
  // Receive.
  virtual base::Error ReceiveBatch(std::span<std::span<uint8_t>> bufs, std::vector<base::ReadFromResult>& out) {
    out.clear();
    if (bufs.empty()) return {};
    base::ReadFromResult r = Receive(bufs[0]);
    if (r.err) return r.err;
    out.push_back(r);
    return {};
  }
  // Sends the datagrams to `to`, in order, in as few calls as it can.
  virtual base::Error Send(std::span<const std::span<const uint8_t>> datagrams, const base::AddrPort& to) = 0;
  virtual base::Error Close() = 0;
};

class UDPBind : public Bind {
 public:
  UDPBind() = default;
  ~UDPBind() override;
  base::Result<uint16_t> Open(uint16_t port) override;
  base::ReadFromResult Receive(std::span<uint8_t> buf) override;
  base::Error ReceiveBatch(std::span<std::span<uint8_t>> bufs, std::vector<base::ReadFromResult>& out) override;
  base::Error Send(std::span<const std::span<const uint8_t>> datagrams, const base::AddrPort& to) override;
  base::Error Close() override;

 private:
  std::atomic<int> fd_{-1};
  int wakeFd_ = -1;
  bool v6_ = false;
  std::atomic<bool> closed_{false};
};

}  // namespace awg
