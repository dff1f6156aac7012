/*
 * Moves batches of buffers from writers to readers through one queue under one mutex. A write
 * appends its batch and wakes the readers; a read takes the whole queue in one move and wakes
 * writers waiting on a full pipe. Reader and Writer forward to the Pipe they share, so state,
 * limit and counters live in one place. Helpers whose names end in Locked expect the caller to
 * hold mu_.
 */
#include "platform/engine/pipe.h"

namespace engine {

// Allocated once and never destroyed, so the reference stays valid while other static objects are
// torn down at exit.
const base::Error& ErrClosedPipe() {
  static const base::Error* e = new base::Error(base::errors::Sentinel("io: read/write on closed pipe"));
  return *e;
}
const base::Error& ErrReadTimeout() {
  static const base::Error* e = new base::Error(base::errors::Sentinel("IO timeout"));
  return *e;
}

const base::Error& ErrReadWoken() {
  static const base::Error* e = new base::Error(base::errors::Sentinel("pipe read woken"));
  return *e;
}

std::atomic<bool> pipeCompactWrites{false};

// Each read remembers the generation it started with, so a bump reaches the reads now waiting and
// not those that start later; a plain flag would need someone to reset it.
void Pipe::WakeReaders() {
  std::lock_guard lk(mu_);
  ++wakeGen_;
  readCv_.notify_all();
}

// Zero is still a limit: an empty pipe accepts one write, since 0 > 0 is false, and the next one
// waits. A negative value turns the limit off.
PipeOptions WithSizeLimit(int32_t bytes) { return PipeOptions{bytes, false}; }
PipeOptions WithoutSizeLimit() { return PipeOptions{-1, false}; }

PipePair NewPipe(PipeOptions opts) {
  auto p = std::make_shared<Pipe>(opts);
  return {std::make_shared<Reader>(p), std::make_shared<Writer>(p)};
}

bool Pipe::hasDataLocked() const { return MultiBufferHasData(data_); }
int32_t Pipe::lenLocked() const { return static_cast<int32_t>(MultiBufferLen(data_)); }

// Reading the end also finishes the reader. The signal is null until someone asks for it;
// ReadEOFSignal then fires it at once if the flag is already set, so no event is lost.
void Pipe::markReadEOFLocked() {
  if (readEOF_) return;
  readEOF_ = true;
  if (readEOFWait_) readEOFWait_->Fire();
  markReaderDoneLocked();
}

void Pipe::markReaderDoneLocked() {
  if (readerDone_) return;
  readerDone_ = true;
  if (readerDoneWait_) readerDoneWait_->Fire();
}

void Pipe::releaseQueueLocked() { data_.clear(); }

// Queued data goes before an error in errSlot_, and both are looked at before any wait, so even a
// deadline already past delivers what is there. Each pass of the loop counts as a try, including
// passes after a wakeup.
base::Error Pipe::Read(MultiBuffer& out, std::optional<base::TimePoint> until) {
  std::unique_lock lk(mu_);
  const uint64_t gen = wakeGen_;
  for (;;) {
    ++readTries_;
    base::Error err;
    bool took = false;
    if (state_ == State::kInterrupted) {
      err = ErrClosedPipe();
    } else if (state_ == State::kClosed && !hasDataLocked()) {
      markReadEOFLocked();
      err = base::ErrEOF();
    } else if (!data_.empty()) {
      out = std::move(data_);
      // A moved-from container has no guaranteed content, so it is emptied explicitly.
      data_.clear();
      took = true;
      if (MultiBufferHasData(out)) {
        ++readCount_;
        triesAtData_ = readTries_;
      }
    }
    if (took || err) {
      writeCv_.notify_all();
      return err;
    }
    if (errSlot_) {
      base::Error e = std::move(*errSlot_);
      errSlot_.reset();
      errCv_.notify_all();
      return e;
    }
    if (until) {
      // The clock is checked as well, so a wait that ends early goes round again instead of
      // reporting a timeout.
      if (readCv_.wait_until(lk, *until) == std::cv_status::timeout && base::Now() >= *until) {
        return ErrReadTimeout();
      }
    } else {
      readCv_.wait(lk);
    }
    if (wakeGen_ != gen) return ErrReadWoken();
  }
}

// Copies small buffers into the room left in the last one. Buffers with a udp destination stay
// separate, as merging would lose the datagram's bounds and address. A buffer that does not fit is
// queued whole and becomes the new tail.
void Pipe::compactAppendLocked(MultiBuffer& mb) {
  Buffer* tail = data_.empty() ? nullptr : data_.back().get();
  for (auto& in : mb) {
    BufferPtr b = std::move(in);
    if (!b) continue;
    if (!tail || tail->udp || b->udp || tail->Room() < b->Len()) {
      tail = b.get();
      data_.push_back(std::move(b));
      continue;
    }
    tail->Append(b->Bytes());
    // b goes back to the pool here.
  }
}

// The limit is tested before the batch is added, so one write may overshoot it: with limit 10 and
// 10 bytes queued, 11 more are accepted, and at 21 the next write waits.
base::Error Pipe::Write(MultiBuffer mb) {
  if (!MultiBufferHasData(mb)) return {};
  std::unique_lock lk(mu_);
  for (;;) {
    base::Error err;
    bool full = false;
    if (sealed_ || state_ != State::kOpen) {
      err = ErrClosedPipe();
    } else if (opt_.limit >= 0 && lenLocked() > opt_.limit) {
      full = true;
    }
    if (!err && !full) {
      if (data_.empty()) {
        data_ = std::move(mb);
      } else if (!data_.empty() && compactOK_.load() && pipeCompactWrites.load()) {
        compactAppendLocked(mb);
      } else {
        for (auto& b : mb) data_.push_back(std::move(b));
      }
      readCv_.notify_all();
      return {};
    }
    if (full) {
      // The caller gets success although the batch is dropped.
      if (opt_.discardOverflow) return {};  // mb released
      writeCv_.wait(lk);
      continue;
    }
    readCv_.notify_all();
    return err;
  }
}

base::Error Pipe::Close() {
  std::lock_guard lk(mu_);
  if (state_ != State::kOpen) return {};
  state_ = State::kClosed;
  readCv_.notify_all();
  writeCv_.notify_all();
  return {};
}

// A closed pipe that is already empty counts as read to the end and stays closed, so later reads
// get the end of the stream. One with data queued loses it and becomes interrupted, so later reads
// fail.
void Pipe::Interrupt() {
  std::lock_guard lk(mu_);
  if (hasDataLocked()) {
    releaseQueueLocked();
    if (state_ == State::kClosed) state_ = State::kInterrupted;
  }
  if (state_ == State::kClosed) {
    markReadEOFLocked();
    return;
  }
  markReaderDoneLocked();
  // A pipe that was closed has already woken both sides in Close.
  if (state_ == State::kInterrupted) return;
  state_ = State::kInterrupted;
  readCv_.notify_all();
  writeCv_.notify_all();
}

void Pipe::ReturnAnError(base::Error err) {
  std::unique_lock lk(mu_);
  // The slot holds one error, so a second caller waits here until Read or Recover empties it.
  errCv_.wait(lk, [&] { return !errSlot_; });
  errSlot_ = std::move(err);
  readCv_.notify_all();
}

base::Error Pipe::Recover() {
  std::lock_guard lk(mu_);
  if (!errSlot_) return {};
  base::Error e = std::move(*errSlot_);
  errSlot_.reset();
  errCv_.notify_all();
  return e;
}

int32_t Pipe::Len() const {
  std::lock_guard lk(mu_);
  return lenLocked();
}

size_t Pipe::Room() const {
  if (opt_.limit < 0) return SIZE_MAX;
  std::lock_guard lk(mu_);
  int32_t len = lenLocked();
  return len >= opt_.limit ? 0 : size_t(opt_.limit - len);
}

size_t Pipe::BufferCount() const {
  std::lock_guard lk(mu_);
  return data_.size();
}

bool Pipe::Interrupted() const {
  std::lock_guard lk(mu_);
  return state_ == State::kInterrupted;
}

base::SignalPtr Pipe::ReadEOFSignal() {
  std::lock_guard lk(mu_);
  if (!readEOFWait_) {
    readEOFWait_ = base::Signal::Make();
    if (readEOF_) readEOFWait_->Fire();
  }
  return readEOFWait_;
}

base::SignalPtr Pipe::ReaderDoneSignal() {
  std::lock_guard lk(mu_);
  if (!readerDoneWait_) {
    readerDoneWait_ = base::Signal::Make();
    if (readerDone_) readerDoneWait_->Fire();
  }
  return readerDoneWait_;
}

uint64_t Pipe::ReadCount() const {
  std::lock_guard lk(mu_);
  return readCount_;
}

// A fresh pipe has both counters at 0 and is not idle. A first read with data makes them 1 and 1;
// when the reader comes back to an empty queue, readTries_ becomes 2 and the pipe is idle.
bool Pipe::Idle() const {
  std::lock_guard lk(mu_);
  return !hasDataLocked() && triesAtData_ < readTries_;
}

// Test and seal share one lock hold, so no write can slip in between. The state stays open, so a
// parked reader keeps waiting until a close or interrupt.
bool Pipe::SealIfIdle(uint64_t readCount) {
  std::lock_guard lk(mu_);
  if (state_ != State::kOpen || hasDataLocked() || triesAtData_ >= readTries_ || readCount_ != readCount) {
    return false;
  }
  sealed_ = true;
  return true;
}

base::Error Writer::WriteMultiBuffer(MultiBuffer mb) { return p_->Write(std::move(mb)); }
base::Error Writer::Close() { return p_->Close(); }
void Writer::Interrupt() { p_->Interrupt(); }
int32_t Writer::Len() const { return p_->Len(); }
size_t Writer::Room() const { return p_->Room(); }
size_t Writer::BufferCount() const { return p_->BufferCount(); }
bool Writer::Interrupted() const { return p_->Interrupted(); }
base::SignalPtr Writer::ReadEOF() { return p_->ReadEOFSignal(); }
base::SignalPtr Writer::ReaderDone() { return p_->ReaderDoneSignal(); }
uint64_t Writer::ReadCount() const { return p_->ReadCount(); }
bool Writer::ReaderIdle() const { return p_->Idle(); }

base::Error Reader::ReadMultiBuffer(MultiBuffer& out) { return p_->Read(out, std::nullopt); }
base::Error Reader::ReadMultiBufferTimeout(MultiBuffer& out, base::Duration d) {
  return p_->Read(out, base::Now() + d);
}
void Reader::Interrupt() { p_->Interrupt(); }
void Reader::ReturnAnError(base::Error err) { p_->ReturnAnError(std::move(err)); }
base::Error Reader::Recover() { return p_->Recover(); }
int32_t Reader::Len() const { return p_->Len(); }
size_t Reader::BufferCount() const { return p_->BufferCount(); }
void Reader::AllowCompactWrites() { p_->AllowCompactWrites(); }
bool Reader::IdleR() const { return p_->Idle(); }
uint64_t Reader::ReadCountR() const { return p_->ReadCount(); }
bool Reader::SealIfIdle(uint64_t readCount) { return p_->SealIfIdle(readCount); }

}  // namespace engine
