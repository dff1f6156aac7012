// The core log's rotation and the route-log notes of the packet path.
//
// The core log is the route log's file ("roska-singbox.log", see
// routelog.h).  A rotation keeps exactly one older generation beside it,
// the same path followed by ".prev", and starts an empty log.  Every file
// operation goes through the state-file layer.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/base/errors.h"

namespace config {

// Rotation with its memory of the last log it created or found empty.
class CoreLogRotation {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  static constexpr std::chrono::seconds kMinInterval{30};

  // `clock` drives the 30 s rule; empty means the steady clock.
  explicit CoreLogRotation(Clock clock = {});

  // Rotates the log at `path`.  With `force` (the start of a configuration
  // check) a non-empty log is always rotated, and a log that cannot be
  // opened (a link, an untrusted file) is left alone.  Without it (a core
  // build) the same file created or found empty by a rotation less than
  // 30 s ago is kept, and a log that cannot be opened is removed and
  // started afresh.  An empty log is kept as it is.
  void rotate(const std::string& path, bool force);

 private:
  std::chrono::steady_clock::time_point nowLocked() const;
  void remember(int fd);

  std::mutex mu;
  bool have = false;
  dev_t dev = 0;
  ino_t ino = 0;
  std::chrono::steady_clock::time_point at{};
  const Clock clock;
};

// Rotates the process's core log (`singboxLogPath`).  Called with force by
// the start of "ParseTunnelConfig" (which holds routeLogMu), without by
// every fresh core build.
void rotateSingboxLog(bool force);

// "[hh:mm:ss] [udp] the connect-time UDP probe finished after CONNECTED and
// FAILED (<err>) — ..." into the route log.
void LogDeferredUDPVerdict(const base::Error& err);

// "[ipv6] refused an IPv6 packet from the TUN before lwIP (...): <answer>,
// <count> refused in this tunnel process" into the route log.
void LogIPv6Refused(std::string_view answer, int64_t count);

}  // namespace config
