// The start watch: follows the status changes of one connection from its
// creation, so that no change of a start made right after it goes unseen.
//
//   auto w = StartWatch::Make(conn, clock);
//   conn->startTunnel(opts);
//   w->nextChange(1000);   // a change arrived, the watch finished, or 1 s passed
//   w->finish();
//
// Thread-safety: the change handler runs on the posting thread; nextChange
// runs on the owner's task; finish may run on either.  `mu` guards the flags.
#pragma once

#include <functional>
#include <memory>
#include <mutex>

#include "app/tunnel/clock.h"
#include "app/tunnel/profiles.h"
#include "platform/base/sync.h"

namespace apptunnel {

class StartWatch : public std::enable_shared_from_this<StartWatch> {
 public:
  static std::shared_ptr<StartWatch> Make(ConnectionPtr conn, Clock* clock);
  ~StartWatch();
  StartWatch(const StartWatch&) = delete;
  StartWatch& operator=(const StartWatch&) = delete;

  int statusNow() { return conn_->status(); }
  // Returns when a change arrived since the last look, when the watch is
  // finished, or after maxMs.
  void nextChange(int64_t maxMs);
  // Ends the observation and lets a waiting nextChange return.
  void finish();

  bool seen();
  void markSeen();
  // Clears `changed` before a look at the status.
  void clearChanged();

 private:
  StartWatch(ConnectionPtr conn, Clock* clock) : conn_(std::move(conn)), clock_(clock) {}
  void onChange();

  ConnectionPtr conn_;
  Clock* clock_;
  std::mutex mu_;
  base::CondVar cv_;
  bool observing_ = false;  // the registration is in place; guarded by mu_
  uint64_t token_ = 0;      // guarded by mu_
  bool seen_ = false;       // seen at 2, 3 or 4; guarded by mu_
  bool changed_ = false;    // a change since the last look; guarded by mu_
};

}  // namespace apptunnel
