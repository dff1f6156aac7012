// The quit sequence's steps; all of them run on the queue "quit.stopper".
#include "app/lifecycle/quit_stopper.h"

#include <fmt/format.h>
#include <unistd.h>

#include <mutex>
#include <vector>

#include "app/common/serial_queue.h"
#include "platform/base/log.h"
#include "platform/base/task.h"
#include "platform/base/sync.h"
#include "platform/base/timer.h"

namespace applifecycle {
namespace {

int64_t msSince(base::TimePoint t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(base::Now() - t).count();
}

}  // namespace

// State and steps of one quit. Reads, saves and status callbacks arrive on other threads and hand
// their results to q, so the sequence's own fields need no lock.
struct QuitStopper::Impl : std::enable_shared_from_this<Impl> {
  QuitStopperDeps deps;

  std::mutex lock;
  // Guarded by `lock`:
  bool quittingFlag = false;
  int64_t starts = 0;
  // Counts up and is never lowered, so comparing it with endsAtRead shows whether a start ended
  // since a read began.
  int64_t startsEnded = 0;
  int64_t clears = 0;

  // Everything below lives on `q`.
  bool began = false;
  bool finished = false;
  // Set by the first read's reply, even a failed one, and kept from then on; it also picks the
  // wording when the sequence gives up.
  bool answered = false;
  base::TimePoint t0 = base::Now();
  double bound = 1.5;
  std::vector<vpnprofiles::ConnectionPtr> watched;
  std::vector<uint64_t> tokens;  // one per watched connection, same order
  bool reading = false;
  base::TimePoint lastRead = base::Now();
  int64_t endsAtRead = 0;
  base::TimePoint lastStop = base::Now();
  int64_t stopped = 0;
  int64_t saving = 0;
  int64_t dropped = 0;
  bool timerRunning = false;
  std::function<void(const std::string&)> done;

  // Profile reads and saves run on tasks of their own; the stopper waits
  // for them before it goes, since they use the store.
  std::mutex taskMu;
  base::CondVar taskCv;
  int tasks = 0;  // guarded by taskMu

  // Declared last so that it is destroyed first: its thread is joined while the fields its work
  // uses still exist.
  appcommon::SerialQueue q{"quit.stopper"};

  // The count rises before the task is spawned, so the destructor's wait cannot miss one about to
  // run. It falls under taskMu together with the notify, so the waiter cannot free this object
  // between the two.
  void runTask(const char* name, std::function<void()> fn) {
    {
      std::lock_guard<std::mutex> l(taskMu);
      ++tasks;
    }
    base::spawn(name, [this, fn = std::move(fn)] {
      fn();
      std::lock_guard<std::mutex> l(taskMu);
      --tasks;
      taskCv.notify_all();
    });
  }

  explicit Impl(QuitStopperDeps d) : deps(std::move(d)) {
    if (!deps.log) deps.log = [](const std::string& line) { slog::Info(line); };
  }

  void removeObservers() {
    for (size_t i = 0; i < watched.size() && i < tokens.size(); ++i) watched[i]->unobserve(tokens[i]);
    tokens.clear();
  }

  void startQuit(std::function<void(const std::string&)> completion, double b, bool startInFlight) {
    if (began) return;
    began = true;
    done = std::move(completion);
    bound = b;
    t0 = base::Now();
    deps.log(std::string("[quit] stopping the VPN before the quit") +
             (startInFlight ? " (a start in flight: cancelled)" : ""));
    timerRunning = true;
    scheduleTick();
    readProfiles();
  }

  void scheduleTick() {
    // Rearms after each tick instead of running at a fixed rate; clearing timerRunning ends the
    // chain at the next callback.
    q.postAfter(deps.tickInterval, [this] {
      if (!timerRunning) return;
      tick();
      if (timerRunning) scheduleTick();
    });
  }

  void readProfiles() {
    reading = true;
    {
      std::lock_guard<std::mutex> l(lock);
      // Sampled before the read is started, so a start that ends while the read is under way still
      // counts as newer than its list.
      endsAtRead = startsEnded;
    }
    std::weak_ptr<Impl> weak = weak_from_this();
    vpnprofiles::ProfileStore* store = deps.store;
    runTask("quit.read", [weak, store] {
      std::vector<vpnprofiles::ProfilePtr> list;
      // Without a store the list stays empty and no error is set, which reads as nothing to stop.
      netext::NSErrorPtr err = store ? store->loadAllFromPreferences(list) : nullptr;
      if (auto self = weak.lock()) {
        // The queued work holds a plain pointer: the queue belongs to this object and is joined
        // before the fields go, while a strong reference released there could make the thread join
        // itself.
        self->q.post([self = self.get(), list = std::move(list), err]() mutable {
          self->stopSessionsForQuit(std::move(list), err);
        });
      }
    });
  }

  void stopSessionsForQuit(std::vector<vpnprofiles::ProfilePtr> list, const netext::NSErrorPtr& err) {
    reading = false;
    answered = true;
    lastRead = base::Now();
    if (finished) return;
    if (err) deps.log("[quit] the VPN profiles could not be read: " + err->localizedDescription());
    bool dropMode;
    {
      std::lock_guard<std::mutex> l(lock);
      // A start in flight rules the drop out. Both counters are read under one lock and the answer
      // holds for the whole list.
      dropMode = clears > 0 && starts <= 0;
    }
    std::weak_ptr<Impl> weak = weak_from_this();
    for (const auto& profile : list) {
      auto conn = profile->connection();
      bool up = conn && vpnprofiles::isUpStatus(conn->status());
      bool dropNeeded = dropMode && profile->protocol && profile->protocol->providerConfiguration.is_object() &&
                        profile->protocol->providerConfiguration.contains("transport");
      if (!up && !dropNeeded) continue;
      bool stopAfterSave = false, changed = false;
      if (up) {
        watched.push_back(conn);
        // Observed before the stop is issued, so a status change the stop causes at once still
        // triggers a tick.
        tokens.push_back(conn->observeStatus([weak] {
          if (auto self = weak.lock()) self->q.post([s = self.get()] { s->tick(); });
        }));
        ++stopped;
        lastStop = base::Now();
        if (profile->onDemandEnabled) {
          profile->onDemandEnabled = false;
          stopAfterSave = changed = true;
        }
      }
      if (dropNeeded) {
        profile->protocol->providerConfiguration.erase("transport");
        ++dropped;
        changed = true;
      }
      if (changed) {
        ++saving;
        // The system may reconnect a profile that has connect-on-demand on, so the change is saved
        // first and the stop follows. A failed save does not hold the stop back.
        runTask("quit.save", [weak, profile, conn, stopAfterSave] {
          netext::NSErrorPtr saveErr = profile->saveToPreferences();
          if (stopAfterSave && conn) conn->stopVPNTunnel();
          if (auto self = weak.lock()) {
            self->q.post([s = self.get(), saveErr] {
              --s->saving;
              if (saveErr) s->deps.log("[quit] a VPN profile could not be saved: " + saveErr->localizedDescription());
              s->tick();
            });
          }
        });
      }
      if (up && !stopAfterSave) conn->stopVPNTunnel();
      if (up) deps.log(fmt::format("[quit] stop issued at {} ms", msSince(t0)));
      if (dropNeeded)
        deps.log(fmt::format(
            "[quit] a sign-out's transport clear was in flight: the saved profile's transport is dropped ({} ms)",
            msSince(t0)));
    }
    tick();
  }

  // Decides whether the quit can finish. Runs on the timer, on status changes and after a read or
  // save has answered; the overall limit comes first so that it overrides the waits below.
  void tick() {
    if (finished || !began) return;
    double elapsed = std::chrono::duration<double>(base::Now() - t0).count();
    if (elapsed >= deps.giveUpSeconds) {
      finishQuit(answered ? fmt::format("not done in {} s: quitting anyway (the system finishes a stop it was given)",
                                        deps.giveUpSeconds)
                          : fmt::format("the VPN profiles were not read in {} s: quitting anyway", deps.giveUpSeconds));
      return;
    }
    if (!answered) return;
    auto boundMs = static_cast<int64_t>(bound * 1000);
    for (const auto& conn : watched) {
      if (!vpnprofiles::isUpStatus(conn->status())) continue;
      // Measured from the latest stop, so a session found by a later read gets a bound of its own:
      // stopped at 1.0 s with a bound of 1.5 s it has until 2.5 s, but giveUpSeconds of 2.3 ends
      // the wait sooner.
      if (msSince(lastStop) < boundMs) return;
      finishQuit(fmt::format(
          "the stop was not confirmed in {} s: quitting anyway (the system finishes a stop it was given)", bound));
      return;
    }
    if (reading || saving > 0) return;
    int64_t inFlight, ended;
    {
      std::lock_guard<std::mutex> l(lock);
      inFlight = starts;
      ended = startsEnded;
    }
    if (inFlight <= 0) {
      // A start that ended after the list was requested may have brought up a session the list
      // does not show, so the profiles are read once more before finishing.
      if (ended != endsAtRead) {
        readProfiles();
        return;
      }
      finishQuit(stopped > 0   ? "the stop was taken"
                 : dropped > 0 ? "nothing up, the transport dropped"
                               : "nothing up");
      return;
    }
    if (msSince(t0) >= boundMs) {
      finishQuit(fmt::format("a start still in flight after {} s: quitting anyway", bound));
      return;
    }
    // lastRead is the time of the last reply, so the interval runs from a reply to the next
    // request and reads do not overlap.
    if (base::Now() - lastRead >= deps.rereadInterval) readProfiles();
  }

  void finishQuit(const std::string& reason) {
    finished = true;
    timerRunning = false;
    removeObservers();
    deps.log(fmt::format("[quit] {} after {} ms ({} session(s) stopped, {} transport(s) dropped)", reason, msSince(t0),
                         stopped, dropped));
    // Moved out first so the callback runs at most once. It runs on the queue, so it must not
    // destroy the stopper, whose destructor waits for that queue.
    auto cb = std::move(done);
    done = nullptr;
    if (cb) cb(reason);
  }
};

QuitStopper::QuitStopper(QuitStopperDeps deps) : impl_(std::make_shared<Impl>(std::move(deps))) {}

QuitStopper::~QuitStopper() {
  // Stop the tick and the observers before the queue goes.
  impl_->q.sync([impl = impl_.get()] {
    impl->timerRunning = false;
    impl->removeObservers();
  });
  // This wait has no limit: a read or save that blocks keeps the destructor waiting.
  std::unique_lock<std::mutex> l(impl_->taskMu);
  impl_->taskCv.wait(l, [this] { return impl_->tasks == 0; });
}

void QuitStopper::begin(std::function<void(const std::string&)> completion, double boundSeconds) {
  int64_t inFlight;
  {
    std::lock_guard<std::mutex> l(impl_->lock);
    impl_->quittingFlag = true;
  }
  {
    std::lock_guard<std::mutex> l(impl_->lock);
    inFlight = impl_->starts;
  }
  if (inFlight > 0 && impl_->deps.stopActiveVpn) base::spawn("quit.cancel", impl_->deps.stopActiveVpn);
  impl_->q.post([impl = impl_.get(), completion = std::move(completion), boundSeconds, inFlight]() mutable {
    impl->startQuit(std::move(completion), boundSeconds, inFlight > 0);
  });
}

void QuitStopper::armBackstop(double delaySeconds, std::function<void(const std::string&)> log,
                              std::function<void()> exitNow) {
  if (!log) log = [](const std::string& line) { slog::Info(line); };
  base::spawn("quit.backstop", [delaySeconds, log = std::move(log), exitNow = std::move(exitNow)] {
    // The kit's sleep: the pool thread stays free, and the process's end
    // does not wait for a backstop still waiting.
    base::SleepFor(std::chrono::duration_cast<base::Duration>(std::chrono::duration<double>(delaySeconds)));
    log(fmt::format("[quit] hard exit {:.1f} s after the quit began", delaySeconds));
    if (exitNow) exitNow();
    else _exit(0);
  });
}

bool QuitStopper::isQuitting() {
  std::lock_guard<std::mutex> l(impl_->lock);
  return impl_->quittingFlag;
}
void QuitStopper::noteStartBegan() {
  std::lock_guard<std::mutex> l(impl_->lock);
  ++impl_->starts;
}
void QuitStopper::noteStartEnded() {
  std::lock_guard<std::mutex> l(impl_->lock);
  // An end without a matching begin leaves 0 and not -1, which would hide the next start;
  // startsEnded still rises and can cause another read.
  impl_->starts = std::max<int64_t>(0, impl_->starts - 1);
  ++impl_->startsEnded;
}
void QuitStopper::noteClearBegan() {
  std::lock_guard<std::mutex> l(impl_->lock);
  ++impl_->clears;
}
void QuitStopper::noteClearEnded() {
  std::lock_guard<std::mutex> l(impl_->lock);
  impl_->clears = std::max<int64_t>(0, impl_->clears - 1);
}

}  // namespace applifecycle
