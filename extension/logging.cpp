#include "extension/logging.h"

#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/syslog_sink.h>
#include <spdlog/spdlog.h>

#include <ctime>
#include <mutex>
#include <shared_mutex>

#include "extension/redaction.h"
#include "extension/rolling_log.h"
#include "platform/locations/locations.h"
#include "platform/netext/defaults.h"

namespace extlog {

namespace {

std::mutex mu;
LogFolders& folders() {
  static LogFolders f;
  return f;
}
// The logger and the hook are never destroyed: tasks still ending at exit
// log.  Each line reaches the files at once, so nothing waits for a flush.
std::shared_ptr<spdlog::logger>& logger() {
  static auto* l = new std::shared_ptr<spdlog::logger>;
  return *l;
}
// The test hook runs under a shared hold of hookMu, so SetLineHook, which
// takes it whole, returns only once no call of the old hook is in flight.
std::shared_mutex hookMu;
std::function<void(Level, const std::string&)>& hook() {
  static auto* h = new std::function<void(Level, const std::string&)>;
  return *h;
}
void callHook(Level level, const std::string& line) {
  std::shared_lock lk(hookMu);
  if (hook()) hook()(level, line);
}

bool isDir(const std::string& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

void installRedaction(const std::shared_ptr<spdlog::sinks::sink>& sink, std::unique_ptr<spdlog::formatter> current) {
  sink->set_formatter(std::make_unique<RoskaLogRedactingFormatter>(std::move(current)));
}

}  // namespace

void SetLogFolders(LogFolders f) {
  std::lock_guard lk(mu);
  folders() = std::move(f);
}

bool PassesRootOwnershipTest(const std::string& folder) {
  struct stat st{};
  if (::stat(folder.c_str(), &st) != 0) return false;
  return st.st_uid == 0 && S_ISDIR(st.st_mode) && (st.st_mode & 022) == 0;
}

std::string ChooseLogFolder() {
  LogFolders f;
  {
    std::lock_guard lk(mu);
    f = folders();
  }
  if (f.preferredParent.empty()) f.preferredParent = locations::LogRoot();
  if (f.preferred.empty()) f.preferred = locations::ExtensionLogFolder();
  if (PassesRootOwnershipTest(f.preferredParent)) {
    ::mkdir(f.preferred.c_str(), 0755);
    if (PassesRootOwnershipTest(f.preferred)) return f.preferred;
  }
  // Looked up (and made) also when the container is then taken.
  const auto support = netext::ApplicationSupportFolder();
  if (auto c = netext::ContainerFolder(f.appGroup); c && isDir(*c)) return *c + "/Logs";
  return support.value_or(netext::StateRoot()) + "/RoskaVPN-NELogs";
}

std::string SetUpLogging() {
  {
    std::lock_guard lk(mu);
    if (logger()) return "";
  }
  const std::string folder = ChooseLogFolder();
  std::vector<spdlog::sink_ptr> sinks;
  auto sys = std::make_shared<spdlog::sinks::syslog_sink_mt>(std::string(locations::kSyslogIdentity), LOG_PID,
                                                            LOG_DAEMON, true);
  sinks.push_back(sys);
  std::shared_ptr<spdlog::sinks::sink> file;
  try {
    // The set makes its folder when missing.
    RollingLogOptions files;
    files.folder = folder;
    files.name = std::string(locations::kLogFileName);
    file = MakeRollingFileSink(std::move(files));
    sinks.push_back(file);
  } catch (const std::exception&) {
    file.reset();
  }
  auto l = std::make_shared<spdlog::logger>("wendrow", sinks.begin(), sinks.end());
  l->set_level(spdlog::level::trace);
  // Lines are few; each one reaches the file at once.
  l->flush_on(spdlog::level::info);
  // The formatter goes in front of each sink's own one.
  installRedaction(sys, std::make_unique<spdlog::pattern_formatter>("%v"));
  if (file) installRedaction(file, std::make_unique<spdlog::pattern_formatter>());
  std::lock_guard lk(mu);
  if (!logger()) logger() = l;
  return folder;
}

void Log(Level level, std::string_view text) {
  std::shared_ptr<spdlog::logger> l;
  {
    std::lock_guard lk(mu);
    l = logger();
  }
  callHook(level, RedactLogText(text));
  if (!l) return;
  switch (level) {
    case Level::Info:
      l->info("{}", text);
      break;
    case Level::Warning:
      l->warn("{}", text);
      break;
    case Level::Error:
      l->error("{}", text);
      l->flush();
      break;
  }
}

void NSLog(std::string_view text) {
  ::syslog(LOG_NOTICE, "%.*s", static_cast<int>(text.size()), text.data());
  callHook(Level::Warning, std::string(text));
}

void SetLineHook(std::function<void(Level, const std::string&)> hook_) {
  std::unique_lock lk(hookMu);
  hook() = std::move(hook_);
}

}  // namespace extlog
