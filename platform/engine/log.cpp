/*
 * Keeps the process-wide log handler and the file-log creator behind one mutex, and sends each
 * line to the handler or, when none is set, to standard error.
 */
#include "platform/engine/log.h"

#include <memory>
#include <mutex>

#include "platform/base/log.h"

namespace engine {
namespace {

std::mutex& logMu() {
  static std::mutex mu;
  return mu;
}
// Both never destroyed: flows still ending at exit log.
std::shared_ptr<const LogHandler>& handlerNow() {  // guarded by logMu
  static auto* h = new std::shared_ptr<const LogHandler>;
  return *h;
}
FileLogCreator& creatorNow() {  // guarded by logMu
  static auto* c = new FileLogCreator;
  return *c;
}

}  // namespace

void SetLogHandler(LogHandler h) {
  auto p = h ? std::make_shared<const LogHandler>(std::move(h)) : nullptr;
  std::lock_guard lk(logMu());
  handlerNow() = std::move(p);
}

LogHandler CurrentLogHandler() {
  std::lock_guard lk(logMu());
  return handlerNow() ? *handlerNow() : LogHandler{};
}

void LogToStderr(std::string_view line) { slog::Info(line); }

void Log(std::string_view line) {
  // The handler is called outside the lock, so it may itself call SetLogHandler without a
  // deadlock; the shared copy keeps it alive if another thread replaces it meanwhile.
  std::shared_ptr<const LogHandler> h;
  {
    std::lock_guard lk(logMu());
    h = handlerNow();
  }
  if (h) {
    (*h)(line);
  } else {
    LogToStderr(line);
  }
}

void RegisterFileLogCreator(FileLogCreator c) {
  std::lock_guard lk(logMu());
  creatorNow() = std::move(c);
}

FileLogCreator CurrentFileLogCreator() {
  std::lock_guard lk(logMu());
  return creatorNow();
}

}  // namespace engine
