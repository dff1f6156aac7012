/*
 * Turns the two pipe ends of a link into a stream connection and a packet connection. A read hands
 * out what is left in pending_ and asks fill for the next batch when that yields nothing; fill
 * waits under the current read deadline and maps the pipe's timeout and closed errors to those of
 * base. readMu_ is held for the whole wait while dlMu_ guards just the deadline, so
 * SetReadDeadline can store a new one and wake a Read in progress.
 */
#include "platform/engine/link_conn.h"

#include <functional>

namespace engine {
namespace {

// Reads the next batch into `pending`, honouring the deadline; a deadline
// changed while the read waits wakes it (WakeReaders), and it starts over
// with the new one.
base::Error fill(Reader& r, MultiBuffer& pending, const std::function<base::Deadline()>& deadline) {
  for (;;) {
    base::Deadline dl = deadline();
    base::Error err;
    if (dl) {
      // The time left is worked out anew on each turn, so a wake without a new deadline does not
      // lengthen the wait: with 5 s set and a wake after 2 s, the next wait is 3 s at most.
      base::Duration left = *dl - base::Now();
      if (left <= base::Duration::zero()) return base::ErrTimeout();
      err = r.ReadMultiBufferTimeout(pending, left);
      if (base::errors::Is(err, ErrReadTimeout())) return base::ErrTimeout();
    } else {
      err = r.ReadMultiBuffer(pending);
    }
    if (base::errors::Is(err, ErrReadWoken())) continue;
    if (base::errors::Is(err, ErrClosedPipe())) return base::ErrClosed();
    return err;
  }
}

}  // namespace

base::IoResult LinkStreamConn::Read(std::span<uint8_t> buf) {
  std::lock_guard lk(readMu_);
  for (;;) {
    if (MultiBufferHasData(pending_)) {
      size_t n = MultiBufferTake(pending_, buf);
      if (n > 0) return {n, {}};
    }
    pending_.clear();
    if (base::Error e = fill(*link_.reader, pending_, [this] {
          std::lock_guard d(dlMu_);
          return readDeadline_;
        })) {
      return {0, e};
    }
  }
}

base::IoResult LinkStreamConn::Write(std::span<const uint8_t> data) {
  if (data.empty()) return {0, {}};
  base::Error e = link_.writer->WriteMultiBuffer(CopyToMultiBuffer(data));
  if (e) return {0, base::errors::Is(e, ErrClosedPipe()) ? base::ErrClosed() : e};
  return {data.size(), {}};
}

// The destructor calls this too, so after an explicit Close both pipe ends are told a second time.
base::Error LinkStreamConn::Close() {
  link_.writer->Close();
  link_.reader->Interrupt();
  return {};
}

base::Error LinkStreamConn::CloseRead() {
  link_.reader->Interrupt();
  return {};
}

base::Error LinkStreamConn::CloseWrite() { return link_.writer->Close(); }

base::Error LinkStreamConn::SetReadDeadline(base::Deadline d) {
  {
    std::lock_guard lk(dlMu_);
    readDeadline_ = d;
  }
  // Woken only after the new deadline is stored; the other way round the read could pick up the
  // old one and wait on it again.
  link_.reader->pipe()->WakeReaders();
  return {};
}

LinkPacketConn::LinkPacketConn(Link link, Destination dest) : link_(std::move(link)), dest_(std::move(dest)) {}

base::IoResult LinkPacketConn::Read(std::span<uint8_t> buf) {
  std::lock_guard lk(readMu_);
  for (;;) {
    while (!pending_.empty()) {
      BufferPtr b = std::move(pending_.front());
      pending_.erase(pending_.begin());
      if (!b || b->Empty()) continue;
      // A datagram longer than buf is cut and its rest is dropped with b: of 1500 bytes, a buf of
      // 1000 gets the first 1000, and the next Read starts on the next datagram.
      size_t n = std::min(buf.size(), b->Len());
      std::copy_n(b->Data(), n, buf.data());
      return {n, {}};
    }
    if (base::Error e = fill(*link_.reader, pending_, [this] {
          std::lock_guard d(dlMu_);
          return readDeadline_;
        })) {
      return {0, e};
    }
  }
}

base::IoResult LinkPacketConn::Write(std::span<const uint8_t> data) {
  if (data.size() > kBufferSize) return {0, base::NewError("datagram too large")};
  BufferPtr b = NewBuffer();
  b->Append(data);
  b->udp = dest_;
  MultiBuffer mb;
  mb.push_back(std::move(b));
  base::Error e = link_.writer->WriteMultiBuffer(std::move(mb));
  if (e) return {0, base::errors::Is(e, ErrClosedPipe()) ? base::ErrClosed() : e};
  return {data.size(), {}};
}

base::Error LinkPacketConn::Close() {
  link_.writer->Close();
  link_.reader->Interrupt();
  return {};
}

base::Error LinkPacketConn::SetReadDeadline(base::Deadline d) {
  {
    std::lock_guard lk(dlMu_);
    readDeadline_ = d;
  }
  link_.reader->pipe()->WakeReaders();
  return {};
}

}  // namespace engine
