// The quit sequence: when the user quits, no tunnel of the app's own is left
// running, no start half done, and no saved profile keeps a transport that
// a sign-out asked to forget; and the quit ends quickly even when the
// system answers slowly.
//
//   applifecycle::QuitStopper::armBackstop(2.5);             // ends the process 2.5 s after the quit began
//   stopper.begin([](const std::string& reason) { quit the app }, 1.5);
//
// `begin` issues stops for every running session of the app's profiles
// (turning connect-on-demand off first where it is on), drops the saved
// transport while a sign-out's transport clear is in flight and no start is,
// cancels a start in flight through the controller's stopActiveVpn, waits a
// bounded time for the system to confirm, then calls the completion once.
//
// The plugin service counts the page's starts and transport clears with the
// note* operations and refuses a start while isQuitting().
//
// Thread-safety: every public operation may be called from any thread; the
// sequence runs on its serial queue "quit.stopper".
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/base/time.h"
#include "platform/vpnprofiles/profiles.h"

namespace applifecycle {

struct QuitStopperDeps {
  // The system's VPN profiles of the app (must outlive the stopper).
  vpnprofiles::ProfileStore* store = nullptr;
  // The tunnel controller's stopActiveVpn (blocking; run on a task of its
  // own and not waited for).
  std::function<void()> stopActiveVpn;
  // A line for the system log (default: the structured log).
  std::function<void(const std::string&)> log;
  // The tick and the time after which the sequence gives up.
  base::Duration tickInterval = std::chrono::milliseconds(50);
  double giveUpSeconds = 2.3;
  // How long after a read a start in flight is polled again.
  base::Duration rereadInterval = std::chrono::milliseconds(200);
};

class QuitStopper {
 public:
  explicit QuitStopper(QuitStopperDeps deps);
  ~QuitStopper();
  QuitStopper(const QuitStopper&) = delete;
  QuitStopper& operator=(const QuitStopper&) = delete;

  // Starts the sequence (only the first call counts; a later one sets the
  // quitting flag and may cancel a start again, its completion is never
  // called).  `completion` gets the finish reason, on the stopper's queue.
  void begin(std::function<void(const std::string& reason)> completion, double boundSeconds);

  // Ends the process with status 0 `delaySeconds` from now, without exit
  // handlers ("[quit] hard exit %.1f s after the quit began" first).
  // Nothing cancels it.  `exitNow` replaces _exit(0) in tests.
  static void armBackstop(double delaySeconds, std::function<void(const std::string&)> log = nullptr,
                          std::function<void()> exitNow = nullptr);

  bool isQuitting();
  void noteStartBegan();
  void noteStartEnded();
  void noteClearBegan();
  void noteClearEnded();

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace applifecycle
