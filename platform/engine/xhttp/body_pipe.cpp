/*
 * A bounded in-memory pipe: writers block while it is full, and readers drain it either by
 * blocking in Read or by calling TryRead, with a callback to signal changes. One mutex guards the
 * buffer and its end states; CloseWrite lets buffered bytes out before the end, while Abort drops
 * them.
 */
#include <algorithm>

#include "platform/engine/xhttp/roundtrip.h"

namespace engine::xhttp {

// Closed from the start, so it reads out and then ends, and a non-empty Write fails.
std::shared_ptr<BodyPipe> BodyPipe::Fixed(std::vector<uint8_t> data) {
  auto p = std::make_shared<BodyPipe>(data.size());
  p->buf_.assign(data.begin(), data.end());
  p->closed_ = true;
  return p;
}

base::IoResult BodyPipe::Write(std::span<const uint8_t> data) {
  size_t done = 0;
  while (done < data.size()) {
    {
      std::unique_lock lk(mu_);
      cv_.wait(lk, [&] { return err_ || closed_ || buf_.size() < capacity_; });
      if (err_) return {done, err_};
      if (closed_) return {done, base::ErrClosed()};
      size_t n = std::min(data.size() - done, capacity_ - buf_.size());
      buf_.insert(buf_.end(), data.begin() + static_cast<long>(done), data.begin() + static_cast<long>(done + n));
      done += n;
      cv_.notify_all();
    }
    // Called with the lock released, so the callback may itself call TryRead, which takes mu_.
    notify();
  }
  return {done, {}};
}

void BodyPipe::CloseWrite() {
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    closed_ = true;
    cv_.notify_all();
  }
  notify();
}

// The first error wins and takes precedence over end of stream; a null err becomes ErrClosed.
void BodyPipe::Abort(base::Error err) {
  {
    std::lock_guard lk(mu_);
    if (err_) return;
    err_ = err ? err : base::ErrClosed();
    buf_.clear();
    cv_.notify_all();
  }
  notify();
}

size_t BodyPipe::TryRead(std::span<uint8_t> out, bool& eof, base::Error& err) {
  std::lock_guard lk(mu_);
  eof = false;
  if (err_) {
    err = err_;
    return 0;
  }
  size_t n = std::min(out.size(), buf_.size());
  std::copy_n(buf_.begin(), n, out.begin());
  buf_.erase(buf_.begin(), buf_.begin() + static_cast<long>(n));
  // The end can come with the last bytes, so a caller must use n even when eof is set.
  if (buf_.empty() && closed_) {
    eof = true;
    drained_->Fire();
  }
  if (n) cv_.notify_all();
  return n;
}

base::IoResult BodyPipe::Read(std::span<uint8_t> out) {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return err_ || closed_ || !buf_.empty(); });
  if (err_) return {0, err_};
  if (buf_.empty()) {
    drained_->Fire();
    return {0, base::ErrEOF()};
  }
  size_t n = std::min(out.size(), buf_.size());
  std::copy_n(buf_.begin(), n, out.begin());
  buf_.erase(buf_.begin(), buf_.begin() + static_cast<long>(n));
  cv_.notify_all();
  return {n, {}};
}

void BodyPipe::SetNotify(std::function<void()> fn) {
  std::lock_guard lk(mu_);
  notify_ = std::move(fn);
}

size_t BodyPipe::Buffered() const {
  std::lock_guard lk(mu_);
  return buf_.size();
}

void BodyPipe::notify() {
  std::function<void()> fn;
  {
    std::lock_guard lk(mu_);
    fn = notify_;
  }
  if (fn) fn();
}

}  // namespace engine::xhttp
