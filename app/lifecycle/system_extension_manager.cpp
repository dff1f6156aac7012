// Extension activation: one request at a time, its waiters and its state.
#include "app/lifecycle/system_extension_manager.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "platform/locations/locations.h"

namespace applifecycle {

const char* const SystemExtensionManager::kNeedsApprovalMessage =
    "⏳ Needs approval — open System Settings ▸ General ▸ Login Items & Extensions ▸ Network Extensions and Allow "
    "the spike, then press Activate again.";
const char* const SystemExtensionManager::kPendingRebootMessage =
    "🔁 System Extension staged — restart your Mac to finish installing the VPN component.";
const char* const SystemExtensionManager::kActivatedMessage = "✅ System Extension ACTIVATED.";
const char* const SystemExtensionManager::kFailedPrefix = "❌ Activation FAILED: ";

// Moves the platform's answers to the main thread, to a manager that still
// exists.
class SystemExtensionManager::Delegate final : public sysext::RequestDelegate {
 public:
  Delegate(std::weak_ptr<SystemExtensionManager*> mgr, std::function<void(std::function<void()>)> toMain,
           std::function<void(slog::Level, const std::string&)> log)
      : mgr_(std::move(mgr)), toMain_(std::move(toMain)), log_(std::move(log)) {}

  // Captures copies of the strings and the log function, not the manager, so this line is still
  // written if the manager goes before the main thread runs the task.
  void replacing(const std::string& installed, const std::string& next) override {
    toMain_([log = log_, installed, next] { log(slog::Level::Info, "[sysext] replacing " + installed + " -> " + next); });
  }
  void needsUserApproval() override {
    onMain([](SystemExtensionManager& m) { m.answerNeedsApproval(); });
  }
  void didFinish(int result) override {
    onMain([result](SystemExtensionManager& m) { m.answerFinished(result); });
  }
  void didFail(const std::string& description) override {
    onMain([description](SystemExtensionManager& m) { m.answerFailed(description); });
  }

 private:
  // The weak pointer travels with the task and is locked only when the task runs, so an answer
  // queued before destruction and run after it is dropped. Both checks count: the lock fails once
  // the shared pointer is gone, and the inner pointer is null once the destructor has started.
  void onMain(std::function<void(SystemExtensionManager&)> fn) {
    toMain_([mgr = mgr_, fn = std::move(fn)] {
      if (auto p = mgr.lock(); p && *p) fn(**p);
    });
  }
  std::weak_ptr<SystemExtensionManager*> mgr_;
  std::function<void(std::function<void()>)> toMain_;
  std::function<void(slog::Level, const std::string&)> log_;
};

SystemExtensionManager::SystemExtensionManager(Options opts)
    : opts_(std::move(opts)), alive_(std::make_shared<SystemExtensionManager*>(this)) {
  // With this default an answer runs inside the service's own call, possibly before
  // submitActivation has returned.
  if (!opts_.toMain) opts_.toMain = [](std::function<void()> fn) { fn(); };
  if (!opts_.log) {
    opts_.log = [](slog::Level l, const std::string& line) {
      slog::detail::log(l, line, "subsystem", std::string("sysext"));
    };
  }
  if (opts_.programFolder.empty()) {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    opts_.programFolder = ec ? "" : exe.parent_path().string();
  }
  // Must follow the lookup above, because it copies the folder found there. If the link could not
  // be read, both stay empty and the diagnostics report a folder they cannot list.
  if (opts_.extensionsFolder.empty()) opts_.extensionsFolder = opts_.programFolder;
}

// The shared cell holds a raw pointer to this object, which is also why a copy of the manager
// would be wrong: its cell would still point at the first one.
SystemExtensionManager::~SystemExtensionManager() { *alive_ = nullptr; }

std::string SystemExtensionManager::logSubsystem() const { return opts_.bundleId.empty() ? "app" : opts_.bundleId; }
std::string SystemExtensionManager::extensionId() const { return logSubsystem() + ".Wendrow"; }

void SystemExtensionManager::activateExtension(std::function<void(bool, const std::string&)> completion) {
  // Queued before the in-flight check, so the count logged below includes this caller: the second
  // caller reads "2 total".
  waiters_.push_back(std::move(completion));
  if (requestInFlight_) {
    opts_.log(slog::Level::Info, fmt::format("[sysext] activation already in flight — joined as waiter ({} total)",
                                             waiters_.size()));
    return;
  }
  // Set before anything can answer. A service that answers within submitActivation clears the flag
  // through the answer methods; setting it afterwards would leave it true with no request open,
  // and later callers would wait on nothing.
  requestInFlight_ = true;
  writeDiagnostics();
  opts_.log(slog::Level::Info, "[sysext] activation requested: " + extensionId());
  if (!opts_.activation) {
    // Takes the ordinary failure path, so the completion has already run when activateExtension
    // returns, and the next call may try again.
    answerFailed("no system-extension service");
    return;
  }
  opts_.activation->submitActivation(extensionId(), std::make_shared<Delegate>(alive_, opts_.toMain, opts_.log));
}

// Notes for debugging: the log file's, not a user's terminal.
void SystemExtensionManager::writeDiagnostics() {
  auto debug = [&](const std::string& line) { opts_.log(slog::Level::Debug, line); };
  debug("[sysext-diag] program folder = " + opts_.programFolder);
  debug("[sysext-diag] app id = " + (opts_.bundleId.empty() ? "<nil>" : opts_.bundleId));
  debug("[sysext-diag] requesting extension id = " + extensionId());
  std::error_code ec;
  bool exists = std::filesystem::is_directory(opts_.extensionsFolder, ec);
  debug("[sysext-diag] folder of the Wendrow program " + opts_.extensionsFolder + " exists = " + (exists ? "YES" : "NO"));
  std::vector<std::string> entries;
  // The error code overload keeps a missing or unreadable folder from throwing; diagnostics must
  // not stop the request that follows them.
  std::filesystem::directory_iterator it(opts_.extensionsFolder, ec);
  if (ec) {
    debug("[sysext-diag] ⚠️ cannot list " + opts_.extensionsFolder);
    return;
  }
  for (const auto& e : it) entries.push_back(e.path().filename().string());
  // Directory iteration has no fixed order; sorting makes the log comparable between runs.
  std::sort(entries.begin(), entries.end());
  debug(fmt::format("[sysext-diag] the folder holds {} item(s):", entries.size()));
  for (const auto& name : entries) {
    // Here the extension is a program, not a bundle: only it has an id.
    const bool wendrow = locations::IsSystemExtensionProgram(opts_.extensionsFolder + "/" + name);
    debug("[sysext-diag]   - " + name + "  ->  " + (wendrow ? "the Wendrow program, id=" + extensionId() : "not Wendrow"));
  }
}

void SystemExtensionManager::answerNeedsApproval() {
  opts_.log(slog::Level::Info, "[sysext] needs user approval");
  state = State::needsApproval;
  // Waiters are released here although the platform may still finish this request later. Its
  // delegate stays usable, and a late didFinish then answers whoever is waiting at that time, even
  // callers of a newer request.
  requestInFlight_ = false;
  notifyWaiters(false, kNeedsApprovalMessage);
}

void SystemExtensionManager::answerFinished(int result) {
  opts_.log(slog::Level::Info, fmt::format("[sysext] finished result={}", result));
  requestInFlight_ = false;
  // Only this result is told apart; any other value passed to didFinish counts as activated.
  if (result == sysext::kWillCompleteAfterReboot) {
    state = State::pendingReboot;
    notifyWaiters(false, kPendingRebootMessage);
    return;
  }
  state = State::activated;
  // Runs after the state is set and before the waiters, so both the hook and the completions
  // already see State::activated.
  if (onActivated) onActivated();
  notifyWaiters(true, kActivatedMessage);
}

void SystemExtensionManager::answerFailed(const std::string& description) {
  opts_.log(slog::Level::Error, "[sysext] FAILED: " + description);
  requestInFlight_ = false;
  state = State::failed;
  notifyWaiters(false, kFailedPrefix + description);
}

void SystemExtensionManager::notifyWaiters(bool success, const std::string& message) {
  // The list is moved out first because a completion may call activateExtension again, which
  // appends to waiters_ and could invalidate a loop over it. The in-flight flag is already down by
  // then, so such a call opens a new request and its completion waits for that one's answer.
  auto taken = std::move(waiters_);
  // A moved-from vector has an unspecified content, so it is emptied explicitly.
  waiters_.clear();
  for (auto& w : taken) w(success, message);
}

}  // namespace applifecycle
