// "[reconnect]" lines of the session supervision in the route log, the
// engine-pool lines, and the draining of the duplicate gates at every
// connect and at the session end.
//
//   logReconnect("probe {} failed: {}", n, err);
//     -> "[12:00:00] [reconnect] probe 3 failed: ..."
//
// Thread-safety: every function may be called from any thread.  The
// session-log-end hook is an atomically swapped pointer, so exactly one
// caller runs it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace config {

// Appends "[hh:mm:ss] [reconnect] " + text to the route log.
void logReconnectText(std::string_view text);

template <typename... Args>
void logReconnect(fmt::format_string<Args...> f, Args&&... args) {
  logReconnectText(fmt::format(f, std::forward<Args>(args)...));
}

// The same through the reconnect gate (600 s, one line per key): a repeat
// within the window is held and told later.
void logReconnectGatedText(std::string_view text);

template <typename... Args>
void logReconnectGated(fmt::format_string<Args...> f, Args&&... args) {
  logReconnectGatedText(fmt::format(f, std::forward<Args>(args)...));
}

// The next log-owner number (1, 2, ...): one process-wide counter numbers
// the engine pools and the AmneziaWG legs.
uint64_t nextPoolLogOwner();

// An engine-pool line (it carries its own topic) through the pool gate,
// keyed by the pool id and the line's key.
void gatedPoolLog(uint64_t poolID, std::string_view line);
// The same, but always written (a forced pass that also reopens the key's
// window).
void newsPoolLog(uint64_t poolID, std::string_view line);

// At every supervisor start: writes what the four session gates still hold
// as "before this connect: ..." lines, then forgets their keys.
void sessionLogGatesStart();
// At the session end: writes what they still hold; the keys stay.
void sessionLogGatesEnd();

// Installs the current supervisor's session-log-end hook (replacing any
// earlier one); an empty function removes it.
void setSessionLogEndHook(std::function<void()> hook);
// Takes the installed hook, leaving none, and runs it.  A second call does
// nothing.
void saySessionLogEnd();

}  // namespace config
