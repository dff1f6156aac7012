// Pools of fixed-size relay buffers.
//
// A relay borrows a buffer only once data is ready to be copied and gives it
// back when the burst ends, so an idle flow holds none.  Free buffers beyond
// a small reserve are released to the allocator.
//
// Thread-safety: Borrow and the return of a lease may happen on any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

namespace tun2socks {

class BufferPool {
 public:
  BufferPool(size_t bufferSize, size_t maxFree) : size_(bufferSize), maxFree_(maxFree) {}
  BufferPool(const BufferPool&) = delete;
  BufferPool& operator=(const BufferPool&) = delete;

  // A borrowed buffer, returned to its pool when the lease ends.
  class Lease {
   public:
    Lease() = default;
    Lease(Lease&& o) noexcept : pool_(o.pool_), buf_(std::move(o.buf_)) { o.pool_ = nullptr; }
    Lease& operator=(Lease&& o) noexcept {
      if (this != &o) {
        Release();
        pool_ = o.pool_;
        buf_ = std::move(o.buf_);
        o.pool_ = nullptr;
      }
      return *this;
    }
    ~Lease() { Release(); }
    std::span<uint8_t> span() const { return {buf_.get(), pool_ ? pool_->size_ : 0}; }
    explicit operator bool() const { return buf_ != nullptr; }
    void Release();

   private:
    friend class BufferPool;
    Lease(BufferPool* p, std::unique_ptr<uint8_t[]> b) : pool_(p), buf_(std::move(b)) {}
    BufferPool* pool_ = nullptr;
    std::unique_ptr<uint8_t[]> buf_;
  };

  Lease Borrow();
  size_t bufferSize() const { return size_; }
  // Buffers lent out right now.
  size_t Outstanding() const;

 private:
  void giveBack(std::unique_ptr<uint8_t[]> b);

  const size_t size_;
  const size_t maxFree_;
  mutable std::mutex mu_;
  std::vector<std::unique_ptr<uint8_t[]>> free_;
  size_t outstanding_ = 0;
};

// The process-wide pool of 32 KiB TCP relay buffers.
BufferPool& tcpRelayPool();
// The process-wide pool of 8192-byte UDP receive buffers.
BufferPool& udpRelayPool();

}  // namespace tun2socks
