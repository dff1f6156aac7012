// The URL-test history store: the last test result of each outbound tag.
//
// Thread-safety: all operations may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace singbox {

struct URLTestHistory {
  std::chrono::system_clock::time_point time;
  uint16_t delayMs = 0;
};

class HistoryStore {
 public:
  std::optional<URLTestHistory> Load(const std::string& tag) const {
    std::lock_guard<std::mutex> l(mu_);
    auto it = byTag_.find(tag);
    if (it == byTag_.end()) return std::nullopt;
    return it->second;
  }
  void Store(const std::string& tag, URLTestHistory h) {
    std::lock_guard<std::mutex> l(mu_);
    byTag_[tag] = h;
  }
  void Delete(const std::string& tag) {
    std::lock_guard<std::mutex> l(mu_);
    byTag_.erase(tag);
  }

 private:
  mutable std::mutex mu_;
  std::map<std::string, URLTestHistory> byTag_;  // guarded by mu_
};

}  // namespace singbox
