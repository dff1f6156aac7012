/*
 * Formats reconnect and pool lines for the route log and passes repeating ones through gates,
 * which decide whether a line is written and which suffix it gets. A session start writes what the
 * gates still hold and resets them; a session end writes it without a reset and leaves the closing
 * hook to its own call.
 */
#include "core/config/supervision/reconnect_log.h"

#include <atomic>
#include <memory>
#include <vector>

#include "core/config/routelog/loggate.h"
#include "core/config/routelog/routelog.h"

namespace config {
namespace {

std::string reconnectLine(std::string_view text) {
  std::string line = "[";
  line += logStampOf(logClock());
  line += "] [reconnect] ";
  line += text;
  return line;
}

// The pool number is part of the key, so equal lines from two pools are gated separately.
std::string poolKey(uint64_t poolID, std::string_view line) {
  return fmt::format("{}|{}", poolID, gateKey(line));
}

void writePoolLine(std::string_view line, const std::string& suffix) {
  std::string full(line);
  full += suffix;
  appendRouteLog(full);
}

// The session gates in the order they are drained.
std::vector<logGate*> engineGates() { return {&enginePingLogGate(), &poolLogGate(), &muxErrLogGate()}; }

std::atomic<std::shared_ptr<std::function<void()>>>& endHook() {
  static auto* h = new std::atomic<std::shared_ptr<std::function<void()>>>();
  return *h;
}

}  // namespace

void logReconnectText(std::string_view text) { appendRouteLog(reconnectLine(text)); }

void logReconnectGatedText(std::string_view text) {
  // The key is built from the bare text, before the time stamp is added; a stamped line would
  // differ from one second to the next.
  auto [suffix, pass] = reconnectLogGate().passOpt(gateKey(text), text, false);
  if (!pass) return;
  std::string full(text);
  full += suffix;
  appendRouteLog(reconnectLine(full));
}

uint64_t nextPoolLogOwner() {
  static std::atomic<uint64_t> seq{0};
  // The first owner gets 1.
  return seq.fetch_add(1) + 1;
}

void gatedPoolLog(uint64_t poolID, std::string_view line) {
  auto [suffix, pass] = poolLogGate().passOpt(poolKey(poolID, line), line, false);
  if (pass) writePoolLine(line, suffix);
}

// Writes whatever the gate decides, but still asks it, because the suffix comes from there.
void newsPoolLog(uint64_t poolID, std::string_view line) {
  auto [suffix, pass] = poolLogGate().passOpt(poolKey(poolID, line), line, true);
  (void)pass;
  writePoolLine(line, suffix);
}

// Held lines are written before any gate is reset, and are marked as belonging to the time before
// this connect.
void sessionLogGatesStart() {
  for (const auto& held : reconnectLogGate().drainHeld()) logReconnect("before this connect: {}", held);
  for (logGate* g : engineGates()) {
    for (const auto& held : g->drainHeld()) appendRouteLog("before this connect: " + held);
  }
  reconnectLogGate().reset();
  for (logGate* g : engineGates()) g->reset();
}

void sessionLogGatesEnd() {
  for (const auto& held : reconnectLogGate().drainHeld()) logReconnectText(held);
  for (logGate* g : engineGates()) {
    for (const auto& held : g->drainHeld()) appendRouteLog(held);
  }
}

void setSessionLogEndHook(std::function<void()> hook) {
  std::shared_ptr<std::function<void()>> p;
  // An empty function is stored as null, which removes the hook.
  if (hook) p = std::make_shared<std::function<void()>>(std::move(hook));
  endHook().store(std::move(p));
}

void saySessionLogEnd() {
  // Taking the hook out in one atomic step means that one set hook runs at most once, even when
  // two threads end the session together.
  auto hook = endHook().exchange(nullptr);
  if (hook && *hook) (*hook)();
}

}  // namespace config
