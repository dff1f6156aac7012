// Uplink guards on the sockets the engine dials to proxy servers:
//
// - a retransmission limit (TCP_USER_TIMEOUT, 30 s) on every engine TCP
//   socket, so a connection whose data stays unacknowledged is dropped by
//   the kernel instead of hanging;
// - the ACK-loss watchdog: every carrier socket is sampled every tick; one
//   that keeps taking in segments from its server while no new byte reaches
//   the engine and nothing waits unread (the server re-sends what this
//   device already acknowledged: its acknowledgements are lost on the way)
//   is reset after a streak of 25 s, so the flows on it reconnect.
//
// Thread-safety: the watch's mutex guards its table and timer; samples and
// resets run on the timer's task after it is released.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/base/conn.h"
#include "platform/base/time.h"
#include "platform/base/timer.h"

namespace config {

// ---- Settings (read at each use) ----
extern std::atomic<int64_t> xrayUplinkUserTimeoutMs;  // 30 s
extern std::atomic<int64_t> xrayAcklossTickMs;        // 5 s
extern std::atomic<int64_t> xrayAcklossFireMs;        // 25 s
extern std::atomic<int64_t> xrayAcklossGapMs;         // 90 s

// The engine's socket control: TCP_USER_TIMEOUT on TCP sockets.
base::Error xrayUplinkRxtControl(int fd);

// One streak of one socket.
struct xrayAcklossState {
  bool primed = false;
  uint64_t rx = 0;    // segments with data taken in (duplicates included)
  uint64_t prog = 0;  // bytes the engine has read
  int ticks = 0;
  base::TimePoint start{}, last{};

  // One sample; true when the streak fires.
  bool step(base::TimePoint now, uint64_t rx, uint64_t prog, uint64_t nread, bool established);
};

struct xrayAcklossSample {
  uint64_t rx = 0;
  uint64_t prog = 0;
  uint64_t nread = 0;
  bool established = false;
};
using xrayAcklossSampler = std::function<std::optional<xrayAcklossSample>(const base::StreamConnPtr&)>;

// The kernel's view (TCP_INFO, SIOCINQ).
std::optional<xrayAcklossSample> xrayAcklossKernel(const base::StreamConnPtr& c);

class xrayAcklossWatch {
 public:
  explicit xrayAcklossWatch(xrayAcklossSampler sample = xrayAcklossKernel) : sample_(std::move(sample)) {}
  ~xrayAcklossWatch();

  void watch(const base::StreamConnPtr& c, std::string tag);
  size_t size();
  // One sweep now; answers how many sockets were reset.
  int sweep();
  int64_t closed() const { return closed_.load(); }
  // True once this watch wrote its announce line.
  bool announced() const { return announced_.load(); }

 private:
  struct carrier {
    std::weak_ptr<base::StreamConn> conn;
    std::string tag;
    xrayAcklossState st;
  };
  void armLocked();
  void abort(const base::StreamConnPtr& c, const carrier& k, base::TimePoint now);
  void announce();

  xrayAcklossSampler sample_;
  std::mutex mu_;
  // Streak states are touched by the sweep only.
  std::map<uint64_t, std::shared_ptr<carrier>> conns_;  // guarded by mu_
  uint64_t next_ = 0;                  // guarded by mu_
  base::Timer timer_;                  // guarded by mu_
  bool armed_ = false;                 // guarded by mu_
  std::atomic<int64_t> closed_{0};
  std::atomic<bool> announced_{false};
  uint64_t logOwner_ = 0;
};

// The line that says, once, which guards run: written at the first socket a
// watch takes in while the route log has a file.
std::string xrayUplinkGuardsLine();

// The process-wide watch the dial hook feeds.
xrayAcklossWatch& xrayAcklossWatchNow();

}  // namespace config
