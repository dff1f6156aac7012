#include "platform/netext/packet_flow.h"

#include <pthread.h>

#include "platform/base/log.h"
#include "platform/base/spin.h"

namespace netext {

namespace {
// The flow whose read handler runs on this thread: its packets are written
// once the handler returns, so queuing them wakes nobody.
thread_local const TunPacketFlow* tlsHandlerFlow = nullptr;
}  // namespace

TunPacketFlow::TunPacketFlow(tun::Device* dev, size_t writeQueueBytes)
    : dev_(dev), queued_(dev->Offload()), queueLimit_(writeQueueBytes) {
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
    // A reader's flush still under way uses the device: the caller may
    // release it once Close returns.
    wcv_.wait(lk, [&] { return !writing_; });
  }
  std::lock_guard lk(closeMu_);
  const auto self = std::this_thread::get_id();
  if (th_.joinable() && th_.get_id() != self) th_.join();
  if (writer_.joinable() && writer_.get_id() != self) writer_.join();
}

void TunPacketFlow::ReadPackets(ReadHandler handler) {
  std::vector<std::vector<uint8_t>> pkts;
  std::vector<int> protos;
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    if (!ready_) {
      pending_ = std::move(handler);
      cv_.notify_all();
      return;
    }
    // A batch is waiting: serve it here, without a hand-off to the reader.
    pkts = std::move(readyPkts_);
    protos = std::move(readyProtos_);
    readyPkts_.clear();
    readyProtos_.clear();
    ready_ = false;
  }
  cv_.notify_all();  // the reader may read the next batch
  if (handler) runHandler(handler, std::move(pkts), std::move(protos));
}

void TunPacketFlow::runHandler(const ReadHandler& h, std::vector<std::vector<uint8_t>> pkts,
                               std::vector<int> protos) {
  struct Finish {
    TunPacketFlow* flow;
    const TunPacketFlow* outer;
    ~Finish() {
      tlsHandlerFlow = outer;
      if (flow->queued_) flow->flushQueue();
    }
  } finish{this, tlsHandlerFlow};
  tlsHandlerFlow = this;
  h(std::move(pkts), std::move(protos));
}

void TunPacketFlow::flushQueue() {
  thread_local tun::PacketBatch draining;
  std::unique_lock lk(wmu_);
  if (writing_ || writerClosed_ || queue_.Empty()) return;  // the writer thread takes it
  writeQueue(lk, draining);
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
    wake = writerWaiting_ && tlsHandlerFlow != this;
    if (wake) writerWaiting_ = false;
  }
  if (wake) wcv_.notify_one();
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
  tun::PacketBatch batch;
  for (;;) {
    // Read first, then wait for the request: the next request is usually
    // made while the device has nothing to read, so it costs no wait here.
    batch.Clear();
    if (dev_->ReadBatch(batch)) {
      std::lock_guard lk(mu_);
      closed_ = true;
      return;
    }
    std::vector<std::vector<uint8_t>> pkts;
    std::vector<int> protos;
    pkts.reserve(batch.Size());
    protos.reserve(batch.Size());
    for (size_t i = 0; i < batch.Size(); ++i) {
      std::span<const uint8_t> p = batch[i];
      pkts.emplace_back(p.begin(), p.end());
      protos.push_back(ProtocolOf(p));
    }
    ReadHandler h;
    {
      std::unique_lock lk(mu_);
      if (closed_) return;
      if (!pending_) {
        // Nobody asked yet: the batch waits for the next request, which
        // serves it on its own thread; read on once it is taken.
        readyPkts_ = std::move(pkts);
        readyProtos_ = std::move(protos);
        ready_ = true;
        cv_.wait(lk, [&] { return closed_ || !ready_; });
        if (closed_) return;
        continue;
      }
      h = std::move(pending_);
      pending_ = nullptr;
    }
    runHandler(h, std::move(pkts), std::move(protos));
  }
}

}  // namespace netext
