// Test helper of the structured log: the lines written while a capture is
// alive, instead of standard error.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/log.h"

namespace slog {

// Takes over the sink for its lifetime, then restores standard error.
class LogCapture {
 public:
  LogCapture() {
    SetSink([this](std::string_view l) {
      std::lock_guard lk(mu_);
      lines_.emplace_back(l);
    });
  }
  ~LogCapture() { SetSink(nullptr); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // The lines written so far.
  std::vector<std::string> Lines() {
    std::lock_guard lk(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace slog
