/*
 * Forces the client's timeouts, buffer size and probe targets into a decoded engine configuration.
 * The settings are process-wide values behind a mutex or atomics, read anew at each call, so a
 * change applies to configurations built afterwards. Policy levels are collected from the
 * outbounds and filled with defaults where the served policy is silent. Probes are handled in two
 * steps: served observatories are rewritten first, then one is added if balancers exist without
 * any.
 */
#include "core/config/xray/policy.h"

#include <atomic>
#include <cmath>
#include <mutex>

#include <fmt/format.h>

#include "core/config/gofmt/gofmt.h"

namespace config {

namespace {

std::mutex& checkURLMu() {
  static std::mutex mu;
  return mu;
}
// To be touched only with checkURLMu() held. The function-local static is set up at first use,
// whatever the order in which other globals are initialised.
std::string& checkURLSlot() {
  static std::string url = "http://www.gstatic.com/generate_204";
  return url;
}
std::atomic<int64_t> gBufferKiB{0};
std::atomic<int64_t> gIdleLimit{0};

constexpr std::string_view kProbeInterval = "90s";

}  // namespace

// Returns a copy made under the lock, so a later setXrayCheckURL cannot change the text a caller
// is holding.
std::string xrayCheckURL() {
  std::lock_guard lk(checkURLMu());
  return checkURLSlot();
}

void setXrayCheckURL(std::string url) {
  std::lock_guard lk(checkURLMu());
  checkURLSlot() = std::move(url);
}

void setXrayBufferSizeKiB(int64_t kib) { gBufferKiB.store(kib); }
int64_t xrayBufferDefaultKiB() {
  int64_t v = gBufferKiB.load();
  // Zero and negative settings both mean unset.
  return v > 0 ? v : 512;
}
// With the default of 512 KiB this gives 524288.
int64_t xrayBufferPolicyBytes() { return xrayBufferDefaultKiB() * 1024; }

void setXrayStreamIdleLimitSeconds(int64_t s) { gIdleLimit.store(s); }
int64_t xrayIdleDefaultSeconds() {
  int64_t v = gIdleLimit.load();
  return v > 0 ? v : 300;
}

// Gathers the distinct user levels in order of first appearance, from the settings object itself,
// from the vnext and servers entries, and from the users inside those.
std::vector<uint32_t> xrayReferencedLevels(const ConfigNode& outbounds) {
  std::vector<uint32_t> out;
  auto add = [&](const ConfigNode* v) {
    if (!v) return;
    // Values that are not whole numbers within the 32-bit unsigned range are skipped, which also
    // makes the cast below lossless.
    auto n = xrayWhole(*v, 0, 4294967295.0);
    if (!n) return;
    uint32_t u = static_cast<uint32_t>(*n);
    for (uint32_t x : out) {
      if (x == u) return;
    }
    out.push_back(u);
  };
  if (!outbounds.IsList()) return out;
  for (const auto& ob : outbounds.AsList()) {
    const ConfigNode* s = ob.IsMap() ? xrayMap(ob, "settings") : nullptr;
    if (!s) continue;
    add(s->Find("level"));
    add(s->Find("userLevel"));
    for (auto key : {"vnext", "servers"}) {
      const ConfigNode* l = xrayList(*s, key);
      if (!l) continue;
      for (const auto& entry : l->AsList()) {
        if (!entry.IsMap()) continue;
        add(entry.Find("level"));
        if (const ConfigNode* users = xrayList(entry, "users")) {
          for (const auto& u : users->AsList()) {
            if (u.IsMap()) add(u.Find("level"));
          }
        }
      }
    }
  }
  return out;
}

// Works on copies, so the served policy is left untouched; anything but an object counts as an
// empty policy. Level 0 is present in the result even when no outbound names it.
ConfigNode xrayNormalizePolicy(const ConfigNode& served, const ConfigNode& outbounds) {
  ConfigNode policy = served.IsMap() ? served : ConfigNode::Map();
  ConfigNode levels = ConfigNode::Map();
  if (const ConfigNode* l = xrayMap(policy, "levels")) levels = *l;
  if (!levels.Has("0")) levels.Set("0", ConfigNode::Map());
  std::vector<uint32_t> numeric;
  for (const auto& [k, v] : levels.AsMap()) {
    // At most 10 digits reach stoull, so it cannot throw. 4294967295 just fits, while 9999999999
    // passes here and is stopped by the range check. Keys are compared as numbers later: a served
    // "007" covers level 7, and no second "7" is added.
    if (k.empty() || k.size() > 10 || k.find_first_not_of("0123456789") != std::string::npos) continue;
    uint64_t n = std::stoull(k);
    if (n <= 4294967295ULL) numeric.push_back(static_cast<uint32_t>(n));
  }
  for (uint32_t lvl : xrayReferencedLevels(outbounds)) {
    bool have = false;
    for (uint32_t n : numeric) have = have || n == lvl;
    if (!have) {
      levels.Set(std::to_string(lvl), ConfigNode::Map());
      numeric.push_back(lvl);
    }
  }
  // The idle setting drives the two half-closed limits only; connIdle stays at 300 whatever the
  // setting.
  const int64_t idle = xrayIdleDefaultSeconds();
  const std::pair<const char*, int64_t> defaults[] = {{"handshake", 60},
                                                      {"connIdle", 300},
                                                      {"uplinkOnly", idle},
                                                      {"downlinkOnly", idle},
                                                      {"bufferSize", xrayBufferDefaultKiB()}};
  // Fills gaps and does not override: a served number stays, even 0, and only a missing or null
  // field gets the default. A level that is not an object is replaced by a full set of defaults.
  // Keys that are not numbers are filled too.
  for (auto& [k, v] : levels.AsMap()) {
    if (!v.IsMap()) v = ConfigNode::Map();
    for (const auto& [name, def] : defaults) {
      const ConfigNode* cur = v.Find(name);
      if (!cur || cur->IsNull()) v.Set(name, def);
    }
  }
  policy.Set("levels", std::move(levels));
  return policy;
}

// Changes only the observatories that are present. A replaced URL is noted when the old one had
// text; the forced interval and timeout are set without a note.
std::vector<std::string> xrayConstrainProbes(ConfigNode& cfg) {
  std::vector<std::string> notes;
  const std::string url = xrayCheckURL();
  if (ConfigNode* burst = xrayMap(cfg, "burstObservatory")) {
    ConfigNode& ping = xrayEnsureMap(*burst, "pingConfig");
    if (ping.Has("connectivity")) {
      ping.Erase("connectivity");
      notes.push_back(
          "removed burstObservatory.pingConfig.connectivity: the engine builds that probe's HTTP client without the "
          "tunnel's transport, so it would leave the tunnel from the user's real IP");
    }
    const ConfigNode* dest = ping.Find("destination");
    if (!dest || !dest->IsString() || dest->AsString() != url) {
      // The old text is copied before Set() overwrites the value that dest points to.
      std::string old = dest ? xrayTextOf(*dest) : "";
      ping.Set("destination", url);
      if (!old.empty()) notes.push_back("replaced burstObservatory.pingConfig.destination (" + old + ") with " + url);
    }
    std::string interval = "90s";
    if (const ConfigNode* s = ping.Find("sampling"); s && s->IsNumber()) {
      // The sampling count is cut to a whole number, so 2.7 counts as 2 and gives 135s. Any other
      // count, or none, leaves 90s.
      double d = std::trunc(s->AsNumber());
      if (d == 1) interval = "180s";
      if (d == 2) interval = "135s";
    }
    ping.Set("interval", interval);
    ping.Set("timeout", "5s");
  }
  if (ConfigNode* obs = xrayMap(cfg, "observatory")) {
    const ConfigNode* probe = obs->Find("probeURL");
    if (!probe || !probe->IsString() || probe->AsString() != url) {
      std::string old = probe ? xrayTextOf(*probe) : "";
      obs->Set("probeURL", url);
      if (!old.empty()) {
        notes.push_back("replaced observatory.probeURL (" + old + ") with " + url +
                        ": a served config may not choose what this client fetches on a timer");
      }
    }
    obs->Set("probeInterval", std::string(kProbeInterval));
  }
  return notes;
}

// Adds nothing when there are no balancers, when either kind of observatory is present, or when no
// selector yields a name. The caller takes an empty result to mean that nothing was added.
std::vector<std::string> xrayEnsureObservatory(ConfigNode& cfg) {
  const ConfigNode* balancers = xrayPath(cfg, {"routing", "balancers"});
  if (!balancers || !balancers->IsList() || balancers->size() == 0) return {};
  if (cfg.Has("observatory") || cfg.Has("burstObservatory")) return {};
  std::vector<std::string> subjects;
  auto add = [&](const std::string& s) {
    if (s.empty()) return;
    for (const auto& x : subjects) {
      if (x == s) return;
    }
    subjects.push_back(s);
  };
  for (const auto& b : balancers->AsList()) {
    if (!b.IsMap()) continue;
    const ConfigNode* sel = b.Find("selector");
    if (!sel) continue;
    // A selector may be one text or a list. Empty texts and repeats are dropped by add(), so ["a",
    // "a", ""] gives the single subject "a".
    if (sel->IsString()) add(sel->AsString());
    if (sel->IsList()) {
      for (const auto& e : sel->AsList()) add(xrayTextOf(e));
    }
  }
  if (subjects.empty()) return {};
  const std::string url = xrayCheckURL();
  ConfigNode list = ConfigNode::List();
  for (const auto& s : subjects) list.Append(s);
  cfg.Set("observatory", ConfigNode::Map({{"subjectSelector", std::move(list)},
                                          {"probeURL", url},
                                          {"probeInterval", std::string(kProbeInterval)},
                                          {"enableConcurrency", true}}));
  return {fmt::format("added the observatory the {} balancer(s) require (subjects {}, {} every {}) — the engine "
                      "refuses to start a balancer without one",
                      balancers->size(), goList(subjects), url, kProbeInterval)};
}

}  // namespace config
