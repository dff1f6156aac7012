// Staging areas for bytes a connection builds before it sends them (sealed
// records, frames, TLS output).  An area is borrowed for one write from a
// small process-wide pool and goes back when the write is done, so a quiet
// connection holds none; the pool keeps a few areas at the size they grew
// to, and their bytes are never cleared, so a hot path neither allocates
// nor zero-fills once warm.  Callers write every byte they send.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace base {

// A bounded free list of staging areas.  Thread-safe.
class ScratchPool {
 public:
  struct Area {
    std::unique_ptr<uint8_t[]> p;
    size_t cap = 0;
  };

  // Keeps at most `keep` areas, none larger than `keepBytes` (a larger one
  // is freed when it comes back).
  ScratchPool(size_t keep, size_t keepBytes) : keep_(keep), keepBytes_(keepBytes) {}
  ScratchPool(const ScratchPool&) = delete;
  ScratchPool& operator=(const ScratchPool&) = delete;

  // The pool connections borrow from.
  static ScratchPool& Shared();

  // A kept area (the one returned last), or an empty one when none is kept.
  Area Take();
  void Give(Area a);

  size_t Kept() const;  // areas waiting in the pool
  size_t Lent() const;  // areas borrowed and not yet back

 private:
  const size_t keep_;
  const size_t keepBytes_;
  mutable std::mutex mu_;
  std::vector<Area> free_;  // guarded by mu_
  size_t lent_ = 0;         // guarded by mu_
};

// One borrowed area: taken on the first Reserve/Extend, returned by
// Release or when the Scratch goes away.  Thread-safety: none; the owner
// guards it.
class Scratch {
 public:
  explicit Scratch(ScratchPool& pool = ScratchPool::Shared()) : pool_(&pool) {}
  ~Scratch() { Release(); }
  Scratch(Scratch&& o) noexcept : pool_(o.pool_), a_(std::move(o.a_)), held_(std::exchange(o.held_, false)) {
    o.a_.cap = 0;
  }
  Scratch& operator=(Scratch&& o) noexcept {
    if (this != &o) {
      Release();
      pool_ = o.pool_;
      a_ = std::move(o.a_);
      o.a_.cap = 0;
      held_ = std::exchange(o.held_, false);
    }
    return *this;
  }

  // Room for `n` bytes; earlier contents are lost when it has to grow.
  uint8_t* Reserve(size_t n) { return Extend(n, 0); }
  // Room for `n` bytes keeping the first `keep` (≤ n) of the earlier ones.
  uint8_t* Extend(size_t n, size_t keep);

  // Gives the area back to the pool (nothing when none is held).
  void Release();

  bool Holds() const { return held_; }
  uint8_t* Data() { return a_.p.get(); }
  size_t Capacity() const { return a_.cap; }

 private:
  ScratchPool* pool_;
  ScratchPool::Area a_;
  bool held_ = false;
};

}  // namespace base
