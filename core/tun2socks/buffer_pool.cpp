/*
 * Borrow takes the most recently returned buffer or allocates one, and Release hands it back
 * through giveBack; one mutex guards the free list and the count.
 */
#include "core/tun2socks/buffer_pool.h"

namespace tun2socks {

void BufferPool::Lease::Release() {
  if (pool_ != nullptr && buf_) pool_->giveBack(std::move(buf_));
  pool_ = nullptr;
}

BufferPool::Lease BufferPool::Borrow() {
  std::unique_ptr<uint8_t[]> b;
  {
    std::lock_guard lk(mu_);
    ++outstanding_;
    if (!free_.empty()) {
      b = std::move(free_.back());
      free_.pop_back();
    }
  }
  // Allocated outside the lock and left uninitialised; a reused buffer still holds its old bytes.
  if (!b) b.reset(new uint8_t[size_]);
  return Lease(this, std::move(b));
}

void BufferPool::giveBack(std::unique_ptr<uint8_t[]> b) {
  std::lock_guard lk(mu_);
  --outstanding_;
  if (free_.size() < maxFree_) free_.push_back(std::move(b));
}

size_t BufferPool::Outstanding() const {
  std::lock_guard lk(mu_);
  return outstanding_;
}

BufferPool& tcpRelayPool() {
  // Never deleted, so leases ending during process exit still find it; keeps at most 64 * 32 KiB =
  // 2 MiB free.
  static BufferPool* p = new BufferPool(32 * 1024, 64);
  return *p;
}

BufferPool& udpRelayPool() {
  static BufferPool* p = new BufferPool(8192, 64);
  return *p;
}

}  // namespace tun2socks
