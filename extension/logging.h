// The extension's leveled log: two sinks (the system log through syslog,
// identity "wendrow", which the journal keeps, and a rolling set of files),
// both behind the redaction formatter.
//
//   extlog::SetUpLogging();  // once per process
//   extlog::Info("Starting tunnel");
//   extlog::Error("Failed to start routing: " + text);   // written synchronously
//
// The file folder is the first usable of: the preferred folder (when its
// parent and then itself pass the root-ownership test; it is made 0755 when
// missing), the app group's container + "/Logs", the extension user's
// Application Support + "/RoskaVPN-NELogs".
//
// Thread-safety: every function may be called from any thread.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace extlog {

enum class Level { Info, Warning, Error };

// Empty folders are the platform's (locations::LogRoot() and
// locations::ExtensionLogFolder(), the counterparts of "/Library/Logs" and
// "/Library/Logs/com.zephlin.macos.native.client").
struct LogFolders {
  std::string preferredParent;
  std::string preferred;
  std::string appGroup = "group.com.zephlin.client";
};
// Replaces the candidates (before SetUpLogging).
void SetLogFolders(LogFolders f);

// Owned by root, a directory, and writable by neither group nor others.
bool PassesRootOwnershipTest(const std::string& folder);
// The folder the file sink writes into.
std::string ChooseLogFolder();

// Sets up both sinks and the redaction formatter once; later calls do
// nothing.  The files are "wendrow-<stamp>.log" (locations::kLogFileName;
// the bundle identifier names them on macOS).  Answers the chosen folder.
std::string SetUpLogging();

void Log(Level level, std::string_view text);
inline void Info(std::string_view text) { Log(Level::Info, text); }
inline void Warn(std::string_view text) { Log(Level::Warning, text); }
inline void Error(std::string_view text) { Log(Level::Error, text); }
// The platform's plain system-log call (no framework, no redaction).
void NSLog(std::string_view text);

// Tests: receives every line (redacted) with its level; nullptr removes it.
// Once it returns, the hook it replaced is no longer running or called.
void SetLineHook(std::function<void(Level, const std::string&)> hook);

}  // namespace extlog
