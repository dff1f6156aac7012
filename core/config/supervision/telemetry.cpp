/*
 * Keeps one health record for the running session and a bounded list of events, and mirrors the
 * session in three small JSON files: health, stop and last exit. telemSessionStart may file the
 * previous session as a last exit and then opens a new record, telemSample refreshes it and its
 * file, and telemSessionEnd clears it and leaves a stop record. Events gather in a ring until
 * telemTakeEvents empties it, and telemPutBack can return them. Record and ring have a lock each,
 * and the two are not held together.
 */
#include "core/config/supervision/telemetry.h"

#include <unistd.h>

#include <fstream>
#include <memory>
#include <mutex>

#include "core/config/platformmode/platformmode.h"
#include "core/config/routelog/routelog.h"
#include "core/config/supervision/json_text.h"
#include "core/config/supervision/reconnect_policy.h"
#include "core/config/supervision/statefile.h"
#include "core/config/supervision/supervision_clock.h"

namespace config {
namespace {

using ojson = nlohmann::ordered_json;
constexpr int64_t kMiB = 1024 * 1024;

// ---- probes ----

int64_t procThreads() {
  // Where the file cannot be opened, as on a system without /proc, the first getline fails and the
  // count falls back to 1.
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Threads:", 0) == 0) {
      try {
        // Skips the 8 characters of "Threads:"; stoll passes over the white space that follows, so
        // "Threads:\t12" gives 12. Text without a number throws and counts as 1.
        return std::stoll(line.substr(8));
      } catch (...) {
        return 1;
      }
    }
  }
  return 1;
}

std::mutex probesMu;
// A published set is not changed, only replaced. Callers hold their own shared pointer, so they
// run the probes without probesMu, and an old set lives until its last user is done.
std::shared_ptr<const TelemetryProbes> gProbes;

// Fills empty functions so that callers can invoke them unchecked. The defaults mean "unknown": a
// footprint of -1, a boot time of 0, which is left out of the exit info, and an empty core kind,
// which leaves the recorded one alone.
TelemetryProbes withDefaults(TelemetryProbes p) {
  if (!p.footprintBytes) p.footprintBytes = [] { return int64_t{-1}; };
  if (!p.bootTimeMs) p.bootTimeMs = [] { return int64_t{0}; };
  if (!p.liveCoreKind) p.liveCoreKind = [] { return std::string(); };
  if (!p.liveTasks) p.liveTasks = procThreads;
  return p;
}

std::shared_ptr<const TelemetryProbes> probes() {
  std::lock_guard lk(probesMu);
  if (!gProbes) gProbes = std::make_shared<const TelemetryProbes>(withDefaults({}));
  return gProbes;
}

// ---- state ----

struct TelemState {
  std::mutex mu;  // telemMu: guards `health` (and its "rc")
  // The sid doubles as the session flag: 0 means that no session is running.
  tunnelHealth health;
};

TelemState& telem() {
  // Allocated once and not deleted, so a task still running while the process exits does not meet
  // a destroyed mutex.
  static TelemState* t = new TelemState();
  return *t;
}

struct EventRing {
  std::mutex mu;  // telemEventsMu: guards `events`
  std::vector<telemEvent> events;
};

EventRing& ring() {
  static EventRing* r = new EventRing();
  return *r;
}

// ---- record texts ----

bool isWord(std::string_view s, size_t maxLen, bool digits) {
  if (s.empty() || s.size() > maxLen) return false;
  for (char c : s) {
    bool ok = (c >= 'a' && c <= 'z') || c == '_' || (digits && c >= '0' && c <= '9');
    if (!ok) return false;
  }
  return true;
}

bool isProcOrCore(std::string_view s) { return isWord(s, 16, false); }

// The first `n` bytes of `s`, without a character the cut would break.
std::string_view cutUTF8(std::string_view s, size_t n) {
  if (s.size() <= n) return s;
  // Walks back over continuation bytes until s[lead - 1] starts the last character within the cut.
  // For "aé", 3 bytes, and n = 2, that is s[1] = 0xC3: it wants 2 bytes, only 1 fits, so the
  // result is "a".
  size_t lead = n;
  while (lead > 0 && (static_cast<unsigned char>(s[lead - 1]) & 0xC0) == 0x80) --lead;
  // Nothing but continuation bytes: there is no character start to go back to, so the plain cut
  // stays.
  if (lead == 0) return s.substr(0, n);
  unsigned char c = static_cast<unsigned char>(s[lead - 1]);
  size_t want = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
  return s.substr(0, n - (lead - 1) < want ? lead - 1 : n);
}

// Besides the two words this takes "ne:" with one to three digits: "ne:7" has 4 characters and
// "ne:123" has 6.
bool isStopReason(std::string_view s) {
  if (s == "close" || s == "abandoned") return true;
  if (s.size() < 4 || s.size() > 6 || s.substr(0, 3) != "ne:") return false;
  for (char c : s.substr(3)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// The memory and task figures of a health sample, as both the health record
// and the health event carry them.
void putHealthFigures(ojson& j, const tunnelHealth& h) {
  j["fpMB"] = h.fpMB;
  j["peakFpMB"] = h.peakFpMB;
  j["availMB"] = h.availMB;
  j["sysMB"] = h.sysMB;
  j["gor"] = h.gor;
  j["limMB"] = h.limMB;
  j["rc"] = h.rc;
}

void putHealth(ojson& j, const tunnelHealth& h) {
  j["v"] = h.v;
  j["sid"] = h.sid;
  j["pid"] = h.pid;
  j["proc"] = h.proc;
  if (!h.core.empty()) j["core"] = h.core;
  j["ts"] = h.ts;
  putHealthFigures(j, h);
}

ojson healthObject(const tunnelHealth& h) {
  ojson j = ojson::object();
  putHealth(j, h);
  return j;
}

ojson stopObject(const tunnelStop& s) {
  ojson j = ojson::object();
  j["v"] = s.v;
  j["sid"] = s.sid;
  j["ts"] = s.ts;
  j["reason"] = s.reason;
  return j;
}

ojson lastExitObject(const tunnelLastExit& e) {
  // The exit time is added to the flat health object, so decodeHealth can read both kinds of
  // record.
  ojson j = healthObject(e.health);
  j["detectedAt"] = e.detectedAt;
  return j;
}

// Reads member `key` into `out`: absent or null leaves it; a value of
// another type fails the record.
bool getInt(const nlohmann::json& j, const char* key, int64_t& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return true;
  if (it->is_number_integer()) {
    // A larger unsigned value would turn negative in the conversion, so 9223372036854775808 fails
    // the record.
    if (it->is_number_unsigned() && it->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) return false;
    out = it->get<int64_t>();
    return true;
  }
  return false;
}

bool getText(const nlohmann::json& j, const char* key, std::string& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

std::optional<nlohmann::json> decodeObject(std::string_view text) {
  // The last argument turns exceptions off: malformed or empty text comes back as a discarded
  // value.
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  return j;
}

bool decodeHealth(const nlohmann::json& j, tunnelHealth& h) {
  bool ok = getInt(j, "v", h.v) && getInt(j, "sid", h.sid) && getInt(j, "pid", h.pid) &&
            getText(j, "proc", h.proc) && getText(j, "core", h.core) && getInt(j, "ts", h.ts) &&
            getInt(j, "fpMB", h.fpMB) && getInt(j, "peakFpMB", h.peakFpMB) && getInt(j, "availMB", h.availMB) &&
            getInt(j, "sysMB", h.sysMB) && getInt(j, "gor", h.gor) && getInt(j, "limMB", h.limMB) &&
            getInt(j, "rc", h.rc);
  if (!ok) return false;
  // A wrong type fails the whole record, but an ill-formed word is merely blanked, so the figures
  // beside it stay usable.
  if (!isProcOrCore(h.proc)) h.proc.clear();
  if (!isProcOrCore(h.core)) h.core.clear();
  return true;
}

// A missing, refused or empty file comes out as empty text, which the parsers reject, so callers
// handle a single case: no record.
std::string readRecord(std::string_view name) {
  auto data = readStateFileNoFollow(stateFilePath(name), kTelemReadLimit);
  return data ? *data : std::string();
}

std::optional<tunnelHealth> readHealthFile() { return parseTunnelHealth(readRecord(kTunnelHealthName)); }
std::optional<tunnelStop> readStopFile() { return parseTunnelStop(readRecord(kTunnelStopName)); }
std::optional<tunnelLastExit> readLastExitFile() { return parseTunnelLastExit(readRecord(kTunnelLastExitName)); }

void writeRecord(std::string_view name, const std::string& text) {
  (void)writeStateFileNoFollow(stateFilePath(name), text, stateFileMode);
}

void writeStopRecord(int64_t sid, std::string_view reason) {
  tunnelStop s{1, sid, supervisionUnixMilli(), std::string(reason)};
  writeRecord(kTunnelStopName, tunnelStopJSON(s));
}

// A previous session that left a health record but neither a stop record
// nor a last-exit record of its own ended uncleanly: file it.
void noteUncleanEnd(int64_t now) {
  // The sid ties the files together. With health 500 and stop 400, the stop belongs to another
  // session and the health record is filed; the last exit then carries 500, so a repeated call
  // does nothing.
  auto health = readHealthFile();
  if (!health) return;
  if (auto stop = readStopFile(); stop && stop->sid == health->sid) return;
  if (auto last = readLastExitFile(); last && last->health.sid == health->sid) return;
  writeRecord(kTunnelLastExitName, tunnelLastExitJSON({*health, now}));
}

// Keeps the newest leg and other events, in their order.  Caller holds the
// ring's lock.
void trimLocked(std::vector<telemEvent>& ev) {
  size_t legs = 0, others = 0;
  for (const auto& e : ev) (e.value("t", "") == "leg" ? legs : others) += 1;
  if (legs <= kTelemMaxLegEvents && others <= kTelemMaxOtherEvents) return;
  // Legs and other events have separate limits, so a flood of one kind cannot push out the other.
  // The list is in order of arrival, so with 3 legs too many the loop below skips the first three
  // legs, the oldest.
  size_t dropLegs = legs > kTelemMaxLegEvents ? legs - kTelemMaxLegEvents : 0;
  size_t dropOthers = others > kTelemMaxOtherEvents ? others - kTelemMaxOtherEvents : 0;
  std::vector<telemEvent> kept;
  kept.reserve(ev.size());
  for (auto& e : ev) {
    bool leg = e.value("t", "") == "leg";
    size_t& drop = leg ? dropLegs : dropOthers;
    if (drop > 0) {
      --drop;
      continue;
    }
    kept.push_back(std::move(e));
  }
  ev = std::move(kept);
}

void appendEvent(telemEvent e) {
  auto& r = ring();
  std::lock_guard lk(r.mu);
  r.events.push_back(std::move(e));
  trimLocked(r.events);
}

telemEvent eventHead(std::string_view type) {
  telemEvent e = telemEvent::object();
  e["t"] = type;
  e["v"] = 1;
  e["ts"] = supervisionUnixMilli();
  return e;
}

}  // namespace

// ---- records ----

std::string tunnelHealthJSON(const tunnelHealth& h) { return jsonText(healthObject(h)); }
std::string tunnelStopJSON(const tunnelStop& s) { return jsonText(stopObject(s)); }
std::string tunnelLastExitJSON(const tunnelLastExit& e) { return jsonText(lastExitObject(e)); }

std::optional<tunnelHealth> parseTunnelHealth(std::string_view text) {
  auto j = decodeObject(text);
  if (!j) return std::nullopt;
  tunnelHealth h;
  // getInt accepts an absent sid and leaves the default, so the test for a positive id is what
  // turns such a record away.
  if (!decodeHealth(*j, h) || h.sid <= 0) return std::nullopt;
  return h;
}

std::optional<tunnelStop> parseTunnelStop(std::string_view text) {
  auto j = decodeObject(text);
  if (!j) return std::nullopt;
  tunnelStop s;
  if (!getInt(*j, "v", s.v) || !getInt(*j, "sid", s.sid) || !getInt(*j, "ts", s.ts) ||
      !getText(*j, "reason", s.reason) || s.sid <= 0) {
    return std::nullopt;
  }
  // An unknown reason does not void the record: it still shows that this sid was stopped, which is
  // what noteUncleanEnd asks.
  if (!isStopReason(s.reason)) s.reason.clear();
  return s;
}

std::optional<tunnelLastExit> parseTunnelLastExit(std::string_view text) {
  auto j = decodeObject(text);
  if (!j) return std::nullopt;
  tunnelLastExit e;
  if (!decodeHealth(*j, e.health) || !getInt(*j, "detectedAt", e.detectedAt) || e.health.sid <= 0) {
    return std::nullopt;
  }
  return e;
}

// ---- session ----

void setTelemetryProbes(TelemetryProbes p) {
  auto ptr = std::make_shared<const TelemetryProbes>(withDefaults(std::move(p)));
  std::lock_guard lk(probesMu);
  gProbes = std::move(ptr);
}

bool telemStatsOff() { return reconnectPolicyNoStats(); }

void telemSessionStart(int64_t limitBytes) {
  int64_t now = supervisionUnixMilli();
  // Has to come before the sample at the end, which overwrites or deletes the health file that is
  // examined here.
  if (appleNativeDesktop.load() && !telemStatsOff()) noteUncleanEnd(now);
  telemDropEvents();
  {
    auto& t = telem();
    std::lock_guard lk(t.mu);
    tunnelHealth h;
    h.v = 1;
    // The start time in Unix milliseconds serves as the session id, and telemTakeEvents later
    // derives the session's age from it.
    h.sid = now;
    h.pid = static_cast<int64_t>(::getpid());
    h.proc = appleNativeDesktop.load() ? "sysext" : "darwin";
    h.ts = 0;
    h.fpMB = -1;
    h.peakFpMB = -1;
    h.availMB = -1;
    h.sysMB = 0;
    h.gor = 0;
    // Whole MiB, rounded down: a limit of 50 MiB and one byte is recorded as 50.
    h.limMB = limitBytes / kMiB;
    h.rc = 0;
    t.health = h;
  }
  telemSample(std::nullopt);
}

void telemSample(std::optional<telemMemStats> stats) {
  // The probes run before the lock is taken, so a slow one does not hold up other users of the
  // record, and one that reads telemetry does not deadlock.
  auto p = probes();
  int64_t fp = p->footprintBytes();
  bool off = telemStatsOff();
  std::string core = p->liveCoreKind();
  int64_t tasks = p->liveTasks();
  tunnelHealth copy;
  {
    auto& t = telem();
    std::lock_guard lk(t.mu);
    if (t.health.sid == 0) return;
    auto& h = t.health;
    h.ts = supervisionUnixMilli();
    h.fpMB = fp < 0 ? -1 : fp / kMiB;
    // The peak starts at -1, so the first measured value replaces it: readings of 40, 55 and 48
    // leave 40, 55 and 55. While statistics are off it is reset to -1 and later starts afresh.
    h.peakFpMB = off ? -1 : std::max(h.peakFpMB, h.fpMB);
    h.availMB = -1;
    if (stats) h.sysMB = static_cast<int64_t>(stats->sysBytes / kMiB);
    h.gor = std::max<int64_t>(tasks, 1);
    // A sample without a live core keeps the last known kind, so the record still names it.
    if (!core.empty()) h.core = core;
    copy = h;
  }
  std::string path = stateFilePath(kTunnelHealthName);
  // With statistics off the file is deleted and not left stale, so a later start finds no health
  // record to file as an unclean end.
  if (off) {
    (void)::unlink(path.c_str());
  } else {
    (void)writeStateFileNoFollow(path, tunnelHealthJSON(copy), stateFileMode);
  }
}

int64_t telemFootprintMB() {
  auto& t = telem();
  std::lock_guard lk(t.mu);
  return t.health.sid == 0 ? -1 : t.health.fpMB;
}

bool telemHasSession() {
  auto& t = telem();
  std::lock_guard lk(t.mu);
  return t.health.sid != 0;
}

tunnelHealth telemHealthSnapshot() {
  auto& t = telem();
  std::lock_guard lk(t.mu);
  return t.health;
}

void telemSessionEnd(std::string_view reason) {
  int64_t sid = 0;
  {
    auto& t = telem();
    std::lock_guard lk(t.mu);
    // The id is taken and the record cleared under one lock, so of two concurrent calls only one
    // gets the id and goes on to the stop record.
    sid = t.health.sid;
    t.health = tunnelHealth{};
  }
  telemDropEvents();
  if (sid == 0) return;
  // A stop reason the system gave earlier for this session stays.
  if (auto stop = readStopFile(); stop && stop->sid == sid) return;
  writeStopRecord(sid, reason);
}

void NoteTunnelStop(std::string_view text) {
  // Only the numeric form is taken; "close" and "abandoned" pass isStopReason but are turned away
  // here. The record carries the running sid, by which telemSessionEnd later recognises it and
  // keeps it.
  if (text.size() < 4 || text.size() > 6 || text.substr(0, 3) != "ne:" || !isStopReason(text)) return;
  int64_t sid = 0;
  {
    auto& t = telem();
    std::lock_guard lk(t.mu);
    sid = t.health.sid;
  }
  if (sid != 0) writeStopRecord(sid, text);
}

std::string ReadTunnelExitInfo() {
  // Parts without a source are left out, so with no boot time and no records the result is an
  // empty object. Records are parsed and built again, so unknown fields do not pass through.
  ojson out = ojson::object();
  int64_t boot = probes()->bootTimeMs();
  if (boot > 0) out["bootAt"] = boot;
  if (auto h = readHealthFile()) out["health"] = healthObject(*h);
  if (auto e = readLastExitFile()) out["lastExit"] = lastExitObject(*e);
  if (auto s = readStopFile()) out["stop"] = stopObject(*s);
  return jsonText(out);
}

// ---- events ----

void telemNoteInCoreReconnect(std::string_view coreKind, bool fresh, bool ok,
                              std::optional<base::TimePoint> startedAt, int attempt,
                              std::string_view coreSwitch) {
  if (telemStatsOff()) return;
  telemEvent e = eventHead("connect");
  e["trigger"] = "liveness";
  e["inCore"] = true;
  e["outcome"] = ok ? "ok" : "fail";
  e["phase"] = ok ? "connected" : "probe";
  e["core"] = coreKind;
  e["fresh"] = fresh;
  e["attempt"] = std::min(attempt, 16);
  // Without a start time no duration is reported. The steady clock is used because wall time can
  // jump between the two readings.
  if (startedAt) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(supervisionSteadyNow() - *startedAt).count();
    e["tMs"] = telemEvent{{"total", ms}};
  }
  if (!coreSwitch.empty()) e["coreSwitch"] = coreSwitch;
  {
    auto& t = telem();
    std::lock_guard lk(t.mu);
    // Failed attempts count too. The lock is released before appendEvent takes the ring's.
    if (t.health.sid != 0) t.health.rc += 1;
  }
  appendEvent(std::move(e));
}

void telemNoteLeg(std::string_view tag, std::string_view kind, std::string_view ev, std::string_view why) {
  // A leg event needs a tag and a well-formed ev; an ill-formed kind or why is only left out.
  if (telemStatsOff() || tag.empty() || !isWord(ev, 16, true)) return;
  telemEvent e = eventHead("leg");
  e["tag"] = std::string(cutUTF8(tag, 64));
  e["ev"] = ev;
  if (isWord(kind, 16, true)) e["kind"] = kind;
  if (isWord(why, 16, true)) e["why"] = why;
  appendEvent(std::move(e));
}

std::pair<std::vector<telemEvent>, size_t> telemTakeEvents() {
  std::vector<telemEvent> out;
  {
    auto& r = ring();
    std::lock_guard lk(r.mu);
    out.swap(r.events);
  }
  // Counted before the health event is added, so the caller can tell ring events from the one
  // built for this call: 5 events during a session give 6 entries and a count of 5.
  size_t n = out.size();
  tunnelHealth h = telemHealthSnapshot();
  if (h.sid != 0) {
    telemEvent e = eventHead("health");
    e["proc"] = h.proc;
    e["core"] = h.core;
    putHealthFigures(e, h);
    e["sessionMs"] = supervisionUnixMilli() - h.sid;
    out.push_back(std::move(e));
  }
  return {std::move(out), n};
}

void telemPutBack(std::vector<telemEvent> events) {
  if (events.empty()) return;
  auto& r = ring();
  std::lock_guard lk(r.mu);
  // The returned events are older than those that arrived meanwhile, so the newer ones go behind
  // them. Trimming then drops the oldest of a kind first.
  for (auto& e : r.events) events.push_back(std::move(e));
  r.events = std::move(events);
  trimLocked(r.events);
}

void telemDropEvents() {
  auto& r = ring();
  std::lock_guard lk(r.mu);
  r.events.clear();
}

std::vector<telemEvent> telemEventsSnapshot() {
  auto& r = ring();
  std::lock_guard lk(r.mu);
  return r.events;
}

}  // namespace config
