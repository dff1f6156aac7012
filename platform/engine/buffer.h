// Buffers of the engine's link pipes.
//
// A Buffer is a fixed backing array (kBufferSize bytes) with a start and an
// end offset and, for datagrams, the UDP destination it is for.  Buffers
// come from a process-wide pool and go back to it when their BufferPtr is
// dropped, so a relay copy allocates nothing once the pool is warm.  A
// MultiBuffer is an ordered list of them, moved as one piece.
//
// Thread-safety: a buffer belongs to one owner at a time; the pool may be
// used from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "platform/engine/destination.h"

namespace engine {

inline constexpr size_t kBufferSize = 8192;

class Buffer {
 public:
  uint8_t* Data() { return bytes_ + start_; }
  const uint8_t* Data() const { return bytes_ + start_; }
  size_t Len() const { return end_ - start_; }
  bool Empty() const { return end_ == start_; }
  std::span<uint8_t> Bytes() { return {Data(), Len()}; }
  std::span<const uint8_t> Bytes() const { return {Data(), Len()}; }
  // Room after the end of the data.
  size_t Room() const { return kBufferSize - end_; }
  // The writable room after the end; Extend(n) then takes n of it.
  std::span<uint8_t> Tail() { return {bytes_ + end_, Room()}; }
  void Extend(size_t n) { end_ += n; }
  // Appends as much of `p` as fits; returns the count.
  size_t Append(std::span<const uint8_t> p);
  // Drops n bytes from the front.
  void Advance(size_t n) { start_ += n; }
  void Clear() { start_ = end_ = 0; }

  std::optional<Destination> udp;  // the datagram's destination, if any

 private:
  friend struct BufferPool;
  size_t start_ = 0;
  size_t end_ = 0;
  uint8_t bytes_[kBufferSize];
};

struct BufferRelease {
  void operator()(Buffer* b) const;
};
using BufferPtr = std::unique_ptr<Buffer, BufferRelease>;
using MultiBuffer = std::vector<BufferPtr>;

// An empty buffer from the pool.
BufferPtr NewBuffer();
// Buffers holding a copy of `p` (split at kBufferSize).
MultiBuffer CopyToMultiBuffer(std::span<const uint8_t> p);
// Total bytes of the buffers.
size_t MultiBufferLen(const MultiBuffer& mb);
// True when some buffer holds a byte.
bool MultiBufferHasData(const MultiBuffer& mb);
// Copies bytes into `out` from the front of `mb`, dropping buffers it
// empties; returns the count.
size_t MultiBufferTake(MultiBuffer& mb, std::span<uint8_t> out);

// Buffers held by the pool's free list (for tests and benchmarks).
size_t PooledBuffers();

}  // namespace engine
