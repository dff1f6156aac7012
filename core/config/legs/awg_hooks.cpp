/*
 * Holds the installed AmneziaWG reader in one process-wide slot and passes settings on to it.
 * setAWGHooks fills the slot under a mutex, and the two reading functions copy their hook out
 * under the same mutex before calling it. Masking is independent of the slot and works on text
 * alone.
 */
#include "core/config/legs/awg_hooks.h"

#include <mutex>

#include <re2/re2.h>

#include "platform/base/errors.h"

namespace config {

namespace {

std::mutex& hooksMu() {
  static std::mutex mu;
  return mu;
}
awgHooks& hooksSlot() {
  static awgHooks h;
  return h;
}

}  // namespace

void setAWGHooks(awgHooks h) {
  std::lock_guard lk(hooksMu());
  if (h.parse) hooksSlot().parse = std::move(h.parse);
  if (h.unknownKeys) hooksSlot().unknownKeys = std::move(h.unknownKeys);
}

base::Result<awgConfigPtr> parseAWGConfig(const ConfigNode& settings) {
  decltype(awgHooks::parse) fn;
  {
    std::lock_guard lk(hooksMu());
    fn = hooksSlot().parse;
  }
  // The hook runs on a copy with the lock released, so a slow parse holds up nobody and a hook may
  // itself call these functions without deadlock.
  if (!fn) return base::NewError("invalid awg config: no AmneziaWG reader in this build");
  return fn(settings);
}

std::vector<std::string> awgUnknownKeys(const ConfigNode& settings) {
  decltype(awgHooks::unknownKeys) fn;
  {
    std::lock_guard lk(hooksMu());
    fn = hooksSlot().unknownKeys;
  }
  // With no reader installed no key is reported as unknown.
  return fn ? fn(settings) : std::vector<std::string>{};
}

std::string awgMaskObfsValues(std::string_view s) {
  static const RE2 kFailedToParse(R"re((?i)(failed to parse\s+"?(?:s[1-4]|jc|jmin|jmax|h[1-4]|i[1-5])\b[^"]*)"[^"]*")re");
  static const RE2 kNameValue(R"re((?i)\b(s[1-4]|jc|jmin|jmax|h[1-4]|i[1-5])(\s*=\s*)("[^"]*"|-?[0-9]+))re");
  static const RE2 kMessageBytes(R"re((message bytes = )[0-9]+)re");
  static const RE2 kTagBody(R"re((?i)(\bi[1-5]:\s*)<[^>]*>)re");
  std::string out(s);
  RE2::GlobalReplace(&out, kFailedToParse, R"(\1"…")");
  // Keeps the name and the separator: "jc = 5" becomes "jc = …".
  RE2::GlobalReplace(&out, kNameValue, R"(\1\2…)");
  RE2::GlobalReplace(&out, kMessageBytes, R"(\1…)");
  RE2::GlobalReplace(&out, kTagBody, R"(\1<…>)");
  return out;
}

}  // namespace config
