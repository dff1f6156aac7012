// Test doubles for the extension's tests: a system side that records the
// settings it is given, a packet flow that records writes, and a recorder of
// log lines and method-channel calls.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/methods/methods.h"
#include "extension/logging.h"
#include "platform/netext/provider.h"
#include "platform/base/sync.h"

namespace extension::testing {

class FakeHost : public netext::ProviderHost {
 public:
  std::optional<std::string> ApplySettings(const netext::PacketTunnelNetworkSettingsPtr& s) override {
    if (onApply) onApply();
    std::lock_guard lk(mu);
    applied.push_back(s);
    cv.notify_all();
    return failWith;
  }
  void ProviderCancelled(const netext::NSErrorPtr& e) override {
    std::lock_guard lk(mu);
    cancels++;
    lastCancel = e;
  }
  std::string DefaultPathDescription() override { return "satisfied (test0)"; }
  // Waits until `n` settings were applied.
  bool WaitApplied(size_t n) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, std::chrono::seconds(10), [&] { return applied.size() >= n; });
  }
  size_t AppliedCount() {
    std::lock_guard lk(mu);
    return applied.size();
  }
  std::mutex mu;
  base::CondVar cv;
  std::vector<netext::PacketTunnelNetworkSettingsPtr> applied;
  std::optional<std::string> failWith;
  // Runs at the start of every apply, on the settings thread (set before
  // the applies it is meant for).
  std::function<void()> onApply;
  int cancels = 0;
  netext::NSErrorPtr lastCancel;
};

class FakeFlow : public netext::PacketFlow {
 public:
  void ReadPackets(ReadHandler) override { reads++; }
  void WritePackets(const std::vector<std::span<const uint8_t>>& packets, const std::vector<int>& protocols) override {
    std::lock_guard lk(mu);
    for (auto& p : packets) written.emplace_back(p.begin(), p.end());
    for (int p : protocols) protos.push_back(p);
  }
  std::mutex mu;
  std::vector<std::vector<uint8_t>> written;
  std::vector<int> protos;
  std::atomic<int> reads{0};
};

// Records the log lines and the calls of some methods while it lives.  A
// method call still running when it is destroyed records into state that
// outlives it.
class Recorder {
 public:
  explicit Recorder(std::vector<std::string> methods) : methods_(std::move(methods)) {
    extlog::SetLineHook([st = st_](extlog::Level, const std::string& line) {
      std::lock_guard lk(st->mu);
      st->lines.push_back(line);
    });
    for (const auto& m : methods_) {
      vestrel::SetMethodHandler(m, [st = st_, m](std::string_view input) -> base::Result<std::string> {
        std::lock_guard lk(st->mu);
        st->calls.push_back(m + "(" + std::string(input) + ")");
        return std::string();
      });
    }
  }
  ~Recorder() {
    extlog::SetLineHook(nullptr);
    for (const auto& m : methods_) vestrel::SetMethodHandler(m, nullptr);
  }
  std::vector<std::string> lines() {
    std::lock_guard lk(st_->mu);
    return st_->lines;
  }
  std::vector<std::string> calls() {
    std::lock_guard lk(st_->mu);
    return st_->calls;
  }
  int Count(const std::string& line) {
    int n = 0;
    for (const auto& l : lines()) n += l == line;
    return n;
  }
  int CountPrefix(const std::string& prefix) {
    int n = 0;
    for (const auto& l : lines()) n += l.rfind(prefix, 0) == 0;
    return n;
  }

 private:
  struct State {
    std::mutex mu;
    std::vector<std::string> lines;
    std::vector<std::string> calls;
  };
  std::vector<std::string> methods_;
  std::shared_ptr<State> st_ = std::make_shared<State>();
};

}  // namespace extension::testing
