// The engine's log: one process-wide handler that every engine line goes
// through, and the file log an instance's configuration names.
//
// By default lines go to standard error (the structured log).  An instance
// whose configuration names an error-log file ("log": {"error": path}) gets
// a handler for it from the registered file-log creator (none registered:
// the file is ignored; the creator's refusal fails the instance's build),
// and creating the instance makes that handler the process-wide one, as the
// host re-asserts the live instance's handler after others were created.
//
// Thread-safety: every function may be called from any thread.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "platform/base/result.h"

namespace engine {

using LogHandler = std::function<void(std::string_view line)>;

// The process-wide handler (nullptr: standard error).
void SetLogHandler(LogHandler h);
LogHandler CurrentLogHandler();
// Hands one line to the process-wide handler.
void Log(std::string_view line);
// Writes one line to standard error (what the default handler does).
void LogToStderr(std::string_view line);

// Makes the handler of an error-log file; set once at program start.
using FileLogCreator = std::function<base::Result<LogHandler>(const std::string& path)>;
void RegisterFileLogCreator(FileLogCreator c);
FileLogCreator CurrentFileLogCreator();

}  // namespace engine
