/*
 * Thins out repeated log lines by grouping them under a key and letting a limited number through
 * per time window. gatedRouteLog derives the key with gateKey, offers the line to passOpt, and
 * writes it with the returned suffix only if it passed. Withheld lines stay in the key's record as
 * a count, two times and the newest text, until a later pass rolls them up or drainHeld turns them
 * into lines. Each gate's mutex guards its map; the patterns are built once and shared.
 */
#include "core/config/routelog/loggate.h"

#include <re2/re2.h>

#include <algorithm>

#include <fmt/format.h>

namespace config {

using namespace std::chrono_literals;

logGate::logGate(std::chrono::nanoseconds every_, int burst_, std::function<LogTime()> now_)
    : every(every_), burst(burst_), now(std::move(now_)) {}

LogTime logGate::nowLocked() const { return now ? now() : std::chrono::system_clock::now(); }

std::pair<std::string, bool> logGate::passOpt(std::string_view key, std::string_view line, bool force) {
  std::lock_guard<std::mutex> lk(mu);
  const LogTime t = nowLocked();
  auto it = keys.find(key);
  if (it == keys.end()) {
    if (keys.size() >= kMaxKeys) {
      // The scan finds the key with the smallest seen time; a full map gives up that one before
      // the insert, so its size stays within kMaxKeys.
      auto oldest = keys.begin();
      for (auto k = keys.begin(); k != keys.end(); ++k) {
        if (k->second.seen < oldest->second.seen) oldest = k;
      }
      keys.erase(oldest);
    }
    logGateKey fresh;
    // A new key's window starts now with nothing passed, so its first line gets through when burst
    // is at least 1.
    fresh.window = t;
    it = keys.emplace(std::string(key), std::move(fresh)).first;
  }
  logGateKey& k = it->second;
  k.seen = t;
  // Windows are fixed, not sliding: with every = 600 s and a window opened at 12:00:00, a line at
  // 12:09:59 meets the old window and one at 12:10:00 opens the next. The withheld count survives
  // the change of window, so the pass that follows can report it.
  if (force || t - k.window >= every) {
    k.window = t;
    k.passed = 0;
  }
  if (k.passed < burst) {
    ++k.passed;
    if (k.held <= 0) return {"", true};
    std::string suffix = fmt::format(" (+{} like it since {})", k.held, logStampOf(k.since));
    k.held = 0;
    k.last.clear();
    return {std::move(suffix), true};
  }
  // since keeps the first withheld time while last and lastAt follow the newest: lines held at
  // 12:00:05 and 12:01:00 are later drained as "x2 held from 12:00:05 to 12:01:00".
  if (k.held == 0) k.since = t;
  ++k.held;
  k.last = std::string(line);
  k.lastAt = t;
  return {"", false};
}

std::vector<std::string> logGate::drainHeld() {
  std::vector<std::pair<LogTime, std::string>> out;
  {
    std::lock_guard<std::mutex> lk(mu);
    for (auto& [name, k] : keys) {
      if (k.held == 0) continue;
      if (k.held == 1) {
        out.emplace_back(k.lastAt, fmt::format("{} (held at {}, not said until now)", k.last, logStampOf(k.lastAt)));
      } else {
        out.emplace_back(k.lastAt, fmt::format("{} (x{} held from {} to {}, not said until now)", k.last, k.held,
                                               logStampOf(k.since), logStampOf(k.lastAt)));
      }
      k.held = 0;
      k.last.clear();
    }
  }
  // Sorted by the newest withheld time; stable sorting leaves equal times in the map's key order.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::string> lines;
  lines.reserve(out.size());
  for (auto& [at, line] : out) lines.push_back(std::move(line));
  return lines;
}

void logGate::reset() {
  std::lock_guard<std::mutex> lk(mu);
  keys.clear();
}

size_t logGate::keyCount() {
  std::lock_guard<std::mutex> lk(mu);
  return keys.size();
}

namespace {

struct KeyPatterns {
  RE2 clock{R"(\b\d{1,2}:\d\d:\d\d(?:\.\d+)?\b)"};
  RE2 duration{R"(\b(?:\d+(?:\.\d+)? ?(?:ms|µs|us|ns|h|m|s)){1,4}\b)"};
  RE2 size{R"(\b\d+(?:\.\d+)? ?(?:B|KB|KiB|MB|MiB|GB|bytes?)\b)"};
  RE2 counter{
      R"(#\d+|\b\d+/\d+\b|\b(?:try|attempt|attempts|retry|cycle|veto) \d+\b|)"
      R"(\b\d+ (?:more|retr(?:y|ies)|lines?|probes?|times?|cycles?|attempts?|skips?)\b)"};
  RE2 port{R"(:\d{4,5}->)"};
};

// Never destroyed: tasks still running while the process exits may log, and
// a destroyed pattern under them would be freed twice.
const KeyPatterns& patterns() {
  static const KeyPatterns& p = *new KeyPatterns;
  return p;
}

// Replaces every (non-overlapping, leftmost-first) match of `re` in `text`
// with what `with` makes of it.
template <typename Fn>
std::string replaceAll(const std::string& text, const RE2& re, Fn with) {
  std::string out;
  re2::StringPiece all(text);
  size_t pos = 0;
  re2::StringPiece m;
  // Searching from pos inside the whole text, not in a cut-off tail, lets \b see the character
  // before pos.
  while (pos <= text.size() && re.Match(all, pos, text.size(), RE2::UNANCHORED, &m, 1)) {
    size_t start = size_t(m.data() - text.data());
    out.append(text, pos, start - pos);
    out += with(std::string_view(m.data(), m.size()));
    if (m.empty()) {
      // No pattern here matches the empty text; guard against looping.
      if (start < text.size()) out += text[start];
      pos = start + 1;
    } else {
      pos = start + m.size();
    }
  }
  if (pos < text.size()) out.append(text, pos, std::string::npos);
  return out;
}

std::string digitRunsToHash(std::string_view s) {
  std::string out;
  bool inRun = false;
  for (char c : s) {
    bool digit = c >= '0' && c <= '9';
    if (digit) {
      // A run gives one mark whatever its length: "12/345" becomes "#/#", and "#123" becomes "##"
      // because the mark already there is kept.
      if (!inRun) out += '#';
    } else {
      out += c;
    }
    inRun = digit;
  }
  return out;
}

}  // namespace

std::string gateKey(std::string_view line) {
  const auto& p = patterns();
  std::string s(line);
  // The order matters where patterns overlap: in "retry 2 s" the duration pattern takes "2 s"
  // first, giving "retry #d", whereas the counter pattern run first would leave "retry # s".
  s = replaceAll(s, p.clock, [](std::string_view) { return std::string("#:#:#"); });
  s = replaceAll(s, p.duration, [](std::string_view) { return std::string("#d"); });
  s = replaceAll(s, p.size, [](std::string_view) { return std::string("#B"); });
  s = replaceAll(s, p.counter, [](std::string_view m) { return digitRunsToHash(m); });
  s = replaceAll(s, p.port, [](std::string_view) { return std::string(":#->"); });
  return s;
}

void gatedRouteLog(logGate& gate, std::string_view line) {
  // The key comes from the bare line, before the suffix is added, so a varying roll-up count
  // cannot split the group.
  auto [suffix, pass] = gate.passOpt(gateKey(line), line, false);
  if (!pass) return;
  std::string full(line);
  full += suffix;
  appendRouteLog(full);
}

// The gates are never destroyed: flows and probes still ending at exit log
// through them.
logGate& udpPanicLogGate() {
  static auto* g = new logGate(5s, 3);
  return *g;
}
logGate& enginePingLogGate() {
  static auto* g = new logGate(600s, 1);
  return *g;
}
logGate& muxErrLogGate() {
  static auto* g = new logGate(10s, 1);
  return *g;
}
logGate& reconnectLogGate() {
  static auto* g = new logGate(600s, 1);
  return *g;
}
logGate& poolLogGate() {
  static auto* g = new logGate(600s, 1);
  return *g;
}

}  // namespace config
