#include "platform/base/scratch.h"

#include <algorithm>
#include <cstring>

namespace base {

namespace {
// Areas grow in steps of this, so a few sizes near each other share one.
constexpr size_t kScratchStep = 16 * 1024;
}  // namespace

ScratchPool& ScratchPool::Shared() {
  // Enough for a few connections writing at once through two or three
  // staging layers (e.g. VMess over WebSocket over TLS); a relay batch
  // needs about 80 KiB per layer.
  static ScratchPool* const pool = new ScratchPool(8, 256 * 1024);
  return *pool;
}

ScratchPool::Area ScratchPool::Take() {
  std::lock_guard lk(mu_);
  ++lent_;
  if (free_.empty()) return {};
  Area a = std::move(free_.back());
  free_.pop_back();
  return a;
}

void ScratchPool::Give(Area a) {
  std::lock_guard lk(mu_);
  --lent_;
  if (a.p && a.cap <= keepBytes_ && free_.size() < keep_) free_.push_back(std::move(a));
  // Otherwise `a` frees its bytes here.
}

size_t ScratchPool::Kept() const {
  std::lock_guard lk(mu_);
  return free_.size();
}

size_t ScratchPool::Lent() const {
  std::lock_guard lk(mu_);
  return lent_;
}

uint8_t* Scratch::Extend(size_t n, size_t keep) {
  if (!held_) {
    a_ = pool_->Take();
    held_ = true;
  }
  if (n > a_.cap) {
    size_t c = std::max(n, 2 * a_.cap);
    c = (c + kScratchStep - 1) / kScratchStep * kScratchStep;
    std::unique_ptr<uint8_t[]> d(new uint8_t[c]);
    if (keep > 0) std::memcpy(d.get(), a_.p.get(), std::min(keep, a_.cap));
    a_.p = std::move(d);
    a_.cap = c;
  }
  return a_.p.get();
}

void Scratch::Release() {
  if (!held_) return;
  held_ = false;
  pool_->Give(std::move(a_));
  a_ = {};
}

}  // namespace base
