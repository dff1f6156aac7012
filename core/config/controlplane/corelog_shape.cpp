/*
 * Turns raw log text into the text of the page, line by line. Folding first rewrites engine
 * stamps, then compares lines without their stamp and connection age, so lines that differ only in
 * these collapse. The history path folds the rotated and the current text, decides from the folded
 * lines whether each session closed, and trims them by rank around a kept head and tail. The cap
 * for fresh lines and the extension formatting are separate paths that share only small helpers
 * and the line limit. The text is in UTF-8, so sizes and positions are bytes, not characters.
 */
#include "core/config/controlplane/corelog_shape.h"

#include <fmt/format.h>

#include <cstdlib>
#include <map>

namespace config {
namespace {

// Searched for anywhere in a line, so a stamp in front of it does not matter.
constexpr std::string_view kRouteOpen = "━━━━━ VPN route selection ━━━━━";
// Limit for one pull, applied separately to core lines and to extension lines.
constexpr size_t kCap = 2000;

// The closing line of a route block is known by 31 bars in a row. The opening line has runs of
// only five, so it cannot be taken for a closing one.
const std::string& closeRun() {
  static const std::string s = [] {
    std::string r;
    for (int i = 0; i < 31; ++i) r += "━";
    return r;
  }();
  return s;
}

bool has(std::string_view s, std::string_view sub) { return s.find(sub) != std::string_view::npos; }
// substr clamps to the length of s, so a text shorter than the prefix simply compares unequal.
bool starts(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Checks the shape "[dd:dd:dd] " only, not the ranges. Callers rely on the 11 bytes it guarantees
// when they cut the stamp off.
bool hasStamp(std::string_view l) {
  return l.size() > 10 && l[0] == '[' && isDigit(l[1]) && isDigit(l[2]) && l[3] == ':' && isDigit(l[4]) &&
         isDigit(l[5]) && l[6] == ':' && isDigit(l[7]) && isDigit(l[8]) && l[9] == ']' && l[10] == ' ';
}

std::string hms(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  return fmt::format("{:02}:{:02}:{:02}", tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// Accepts digits only, so a sign or a space gives none. There is no overflow check; the callers
// pass at most four digits.
std::optional<int> num(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int v = 0;
  for (char c : s) {
    if (!isDigit(c)) return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

// "YYYY<sep>MM<sep>DD HH:MM:SS" into a broken-down time.
std::optional<std::tm> parseDate(std::string_view s, char sep) {
  if (s.size() != 19 || s[4] != sep || s[7] != sep || s[10] != ' ' || s[13] != ':' || s[16] != ':') return std::nullopt;
  auto y = num(s.substr(0, 4)), mo = num(s.substr(5, 2)), d = num(s.substr(8, 2)), h = num(s.substr(11, 2)),
       mi = num(s.substr(14, 2)), se = num(s.substr(17, 2));
  // Each field is checked by itself, not against the calendar: day 31 passes in every month, and
  // timegm carries the excess into the next one.
  if (!y || !mo || !d || !h || !mi || !se || *mo < 1 || *mo > 12 || *d < 1 || *d > 31 || *h > 23 || *mi > 59 ||
      *se > 59) {
    return std::nullopt;
  }
  std::tm tm{};
  tm.tm_year = *y - 1900;
  tm.tm_mon = *mo - 1;
  tm.tm_mday = *d;
  tm.tm_hour = *h;
  tm.tm_min = *mi;
  tm.tm_sec = *se;
  return tm;
}

// The views point into the caller's text and must not outlive it. A final line break adds no empty
// line, but blank lines inside are kept: "a\n\nb\n" gives "a", "" and "b".
std::vector<std::string_view> splitLines(std::string_view text) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < text.size()) {
    size_t nl = text.find('\n', i);
    if (nl == std::string_view::npos) {
      out.push_back(text.substr(i));
      break;
    }
    out.push_back(text.substr(i, nl - i));
    i = nl + 1;
  }
  return out;
}

std::string_view dropTrailingBreaks(std::string_view t) {
  while (!t.empty() && (t.back() == '\n' || t.back() == '\r')) t.remove_suffix(1);
  return t;
}

// A line that starts a new selector state; the race and udp lines after it belong to it.
bool isSelAnchor(std::string_view l) { return has(l, "[sel] pool: ") || has(l, "[sel] fresh config adopted: "); }

}  // namespace

// Adds up number and unit pairs: "2m3s" is 2 * 60e9 + 3 * 1e9 = 123e9. Only a bare "0" may lack a
// unit; an unknown unit rejects the whole text.
std::optional<double> parseDurationText(std::string_view s) {
  if (s.empty()) return std::nullopt;
  if (s == "0") return 0.0;
  double total = 0;
  size_t i = 0;
  while (i < s.size()) {
    size_t start = i;
    while (i < s.size() && (isDigit(s[i]) || s[i] == '.')) ++i;
    if (i == start) return std::nullopt;
    // strtod needs a terminated string, which a view does not promise.
    std::string number(s.substr(start, i - start));
    if (number == "." ) return std::nullopt;
    double v = std::strtod(number.c_str(), nullptr);
    // The unit runs to the next digit or dot, so the multi-byte micro signs are taken whole.
    size_t ustart = i;
    while (i < s.size() && !isDigit(s[i]) && s[i] != '.') ++i;
    std::string_view unit = s.substr(ustart, i - ustart);
    double mult;
    if (unit == "ns") mult = 1;
    else if (unit == "us" || unit == "µs" || unit == "μs") mult = 1e3;
    else if (unit == "ms") mult = 1e6;
    else if (unit == "s") mult = 1e9;
    else if (unit == "m") mult = 60e9;
    else if (unit == "h") mult = 3600e9;
    else return std::nullopt;
    total += v * mult;
  }
  return total;
}

// Takes a bracketed duration that follows the first word out of the body, so that lines differing
// only in it share a key: "conn [12ms] closed" gives age "12ms" and key "conn closed". Without
// such a duration the key is the whole body.
coreLineAgeResult coreLineAge(std::string_view body) {
  coreLineAgeResult r;
  r.key = std::string(body);
  size_t a = body.find(' ');
  // The first word may have one to eight bytes and the bracket must follow directly, which keeps
  // brackets later in a message out of this.
  if (a == std::string_view::npos || a == 0 || a > 8 || body.size() < a + 4 || body[a + 1] != '[') return r;
  std::string_view after = body.substr(a + 1);
  size_t b = after.find("] ");
  // Allows 1 to 15 bytes between the brackets.
  if (b == std::string_view::npos || b < 2 || b > 16) return r;
  std::string_view inner = after.substr(1, b - 1);
  auto d = parseDurationText(inner);
  if (!d) return r;
  r.age = std::string(inner);
  r.ageNs = *d;
  r.key = std::string(body.substr(0, a + 1)) + std::string(after.substr(b + 2));
  return r;
}

// Rewrites the two engine date forms to "[hh:mm:ss] " and returns other lines, or ones whose date
// does not parse, unchanged. The form with a zone offset is converted to local time; the form with
// slashes has no zone, so its clock is copied as written.
std::string coreEngineLine(std::string_view line) {
  if (line.size() > 26 && (line[0] == '+' || line[0] == '-') && line[5] == ' ' && line[10] == '-' && line[16] == ' ' &&
      line[19] == ':') {
    auto off = num(line.substr(1, 4));
    auto tm = parseDate(line.substr(6, 19), '-');
    if (off && tm) {
      // The offset is hours and minutes as digits: "+0200" is 7200 seconds. Subtracting it turns
      // 12:00:05 into 10:00:05 UTC.
      int offSec = ((*off / 100) * 3600 + (*off % 100) * 60) * (line[0] == '-' ? -1 : 1);
      std::time_t t = timegm(&*tm) - offSec;
      std::string_view rest = line.substr(25);
      while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
      size_t sp = rest.find(' ');
      if (sp == std::string_view::npos) return std::string(line);
      std::string_view level = rest.substr(0, sp);
      std::string remainder(rest.substr(sp + 1));
      // Of a bracket after the level only the last word stays: "[1234 25ms] " becomes "[25ms] ",
      // and "[abcd] " goes entirely. The first word can differ from line to line and would prevent
      // folding, while the duration is left where coreLineAge looks for it.
      if (starts(remainder, "[")) {
        size_t d = remainder.find("] ");
        if (d != std::string::npos && d >= 1 && d <= 39) {
          std::string inner = remainder.substr(1, d - 1);
          size_t lastSpace = inner.rfind(' ');
          if (lastSpace != std::string::npos && lastSpace + 1 != inner.size()) {
            remainder = "[" + inner.substr(lastSpace + 1) + "] " + remainder.substr(d + 2);
          } else {
            remainder = remainder.substr(d + 2);
          }
        }
      }
      return "[" + hms(t) + "] " + std::string(level) + " " + remainder;
    }
    return std::string(line);
  }
  if (line.size() > 20 && line[4] == '/' && line[7] == '/' && line[10] == ' ' && line[13] == ':' && line[16] == ':') {
    if (auto tm = parseDate(line.substr(0, 19), '/')) {
      size_t i = 19;
      if (i < line.size() && line[i] == '.') {
        // Fractions of a second are skipped, whatever their length.
        ++i;
        while (i < line.size() && isDigit(line[i])) ++i;
      }
      if (i < line.size() && line[i] == ' ') {
        return fmt::format("[{:02}:{:02}:{:02}] {}", tm->tm_hour, tm->tm_min, tm->tm_sec, line.substr(i + 1));
      }
    }
  }
  return std::string(line);
}

// Prints the first line of a run of equal keys and replaces the rest with one summary. Only
// neighbouring lines fold: a, b, a stays three lines.
std::string compactCoreLog(std::string_view text) {
  if (text.empty()) return "";
  std::string out;
  struct group {
    std::string key, until, minAge, maxAge;
    double minNs = 0, maxNs = 0;
    bool hasAge = false;
    int count = 0;
    bool open = false;
  } g;
  // Writes the summary of the current run. The count leaves out the line already printed, and ages
  // appear only when the shortest and longest differ.
  auto close = [&] {
    if (g.open && g.count > 0) {
      std::string ages;
      if (g.hasAge && g.minAge != g.maxAge) ages = "; connection ages " + g.minAge + "-" + g.maxAge;
      out += fmt::format("    (repeated {} more time(s) until {}{})\n", g.count, g.until, ages);
    }
  };
  for (std::string_view raw : splitLines(dropTrailingBreaks(text))) {
    std::string l = coreEngineLine(raw);
    std::string stamp;
    std::string_view body = l;
    if (hasStamp(l)) {
      stamp = l.substr(1, 8);
      body = std::string_view(l).substr(11);
    }
    auto age = coreLineAge(body);
    // Empty bodies and the section lines that begin with a bar are never folded.
    if (g.open && !age.key.empty() && age.key == g.key && !starts(age.key, "━")) {
      ++g.count;
      // A repeat without a stamp leaves the last known time in place.
      if (!stamp.empty()) g.until = stamp;
      if (!age.age.empty()) {
        // The printed line may have had no age although its key is the same, so the first repeat
        // with one starts the range.
        if (!g.hasAge) {
          g.hasAge = true;
          g.minAge = g.maxAge = age.age;
          g.minNs = g.maxNs = age.ageNs;
        } else {
          // Compared in nanoseconds, since as text "12ms" would sort before "3s" only by chance.
          if (age.ageNs < g.minNs) {
            g.minNs = age.ageNs;
            g.minAge = age.age;
          }
          if (age.ageNs > g.maxNs) {
            g.maxNs = age.ageNs;
            g.maxAge = age.age;
          }
        }
      }
      continue;
    }
    // The summary of the previous run must come before the line that ends it.
    close();
    out += l;
    out += '\n';
    g = group{};
    g.open = true;
    g.key = age.key;
    g.until = stamp;
    if (!age.age.empty()) {
      g.hasAge = true;
      g.minAge = g.maxAge = age.age;
      g.minNs = g.maxNs = age.ageNs;
    }
  }
  close();
  return out;
}

// Keeps 2000 lines, mostly the newest, but saves the latest selector or route state if it lies in
// the older part. Otherwise a busy pull would lose the lines that tell which route is in use.
std::string capCoreLines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t i = 0;
  while (i < text.size()) {
    size_t nl = text.find('\n', i);
    size_t end = nl == std::string_view::npos ? text.size() : nl + 1;
    // The views include their line break, so kept lines are copied back exactly, with or without a
    // final break.
    lines.push_back(text.substr(i, end - i));
    i = end;
  }
  const size_t L = lines.size();
  if (L <= kCap) return std::string(text);
  const size_t e = L - kCap;
  std::vector<bool> keep(L, false);
  // Walks back from the newest line that would be cut and stops at the first selector anchor or
  // route opening, so just one of them is saved.
  for (size_t k = e; k-- > 0;) {
    if (isSelAnchor(lines[k])) {
      keep[k] = true;
      bool race = false, udp = false;
      // Looks at most 39 lines ahead and stops at the next anchor, so details of another pool are
      // not mixed in. The search may reach lines that stay anyway; marking these does no harm.
      for (size_t j = k + 1; j < L && j <= k + 39; ++j) {
        if (isSelAnchor(lines[j])) break;
        if (!race && has(lines[j], "[sel] race: ")) race = keep[j] = true;
        if (!udp && has(lines[j], "[sel] udp → ")) udp = keep[j] = true;
      }
      break;
    }
    if (has(lines[k], kRouteOpen)) {
      keep[k] = true;
      for (size_t j = k + 1; j < L && j <= k + 39; ++j) {
        // The block is kept whole only when its end is found; otherwise just its opening line
        // stays.
        if (has(lines[j], closeRun())) {
          for (size_t x = k + 1; x <= j; ++x) keep[x] = true;
          break;
        }
      }
      break;
    }
  }
  std::string out;
  size_t dropped = 0;
  bool prevDropped = false, marked = false;
  for (size_t k = 0; k < L; ++k) {
    if (dropped < e && !keep[k]) {
      ++dropped;
      prevDropped = true;
      continue;
    }
    if (prevDropped) {
      // The first gap states the totals for the whole pull; later gaps only refer to it, so no
      // line is counted twice.
      out += marked ? std::string("  … (more of the lines counted above skipped here) …\n")
                    : fmt::format("━━━ {} older core log line(s) skipped (this pull held {}) ━━━\n", e, L);
      marked = true;
      prevDropped = false;
    }
    out += lines[k];
  }
  return out;
}

// A second opening before the end means that the first block was never finished, which gives none,
// as does an end more than 39 lines away.
std::optional<size_t> sbRouteBlockAt(const std::vector<std::string>& lines, size_t i) {
  if (i >= lines.size() || !has(lines[i], kRouteOpen)) return std::nullopt;
  for (size_t j = i + 1; j < lines.size() && j <= i + 39; ++j) {
    if (has(lines[j], kRouteOpen)) return std::nullopt;
    if (has(lines[j], closeRun())) return j + 1;
  }
  return std::nullopt;
}

// Folding comes first, so the line counts and limits of the history apply to folded lines.
std::vector<std::string> sbHistoryLines(std::string_view text) {
  std::string folded = compactCoreLog(text);
  std::vector<std::string> out;
  for (auto l : splitLines(dropTrailingBreaks(folded))) out.emplace_back(l);
  return out;
}

// The last close must come after the last route opening; an opening after it means that a new
// session began. Without any close line the session counts as open.
bool sbSessionClosed(const std::vector<std::string>& lines) {
  std::optional<size_t> closed, opened;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (has(lines[i], "[tunnel] session closed")) closed = i;
    if (has(lines[i], kRouteOpen)) opened = i;
  }
  return closed && (!opened || *closed > *opened);
}

// Lower ranks are kept first: 0 for events, 1 for engine output, 2 for periodic summaries. The
// stamp is cut off so that the prefixes are compared with the message itself.
int sbHistoryRank(std::string_view line) {
  if (hasStamp(line)) line.remove_prefix(11);
  for (auto p : {"[reconnect] liveness: ", "[reconnect] liveness (not summarised", "[mem] sys="}) {
    if (starts(line, p)) return 2;
  }
  for (auto p : {"ERROR ", "WARN ", "INFO ", "DEBUG ", "TRACE ", "[Warning] ", "[Error] ", "[Info] ", "[Debug] "}) {
    if (starts(line, p)) return 1;
  }
  return 0;
}

// Up to 600 lines stay whole. Beyond that the head, up to 300 chosen lines of the middle and the
// last 80 remain; 1000 lines without a route block become 40 + 300 + 80 and one notice.
std::string sbHistoryTrim(const std::vector<std::string>& lines) {
  const size_t n = lines.size();
  std::string out;
  if (n <= 600) {
    for (const auto& l : lines) out += l + "\n";
    return out;
  }
  // The head is 40 lines unless a route block opens in them; then it ends with that block, so the
  // block is not cut. It reaches at most 79 lines and cannot meet the tail.
  size_t head = 40;
  for (size_t i = 0; i < 40; ++i) {
    if (auto end = sbRouteBlockAt(lines, i)) {
      head = *end;
      break;
    }
    // A closing line without its opening, as when the log starts inside a block, ends the head as
    // well.
    if (i > 0 && has(lines[i], closeRun())) {
      head = i + 1;
      break;
    }
  }
  const size_t tailStart = n - 80;
  std::vector<std::string> mid(lines.begin() + static_cast<long>(head), lines.begin() + static_cast<long>(tailStart));
  const size_t m = mid.size();
  std::vector<int> rank(m);
  std::vector<long> blockStart(m, -1), blockEnd(m, -1);
  for (size_t j = 0; j < m; ++j) {
    if (starts(mid[j], "    (repeated ")) {
      // A fold summary takes the rank of the line it counts, so both compete for the budget
      // together.
      rank[j] = j > 0 ? rank[j - 1] : sbHistoryRank(mid[j]);
    } else {
      rank[j] = sbHistoryRank(mid[j]);
    }
  }
  // Lines of a complete route block rank as events, whatever their text, and carry the bounds of
  // the block so that it can be chosen as one unit.
  for (size_t j = 0; j < m;) {
    if (auto end = sbRouteBlockAt(mid, j)) {
      for (size_t x = j; x < *end; ++x) {
        rank[x] = 0;
        blockStart[x] = static_cast<long>(j);
        blockEnd[x] = static_cast<long>(*end);
      }
      j = *end;
    } else {
      ++j;
    }
  }
  std::vector<bool> chosen(m, false);
  long budget = 300;
  // One budget serves all ranks in turn, newest line first. Engine lines get only what the events
  // leave, and periodic lines what remains after both.
  for (int r = 0; r <= 2; ++r) {
    long j = static_cast<long>(m) - 1;
    while (j >= 0 && budget > 0) {
      if (rank[j] != r || chosen[j]) {
        --j;
        continue;
      }
      if (blockStart[j] < 0) {
        chosen[j] = true;
        --budget;
        --j;
        continue;
      }
      long len = blockEnd[j] - blockStart[j];
      // A block that does not fit is skipped whole, and older, smaller pieces may still use the
      // budget.
      if (budget >= len) {
        for (long x = blockStart[j]; x < blockEnd[j]; ++x) chosen[x] = true;
        budget -= len;
      }
      j = blockStart[j] - 1;
    }
  }
  for (size_t j = 0; j < m; ++j) {
    // A summary without its line would seem to count whatever line stands above it. The budget it
    // used is not given back, so fewer than 300 lines may remain.
    if (chosen[j] && starts(mid[j], "    (repeated ") && (j == 0 || !chosen[j - 1])) chosen[j] = false;
  }
  size_t left[3] = {0, 0, 0};
  for (size_t j = 0; j < m; ++j) {
    if (!chosen[j]) ++left[rank[j]];
  }
  for (size_t i = 0; i < head; ++i) out += lines[i] + "\n";
  if (left[0] + left[1] + left[2] > 0) {
    std::vector<std::string> parts;
    if (left[0]) parts.push_back(fmt::format("{} older event line(s)", left[0]));
    if (left[1]) parts.push_back(fmt::format("{} engine line(s)", left[1]));
    if (left[2]) parts.push_back(fmt::format("{} periodic summary line(s) (liveness / [mem] / idle)", left[2]));
    // One notice stands before the chosen lines; the gaps among them are not marked.
    out += fmt::format("  … from here to its last {} lines, {} left out …\n", 80, fmt::join(parts, ", "));
  }
  for (size_t j = 0; j < m; ++j) {
    if (chosen[j]) out += mid[j] + "\n";
  }
  for (size_t i = tailStart; i < n; ++i) out += lines[i] + "\n";
  return out;
}

// Builds the history section. Rotated text is shown only if its session did not close, since it
// may then continue in the current text; a closed one is reduced to a line count in the heading.
std::string sbHistoryBlock(std::string_view rotated, std::string_view current, std::optional<std::time_t> mtime) {
  if (rotated.empty() && current.empty()) return "";
  std::string out;
  auto r = sbHistoryLines(rotated);
  size_t skipped = 0;
  if (!r.empty() && !sbSessionClosed(r)) {
    out += fmt::format(
        "━━━ core log written before this app start: the rotated part ({} line(s)) - the same session before a "
        "re-dial / network change, or one that did not close ━━━\n",
        r.size());
    out += sbHistoryTrim(r);
  } else {
    skipped = r.size();
  }
  auto t = sbHistoryLines(current);
  // With an empty current log the heading still appears if rotated lines were skipped, so that
  // their count is not lost.
  if (!t.empty() || skipped > 0) {
    std::string notClosed =
        !t.empty() && !sbSessionClosed(t) ? " - not closed: the tunnel may still be running, or its process was stopped"
                                          : "";
    std::string last;
    if (mtime && !t.empty()) {
      std::tm tm{};
      localtime_r(&*mtime, &tm);
      last = fmt::format(", last written {:02}.{:02} {:02}:{:02}", tm.tm_mday, tm.tm_mon + 1, tm.tm_hour, tm.tm_min);
    }
    std::string sk = skipped > 0 ? fmt::format("; {} line(s) of an older, closed session skipped", skipped) : "";
    out += fmt::format("━━━ core log written before this app start{} ({} line(s){}{}) ━━━\n", notClosed, t.size(), last,
                       sk);
    out += sbHistoryTrim(t);
  }
  out += "━━━ end of the earlier core log ━━━\n";
  return out;
}

// Appends the name of a known stop reason: "Stopping tunnel, reason: 1" gains " (userInitiated)".
// Unknown numbers and other texts come back unchanged.
std::string neStopReasonNamed(std::string_view text) {
  // The transparent comparison lets the map be searched with a view, without building a string.
  static const std::map<std::string, std::string, std::less<>> names = {
      {"0", "none"},
      {"1", "userInitiated"},
      {"2", "providerFailed"},
      {"3", "noNetworkAvailable"},
      {"4", "unrecoverableNetworkChange"},
      {"5", "providerDisabled"},
      {"6", "authenticationCanceled"},
      {"7", "configurationFailed"},
      {"8", "idleTimeout"},
      {"9", "configurationDisabled"},
      {"10", "configurationRemoved"},
      {"11", "superceded"},
      {"12", "userLogout"},
      {"13", "userSwitch"},
      {"14", "connectionFailed"},
      {"15", "sleep"},
      {"16", "appUpdate"},
      {"17", "internalError"},
  };
  constexpr std::string_view prefix = "Stopping tunnel, reason: ";
  if (!starts(text, prefix)) return std::string(text);
  // Spaces are trimmed for the lookup only; the returned text keeps them.
  std::string_view rest = text.substr(prefix.size());
  while (!rest.empty() && std::isspace(static_cast<unsigned char>(rest.front()))) rest.remove_prefix(1);
  while (!rest.empty() && std::isspace(static_cast<unsigned char>(rest.back()))) rest.remove_suffix(1);
  auto it = names.find(rest);
  if (it == names.end()) return std::string(text);
  return std::string(text) + " (" + it->second + ")";
}

std::string neLogLines(std::string_view text) {
  auto lines = splitLines(dropTrailingBreaks(text));
  std::string out;
  if (text.empty() || lines.empty()) return "";
  size_t from = 0;
  // The limit counts raw lines, including blank ones that are left out further down.
  if (lines.size() > kCap) {
    out += fmt::format("━━━ {} older Network Extension log line(s) skipped (this pull held {}) ━━━\n",
                       lines.size() - kCap, lines.size());
    from = lines.size() - kCap;
  }
  for (size_t i = from; i < lines.size(); ++i) {
    std::string_view l = lines[i];
    if (l.find_first_not_of(" \t\r") == std::string_view::npos) continue;
    // The date takes 19 bytes and the milliseconds four more, ":345", so the message starts at
    // byte 23 after optional spaces.
    if (l.size() > 24 && l[4] == '/' && l[7] == '/' && l[10] == ' ' && l[13] == ':' && l[16] == ':' && l[19] == ':') {
      if (auto tm = parseDate(l.substr(0, 19), '/')) {
        // The stamp is read as UTC and printed in local time.
        std::time_t t = timegm(&*tm);
        std::string_view rest = l.substr(23);
        while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
        out += "[" + hms(t) + "] [NE] " + neStopReasonNamed(rest) + "\n";
        continue;
      }
    }
    // A line without a readable date keeps its full text and gets only the mark.
    out += "[NE] " + std::string(l) + "\n";
  }
  return out;
}

}  // namespace config
