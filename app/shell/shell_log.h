// The shell's system log: one line per event, written to the structured
// log at the given level.  Tests read the lines through a capture.
//
// Thread-safety: ShellLog may run on any thread; a capture is installed
// and removed while no other thread logs.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/log.h"

namespace appshell {

void ShellLog(std::string_view line, slog::Level level = slog::Level::Info);

// Collects the shell's log lines while it lives (tests).
class ShellLogCapture {
 public:
  ShellLogCapture();
  ~ShellLogCapture();
  ShellLogCapture(const ShellLogCapture&) = delete;
  ShellLogCapture& operator=(const ShellLogCapture&) = delete;
  std::vector<std::string> lines() const;
  bool has(std::string_view line) const;
  void clear();
};

}  // namespace appshell
