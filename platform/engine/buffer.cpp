/*
 * Recycles fixed-size buffers through a free list and moves bytes between flat spans and lists of
 * buffers. NewBuffer takes from the list or allocates, and dropping a BufferPtr runs
 * BufferRelease, which hands the buffer to Put. The mutex guards only the list; the contents are
 * touched without it, by the buffer's one owner.
 */
#include "platform/engine/buffer.h"

#include <algorithm>
#include <cstring>
#include <mutex>

namespace engine {

// The pool keeps at most kMaxFree buffers; beyond that they go back to the
// allocator, so a burst does not pin its peak for ever.
struct BufferPool {
  static constexpr size_t kMaxFree = 512;
  std::mutex mu;
  std::vector<Buffer*> free;  // guarded by mu

  static BufferPool& Get() {
    static BufferPool* p = new BufferPool();  // lives for the process
    return *p;
  }
  Buffer* Take() {
    {
      std::lock_guard lk(mu);
      if (!free.empty()) {
        Buffer* b = free.back();
        free.pop_back();
        return b;
      }
    }
    return new Buffer();
  }
  void Put(Buffer* b) {
    // Offsets and destination are reset on the way in, so Take can hand the buffer out as empty;
    // the old bytes stay in the array.
    b->start_ = b->end_ = 0;
    b->udp.reset();
    {
      std::lock_guard lk(mu);
      if (free.size() < kMaxFree) {
        free.push_back(b);
        return;
      }
    }
    delete b;
  }
};

void BufferRelease::operator()(Buffer* b) const { BufferPool::Get().Put(b); }

BufferPtr NewBuffer() { return BufferPtr(BufferPool::Get().Take()); }

size_t Buffer::Append(std::span<const uint8_t> p) {
  size_t n = std::min(p.size(), Room());
  if (n) std::memcpy(bytes_ + end_, p.data(), n);
  end_ += n;
  return n;
}

MultiBuffer CopyToMultiBuffer(std::span<const uint8_t> p) {
  MultiBuffer mb;
  while (!p.empty()) {
    BufferPtr b = NewBuffer();
    p = p.subspan(b->Append(p));
    mb.push_back(std::move(b));
  }
  return mb;
}

size_t MultiBufferLen(const MultiBuffer& mb) {
  size_t n = 0;
  for (const auto& b : mb) n += b ? b->Len() : 0;
  return n;
}

bool MultiBufferHasData(const MultiBuffer& mb) {
  return std::any_of(mb.begin(), mb.end(), [](const BufferPtr& b) { return b && !b->Empty(); });
}

size_t MultiBufferTake(MultiBuffer& mb, std::span<uint8_t> out) {
  size_t n = 0, i = 0;
  for (; i < mb.size() && n < out.size(); ++i) {
    Buffer* b = mb[i].get();
    if (!b) continue;
    size_t k = std::min(b->Len(), out.size() - n);
    std::memcpy(out.data() + n, b->Data(), k);
    b->Advance(k);
    n += k;
    // A buffer left with data means `out` is full. Breaking skips ++i, so the erase below keeps
    // this buffer: with buffers of 5 and 4 bytes and room for 7, the first goes and 2 bytes stay.
    if (!b->Empty()) break;
  }
  mb.erase(mb.begin(), mb.begin() + i);
  return n;
}

size_t PooledBuffers() {
  auto& p = BufferPool::Get();
  std::lock_guard lk(p.mu);
  return p.free.size();
}

}  // namespace engine
