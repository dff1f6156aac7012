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
  // One datagram of a batch: where it lies in the caller's buffers.
  struct Received {
    std::span<uint8_t> data;
    base::AddrPort from;
  };
  // Waits for at least one datagram and takes what else is ready into
  // `bufs` (a buffer may come back holding several datagrams a peer sent
  // as one segmented run); one entry per datagram goes to `out`.  By
  // default one Receive.
  virtual base::Error ReceiveBatch(std::span<std::span<uint8_t>> bufs, std::vector<Received>& out) {
    out.clear();
    if (bufs.empty()) return {};
    base::ReadFromResult r = Receive(bufs[0]);
    if (r.err) return r.err;
    out.push_back({bufs[0].first(r.n), r.from});
    return {};
  }
  // Sends the datagrams to `to`, in order, in as few calls as it can.
  virtual base::Error Send(std::span<const std::span<const uint8_t>> datagrams, const base::AddrPort& to) = 0;
  virtual base::Error Close() = 0;
};

// The bind switched UDP segmentation offload off during a send (the kernel
// refused a segmented send) and resent the datagrams without it; `retry` is
// the error of that resend, none when it went out.  With no retry error it
// is a notice, not a failure.
class OffloadOffError : public base::ErrorImpl {
 public:
  OffloadOffError(std::string local, base::Error retry) : local(std::move(local)), retry(std::move(retry)) {}
  std::string Text() const override {
    return "disabled UDP segmentation offload on " + local + (retry ? ": " + retry.Text() : "");
  }
  std::shared_ptr<const base::ErrorImpl> Cause() const override { return retry.impl(); }
  std::string local;
  base::Error retry;
};
// True for an OffloadOffError whose resend went out.
bool IsOffloadOffNotice(const base::Error& err);

class UDPBind : public Bind {
 public:
  UDPBind() = default;
  ~UDPBind() override;
  base::Result<uint16_t> Open(uint16_t port) override;
  base::ReadFromResult Receive(std::span<uint8_t> buf) override;
  base::Error ReceiveBatch(std::span<std::span<uint8_t>> bufs, std::vector<Received>& out) override;
  base::Error Send(std::span<const std::span<const uint8_t>> datagrams, const base::AddrPort& to) override;
  base::Error Close() override;

 private:
  std::atomic<int> fd_{-1};
  int wakeFd_ = -1;
  bool v6_ = false;
  std::atomic<bool> closed_{false};
  // Runs of equal-size datagrams that lie back to back leave as one
  // segmented send while the kernel takes those.
  std::atomic<bool> gso_{true};
  // Sends msgs[0..n) (each one datagram or one segmented run), waiting
  // while the socket buffer is full.
  base::Error sendAll(int fd, struct mmsghdr* msgs, size_t n);
};

}  // namespace awg
