/*
 * Builds one text per network-path event and lets a per-key gate decide whether it is written now
 * or held. ignored() and acted() do this on the caller's thread: summary and gateLine() under the
 * lock, then emit() without it. The monitor's route is longer: an update is queued,
 * recordMonitorPath() compares it with the last one, a change arms a timer, and the timer queues
 * checkMonitorOnlyChange(), which writes a line if the latest provider report is not near that
 * change. begin() wipes the previous session's state, and end() writes out what the gate still
 * holds.
 */
#include "extension/path_log.h"

#include <fmt/format.h>

#include <algorithm>
#include <ctime>

#include "extension/logging.h"
#include "platform/base/timer.h"

namespace extension {
namespace {

constexpr auto kWindow = std::chrono::seconds(60);
constexpr int64_t kPassPerWindow = 2;
// A key contains the whole summary text, so the variety of keys has no natural limit; this cap
// bounds the gate's memory and its linear searches.
constexpr size_t kMaxKeys = 32;

std::string trimST(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return std::string(s);
}

}  // namespace

RoskaNePathLog& RoskaNePathLog::shared() {
  static auto* log = new RoskaNePathLog();
  return *log;
}

RoskaNePathLog::RoskaNePathLog()
    : now([] { return std::chrono::system_clock::now(); }),
      queue(std::make_unique<netext::SerialQueue>("roska.ne.pathlog")) {}

RoskaNePathLog::~RoskaNePathLog() {
  {
    // Taking life->mu waits for a timer block that is between its closed test and its Async call.
    // From here on, a block has either queued its check, which queue.reset() below still runs, or
    // will return at the closed test.
    std::lock_guard lk(life->mu);
    life->closed = true;
  }
  {
    std::lock_guard lk(lock);
    monitorCheck.Stop();
  }
  queue.reset();  // runs what is queued while every member is still here
}

void RoskaNePathLog::setClock(Clock c) {
  std::lock_guard lk(lock);
  now = c ? std::move(c) : Clock([] { return std::chrono::system_clock::now(); });
}

void RoskaNePathLog::setSink(Sink s) {
  std::lock_guard lk(lock);
  sink = std::move(s);
}

void RoskaNePathLog::setMonitorQuiet(std::chrono::milliseconds d) {
  std::lock_guard lk(lock);
  quiet = d;
}

int64_t RoskaNePathLog::monitorGeneration() {
  std::lock_guard lk(lock);
  return monGen;
}

// The sink is copied under the lock and called without it, so a sink may call back into the log
// without deadlocking on the non-recursive mutex. A sink is called even with an empty list.
void RoskaNePathLog::emit(const std::vector<std::string>& lines) {
  Sink s;
  {
    std::lock_guard lk(lock);
    s = sink;
  }
  if (s) {
    s(lines);
    return;
  }
  for (const auto& l : lines) extlog::Info(l);
}

std::string RoskaNePathLog::stamp(std::chrono::system_clock::time_point t) const {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  return fmt::format("{:02}:{:02}:{:02}", tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::string RoskaNePathLog::statusText(int status) {
  switch (status) {
    case 0:
      return "invalid";
    case 1:
      return "satisfied";
    case 2:
      return "unsatisfied";
    case 3:
      return "requiresConnection";
    default:
      return "status " + std::to_string(status);
  }
}

// Looks for a line starting with "reason = " and, without one, takes the first parenthesised text:
// "unsatisfied (No network route)" gives "No network route". A reason line that fails the checks
// at the end gives nullopt; the parentheses are not tried then.
std::optional<std::string> RoskaNePathLog::pathReason(const std::string& desc) {
  std::optional<std::string> candidate;
  size_t i = 0;
  // i may equal desc.size(), where substr() still gives an empty piece. After the last piece i is
  // size() + 1, which ends the loop.
  while (i <= desc.size()) {
    size_t nl = desc.find('\n', i);
    if (nl == std::string::npos) nl = desc.size();
    std::string piece = trimST(std::string_view(desc).substr(i, nl - i));
    i = nl + 1;
    if (piece.empty()) continue;
    if (piece.rfind("reason = ", 0) == 0) {
      candidate = piece.substr(9);
      break;
    }
  }
  if (!candidate) {
    size_t open = desc.find('(');
    if (open == std::string::npos) return std::nullopt;
    size_t close = desc.find(')', open);
    if (close == std::string::npos) return std::nullopt;
    candidate = desc.substr(open + 1, close - open - 1);
  }
  std::string r = trimST(*candidate);
  // The text must be 1 to 48 ASCII letters and spaces. Anything else is dropped whole, not
  // shortened or masked.
  if (r.empty() || r.size() > 48) return std::nullopt;
  for (char c : r) {
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == ' ')) return std::nullopt;
  }
  return r;
}

std::string RoskaNePathLog::safeInterfaceName(const std::string& name) {
  if (name.empty() || name.size() > 16) return "?";
  if (!std::isalpha(static_cast<unsigned char>(name[0]))) return "?";
  for (char c : name) {
    // Passing a negative char to isalnum() is undefined, hence the cast. The test against 127
    // keeps non-ASCII bytes out whatever the locale says.
    auto u = static_cast<unsigned char>(c);
    if (u > 127 || !(std::isalnum(u) || c == '_')) return "?";
  }
  return name;
}

std::string RoskaNePathLog::interfacesText(const std::vector<netext::PathInterface>& interfaces) {
  std::vector<std::string> entries;
  for (const auto& i : interfaces) {
    if (i.name.rfind("utun", 0) == 0 || i.name.rfind("ipsec", 0) == 0) continue;
    std::string e = safeInterfaceName(i.name) + " " + i.type;
    // Duplicates are judged after masking, so two different unfit names of the same type collapse
    // into one "? wired".
    if (std::find(entries.begin(), entries.end(), e) == entries.end()) entries.push_back(e);
  }
  if (entries.empty()) return "no interface";
  if (entries.size() > 4) {
    size_t more = entries.size() - 4;
    entries.resize(4);
    entries.push_back(std::to_string(more) + " more");
  }
  return fmt::format("{}", fmt::join(entries, " + "));
}

// Reads monText, so the caller must hold the lock. A missing description means "no path" and hides
// the status and both flags; the reason is added just for a status other than 1.
std::string RoskaNePathLog::summaryLocked(int status, bool expensive, bool constrained,
                                          const std::optional<std::string>& desc) {
  std::string itf = monText.value_or("interfaces unknown");
  if (!desc) return "no path, " + itf;
  std::string s = statusText(status);
  if (status != 1) {
    if (auto r = pathReason(*desc)) s += " (" + *r + ")";
  }
  s += ", " + itf;
  if (expensive) s += ", expensive";
  if (constrained) s += ", constrained";
  return s;
}

// Needs the lock held. With all false it takes just the "i" keys, those of ignored(). It empties
// the held lines but leaves passed and window alone, so the next line of a full key in the same
// window is held again.
std::vector<std::string> RoskaNePathLog::flushHeldLines(bool all) {
  std::vector<std::pair<std::chrono::system_clock::time_point, std::string>> out;
  for (auto& [key, h] : gate) {
    if (h.held < 1 || (!all && key.rfind("i", 0) != 0)) continue;
    if (h.held == 1) {
      out.emplace_back(h.lastAt, h.last + " (held at " + stamp(h.lastAt) + ", not said until now)");
    } else {
      out.emplace_back(h.lastAt, fmt::format("{} (x{} held from {} to {}, not said until now)", h.last, h.held,
                                             stamp(h.since), stamp(h.lastAt)));
    }
    h.held = 0;
    h.last.clear();
  }
  // Entries are ordered by the time of their last held line; equal times keep the gate's insertion
  // order.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::string> lines;
  for (auto& [t, l] : out) lines.push_back(std::move(l));
  return lines;
}

// Returns the lines to write now, with the lock held by the caller; an empty result means the line
// was held. Three lines at 10:00:00 give two passed and one held, a fourth at 10:00:10 makes two
// held, and a fifth at 10:01:10 opens a new window and is written with "(+2 like it since
// 10:00:00)".
std::vector<std::string> RoskaNePathLog::gateLine(const std::string& key, const std::string& line,
                                                  bool flushIgnored) {
  const auto t = now();
  auto it = std::find_if(gate.begin(), gate.end(), [&](const auto& e) { return e.first == key; });
  if (it == gate.end()) {
    if (gate.size() >= kMaxKeys) {
      // Evicts the key not seen for the longest time, together with any line it still holds. If
      // that key returns, it starts as new with a fresh allowance.
      auto oldest = gate.begin();
      for (auto e = gate.begin(); e != gate.end(); ++e) {
        if (e->second.seen < oldest->second.seen) oldest = e;
      }
      gate.erase(oldest);
    }
    Held h;
    h.window = h.since = h.lastAt = h.seen = t;
    gate.emplace_back(key, h);
    it = gate.end() - 1;
  }
  Held& h = it->second;
  h.seen = t;
  std::string out = line;
  if (t - h.window >= kWindow) {
    h.window = t;
    h.passed = 0;
  } else if (h.passed >= kPassPerWindow) {
    if (h.held == 0) h.since = t;
    ++h.held;
    h.last = line;
    h.lastAt = t;
    return {};
  }
  ++h.passed;
  // Lines are held only once the window is full, so a count found here comes from an earlier
  // window.
  if (h.held >= 1) {
    out = fmt::format("{} (+{} like it since {})", line, h.held, stamp(h.since));
    h.held = 0;
    h.last.clear();
  }
  std::vector<std::string> result = flushIgnored ? flushHeldLines(false) : std::vector<std::string>{};
  result.push_back(out);
  return result;
}

void RoskaNePathLog::ignored(int reason, int status, bool expensive, bool constrained,
                             const std::optional<std::string>& desc) {
  std::vector<std::string> lines;
  {
    std::lock_guard lk(lock);
    // Set before the gate decides, so a report whose line is held still counts as a provider
    // report in checkMonitorOnlyChange().
    lastReport = now();
    std::string s = summaryLocked(status, expensive, constrained, desc);
    std::string was = lastSummary && *lastSummary != s ? " (was: " + *lastSummary + ")" : "";
    lastSummary = s;
    std::string why = reason == 0 ? "no previous path" : reason == 1 ? "the same path" : "its description is unchanged";
    // The key has the reason and the summary but not the "was" part, so lines differing only in
    // their history share one allowance.
    lines = gateLine("i" + std::to_string(reason) + "|" + s,
                     "[net] path update: " + s + " - ignored (" + why + ")" + was + ", no re-dial", false);
  }
  emit(lines);
}

void RoskaNePathLog::acted(int action, double sinceApply, int status, bool expensive, bool constrained,
                           const std::optional<std::string>& desc) {
  std::vector<std::string> lines;
  {
    std::lock_guard lk(lock);
    lastReport = now();
    std::string s = summaryLocked(status, expensive, constrained, desc);
    std::string prev = !lastSummary ? "unknown" : *lastSummary == s ? "the same in what this line shows" : *lastSummary;
    lastSummary = s;
    std::string what = action == 1 ? fmt::format("{:.1f} s after our own settings apply: routes re-applied, no re-dial",
                                                 sinceApply)
                       : action == 0 ? "routes re-applied, re-dial scheduled"
                                     : "not satisfied: the tunnel settings cleared, no re-dial";
    // sinceApply stays out of the key; otherwise nearly every elapsed time would make a new key
    // and escape the gate. Passing true puts held ignored lines ahead of this one, so the log
    // reads in order.
    lines = gateLine("a" + std::to_string(action) + "|" + s,
                     "[net] path update: " + s + " - a change (was: " + prev + "), " + what, true);
  }
  emit(lines);
}

// Returns the new generation if the path's text changed, else nullopt. The first path after
// begin() is only a baseline. Needs the lock held.
std::optional<int64_t> RoskaNePathLog::recordMonitorPath(const netext::NetworkPath& p) {
  monText = interfacesText(p.interfaces);
  std::string m = statusText(p.status) + ", " + *monText;
  if (p.expensive) m += ", expensive";
  if (p.constrained) m += ", constrained";
  if (!monSummary) {
    monSummary = m;
    return std::nullopt;
  }
  if (*monSummary == m) return std::nullopt;
  monPrev = monSummary;
  monSummary = m;
  monAt = now();
  return ++monGen;
}

void RoskaNePathLog::onMonitorPathUpdate(const netext::NetworkPath& p) {
  std::lock_guard lk(lock);
  std::optional<int64_t> g = recordMonitorPath(p);
  if (!g) return;
  // A newer update makes any earlier check moot (it would find another
  // generation), so only the newest one is kept.
  monitorCheck.Stop();
  // The block holds its own reference to life, so it can test closed even after the log is gone,
  // and touches this only once closed is found false. It must not take lock here, because Stop()
  // is called with lock held.
  monitorCheck = base::Timer::After(quiet, [this, life = life, gen = *g] {
    std::lock_guard held(life->mu);
    if (life->closed) return;
    queue->Async([this, gen] { checkMonitorOnlyChange(gen); });
  });
}

void RoskaNePathLog::checkMonitorOnlyChange(int64_t g) {
  std::vector<std::string> lines;
  {
    std::lock_guard lk(lock);
    // A later change, begin() or end() has moved monGen on, so a check armed before it finds
    // another number and says nothing.
    if (g != monGen || !monAt || !monSummary) {
      lines = {};
    } else if (lastReport && (*lastReport > *monAt ? *lastReport - *monAt : *monAt - *lastReport) <= quiet) {
      lines = {};
    } else {
      std::string line = "[net] path update seen only by the NE's own monitor (no defaultPath update for the tunnel "
                         "within 5 s): " +
                         *monSummary + " (was: " + monPrev.value_or("unknown") + ") - nothing done, no re-dial";
      lines = gateLine("m|" + *monSummary, line, true);
    }
  }
  emit(lines);
}

void RoskaNePathLog::begin() {
  std::unique_ptr<netext::PathMonitor> old;
  {
    std::lock_guard lk(lock);
    gate.clear();
    lastSummary.reset();
    lastReport.reset();
    monText.reset();
    monSummary.reset();
    monPrev.reset();
    monAt.reset();
    // Counted up and not reset to 0, so a check left from the previous session cannot match a
    // generation of the new one.
    ++monGen;
    old = std::move(monitor);
  }
  if (old) old->Cancel();
  auto m = netext::NewPathMonitor();
  netext::PathMonitor* raw = m.get();
  {
    std::lock_guard lk(lock);
    monitor = std::move(m);
  }
  // The callback only queues the update, so updates and delayed checks run one after another on
  // the same queue.
  raw->Start([this](const netext::NetworkPath& p) {
    queue->Async([this, p] { onMonitorPathUpdate(p); });
  });
}

void RoskaNePathLog::end() {
  std::vector<std::string> lines;
  std::unique_ptr<netext::PathMonitor> old;
  {
    std::lock_guard lk(lock);
    lines = flushHeldLines(true);
    old = std::move(monitor);
    ++monGen;
  }
  if (old) old->Cancel();
  emit(lines);
}

}  // namespace extension
