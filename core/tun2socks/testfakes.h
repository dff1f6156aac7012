// Test doubles for the flow handlers: a UDP flow that records what is
// written back to the app, and a recording UDP handler.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "packetstack/udp_conn.h"
#include "platform/base/time.h"
#include "platform/base/sync.h"

namespace tun2socks::testing {

// Calls made by the handler under test land in `writes` and `closed` under `mu`, and both notify
// `cv`, so a test thread can block in waitWrites or waitClosed instead of sleeping.
class FakeUDPConn : public core::UDPConn {
 public:
  explicit FakeUDPConn(base::AddrPort local = *base::AddrPort::Parse("10.0.0.2:40000")) : local_(local) {}
  base::Error Close() override {
    std::lock_guard lk(mu);
    closed = true;
    cv.notify_all();
    return {};
  }
  base::AddrPort LocalAddr() const override { return local_; }
  base::Error ReceiveTo(std::span<const uint8_t>, const base::AddrPort&) override { return {}; }
  base::IoResult WriteFrom(std::span<const uint8_t> data, const base::AddrPort& src) override {
    std::lock_guard lk(mu);
    // The bytes are copied because the span is only a view of the caller's buffer. The result
    // reports the full size, so the handler sees a complete write.
    writes.push_back({std::vector<uint8_t>(data.begin(), data.end()), src});
    cv.notify_all();
    return {data.size(), {}};
  }

  struct Write {
    std::vector<uint8_t> data;
    base::AddrPort src;
  };
  // Waits until at least `n` writes arrived.
  bool waitWrites(size_t n, base::Duration d = std::chrono::seconds(5)) {
    std::unique_lock lk(mu);
    // Writes that came before the call count too; the result is false only if the count is still
    // short when the time is up.
    return cv.wait_for(lk, d, [&] { return writes.size() >= n; });
  }
  bool waitClosed(base::Duration d = std::chrono::seconds(5)) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, d, [&] { return closed; });
  }
  bool isClosed() {
    std::lock_guard lk(mu);
    return closed;
  }
  std::vector<Write> taken() {
    std::lock_guard lk(mu);
    // Returns a copy and leaves `writes` alone, so the counts given to waitWrites keep running
    // from the start.
    return writes;
  }

  std::mutex mu;
  base::CondVar cv;
  std::vector<Write> writes;
  bool closed = false;

 private:
  base::AddrPort local_;
};

class RecordingUDPHandler : public core::UDPConnHandler {
 public:
  base::Error Connect(const core::UDPConnPtr&, const base::AddrPort& target) override {
    std::lock_guard lk(mu);
    calls.push_back("connect " + target.String());
    return {};
  }
  base::Error ReceiveTo(const core::UDPConnPtr&, std::span<const uint8_t>, const base::AddrPort& dst) override {
    std::lock_guard lk(mu);
    calls.push_back("recv " + dst.String());
    return {};
  }
  std::vector<std::string> taken() {
    std::lock_guard lk(mu);
    // Copied and cleared under one lock, so each entry is handed out once and a second taken()
    // without new calls is empty.
    auto c = calls;
    calls.clear();
    return c;
  }
  std::mutex mu;
  std::vector<std::string> calls;
};

}  // namespace tun2socks::testing
