/*
 * Sends each line to the structured log and, while a capture exists, also keeps a copy in one list
 * shared by the whole program.
 */
#include "app/shell/shell_log.h"

#include <algorithm>
#include <mutex>

namespace appshell {

namespace {
std::mutex captureLock;
std::vector<std::string>* captured = nullptr;  // guarded by captureLock
}  // namespace

void ShellLog(std::string_view line, slog::Level level) {
  {
    // Released before the line is logged, so writing the log does not hold up a reader of the
    // capture.
    std::lock_guard<std::mutex> g(captureLock);
    if (captured) captured->emplace_back(line);
  }
  slog::detail::log(level, line);
}

ShellLogCapture::ShellLogCapture() {
  std::lock_guard<std::mutex> g(captureLock);
  captured = new std::vector<std::string>();
}

ShellLogCapture::~ShellLogCapture() {
  std::lock_guard<std::mutex> g(captureLock);
  delete captured;
  captured = nullptr;
}

std::vector<std::string> ShellLogCapture::lines() const {
  std::lock_guard<std::mutex> g(captureLock);
  return captured ? *captured : std::vector<std::string>{};
}

bool ShellLogCapture::has(std::string_view line) const {
  // `lines` takes the lock itself; holding it here as well would deadlock. The match is on whole
  // lines.
  auto all = lines();
  return std::find(all.begin(), all.end(), line) != all.end();
}

void ShellLogCapture::clear() {
  std::lock_guard<std::mutex> g(captureLock);
  if (captured) captured->clear();
}

}  // namespace appshell
