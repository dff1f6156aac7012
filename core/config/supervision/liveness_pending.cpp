/*
 * Passes the newest pending line from the publisher to a log collection, through the companion
 * file when a log directory is set and through memory otherwise. One process-wide record remembers
 * the line published last, to skip repeats, and the line returned last, so that a collection does
 * not get it twice in a row.
 */
#include "core/config/supervision/liveness_pending.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "core/config/routelog/routelog.h"
#include "core/config/supervision/statefile.h"

namespace config {
namespace {

constexpr size_t kPendingReadLimit = 2048;

struct PendingRecord {
  std::mutex mu;  // pendingLineMu: guards the fields and the file's writes
  // Tells "nothing published yet" from an empty last line, so a first clearing call still empties
  // a file left by an earlier process.
  bool published = false;
  std::string last;      // the line published last
  std::string inMemory;  // the pending line while no log directory is set
  std::string returned;  // the line returned last to a collection
};

PendingRecord& pendingRec() {
  static PendingRecord* r = new PendingRecord();
  return *r;
}

std::string_view trimSpace(std::string_view s) {
  auto sp = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && sp(s.front())) s.remove_prefix(1);
  while (!s.empty() && sp(s.back())) s.remove_suffix(1);
  return s;
}

// Writes at explicit offsets from 0, carrying on after a short write and retrying when a signal
// interrupts.
bool writeAll(int fd, std::string_view data) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::pwrite(fd, data.data() + off, data.size() - off, static_cast<off_t>(off));
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    off += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

std::string livenessPendingPath() { return singboxLogPath() + ".live"; }

void publishLivenessPending(std::string_view line) {
  auto& r = pendingRec();
  std::lock_guard lk(r.mu);
  if (r.published && r.last == line) return;
  r.published = true;
  r.last = std::string(line);
  if (singboxLogDirGet().empty()) {
    r.inMemory = std::string(line);
    return;
  }
  // Creation is allowed only for a line with text, so clearing never makes a new file.
  auto f = openStateLogNoFollow(livenessPendingPath(), O_WRONLY, !line.empty(), stateFileMode);
  if (!f) return;
  // Emptied first, or a shorter line would leave the tail of the longer one behind it.
  if (::ftruncate(f->get(), 0) != 0) return;
  if (!line.empty()) {
    std::string data(line);
    data += '\n';
    (void)writeAll(f->get(), data);
  }
}

std::string livenessPendingLine() {
  std::string line;
  bool fromFile = !singboxLogDirGet().empty();
  if (fromFile) {
    auto f = openStateLogNoFollow(livenessPendingPath(), O_RDONLY, false, 0);
    if (!f) return "";
    std::string buf(kPendingReadLimit, '\0');
    size_t got = 0;
    while (got < buf.size()) {
      ssize_t n = ::read(f->get(), buf.data() + got, buf.size() - got);
      if (n < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (n == 0) break;
      got += static_cast<size_t>(n);
    }
    buf.resize(got);
    line = std::string(trimSpace(buf));
  }
  auto& r = pendingRec();
  std::lock_guard lk(r.mu);
  // Memory is read only under the mutex, which also covers the comparison and the update of the
  // returned line.
  if (!fromFile) line = r.inMemory;
  // The text was trimmed, so a break found here lies inside it and means more than one line.
  if (line.empty() || line == r.returned || line.find('\r') != std::string::npos ||
      line.find('\n') != std::string::npos || line.find(kLivenessPendingMarker) == std::string::npos) {
    return "";
  }
  r.returned = line;
  return line + "\n";
}

}  // namespace config
