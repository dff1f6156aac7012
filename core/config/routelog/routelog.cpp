/*
 * Stamps route-log lines and writes them to the log file when a directory is set, or collects them
 * in memory when none is. appendRouteLog takes the path from the directory stored by
 * SetSingboxLogDir and writes under the route-log mutex, while drainRouteLog hands out the
 * collected text. The first directory call also anchors the extension log, noting the newest file
 * and its size at that moment. The shared state is split among several mutexes and atomics, and
 * anchoring takes the log-root mutex while holding the anchor mutex.
 */
#include "core/config/routelog/routelog.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <ctime>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/config/supervision/statefile.h"
#include "core/useragent/useragent.h"
#include "platform/locations/locations.h"

namespace config {

namespace {

std::mutex logDirMu;
// Guarded by logDirMu.  Never destroyed: a task still writing a state file
// at exit (a route decision after a re-dial) reads it.
std::string& logDirRef() {
  static auto* dir = new std::string;
  return *dir;
}

std::mutex logAnchorMu;
bool logDirSet = false;     // guarded by logAnchorMu
ExtensionLogAnchor anchor;  // guarded by logAnchorMu

std::mutex routeLogMutex;
std::string memoryBuffer;  // guarded by routeLogMutex

std::atomic<int64_t> generation{0};
std::atomic<int64_t> resetAtNanos{0};

// A plain function pointer fits in an atomic, so reading the clock takes no lock; null selects the
// system clock.
std::atomic<LogTime (*)()> clockFn{nullptr};

std::mutex hooksMu;
std::function<void()>& snapshotHook() {
  static std::function<void()> hook;
  return hook;
}

std::mutex nelogsMu;
// Empty until set: the platform's log root (locations::LogRoot()).  Never
// destroyed: a log collection still running at exit reads it.
std::string& nelogsRootRef() {
  static auto* root = new std::string;
  return *root;
}

std::string_view trimSpace(std::string_view s) {
  constexpr std::string_view ws = " \t\n\v\f\r";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

// Lexical clean of a slash-separated path: no empty or "." elements, ".."
// resolved where it can be; "." for an empty result.
std::string cleanPath(std::string_view p) {
  if (p.empty()) return ".";
  bool rooted = p.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  // Each pass takes the text up to the next slash or the end: "/a/./b/../c/" keeps a, adds b,
  // drops it at "..", adds c and gives "/a/c".
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view el = p.substr(i, j - i);
    if (el.empty() || el == ".") {
    } else if (el == "..") {
      // ".." cancels a named element; with none left it is kept in a relative path ("../x") and
      // dropped at the root ("/.." gives "/").
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(el);
      }
    } else {
      parts.push_back(el);
    }
    i = j + 1;
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

std::string parentOf(std::string_view p) {
  std::string c = cleanPath(p);
  size_t slash = c.rfind('/');
  if (slash == std::string::npos) return ".";
  // The slash stays in the cut so that "/a" yields "/" and not an empty string, which would clean
  // to "."; "/a/b/" yields "/a".
  return cleanPath(std::string_view(c).substr(0, slash + 1));
}

std::string baseOf(std::string_view p) {
  if (p.empty()) return ".";
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  if (p == "/") return "/";
  size_t slash = p.rfind('/');
  return std::string(slash == std::string_view::npos ? p : p.substr(slash + 1));
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Anchors the extension log at the end of its newest file.
void anchorExtensionLog(const std::string& dir) {
  std::string best = newestExtensionLogFile(neLogsDirFor(dir));
  if (best.empty()) return;
  struct stat st {};
  if (::stat(best.c_str(), &st) != 0) return;
  // Bytes from this offset on were written after anchoring, as long as the file only grows.
  anchor = ExtensionLogAnchor{best, int64_t(st.st_size)};
}

void writeLine(const std::string& path, const std::string& line) {
  auto f = openStateLogNoFollow(path, O_WRONLY | O_APPEND, true, stateFileMode);
  if (!f.ok()) return;
  // One write per line keeps the line whole next to other appenders.
  ssize_t n;
  // Only an interrupted write is repeated; after another error the line is given up.
  do {
    n = ::write(f->get(), line.data(), line.size());
  } while (n < 0 && errno == EINTR);
}

}  // namespace

void SetSingboxLogDir(std::string_view dir) {
  std::string_view trimmed = trimSpace(dir);
  {
    std::lock_guard<std::mutex> lk(logDirMu);
    logDirRef() = std::string(trimmed);
  }
  {
    std::lock_guard<std::mutex> lk(logAnchorMu);
    // Only the first call anchors, even if its directory is empty; the anchor then keeps its
    // default, and later calls here do not fill it.
    if (!logDirSet) {
      logDirSet = true;
      anchorExtensionLog(std::string(trimmed));
    }
  }
  std::function<void()> hook;
  {
    std::lock_guard<std::mutex> lk(hooksMu);
    // The hook is copied out and called without hooksMu, so it may itself call
    // setSnapshotSingboxLogAtLaunch without a deadlock.
    hook = snapshotHook();
  }
  if (hook) hook();
}

std::string singboxLogDirGet() {
  std::lock_guard<std::mutex> lk(logDirMu);
  return logDirRef();
}

std::string stateFilePath(std::string_view name) {
  return stateFilePathFor(singboxLogDirGet(), useragent::kProductCode, name);
}

std::string singboxLogPath() {
  std::string dir = singboxLogDirGet();
  if (!dir.empty()) return dir.back() == '/' ? dir + std::string(kSingboxLogName) : dir + "/" + std::string(kSingboxLogName);
  return stateFilePathFor(dir, useragent::kProductCode, kSingboxLogName);
}

std::string routeLogFile() {
  // The empty result is what sends appendRouteLog to the memory buffer.
  if (singboxLogDirGet().empty()) return "";
  return singboxLogPath();
}

ExtensionLogAnchor extensionLogAnchor() {
  std::lock_guard<std::mutex> lk(logAnchorMu);
  return anchor;
}

bool singboxLogDirWasSet() {
  std::lock_guard<std::mutex> lk(logAnchorMu);
  return logDirSet;
}

void setSnapshotSingboxLogAtLaunch(std::function<void()> fn) {
  std::lock_guard<std::mutex> lk(hooksMu);
  snapshotHook() = std::move(fn);
}

void setNELogsRoot(std::string root) {
  std::lock_guard<std::mutex> lk(nelogsMu);
  nelogsRootRef() = std::move(root);
}

std::string neLogsRoot() {
  std::lock_guard<std::mutex> lk(nelogsMu);
  return nelogsRootRef().empty() ? locations::LogRoot() : nelogsRootRef();
}

std::string neLogsDirFor(std::string_view dir) {
  if (dir.empty()) return "";
  // The folder is named after the parent of dir: "/data/group/logs" gives "group" under the log
  // root. A parent without a usable name gives an empty result, for which newestExtensionLogFile
  // finds no file.
  std::string name = baseOf(parentOf(dir));
  if (name == "." || name == ".." || name == "/") return "";
  std::string root = neLogsRoot();
  if (!root.empty() && root.back() == '/') return root + name;
  return root + "/" + name;
}

LogTime logClock() {
  auto fn = clockFn.load();
  return fn ? fn() : std::chrono::system_clock::now();
}

void setLogClock(LogTime (*clock)()) { clockFn.store(clock); }

std::string logStampOf(LogTime t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  // to_time_t may round; stamps show the second the time falls in.
  if (std::chrono::system_clock::from_time_t(secs) > t) --secs;
  struct tm tm {};
  ::localtime_r(&secs, &tm);
  return fmt::format("{:02d}:{:02d}:{:02d}", tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::string stampRouteLine(std::string_view line, LogTime t) {
  size_t lead = line.find_first_not_of('\n');
  // Empty or newline-only input has nothing to stamp; appendRouteLog then makes sure it ends in a
  // newline.
  if (lead == std::string_view::npos) return std::string(line);
  std::string_view rest = line.substr(lead);
  // The size test comes first because rest[10] is read: "[14:03:09] " has 11 characters. Only the
  // shape is checked, so "[99:99:99] " also counts as a stamp.
  if (rest.size() > 10 && rest[0] == '[' && isDigit(rest[1]) && isDigit(rest[2]) && rest[3] == ':' &&
      isDigit(rest[4]) && isDigit(rest[5]) && rest[6] == ':' && isDigit(rest[7]) && isDigit(rest[8]) &&
      rest[9] == ']' && rest[10] == ' ') {
    return std::string(line);
  }
  std::string out(line.substr(0, lead));
  out += '[';
  out += logStampOf(t);
  out += "] ";
  out += rest;
  return out;
}

void appendRouteLog(std::string_view line) {
  std::string s = stampRouteLine(line, logClock());
  if (s.empty() || s.back() != '\n') s += '\n';
  // The path is read before routeLogMutex is taken, so this call never waits for logDirMu while
  // holding it.
  std::string file = routeLogFile();
  std::lock_guard<std::mutex> lk(routeLogMutex);
  if (!file.empty()) {
    writeLine(file, s);
  } else {
    memoryBuffer += s;
  }
}

std::string drainRouteLog() {
  std::lock_guard<std::mutex> lk(routeLogMutex);
  std::string out;
  // Swapping moves the text out and leaves the buffer empty under the same lock, so a line is
  // handed out once.
  out.swap(memoryBuffer);
  return out;
}

// Starts a new generation and drops what memory holds; a log file on disk is not touched. The
// generation and the reset time are atomics, so their readers take no lock.
void resetRouteLog() {
  generation.fetch_add(1);
  resetAtNanos.store(
      std::chrono::duration_cast<std::chrono::nanoseconds>(logClock().time_since_epoch()).count());
  std::lock_guard<std::mutex> lk(routeLogMutex);
  memoryBuffer.clear();
  memoryBuffer.shrink_to_fit();
}

int64_t routeLogGeneration() { return generation.load(); }
void bumpRouteLogGeneration() { generation.fetch_add(1); }
int64_t routeLogResetAt() { return resetAtNanos.load(); }

// Callers can hold this mutex across several steps, but it is not recursive: calling
// appendRouteLog, drainRouteLog or resetRouteLog while holding it would deadlock.
std::mutex& routeLogMu() { return routeLogMutex; }

void localNetRetryNote(std::string_view note) {
  // The note brings its own stamp, which stampRouteLine recognises, so the line is not stamped
  // twice.
  appendRouteLog(fmt::format("[{}] [connect] {}", logStampOf(logClock()), note));
}

std::string newestExtensionLogFile(const std::string& folder) {
  if (folder.empty()) return "";
  DIR* d = ::opendir(folder.c_str());
  if (!d) return "";
  std::vector<std::string> names;
  while (auto* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n == "." || n == "..") continue;
    // The length test keeps n.size() - 4 from wrapping below zero.
    if (n.size() < 4 || n.compare(n.size() - 4, 4, ".log") != 0) continue;
    names.push_back(std::move(n));
  }
  ::closedir(d);
  // readdir gives no fixed order; sorting, together with the strict time comparison below, makes
  // the first name win when times are equal.
  std::sort(names.begin(), names.end());
  std::string best;
  struct timespec bestTime {};
  for (const auto& n : names) {
    struct stat st {};
    std::string p = folder + "/" + n;
    // lstat judges a link by its own time, and an entry that vanished since the listing is
    // skipped.
    if (::lstat(p.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    const auto& t = st.st_mtim;
    if (best.empty() || t.tv_sec > bestTime.tv_sec || (t.tv_sec == bestTime.tv_sec && t.tv_nsec > bestTime.tv_nsec)) {
      best = p;
      bestTime = t;
    }
  }
  return best;
}

void withExtensionLogAnchor(const std::function<void(ExtensionLogAnchor&)>& fn) {
  // fn runs under logAnchorMu, so it must not call extensionLogAnchor, singboxLogDirWasSet or
  // SetSingboxLogDir, which lock the same mutex.
  std::lock_guard<std::mutex> lk(logAnchorMu);
  fn(anchor);
}

}  // namespace config
