// A server played from a script, for tests of what reads a connection:
// hands out the segments it is given one read at a time (a read takes from
// the front segment only, as a socket hands out what one write of the peer
// sent), blocks while it has none, and ends once told to and drained.
// Counts the reads and the reads or waits parked on it (it offers
// ReadWaiter).  What the client writes goes to onWriteLocked, which keeps
// it.  Header-only, as ReplyConn.
#pragma once

#include <algorithm>
#include <cstring>
#include <deque>
#include <mutex>
#include <span>
#include <string>

#include "platform/base/conn.h"
#include "tests/support/stub_conn.h"
#include "platform/base/sync.h"

namespace testsupport {

class ScriptedConn : public StubStreamConn, public base::ReadWaiter {
 public:
  void Push(std::string segment) {
    std::lock_guard lk(mu_);
    segs_.push_back(std::move(segment));
    cv_.notify_all();
  }
  // Reads end once the segments are drained.
  void End() {
    std::lock_guard lk(mu_);
    ended_ = true;
    cv_.notify_all();
  }
  int Reads() {
    std::lock_guard lk(mu_);
    return reads_;
  }
  // Reads and waits parked right now.
  int Waiting() {
    std::lock_guard lk(mu_);
    return waiting_;
  }
  std::string Written() {
    std::lock_guard lk(mu_);
    return written_;
  }

  base::IoResult Read(std::span<uint8_t> buf) override {
    std::unique_lock lk(mu_);
    ++reads_;
    waitLocked(lk);
    if (closed_) return {0, base::ErrClosed()};
    if (segs_.empty()) return {0, base::ErrEOF()};
    std::string& f = segs_.front();
    size_t n = std::min(buf.size(), f.size());
    std::memcpy(buf.data(), f.data(), n);
    f.erase(0, n);
    if (f.empty()) segs_.pop_front();
    return {n, {}};
  }
  void WaitReadable() override {
    std::unique_lock lk(mu_);
    waitLocked(lk);
  }
  base::IoResult Write(std::span<const uint8_t> d) override {
    std::lock_guard lk(mu_);
    onWriteLocked(std::string(reinterpret_cast<const char*>(d.data()), d.size()));
    return {d.size(), {}};
  }
  base::Error Close() override {
    std::lock_guard lk(mu_);
    closed_ = true;
    cv_.notify_all();
    return {};
  }

 protected:
  // What the client wrote, under the lock.  A server that answers (an
  // upgrade, a handshake) overrides it and queues its answer first.
  virtual void onWriteLocked(std::string bytes) { written_ += bytes; }
  void pushFrontLocked(std::string segment) {
    segs_.push_front(std::move(segment));
    cv_.notify_all();
  }

 private:
  void waitLocked(std::unique_lock<std::mutex>& lk) {
    ++waiting_;
    cv_.wait(lk, [&] { return closed_ || ended_ || !segs_.empty(); });
    --waiting_;
  }

  std::mutex mu_;
  base::CondVar cv_;
  std::deque<std::string> segs_;
  std::string written_;
  bool ended_ = false, closed_ = false;
  int reads_ = 0, waiting_ = 0;
};

}  // namespace testsupport
