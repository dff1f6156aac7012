// The packet flow of the system tunnel: reads batches of packets from the
// TUN device and writes packets back to it.
//
//   flow->ReadPackets([](netext::PacketList pkts) { for (std::span<uint8_t> p : pkts) ...; });
//   flow->WritePackets({pkt}, {2});
//
// A read hands over its packets where the device read them: one buffer of
// the flow's per batch, which goes back to the flow for a later read once
// the list is destroyed, so a warm read loop allocates nothing per packet.
//
// One read request is served at a time.  The flow's reader thread reads
// ahead one batch: a request that finds it waiting runs its handler at once
// on the caller's thread; otherwise the handler runs on the reader thread
// when the next batch arrives.  A request made after Close is never
// answered.
//
// On a device in offload mode the reads are batched super-packets (see
// platform/tun/offload.h) and writes never touch the device on the caller's
// thread (who may hold the packet stack's lock): WritePackets copies the
// packets into a queue bounded in bytes and the flow's writer thread writes
// whatever has gathered, runs of one TCP flow merged into super-packets.  A
// full queue drops what does not fit, as a full device queue would.  What a
// read handler's own packets send back (the stack's answers to them) is
// written by the thread that ran the handler once it returns, outside every
// lock of the caller, without a hand-off to the writer thread; so is what a
// caller queues inside a section of its own (base::DeferSection: a TCP
// flow's writer handing the stack its bytes), at the section's end.
// Protocol numbers: 2 for IPv4, 30 for IPv6 (as the address families of the
// platform the provider was written for).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "platform/tun/tun.h"
#include "platform/base/sync.h"

namespace netext {

inline constexpr int kProtocolIPv4 = 2;
inline constexpr int kProtocolIPv6 = 30;
// The protocol number of a packet, from its IP version.
inline int ProtocolOf(std::span<const uint8_t> packet) {
  return !packet.empty() && (packet[0] >> 4) == 6 ? kProtocolIPv6 : kProtocolIPv4;
}

namespace detail {
class BatchPool;
// Hands a list's buffer back to the pool it came from.
struct BatchReturn {
  std::shared_ptr<BatchPool> pool;
  void operator()(tun::PacketBatch* b) const;
};
}  // namespace detail

// The packets of one read, in the order read, each with its protocol
// number.  Moves; a handler that needs the packets after it returns keeps
// the list.  The packets may be changed in place.
class PacketList {
 public:
  PacketList() = default;

  size_t size() const { return batch_ ? batch_->Size() : 0; }
  bool empty() const { return size() == 0; }
  std::span<uint8_t> operator[](size_t i) const { return batch_->Mutable(i); }
  int Protocol(size_t i) const { return ProtocolOf((*this)[i]); }

  class iterator {
   public:
    using value_type = std::span<uint8_t>;
    using difference_type = std::ptrdiff_t;
    iterator() = default;
    iterator(const PacketList* l, size_t i) : l_(l), i_(i) {}
    std::span<uint8_t> operator*() const { return (*l_)[i_]; }
    iterator& operator++() {
      ++i_;
      return *this;
    }
    iterator operator++(int) {
      iterator t = *this;
      ++i_;
      return t;
    }
    bool operator==(const iterator& o) const { return i_ == o.i_; }

   private:
    const PacketList* l_ = nullptr;
    size_t i_ = 0;
  };
  iterator begin() const { return {this, 0}; }
  iterator end() const { return {this, size()}; }

 private:
  friend class TunPacketFlow;
  PacketList(tun::PacketBatch* b, std::shared_ptr<detail::BatchPool> pool) : batch_(b, detail::BatchReturn{std::move(pool)}) {}
  std::unique_ptr<tun::PacketBatch, detail::BatchReturn> batch_;
};

class PacketFlow {
 public:
  using ReadHandler = std::function<void(PacketList packets)>;
  virtual ~PacketFlow() = default;
  virtual void ReadPackets(ReadHandler handler) = 0;
  virtual void WritePackets(const std::vector<std::span<const uint8_t>>& packets, const std::vector<int>& protocols) = 0;
  // One packet, without building the lists.
  virtual void WritePacket(std::span<const uint8_t> packet, int protocol) { WritePackets({packet}, {protocol}); }
  // True when the device finishes the TCP checksums of what is written
  // (their fields may be left zero).
  virtual bool CompletesTCPChecksums() const { return false; }
};
using PacketFlowPtr = std::shared_ptr<PacketFlow>;

// The flow over a TUN device (not owned; it must outlive Close).
class TunPacketFlow : public PacketFlow {
 public:
  // What the write queue of an offload device holds at most.
  static constexpr size_t kWriteQueueBytes = 4 << 20;

  explicit TunPacketFlow(tun::Device* dev, size_t writeQueueBytes = kWriteQueueBytes);
  ~TunPacketFlow() override;
  void ReadPackets(ReadHandler handler) override;
  void WritePackets(const std::vector<std::span<const uint8_t>>& packets, const std::vector<int>& protocols) override;
  void WritePacket(std::span<const uint8_t> packet, int protocol) override;
  // A device in offload mode does (see tun::Coalesce).
  bool CompletesTCPChecksums() const override { return dev_->Offload(); }
  // Ends the reader and writer threads (a waiting read is woken by closing
  // the device first) and waits for a write under way on a handler's
  // thread; what is still queued is dropped.
  void Close();
  // Packets dropped because the write queue was full.
  uint64_t WriteDrops() const { return drops_.load(std::memory_order_relaxed); }

 private:
  void run();
  void writeLoop();
  void enqueue(std::span<const uint8_t> packet);
  // Runs a read handler, then writes what it queued (see the header).
  void runHandler(const ReadHandler& h, PacketList pkts);
  // Writes out the queue unless a write is already under way.
  void flushQueue();
  // flushQueue at the end of a caller's section (see enqueue).
  static void flushDeferred(void* self);
  // Takes the whole queue and writes it, wmu_ released meanwhile (held by
  // `lk` on entry and on return; no other write is under way).
  void writeQueue(std::unique_lock<std::mutex>& lk, tun::PacketBatch& draining);
  tun::Device* dev_;
  std::mutex mu_;
  base::CondVar cv_;
  ReadHandler pending_;
  // A batch read ahead, waiting for the next request (guarded by mu_).
  PacketList ready_;
  bool hasReady_ = false;
  // The buffers reads go into, back from the handlers that are done.
  const std::shared_ptr<detail::BatchPool> pool_;
  bool closed_ = false;
  std::thread th_;

  // The write queue (offload devices).
  const bool queued_;
  const size_t queueLimit_;
  std::mutex wmu_;
  base::CondVar wcv_;
  tun::PacketBatch queue_;
  bool writerWaiting_ = false;
  bool writing_ = false;  // a thread writes a drained batch; the next waits
  tun::PacketBatch flushBatch_;  // what a thread other than the writer drains into; used while writing_
  int deferred_ = 0;  // flushes owed by callers' sections
  std::atomic<bool> queueNonEmpty_{false};  // the queue holds something
  static constexpr std::chrono::microseconds kWriterSpin{50};
  bool writerClosed_ = false;
  std::atomic<uint64_t> drops_{0};
  std::atomic<bool> dropLogged_{false};
  std::thread writer_;
  std::mutex closeMu_;  // one Close joins the threads
};

}  // namespace netext
