// A Linux TUN device: IP packets without a packet-information header.
//
//   auto dev = tun::Device::Open("zt0", 1500);     // Result<unique_ptr<Device>>
//   dev.value()->Read(buf);                        // one packet per call
//   dev.value()->Write(packet);
//   dev.value()->Close();                          // wakes a waiting Read
//
// The device lives while its file descriptor is open; it may be moved into
// another network namespace (`ip link set <name> netns <ns>`) and the
// descriptor keeps working.
//
// Offload mode (Options::offload) exchanges each packet with a small header
// (offload.h) so that the kernel hands over and takes TCP super-packets
// (up to 64 KiB of one flow, segmented on the kernel's side) and leaves
// checksums to us: one system call per super-packet instead of per segment.
// ReadBatch and WriteBatch hide it: what they hand out and take are plain,
// valid IP packets.
//
//   auto dev = tun::Device::Open("zt0", 1500, {.offload = true});
//   tun::PacketBatch in;  dev.value()->ReadBatch(in);
//   tun::PacketBatch out; ...; dev.value()->WriteBatch(out);
//
// Thread-safety: one Read or ReadBatch and any number of Writes and
// WriteBatches (which take turns) may run at the same time on different
// threads; Close may be called from any thread.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/conn.h"
#include "platform/base/result.h"
#include "platform/base/spin.h"
#include "platform/tun/offload.h"

namespace tun {

// Whole flights: splitting the packet stack's 32 KiB window in two or four
// cost CPU per byte and gained no throughput in the packet-path benchmark.
inline constexpr size_t kSuperPacketPayload = kSuperPacketPayloadMax;

// The packets the kernel queues toward the reader of a device (the
// device's transmit queue) before it drops what comes next.  Linux gives a
// TUN 500: a burst of new connections (tens of thousands at once through
// a tunnel) overran it while the reader waited for a CPU, and every
// handshake whose last acknowledgement was dropped there, and again when
// repeated, left a connection the app believed open and the packet stack
// gave up after 20 s.  Queued packets hold kernel memory only while the
// reader is behind.
inline constexpr uint32_t kQueuePackets = 4096;

struct Options {
  // Segmentation and checksum offload (see above).
  bool offload = false;
  // The device's queue toward the reader, in packets (0: the kernel's).
  uint32_t queuePackets = kQueuePackets;
  // Offload mode: the most payload one super-packet written carries (see
  // Coalesce).  Below a TCP window, a flight leaves in parts and the
  // receiver may acknowledge the first while the rest travels.
  size_t superPacketPayload = kSuperPacketPayload;
};

class Device {
 public:
  // Creates (or attaches to) the TUN device `name` (empty = a name the
  // kernel picks) and sets its MTU when `mtu` > 0.  The link stays down.
  static base::Result<std::unique_ptr<Device>> Open(std::string_view name, int mtu, Options opts = {});
  ~Device();
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  const std::string& Name() const { return name_; }
  int Fd() const { return fd_; }
  bool Offload() const { return offload_; }

  // Waits for one packet; ErrClosed after Close.  A packet longer than `buf`
  // is truncated.  Not in offload mode, where one read may yield several
  // packets: use ReadBatch.
  base::IoResult Read(std::span<uint8_t> buf);
  // Writes one packet.
  base::IoResult Write(std::span<const uint8_t> packet);

  // Waits for at least one packet, then appends to `batch` whatever else is
  // ready without waiting, until it holds `maxBytes` or more.  ErrClosed
  // after Close.  A transfer that cannot be made into valid packets is
  // dropped (counted in Dropped).
  base::Error ReadBatch(PacketBatch& batch, size_t maxBytes = 256 * 1024);
  // Writes the packets of `batch` in their order; in offload mode runs of
  // one TCP flow's segments go out as one super-packet.  A packet the kernel
  // refuses is skipped; the first such error is returned.
  base::Error WriteBatch(const PacketBatch& batch);
  // Transfers ReadBatch dropped; super-packets WriteBatch wrote.
  uint64_t Dropped() const { return dropped_.load(std::memory_order_relaxed); }
  uint64_t SuperPacketsWritten() const { return superWritten_.load(std::memory_order_relaxed); }
  // Closes the device once; later calls do nothing.
  base::Error Close();

 private:
  Device(int fd, int wakeFd, std::string name, const Options& opts)
      : fd_(fd), wakeFd_(wakeFd), name_(std::move(name)), offload_(opts.offload), superPayload_(opts.superPacketPayload) {}
  // One write of a header (offload mode) and a packet.
  base::IoResult writeTransfer(const VnetHeader& h, std::span<const uint8_t> packet);
  // One read into `batch` (a transfer decoded in offload mode); the read's
  // answer, errno set when it is negative.
  ssize_t readOnce(PacketBatch& batch);
  // Waits until the device is readable or closed.
  base::Error waitReadable();
  // How long ReadBatch reads on before it sleeps in poll, while packets
  // keep coming that soon.
  static constexpr std::chrono::microseconds kReadSpin{100};
  base::SpinGate readGate_{kReadSpin};
  int fd_;
  int wakeFd_;
  std::string name_;
  const bool offload_;
  const size_t superPayload_;
  std::atomic<bool> closed_{false};
  std::atomic<int> busy_{0};
  std::atomic<uint64_t> dropped_{0};
  std::atomic<uint64_t> superWritten_{0};
  std::vector<uint8_t> readBuf_;      // ReadBatch's, offload mode
  std::mutex writeMu_;                // one WriteBatch at a time
  std::vector<uint8_t> writeScratch_;
};
using DevicePtr = std::unique_ptr<Device>;

// Sets the MTU of the link `name` in the calling thread's network namespace.
base::Error SetMTU(std::string_view name, int mtu);
// Sets the interface's transmit queue length (the packets the kernel holds
// for a TUN's reader).
base::Error SetQueueLength(std::string_view name, uint32_t packets);

}  // namespace tun
