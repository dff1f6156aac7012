/*
 * Keeps the engine operations in one locked slot and lets the leg code ask the engine about
 * outbounds. Each query works on a copy of the slot, treats a missing operation as success, and
 * for single outbounds passes the error text through xrayLegsRedactSecrets before returning it.
 */
#include "core/config/legs/engine_ops.h"

#include <algorithm>
#include <mutex>
#include <vector>

#include <re2/re2.h>

#include "core/config/xray/fold.h"

namespace config {

namespace {

std::mutex& opsMu() {
  static std::mutex mu;
  return mu;
}
xrayEngineOps& opsSlot() {
  static xrayEngineOps ops;
  return ops;
}

// Returns a copy, so the operations run without the lock and a reinstall cannot change them in
// mid-call.
xrayEngineOps currentOps() {
  std::lock_guard lk(opsMu());
  return opsSlot();
}

// Keys whose values are secrets or identities of the user.
bool secretKey(std::string_view key) {
  std::string k = xrayLower(key);
  static constexpr std::string_view kExact[] = {"id",       "uuid",   "user",    "pass",   "auth",
                                                "shortid",  "shortids", "psk",   "seed",   "obfspassword"};
  for (auto e : kExact) {
    if (k == e) return true;
  }
  for (std::string_view part : {"password", "key", "token", "secret"}) {
    // Matching parts of names catches compounds such as privateKey or accessToken without listing
    // them.
    if (k.find(part) != std::string::npos) return true;
  }
  // "authority" is a host name, not a credential.
  return k.find("auth") != std::string::npos && k != "authority";
}

void collectSecrets(const ConfigNode& v, bool underSecret, std::vector<std::string>& out, int depth) {
  if (depth > kXrayWalkDepth) return;
  if (v.IsString()) {
    // Very short values are left out, because replacing a one- or two-byte text would tear up
    // ordinary words in the message.
    if (underSecret && v.AsString().size() >= 3) out.push_back(v.AsString());
    return;
  }
  if (v.IsList()) {
    for (const auto& e : v.AsList()) collectSecrets(e, underSecret, out, depth + 1);
    return;
  }
  if (v.IsMap()) {
    // Once a key is secret everything below it is too: the strings in a "shortIds" list are
    // collected although list entries have no key of their own.
    for (const auto& [k, child] : v.AsMap()) collectSecrets(child, underSecret || secretKey(k), out, depth + 1);
  }
}

}  // namespace

void setXrayEngineOps(xrayEngineOps ops) {
  std::lock_guard lk(opsMu());
  if (ops.buildOutbound) opsSlot().buildOutbound = std::move(ops.buildOutbound);
  if (ops.instanceOf) opsSlot().instanceOf = std::move(ops.instanceOf);
  if (ops.loadConfig) opsSlot().loadConfig = std::move(ops.loadConfig);
}

void resetXrayEngineOps() {
  std::lock_guard lk(opsMu());
  // Assigning an empty value is needed here, since setXrayEngineOps skips empty members and so
  // cannot remove one.
  opsSlot() = {};
}

std::string xrayLegsRedactSecrets(std::string_view text, const ConfigNode& outbound) {
  std::vector<std::string> secrets;
  collectSecrets(outbound, false, secrets, 0);
  // Longer secrets first, so one that contains another goes whole.
  std::sort(secrets.begin(), secrets.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
  std::string out(text);
  for (const auto& s : secrets) {
    // The mark is three bytes long in UTF-8, so the search resumes right behind it and never
    // matches inside the mark just written.
    for (size_t p = out.find(s); p != std::string::npos; p = out.find(s, p + 3)) out.replace(p, s.size(), "…");
  }
  // Never destroyed, as tasks may still mask errors while the process exits.
  static const RE2& kUUID = *new RE2(R"re((?i)\b[0-9a-f]{8}-?[0-9a-f]{4}-?[0-9a-f]{4}-?[0-9a-f]{4}-?[0-9a-f]{12}\b)re");
  // Hyphens are optional in the pattern, so 32 hex digits in a row are masked as well, even if the
  // outbound does not contain them.
  RE2::GlobalReplace(&out, kUUID, "…");
  return out;
}

base::Error xrayLegsTestBuild(const ConfigNode& outbound) {
  auto ops = currentOps();
  if (!ops.buildOutbound) return {};
  base::Error err = ops.buildOutbound(outbound);
  if (!err) return {};
  return base::NewError(xrayLegsRedactSecrets(err.Text(), outbound));
}

base::Error xrayLegsInstanceBuild(const ConfigNode& outbound) {
  // The test build goes first, so an outbound that fails it never costs an instance. Its error is
  // already redacted.
  if (base::Error err = xrayLegsTestBuild(outbound)) return err;
  auto ops = currentOps();
  if (!ops.instanceOf) return {};
  base::Error err = ops.instanceOf(outbound);
  if (!err) return {};
  return base::NewError(xrayLegsRedactSecrets(err.Text(), outbound));
}

base::Error xrayEngineLoadConfig(std::string_view json) {
  auto ops = currentOps();
  if (!ops.loadConfig) return {};
  return ops.loadConfig(json);
}

}  // namespace config
