// Mux.Cool client workers: one carrier connection to the server (a flow
// through the outbound's proxy to v1.mux.cool) carrying many sessions.
//
// A worker takes sessions while it is not full; it can be retired (no new
// sessions; it closes once empty, after its unsent uplink drained, unless
// the runtime's hold hook keeps it), and a worker of its own serves one
// flow only.  A head-of-line meter per worker tells the picker when the
// worker's downlink deliveries block, so new sessions go elsewhere.
//
// Tasks per worker: the carrier (run by the factory), the output reader,
// the monitor, and one input task per session.
//
// Thread-safety: all public operations may be called from any thread.
#pragma once

#include <atomic>
#include <optional>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "platform/base/context.h"
#include "platform/base/sync.h"
#include "platform/base/task.h"
#include "platform/base/timer.h"
#include "platform/engine/destination.h"
#include "platform/engine/link.h"
#include "platform/engine/task_set.h"

namespace engine {

// Package settings, set at start (tests shorten them).
struct MuxSettings {
  base::Duration holBlockedLevel = base::milliseconds(500);
  base::Duration holLevelCap = base::seconds(1);
  int holSpawnLimit = 8;
  base::Duration retiredTick = base::seconds(2);
  base::Duration checkTick = base::seconds(16);
  base::Duration idleStuckAfter = base::seconds(30);
  base::Duration idleWaitMax = base::seconds(300);
  base::Duration cleanupEvery = base::seconds(30);
};
extern MuxSettings muxSettings;

struct MuxStrategy {
  uint32_t maxConcurrency = 8;   // live sessions per worker
  uint32_t maxConnection = 128;  // sessions per worker over its life
};

class ClientWorker;
// Asked by a retired, empty worker's monitor before it closes: keep it
// for another tick?  Installed once at start; must not block.
using MuxRetiredHook = std::function<bool(ClientWorker& w, bool uplinkBusy)>;
extern MuxRetiredHook muxRetiredWorkerHook;

// The carrier's context carries its worker under this key
// (a std::shared_ptr<ClientWorker>).
extern const base::ContextKey workerContextKey;
std::shared_ptr<ClientWorker> WorkerFromContext(const base::Context& ctx);

// The head-of-line meter: fills while deliveries block, drains while they
// do not.
class HolMeter {
 public:
  void Begin(base::TimePoint now);
  void End(base::TimePoint now);
  bool Blocked(base::TimePoint now) const;

 private:
  mutable std::mutex mu_;
  base::Duration level_{};  // guarded by mu_
  std::optional<base::TimePoint> at_;  // guarded by mu_
  bool writing_ = false;  // guarded by mu_
};

class ClientWorker : public std::enable_shared_from_this<ClientWorker> {
 public:
  // `carrier` is the worker's side: {downlink reader, uplink writer}.  The
  // worker's tasks run on `tasks` (when given); a worker whose tasks were
  // refused starts closed.
  static std::shared_ptr<ClientWorker> Start(Link carrier, MuxStrategy s, const void* owner,
                                             TaskSetPtr tasks = nullptr);
  ~ClientWorker();

  // Offers one session; false when the worker refuses it.
  bool Dispatch(const base::Context& ctx, const Link& link);
  void Retire();
  bool Retired() const { return retired_.load(); }
  bool Own() const { return own_.load(); }
  void MarkOwn() { own_.store(true); }
  const void* Owner() const { return owner_; }
  bool HeadOfLineBlocked() const { return hol_.Blocked(base::Now()); }
  bool IsFull() const;
  bool IsClosing() const;
  bool Closed() const { return done_->Fired(); }
  base::SignalPtr WaitClosed() const { return done_; }
  void Close() { done_->Fire(); }
  uint32_t TotalConnections() const;
  uint32_t ActiveConnections() const;
  // The carrier's failure, reported to the sessions when the worker closes.
  void SetFailure(base::Error e);
  const Link& carrier() const { return carrier_; }

 private:
  struct Session {
    uint16_t id = 0;
    Link link;  // the flow's side: {uplink reader, downlink writer}
    bool udp = false;
    Destination target;
    base::Context origin;
    base::SignalPtr done = base::Signal::Make();
  };
  using SessionPtr = std::shared_ptr<Session>;

  ClientWorker(Link carrier, MuxStrategy s, const void* owner, TaskSetPtr tasks);
  SessionPtr allocate(const Link& link, bool udp, const Destination& target);
  void closeSession(const SessionPtr& s, bool withError);
  void runInput(SessionPtr s);
  void runOutput();
  void runMonitor();
  bool idleDrainWait(base::TimePoint now);
  base::Error writeFrame(std::string frame);
  void exitSteps();

  const Link carrier_;
  const MuxStrategy strategy_;
  const void* const owner_;
  const TaskSetPtr tasks_;
  const base::SignalPtr done_ = base::Signal::Make();
  std::atomic<bool> retired_{false};
  std::atomic<bool> own_{false};
  std::atomic<bool> draining_{false};
  std::atomic<int32_t> inputs_{0};
  HolMeter hol_;

  mutable std::mutex smMu_;  // the session manager
  std::map<uint16_t, SessionPtr> sessions_;  // guarded by smMu_
  uint32_t count_ = 0;                       // guarded by smMu_: sessions ever allocated
  bool smClosed_ = false;                    // guarded by smMu_
  bool smRetired_ = false;                   // guarded by smMu_

  std::mutex failMu_;
  base::Error failErr_;  // guarded by failMu_

  std::mutex holdMu_;    // serialises the hold decision with End frames for unknown sessions
  bool holding_ = false; // guarded by holdMu_; set once

  // Monitor state (monitor task only).
  int32_t drainLast_ = 0;
  int drainStill_ = 0;
  bool idleWaiting_ = false;
  uint64_t idleReads_ = 0;
  base::TimePoint idleProgressAt_{};
  int holdBusy_ = 0;

  std::mutex tickMu_;
  base::CondVar tickCv_;  // woken by Retire (new period) and by done
  base::Duration tick_;             // guarded by tickMu_
  bool tickReset_ = false;          // guarded by tickMu_
};

}  // namespace engine
