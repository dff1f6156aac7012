/*
 * Keeps the reconnect verdict both in a set of atomics and in a one-line JSON state file, and
 * reads that file back. A write stores the flags, formats a line from them with the current clock
 * and writes the file, all under reconnectStateMu(); a clear resets flags and removes the file
 * under the same lock. That mutex is not recursive, so code that already holds it has to call the
 * Locked variants. Reading works from the file alone and consults none of the atomics.
 */
#include "core/config/supervision/reconnect_state.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include <fmt/format.h>

#include "core/config/routelog/routelog.h"
#include "core/config/supervision/statefile.h"
#include "core/config/supervision/supervision_clock.h"

namespace config {

std::atomic<bool> verdictWritten{false};
std::atomic<bool> verdictAlive{false};
std::atomic<bool> verdictReconnecting{false};
std::atomic<bool> verdictEscalate{false};
std::atomic<int32_t> verdictAcct{0};
std::atomic<bool> verdictReq{false};
std::atomic<int64_t> verdictEpoch{0};

// The mutex is allocated once and never deleted, so code still running during static destruction
// can lock it.
std::mutex& reconnectStateMu() {
  static std::mutex* mu = new std::mutex();
  return *mu;
}

namespace {

struct SplitPath {
  std::string dir;
  std::string name;
};

SplitPath splitPath(const std::string& path) {
  std::filesystem::path p(path);
  return {p.parent_path().string(), p.filename().string()};
}

}  // namespace

std::string formatReconnectState(bool alive, bool reconnecting, bool escalate, int32_t acct, bool req,
                                 int64_t tsMs) {
  // Each optional member brings its own trailing comma and "ts" closes every line, so the JSON
  // stays valid with none of them or all three.
  std::string opt;
  if (escalate) opt += "\"escalate\":true,";
  if (!alive && acct == 402) opt += "\"acct\":402,";
  if (!alive && req) opt += "\"req\":true,";
  return fmt::format("{{\"alive\":{},\"reconnecting\":{},{}\"ts\":{}}}", alive, reconnecting, opt, tsMs);
}

void writeReconnectStateLocked(bool alive, bool reconnecting, bool escalate) {
  verdictAlive.store(alive);
  verdictReconnecting.store(reconnecting);
  verdictEscalate.store(escalate);
  verdictWritten.store(true);
  // The reset has to come before the line is formatted, because the format call below loads both
  // values again.
  if (alive) {
    verdictAcct.store(0);
    verdictReq.store(false);
  }
  std::string line = formatReconnectState(alive, reconnecting, escalate, verdictAcct.load(), verdictReq.load(),
                                          supervisionUnixMilli());
  // A failure leaves the previous file; the next re-stamp tries again.
  (void)writeStateFileNoFollow(stateFilePath(kReconnectStateName), line, stateFileMode);
}

void writeReconnectStateEsc(bool alive, bool reconnecting, bool escalate) {
  std::lock_guard lk(reconnectStateMu());
  writeReconnectStateLocked(alive, reconnecting, escalate);
}

bool reconnectStateTrustedOwner(const struct stat& st) { return st.st_uid == ::geteuid() || st.st_uid == 0; }

base::Result<std::string> readReconnectStateFile() {
  auto [dir, name] = splitPath(stateFilePath(kReconnectStateName));
  auto root = openReconnectStateRoot(dir);
  if (!root) return root.error();
  struct stat st {};
  if (::fstatat(root->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return base::SysErr("lstat " + name, errno);
  }
  if (!S_ISREG(st.st_mode) || !reconnectStateTrustedOwner(st)) return ErrNoPrivateDir();
  // O_NONBLOCK keeps the open from waiting for a writer if the name has become a FIFO since the
  // lookup; O_NOFOLLOW makes a link fail here.
  FileHandle f(::openat(root->get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!f.valid()) return base::SysErr("open " + name, errno);
  struct stat fst {};
  if (::fstat(f.get(), &fst) != 0) return base::SysErr("stat " + name, errno);
  // The opened file must be the one that was looked up.
  if (fst.st_dev != st.st_dev || fst.st_ino != st.st_ino || !S_ISREG(fst.st_mode)) return ErrNoPrivateDir();
  std::string out;
  // The buffer starts at the full limit and is cut to the bytes received. read() may deliver less
  // than asked, so the loop goes on until end of file or a full buffer; a longer file is cut at
  // the limit without an error.
  out.resize(kReconnectStateReadLimit);
  size_t got = 0;
  while (got < out.size()) {
    ssize_t n = ::read(f.get(), out.data() + got, out.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::SysErr("read " + name, errno);
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  out.resize(got);
  return out;
}

void removeReconnectStateFile() { (void)removeStateFileNoFollow(stateFilePath(kReconnectStateName)); }

// verdictAlive and verdictReconnecting keep their last values, so they describe a current verdict
// only while verdictWritten is true.
void clearReconnectStateLocked() {
  verdictWritten.store(false);
  verdictEscalate.store(false);
  verdictAcct.store(0);
  verdictReq.store(false);
  verdictEpoch.store(0);
  removeReconnectStateFile();
}

void clearReconnectState() {
  std::lock_guard lk(reconnectStateMu());
  clearReconnectStateLocked();
}

void ClearStaleReconnectState() {
  std::lock_guard lk(reconnectStateMu());
  // The flag is tested under the lock, so no writer can put a fresh file in place between the test
  // and the removal.
  if (!verdictWritten.load()) removeReconnectStateFile();
}

}  // namespace config
