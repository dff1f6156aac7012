// The engine's log as the client runs it: standard error without the
// engine's deprecation notices, and the engine's error-log file bound to the
// client's own core log through a writer that refuses unsafe files, keeps
// only useful engine lines and rate-limits the noisy ones.
#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <mutex>

#include "core/config/routelog/loggate.h"
#include "core/config/routelog/routelog.h"
#include "core/config/supervision/statefile.h"
#include "core/config/xraycore/xray_transport.h"
#include "platform/engine/log.h"

namespace config {

// Matches anywhere in the line. The standard-error handler and the core log filter both use it, so
// they drop the same notices.
bool xrayDeprecationNotice(std::string_view text) { return text.find(" is deprecated") != std::string_view::npos; }

// Returns the text to write and whether to keep the line. Line ends are trimmed first, since the
// start banner is recognised by its last word. Notices are dropped before the gates, so they never
// count against a rate limit.
std::pair<std::string, bool> xrayEngineLine(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  std::string out(line);
  if (line.ends_with(" started") && (line.find("Xray ") != std::string_view::npos)) return {"", false};
  if (xrayDeprecationNotice(line)) return {"", false};
  // The gate works on a key made from the line, so lines that differ only in a detail such as
  // "timeout 3s" and "timeout 4s" can share one limit. A passed line carries the gate's suffix.
  auto gated = [&](logGate& g) -> std::pair<std::string, bool> {
    auto [suffix, pass] = g.passOpt(gateKey(line), line, false);
    if (!pass) return {"", false};
    return {out + suffix, true};
  };
  if (line.find("error ping ") != std::string_view::npos) return gated(enginePingLogGate());
  if (line.find("failed to handler mux client connection") != std::string_view::npos) return gated(muxErrLogGate());
  return {out, true};
}

// The writer owns the descriptor from here on and closes it in Close or the destructor.
xrayStateLogWriter::xrayStateLogWriter(int fd) : fd_(fd) {}

xrayStateLogWriter::~xrayStateLogWriter() { (void)Close(); }

// Returns null if the file cannot be opened. release() hands the descriptor over, so only the
// writer closes it.
std::unique_ptr<xrayStateLogWriter> xrayOpenStateLog(const std::string& path) {
  auto f = openStateLogNoFollow(path, O_WRONLY | O_APPEND, true, 0644);
  if (!f.ok()) return nullptr;
  return std::unique_ptr<xrayStateLogWriter>(new xrayStateLogWriter(f->release()));
}

// Filtering and stamping happen before the lock. The line goes out in one write call, and after
// Close it is dropped without an error.
base::Error xrayStateLogWriter::Write(std::string_view line) {
  auto [kept, keep] = xrayEngineLine(line);
  if (!keep) return {};
  std::string text = "[" + logStampOf(logClock()) + "] " + kept + "\n";
  std::lock_guard lk(mu_);
  if (fd_ >= 0) (void)!::write(fd_, text.data(), text.size());
  return {};
}

base::Error xrayStateLogWriter::Close() {
  std::lock_guard lk(mu_);
  if (fd_ < 0) return base::NewError("xray error log: not open");
  ::close(fd_);
  // Cleared under the lock that Write takes, so a late line cannot go to a descriptor number
  // reused for another file. A second Close reports "not open".
  fd_ = -1;
  return {};
}

void xrayQuietStdout(std::string_view line) {
  if (!xrayDeprecationNotice(line)) engine::LogToStderr(line);
}

// Makes the instance's handler the process-wide one; an instance without a handler leaves the
// current one in place.
void xrayAdoptGlobals(const xrayInstancePtr& inst) {
  if (!inst || !inst->engine()) return;
  if (const auto& h = inst->engine()->LogHandler()) engine::SetLogHandler(h);
}

void installXrayEngineLog() {
  engine::SetLogHandler(xrayQuietStdout);
  engine::RegisterFileLogCreator([](const std::string& path) -> base::Result<engine::LogHandler> {
    // Copies of the handler share this writer, and the file closes when the last copy is gone.
    std::shared_ptr<xrayStateLogWriter> w = xrayOpenStateLog(path);
    if (!w) return base::NewError(fmt::format("xray error log \"{}\": not a safe, writable file", path));
    return engine::LogHandler([w](std::string_view line) { (void)w->Write(line); });
  });
}

}  // namespace config
