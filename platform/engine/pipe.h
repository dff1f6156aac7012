// The link pipe: the in-memory one-way queue of buffers between the two
// sides of every connection inside the engine.
//
// The dispatcher makes two per connection: the uplink (the caller writes,
// the outbound reads and sends to the server) and the downlink (the
// outbound writes what the server sends, the caller reads).  Besides the
// queue the pipe keeps a record of the reader's progress (read attempts,
// reads that delivered data, end of stream read, reader finished) so that
// the runtime can ask whether the outbound took everything, whether it is
// parked on an empty pipe, and can seal a pipe whose reader went idle
// against late writes.
//
// States: open, closed (writes fail; the reader drains the queue, then reads
// the end), interrupted (reads and writes fail; queued data dropped).
//
// Thread-safety: every operation may be called from any thread; the pipe's
// mutex is held only for bookkeeping and released while waiting.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/base/errors.h"
#include "platform/base/sync.h"
#include "platform/base/time.h"
#include "platform/engine/buffer.h"

namespace engine {

// "io: read/write on closed pipe": writes after close, interrupt or seal,
// and reads after interrupt.
const base::Error& ErrClosedPipe();
// "IO timeout": ReadMultiBufferTimeout gave up.
const base::Error& ErrReadTimeout();
// A waiting read was woken by WakeReaders without data.
const base::Error& ErrReadWoken();
// The end of the stream is base::ErrEOF().

// Write compaction of the link pipes, process-wide (off by default).  Set
// by the runtime before each instance build.
extern std::atomic<bool> pipeCompactWrites;

struct PipeOptions {
  int32_t limit = -1;  // bytes; -1 = no limit
  bool discardOverflow = false;
};
PipeOptions WithSizeLimit(int32_t bytes);
PipeOptions WithoutSizeLimit();

class Pipe;

// The writing end.
class Writer {
 public:
  explicit Writer(std::shared_ptr<Pipe> p) : p_(std::move(p)) {}
  // Queues the buffers; they belong to the pipe from here on, also on
  // failure.  Waits while the pipe is over its limit.
  base::Error WriteMultiBuffer(MultiBuffer mb);
  base::Error Close();
  void Interrupt();
  int32_t Len() const;
  // Bytes the pipe takes before it is over its limit and a write waits
  // (SIZE_MAX without a limit).
  size_t Room() const;
  size_t BufferCount() const;
  bool Interrupted() const;
  // Fires once the reader has read the end of the stream.
  base::SignalPtr ReadEOF();
  // Fires once the reader has finished (read the end, or interrupted).
  base::SignalPtr ReaderDone();
  uint64_t ReadCount() const;
  // The reader came back after its last data and found nothing.
  bool ReaderIdle() const;
  Pipe* pipe() const { return p_.get(); }

 private:
  std::shared_ptr<Pipe> p_;
};

// The reading end.
class Reader {
 public:
  explicit Reader(std::shared_ptr<Pipe> p) : p_(std::move(p)) {}
  // Takes the whole queue; waits while it is empty.  ErrEOF at the end.
  base::Error ReadMultiBuffer(MultiBuffer& out);
  base::Error ReadMultiBufferTimeout(MultiBuffer& out, base::Duration d);
  void Interrupt();
  // Hands `err` to a waiting (or the next) read; waits while one is pending.
  void ReturnAnError(base::Error err);
  // Takes a pending error without waiting.
  base::Error Recover();
  int32_t Len() const;
  size_t BufferCount() const;
  void AllowCompactWrites();
  bool IdleR() const;
  uint64_t ReadCountR() const;
  // Seals the pipe against writes when it is open, empty, its reader idle
  // and its read count still `readCount`.
  bool SealIfIdle(uint64_t readCount);
  Pipe* pipe() const { return p_.get(); }

 private:
  std::shared_ptr<Pipe> p_;
};

struct PipePair {
  std::shared_ptr<Reader> reader;
  std::shared_ptr<Writer> writer;
};
PipePair NewPipe(PipeOptions opts = {});

class Pipe {
 public:
  explicit Pipe(PipeOptions o) : opt_(o) {}
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;

  base::Error Read(MultiBuffer& out, std::optional<base::TimePoint> until);
  base::Error Write(MultiBuffer mb);
  base::Error Close();
  void Interrupt();
  void ReturnAnError(base::Error err);
  base::Error Recover();
  int32_t Len() const;
  size_t Room() const;
  size_t BufferCount() const;
  bool Interrupted() const;
  base::SignalPtr ReadEOFSignal();
  base::SignalPtr ReaderDoneSignal();
  uint64_t ReadCount() const;
  bool Idle() const;
  bool SealIfIdle(uint64_t readCount);
  void AllowCompactWrites() { compactOK_.store(true); }
  // Makes every waiting read return ErrReadWoken, so its caller can look
  // at a changed deadline.  Changes no counter beyond the read's own try.
  void WakeReaders();
  bool CompactAllowed() const { return compactOK_.load(); }

 private:
  enum class State { kOpen, kClosed, kInterrupted };

  bool hasDataLocked() const;
  int32_t lenLocked() const;
  void markReadEOFLocked();
  void markReaderDoneLocked();
  void compactAppendLocked(MultiBuffer& mb);
  void releaseQueueLocked();

  const PipeOptions opt_;
  std::atomic<bool> compactOK_{false};  // the reading side allows compaction

  mutable std::mutex mu_;
  base::CondVar readCv_;   // woken after a write (or failed write), done, error
  base::CondVar writeCv_;  // woken after a read took data or failed, done
  base::CondVar errCv_;    // woken when the error slot empties
  // Guarded by mu_:
  MultiBuffer data_;
  State state_ = State::kOpen;
  std::optional<base::Error> errSlot_;  // an error handed to the reader
  bool readEOF_ = false;
  bool readerDone_ = false;
  base::SignalPtr readEOFWait_;       // made on first ask
  base::SignalPtr readerDoneWait_;    // made on first ask
  uint64_t readCount_ = 0;            // reads that returned data
  uint64_t readTries_ = 0;            // every read attempt
  uint64_t triesAtData_ = 0;          // readTries_ at the last read with data
  bool sealed_ = false;
  uint64_t wakeGen_ = 0;              // bumped by WakeReaders
};

}  // namespace engine
