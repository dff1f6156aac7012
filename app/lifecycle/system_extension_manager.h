// The app's one place that asks for the packet-tunnel extension's
// activation: it submits the request, keeps the answer as a state the page
// services read, and lets several callers wait on one request.
//
//   applifecycle::SystemExtensionManager sem({.activation = sysext::SystemdActivation::Make({}),
//                                              .bundleId = "com.zephlin.macos.native.client",
//                                              .toMain = postToMainLoop});
//   sem.activateExtension([](bool ok, const std::string& message) { ... });
//   if (sem.state == applifecycle::SystemExtensionManager::State::activated) ...
//
// Thread-safety: every call, and every field, belongs to the app's main
// thread; the platform's answers are moved there through `toMain`.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/base/log.h"
#include "platform/base/time.h"
#include "platform/sysext/activation.h"

namespace applifecycle {

class SystemExtensionManager {
 public:
  enum class State : int { unknown = 0, needsApproval = 1, activated = 2, pendingReboot = 3, failed = 4 };

  struct Options {
    std::shared_ptr<sysext::Activation> activation;
    // The main bundle identifier ("" when there is none).
    std::string bundleId;
    // Runs work on the main thread (default: at once, on the answering
    // thread; only for tests and programs without a main loop).
    std::function<void(std::function<void()>)> toMain;
    // The system log (default: the structured log).
    std::function<void(slog::Level, const std::string&)> log;
    // The program's folder and the folder the diagnostics list (default:
    // the folder of the running program, where the extension's program is
    // installed beside the app's).
    std::string programFolder;
    std::string extensionsFolder;
  };

  explicit SystemExtensionManager(Options opts);
  ~SystemExtensionManager();
  SystemExtensionManager(const SystemExtensionManager&) = delete;
  SystemExtensionManager& operator=(const SystemExtensionManager&) = delete;

  // Requests activation, or joins the request in flight; `completion` runs
  // once, on the main thread, with the answer of the request it joined.
  void activateExtension(std::function<void(bool success, const std::string& message)> completion);

  // The bundle identifier (or "app") followed by ".Wendrow".
  std::string extensionId() const;
  // The log's subsystem: the bundle identifier, or "app".
  std::string logSubsystem() const;

  // Read and written by the app delegate and the plugin service.
  State state = State::unknown;
  std::function<void()> onActivated;
  base::TimePoint lastRecheckAt = base::TimePoint::min();

  // The messages handed to the waiters.
  static const char* const kNeedsApprovalMessage;
  static const char* const kPendingRebootMessage;
  static const char* const kActivatedMessage;
  static const char* const kFailedPrefix;

 private:
  class Delegate;
  void writeDiagnostics();
  void answerNeedsApproval();
  void answerFinished(int result);
  void answerFailed(const std::string& description);
  void notifyWaiters(bool success, const std::string& message);

  Options opts_;
  std::vector<std::function<void(bool, const std::string&)>> waiters_;
  bool requestInFlight_ = false;
  // Cleared on destruction, so late answers of a request find no manager.
  std::shared_ptr<SystemExtensionManager*> alive_;
};

}  // namespace applifecycle
