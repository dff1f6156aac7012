/*
 * Moves a non-empty core log aside to its ".prev" name and opens an empty one, and composes two
 * notes for the route log. rotate opens the current file, decides from its size, identity and age,
 * and passes the new file to remember, so the next call can recognise it. One mutex covers the
 * whole decision and the file operations, and rotateSingboxLog shares one process-wide instance.
 */
#include "core/config/routelog/corelog.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include "core/config/routelog/routelog.h"
#include "core/config/supervision/statefile.h"

namespace config {

CoreLogRotation::CoreLogRotation(Clock clock_) : clock(std::move(clock_)) {}

std::chrono::steady_clock::time_point CoreLogRotation::nowLocked() const {
  return clock ? clock() : std::chrono::steady_clock::now();
}

void CoreLogRotation::remember(int fd) {
  struct stat st {};
  // On failure the earlier identity and time stay together, so a half-updated memory cannot match
  // a file.
  if (::fstat(fd, &st) != 0) return;
  have = true;
  dev = st.st_dev;
  ino = st.st_ino;
  at = nowLocked();
}

void CoreLogRotation::rotate(const std::string& path, bool force) {
  if (path.empty()) return;
  std::lock_guard<std::mutex> lk(mu);

  auto cur = openStateLogNoFollow(path, O_RDONLY, false, 0);
  if (!cur.ok()) {
    if (!IsNotExist(cur.error())) {
      if (force) return;
      // A link or an untrusted file in the log's place: take the name back.
      (void)removeStateFileNoFollow(path);
    }
  } else {
    struct stat st {};
    if (::fstat(cur->get(), &st) != 0) return;
    // The time rule needs the same device and inode: 29 s after remember the file is kept, at 30 s
    // it rotates, and a replaced file rotates at once.
    if (!force && have && st.st_dev == dev && st.st_ino == ino && nowLocked() - at < kMinInterval) return;
    if (st.st_size == 0) {
      remember(cur->get());
      return;
    }
    cur->reset();
    size_t slash = path.rfind('/');
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    if (renameStateFileNoFollow(path, name + ".prev")) (void)removeStateFileNoFollow(path);
  }

  auto fresh = openStateLogNoFollow(path, O_WRONLY | O_APPEND, true, stateFileMode);
  if (fresh.ok()) remember(fresh->get());
}

void rotateSingboxLog(bool force) {
  // Never destroyed: a route report still being written at exit rotates.
  static auto& rotation = *new CoreLogRotation;
  rotation.rotate(singboxLogPath(), force);
}

void LogDeferredUDPVerdict(const base::Error& err) {
  // The stamp is written here, so appendRouteLog finds it and adds none; LogIPv6Refused leaves its
  // stamp to appendRouteLog.
  appendRouteLog(fmt::format(
      "[{}] [udp] the connect-time UDP probe finished after CONNECTED and FAILED ({}) — new UDP flows now use the "
      "DNS-over-TCP fallback (QUIC/HTTP3, calls and games off until the next connect or network change)",
      logStampOf(logClock()), err.Text()));
}

void LogIPv6Refused(std::string_view answer, int64_t count) {
  appendRouteLog(fmt::format(
      "[ipv6] refused an IPv6 packet from the TUN before lwIP (no IPv6 through the tunnel): {}, {} refused in this "
      "tunnel process",
      answer, count));
}

}  // namespace config
