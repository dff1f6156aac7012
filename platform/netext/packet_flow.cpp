#include "platform/netext/packet_flow.h"

#include <pthread.h>

#include "platform/base/deferred.h"
#include "platform/base/log.h"
#include "platform/base/spin.h"

namespace netext {

namespace detail {

// The read buffers of one flow.  Shared with the lists it lent out, so a
// list that outlives its flow still has somewhere to go.
class BatchPool {
 public:
  // Buffers kept for reuse: the one being read into, the one read ahead and
  // the one a handler holds, with room for one more a handler kept a while.
  static constexpr size_t kKept = 4;

  tun::PacketBatch* Take() {
    {
      std::lock_guard lk(mu_);
      if (!free_.empty()) {
        tun::PacketBatch* b = free_.back().release();
        free_.pop_back();
        return b;
      }
    }
    return new tun::PacketBatch;
  }
  void Give(tun::PacketBatch* b) {
    std::unique_ptr<tun::PacketBatch> owned(b);
    owned->Clear();
    std::lock_guard lk(mu_);
    if (free_.size() < kKept) free_.push_back(std::move(owned));
  }

 private:
  std::mutex mu_;
  std::vector<std::unique_ptr<tun::PacketBatch>> free_;  // guarded by mu_; capacity kKept
};

void BatchReturn::operator()(tun::PacketBatch* b) const {
  if (pool) {
    pool->Give(b);
  } else {
    delete b;
  }
}

}  // namespace detail

namespace {
// The flow whose read handler runs on this thread: its packets are written
// once the handler returns, so queuing them wakes nobody.
thread_local const TunPacketFlow* tlsHandlerFlow = nullptr;
}  // namespace

TunPacketFlow::TunPacketFlow(tun::Device* dev, size_t writeQueueBytes)
    : dev_(dev), pool_(std::make_shared<detail::BatchPool>()), queued_(dev->Offload()), queueLimit_(writeQueueBytes) {
  th_ = std::thread([this] { run(); });
  if (queued_) writer_ = std::thread([this] { writeLoop(); });
}

TunPacketFlow::~TunPacketFlow() { Close(); }

void TunPacketFlow::Close() {
  {
    std::lock_guard lk(mu_);
    closed_ = true;
  }
  cv_.notify_all();
  {
    std::unique_lock lk(wmu_);
    writerClosed_ = true;
    wcv_.notify_all();
    // A flush still under way or owed by a caller's section uses the
    // device (and this flow): the caller may release both once Close
    // returns.
    wcv_.wait(lk, [&] { return !writing_ && deferred_ == 0; });
  }
  std::lock_guard lk(closeMu_);
  const auto self = std::this_thread::get_id();
  if (th_.joinable() && th_.get_id() != self) th_.join();
  if (writer_.joinable() && writer_.get_id() != self) writer_.join();
}

void TunPacketFlow::ReadPackets(ReadHandler handler) {
  PacketList pkts;
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    if (!hasReady_) {
      pending_ = std::move(handler);
      cv_.notify_all();
      return;
    }
    // A batch is waiting: serve it here, without a hand-off to the reader.
    pkts = std::move(ready_);
    hasReady_ = false;
  }
  cv_.notify_all();  // the reader may read the next batch
  if (handler) runHandler(handler, std::move(pkts));
}

void TunPacketFlow::runHandler(const ReadHandler& h, PacketList pkts) {
  // What the handler leaves to the end of a section of this thread (the
  // next read request, queued on a queue that lends its blocks to an idle
  // caller: netext::SerialQueue) runs after its packets are written.
  base::DeferSection section;
  struct Finish {
    TunPacketFlow* flow;
    const TunPacketFlow* outer;
    ~Finish() {
      tlsHandlerFlow = outer;
      if (flow->queued_) flow->flushQueue();
    }
  } finish{this, tlsHandlerFlow};
  tlsHandlerFlow = this;
  h(std::move(pkts));
}

void TunPacketFlow::flushQueue() {
  std::unique_lock lk(wmu_);
  if (writing_ || writerClosed_ || queue_.Empty()) return;  // the writer thread takes it
  writeQueue(lk, flushBatch_);
  // What others queued meanwhile (and a writer that waited for this write)
  // goes to the writer thread.
  if (writerWaiting_ && (!queue_.Empty() || writerClosed_)) {
    writerWaiting_ = false;
    lk.unlock();
    wcv_.notify_one();
  }
}

void TunPacketFlow::WritePackets(const std::vector<std::span<const uint8_t>>& packets, const std::vector<int>&) {
  for (const auto& p : packets) WritePacket(p, 0);
}

void TunPacketFlow::WritePacket(std::span<const uint8_t> packet, int) {
  if (queued_) {
    enqueue(packet);
  } else {
    (void)dev_->Write(packet);
  }
}

void TunPacketFlow::enqueue(std::span<const uint8_t> packet) {
  bool wake = false;
  {
    std::lock_guard lk(wmu_);
    if (writerClosed_) return;
    if (queue_.Bytes() + packet.size() > queueLimit_) {
      drops_.fetch_add(1, std::memory_order_relaxed);
      if (!dropLogged_.exchange(true)) {
        slog::Warn("TUN write queue full: dropping packets", "limit_bytes", static_cast<long>(queueLimit_));
      }
      return;
    }
    queue_.Append(packet);
    queueNonEmpty_.store(true, std::memory_order_relaxed);
    if (tlsHandlerFlow != this) {
      // A caller in a section of its own (a flow's writer handing the stack
      // its bytes) writes the queue once it has released the stack's lock,
      // so that the writer thread need not be woken for it.
      switch (base::Defer(this, &TunPacketFlow::flushDeferred, this)) {
        case base::Deferred::Added:
          ++deferred_;
          break;
        case base::Deferred::Already:
          break;
        case base::Deferred::No:
          wake = writerWaiting_;
          break;
      }
      if (wake) writerWaiting_ = false;
    }
  }
  if (wake) wcv_.notify_one();
}

void TunPacketFlow::flushDeferred(void* self) {
  auto* f = static_cast<TunPacketFlow*>(self);
  f->flushQueue();
  std::lock_guard lk(f->wmu_);
  if (--f->deferred_ == 0 && f->writerClosed_) f->wcv_.notify_all();
}

void TunPacketFlow::writeLoop() {
  ::pthread_setname_np(::pthread_self(), "tun-writer");
  tun::PacketBatch draining;
  base::SpinGate gate(kWriterSpin);
  std::unique_lock lk(wmu_);
  for (;;) {
    if (queue_.Empty() && !writerClosed_) {
      // The stack's next burst usually follows within tens of microseconds
      // (the reply to what was just written): look for it a short while
      // before sleeping while bursts come that soon, which spares both sides
      // a futex call.
      lk.unlock();
      (void)gate.Look([&] { return queueNonEmpty_.load(std::memory_order_relaxed); });
      lk.lock();
    }
    if ((queue_.Empty() || writing_) && !writerClosed_) {
      gate.Sleeping();
      while ((queue_.Empty() || writing_) && !writerClosed_) {
        writerWaiting_ = true;
        wcv_.wait(lk);
      }
      gate.Woke();
    }
    if (writerClosed_) return;
    writeQueue(lk, draining);
  }
}

void TunPacketFlow::writeQueue(std::unique_lock<std::mutex>& lk, tun::PacketBatch& draining) {
  writing_ = true;
  queue_.Swap(draining);
  queueNonEmpty_.store(false, std::memory_order_relaxed);
  lk.unlock();
  (void)dev_->WriteBatch(draining);
  draining.Clear();
  lk.lock();
  writing_ = false;
  if (writerClosed_) wcv_.notify_all();  // Close waits for this write
}

void TunPacketFlow::run() {
  ::pthread_setname_np(::pthread_self(), "packetflow");
  for (;;) {
    // Read first, then wait for the request: the next request is usually
    // made while the device has nothing to read, so it costs no wait here.
    PacketList pkts(pool_->Take(), pool_);
    if (dev_->ReadBatch(*pkts.batch_)) {
      std::lock_guard lk(mu_);
      closed_ = true;
      return;
    }
    ReadHandler h;
    {
      std::unique_lock lk(mu_);
      if (closed_) return;
      if (!pending_) {
        // Nobody asked yet: the batch waits for the next request, which
        // serves it on its own thread; read on once it is taken.
        ready_ = std::move(pkts);
        hasReady_ = true;
        cv_.wait(lk, [&] { return closed_ || !hasReady_; });
        if (closed_) return;
        continue;
      }
      h = std::move(pending_);
      pending_ = nullptr;
    }
    runHandler(h, std::move(pkts));
  }
}

}  // namespace netext
