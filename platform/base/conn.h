// The blocking connection model.
//
// Three kinds of connection, as every transport of the system hands them out:
//  - StreamConn: a byte stream (TCP-like) with half-close.
//  - PacketConn: a connected datagram connection (UDP-like, one peer).
//  - PacketSocket: an unconnected datagram socket (ReadFrom / WriteTo).
//
// Semantics shared by all of them:
//  - Read returns n > 0 and no error, or n == 0 and an error.  The end of a
//    stream is ErrEOF.  Write writes all of `data` or returns an error with
//    the count written before it.  A connection that frames what it is given
//    counts only the caller's bytes, and of sealed records (a reader opens a
//    record only whole) only those in records that left whole; a write cut
//    short inside its framing leaves that stream broken, and later writes
//    fail with the same error.
//  - Close releases the connection and wakes every call waiting in it at
//    once; calls after Close fail with ErrClosed.
//  - Deadlines are points of the steady clock (nullopt = none).  Setting a
//    deadline wakes a waiting call at once so that it re-checks; a call whose
//    deadline has passed fails with ErrTimeout, even when it could go ahead
//    (data waiting, room to write), so a passed deadline stops a busy loop.
//
// Thread-safety: one Read and one Write may run at the same time on
// different threads; Close, CloseRead, CloseWrite and the deadline setters
// may be called from any thread at any time.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "platform/base/errors.h"
#include "platform/base/netaddr.h"
#include "platform/base/time.h"

namespace base {

struct IoResult {
  size_t n = 0;
  Error err;
};

class StreamConn {
 public:
  virtual ~StreamConn() = default;
  virtual IoResult Read(std::span<uint8_t> buf) = 0;
  virtual IoResult Write(std::span<const uint8_t> data) = 0;
  virtual Error Close() = 0;
  // Shuts down the read side: pending and later Reads return ErrEOF.
  virtual Error CloseRead() = 0;
  // Shuts down the write side: the peer reads end of stream.
  virtual Error CloseWrite() = 0;
  virtual NetAddr LocalAddr() const = 0;
  virtual NetAddr RemoteAddr() const = 0;
  virtual Error SetDeadline(Deadline d) {
    if (Error e = SetReadDeadline(d)) return e;
    return SetWriteDeadline(d);
  }
  virtual Error SetReadDeadline(Deadline d) = 0;
  virtual Error SetWriteDeadline(Deadline d) = 0;
};
using StreamConnPtr = std::shared_ptr<StreamConn>;

// Raw access to a socket's descriptor for socket options and queries: `fn`
// runs with the descriptor, which stays open while it runs.  A closed
// socket answers ErrClosed and `fn` does not run.  System TCP connections
// offer it.
class RawControl {
 public:
  virtual ~RawControl() = default;
  virtual Error Control(const std::function<void(int fd)>& fn) = 0;
};

class PacketConn {
 public:
  virtual ~PacketConn() = default;
  // One datagram per call; a datagram longer than `buf` is truncated.
  virtual IoResult Read(std::span<uint8_t> buf) = 0;
  virtual IoResult Write(std::span<const uint8_t> data) = 0;
  virtual Error Close() = 0;
  virtual NetAddr LocalAddr() const = 0;
  virtual NetAddr RemoteAddr() const = 0;
  virtual Error SetDeadline(Deadline d) {
    if (Error e = SetReadDeadline(d)) return e;
    return SetWriteDeadline(d);
  }
  virtual Error SetReadDeadline(Deadline d) = 0;
  virtual Error SetWriteDeadline(Deadline d) = 0;
  // Sends `datagrams` in order, in as few system calls as the connection
  // can make of them (the default: one Write each); stops at the first
  // error.  `n` is the number that went.
  virtual IoResult WriteBatch(std::span<const std::span<const uint8_t>> datagrams);
  // Waits for a datagram as Read does, then takes the others already
  // waiting, one per buffer (the default: just the one).  `n` is the
  // number read, lens[i] the length of the i-th; lens has bufs' size.
  virtual IoResult ReadBatch(std::span<const std::span<uint8_t>> bufs, std::span<size_t> lens);
};
using PacketConnPtr = std::shared_ptr<PacketConn>;

struct ReadFromResult {
  size_t n = 0;
  AddrPort from;
  Error err;
};

class PacketSocket {
 public:
  virtual ~PacketSocket() = default;
  virtual ReadFromResult ReadFrom(std::span<uint8_t> buf) = 0;
  virtual IoResult WriteTo(std::span<const uint8_t> data, const AddrPort& to) = 0;
  virtual Error Close() = 0;
  virtual NetAddr LocalAddr() const = 0;
  virtual Error SetDeadline(Deadline d) {
    if (Error e = SetReadDeadline(d)) return e;
    return SetWriteDeadline(d);
  }
  virtual Error SetReadDeadline(Deadline d) = 0;
  virtual Error SetWriteDeadline(Deadline d) = 0;
  // Sends `datagrams` to `to` as PacketConn::WriteBatch does.
  virtual IoResult WriteBatchTo(std::span<const std::span<const uint8_t>> datagrams, const AddrPort& to);
};
using PacketSocketPtr = std::shared_ptr<PacketSocket>;

// A stream connection that forwards every call to `inner`; wrappers derive
// from it and override only what they change.
class WrappedConn : public StreamConn {
 public:
  explicit WrappedConn(StreamConnPtr inner) : inner_(std::move(inner)) {}
  IoResult Read(std::span<uint8_t> buf) override { return inner_->Read(buf); }
  IoResult Write(std::span<const uint8_t> data) override { return inner_->Write(data); }
  Error Close() override { return inner_->Close(); }
  Error CloseRead() override { return inner_->CloseRead(); }
  Error CloseWrite() override { return inner_->CloseWrite(); }
  NetAddr LocalAddr() const override { return inner_->LocalAddr(); }
  NetAddr RemoteAddr() const override { return inner_->RemoteAddr(); }
  Error SetDeadline(Deadline d) override { return inner_->SetDeadline(d); }
  Error SetReadDeadline(Deadline d) override { return inner_->SetReadDeadline(d); }
  Error SetWriteDeadline(Deadline d) override { return inner_->SetWriteDeadline(d); }
  const StreamConnPtr& Inner() const { return inner_; }

 private:
  const StreamConnPtr inner_;
};

// Offered by connections that run a protocol over a raw stream (TLS; ask
// with dynamic_cast): the raw stream, and the raw bytes received that the
// protocol did not take yet.  A flow that stops using the protocol while
// the stream stays open (VLESS Vision's direct copy) reads on from there.
class RawStreamAccess {
 public:
  virtual ~RawStreamAccess() = default;
  virtual StreamConnPtr RawConn() const = 0;
  virtual std::vector<uint8_t> TakeUnprocessedInput() = 0;
};

// Offered by stream connections that send several buffers in one step
// (ask with dynamic_cast, or call WriteGathered): the parts leave in order,
// as if written one after the other, with fewer system calls and records.
// Same contract as Write: every byte of every part, or an error with the
// count written before it.
class GatherWriter {
 public:
  virtual ~GatherWriter() = default;
  virtual IoResult WriteGather(std::span<const std::span<const uint8_t>> parts) = 0;
};

// Offered by stream connections that read into several buffers in one
// step (ask with dynamic_cast): fills `bufs` in order as one Read into their
// concatenation would, with the same contract (n > 0 and no error, or 0 and
// an error).
class ScatterReader {
 public:
  virtual ~ScatterReader() = default;
  virtual IoResult ReadScatter(std::span<const std::span<uint8_t>> bufs) = 0;
};

// Writes `parts` to `c` in one step when it offers GatherWriter, with one
// Write per part otherwise.
IoResult WriteGathered(StreamConn& c, std::span<const std::span<const uint8_t>> parts);

// One read of `c` into `buf`: through `scatter` (c's ScatterReader, looked
// up once by the caller; null when c offers none), which takes everything
// already at hand in one call, else one Read.
IoResult ReadAtHand(StreamConn& c, ScatterReader* scatter, std::span<uint8_t> buf);

// Offered by stream connections that can wait for input without a buffer
// (ask with dynamic_cast, or call base::WaitReadable): a copy loop waits
// here first and takes its buffer only once there is something to read, so
// an idle connection holds none.
class ReadWaiter {
 public:
  virtual ~ReadWaiter() = default;
  // Returns once a Read has something to answer at once: data, the end of
  // the stream, or an error (closed, read side shut, deadline passed).  It
  // may return sooner where it cannot tell (a Read then waits as usual); it
  // never keeps waiting while a Read would not.
  virtual void WaitReadable() = 0;
};

// Waits as ReadWaiter says when `c` offers it; otherwise returns at once.
void WaitReadable(StreamConn& c);

// Reads exactly buf.size() bytes.  A stream that ends early gives
// ErrUnexpectedEOF (ErrEOF if nothing was read).
IoResult ReadFull(StreamConn& c, std::span<uint8_t> buf);

// Copies from `src` to `dst` until src ends (ErrEOF counts as success) or
// an error; `buf` is the copy buffer.  Returns bytes copied and the error
// (the empty error at a clean end).  An empty `buf` is an error.
IoResult Copy(StreamConn& dst, StreamConn& src, std::span<uint8_t> buf);

}  // namespace base
