// Test helpers of the split bypass: a tunnel packet listener that records
// what its sockets carried and answers from the destination, and small
// loopback servers.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/config/routelog/routelog.h"
#include "core/config/splitbypass/splitbypass.h"
#include "core/config/transport/transport.h"
#include "platform/base/sysnet.h"
#include "tests/support/support.h"
#include "platform/base/sync.h"

namespace config::splittest {

inline std::string str(std::span<const uint8_t> b) { return std::string(b.begin(), b.end()); }
inline std::span<const uint8_t> bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// A tunnel leg: every datagram written is recorded and answered, from its
// destination, with `reply(data)` (no answer when that is empty).
class FakeTunnelSocket : public base::PacketSocket {
 public:
  std::function<std::string(const std::string&)> reply = [](const std::string& d) { return "tunnel:" + d; };

  base::ReadFromResult ReadFrom(std::span<uint8_t> buf) override {
    std::unique_lock lk(mu_);
    for (;;) {
      if (closed_) return {0, {}, base::ErrClosed()};
      if (failReads_) return {0, {}, base::NewError("leg broke")};
      if (!q_.empty()) {
        auto [data, from] = std::move(q_.front());
        q_.pop_front();
        const size_t n = std::min(buf.size(), data.size());
        std::memcpy(buf.data(), data.data(), n);
        return {n, from, {}};
      }
      if (rdl_ && base::Now() >= *rdl_) return {0, {}, base::ErrTimeout()};
      if (rdl_) {
        cv_.wait_until(lk, *rdl_);
      } else {
        cv_.wait(lk);
      }
    }
  }
  base::IoResult WriteTo(std::span<const uint8_t> data, const base::AddrPort& to) override {
    std::lock_guard lk(mu_);
    if (closed_) return {0, base::ErrClosed()};
    written.push_back({str(data), to});
    std::string r = reply(str(data));
    if (!r.empty()) q_.push_back({r, to});
    cv_.notify_all();
    return {data.size(), {}};
  }
  base::Error Close() override {
    std::lock_guard lk(mu_);
    closed_ = true;
    cv_.notify_all();
    return {};
  }
  base::NetAddr LocalAddr() const override { return {"udp", "10.255.0.1:1"}; }
  base::Error SetReadDeadline(base::Deadline d) override {
    std::lock_guard lk(mu_);
    rdl_ = d;
    cv_.notify_all();
    return {};
  }
  base::Error SetWriteDeadline(base::Deadline d) override {
    std::lock_guard lk(mu_);
    wdl = d;
    return {};
  }
  // Makes reads fail from now on.
  void Break() {
    std::lock_guard lk(mu_);
    failReads_ = true;
    cv_.notify_all();
  }
  std::vector<std::pair<std::string, base::AddrPort>> Written() {
    std::lock_guard lk(mu_);
    return written;
  }
  bool closed() {
    std::lock_guard lk(mu_);
    return closed_;
  }

  base::Deadline wdl;

 private:
  std::mutex mu_;
  base::CondVar cv_;
  std::deque<std::pair<std::string, base::AddrPort>> q_;
  std::vector<std::pair<std::string, base::AddrPort>> written;
  base::Deadline rdl_;
  bool closed_ = false;
  bool failReads_ = false;
};

// The tunnel's packet listener: hands out FakeTunnelSockets, optionally
// waiting at a gate first or failing.
class FakeTunnelListener : public PacketSocketListener {
 public:
  base::Result<base::PacketSocketPtr> ListenPacket(const base::Context&) const override {
    std::unique_lock lk(mu_);
    opens_++;
    cv_.notify_all();
    cv_.wait(lk, [&] { return !held_; });
    if (fail_) return base::NewError("no tunnel socket");
    auto s = std::make_shared<FakeTunnelSocket>();
    sockets_.push_back(s);
    cv_.notify_all();
    return base::PacketSocketPtr(s);
  }
  void Hold() {
    std::lock_guard lk(mu_);
    held_ = true;
  }
  void Release() {
    std::lock_guard lk(mu_);
    held_ = false;
    cv_.notify_all();
  }
  void Fail() {
    std::lock_guard lk(mu_);
    fail_ = true;
  }
  int opens() const {
    std::lock_guard lk(mu_);
    return opens_;
  }
  // Waits (bounded) until `n` opens were asked for.
  bool WaitOpens(int n) const {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, std::chrono::seconds(10), [&] { return opens_ >= n; });
  }
  std::shared_ptr<FakeTunnelSocket> socket(size_t i) const {
    std::lock_guard lk(mu_);
    return i < sockets_.size() ? sockets_[i] : nullptr;
  }

 private:
  mutable std::mutex mu_;
  mutable base::CondVar cv_;
  mutable int opens_ = 0;
  mutable std::vector<std::shared_ptr<FakeTunnelSocket>> sockets_;
  bool held_ = false;
  bool fail_ = false;
};

using testsupport::Eventually;

// Resets the process-wide list after each test and keeps route-log lines
// in memory.
class SplitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetSplitTunnelBypass("");
    (void)drainRouteLog();
  }
  void TearDown() override { SetSplitTunnelBypass(""); }
  // Route-log lines written since the last call that contain `needle`.
  std::vector<std::string> logLines(const std::string& needle) {
    log_ += drainRouteLog();
    std::vector<std::string> out;
    size_t i = 0;
    while (i < log_.size()) {
      size_t j = log_.find('\n', i);
      if (j == std::string::npos) j = log_.size();
      std::string line = log_.substr(i, j - i);
      if (line.find(needle) != std::string::npos) out.push_back(line);
      i = j + 1;
    }
    return out;
  }

 private:
  std::string log_;
};

}  // namespace config::splittest
