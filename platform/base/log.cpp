/*
 * Builds one key=value line per event and hands it to a replaceable sink or, with none set, to
 * standard error. emit formats before it takes gMu and holds the lock only to deliver, so lines
 * from different threads do not mix. It does not look at gLevel: the log template in the header
 * filters before it calls emit.
 */
#include "platform/base/log.h"

#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <ctime>
#include <mutex>

#include "platform/base/quote.h"

namespace slog {

namespace {
std::atomic<int> gLevel{static_cast<int>(Level::Info)};
std::mutex gMu;
std::function<void(std::string_view)>& sink() {
  // Never destroyed: tasks and exit handlers may log while the process ends.
  static auto* s = new std::function<void(std::string_view)>;
  return *s;
}

bool needsQuote(std::string_view v) {
  if (v.empty()) return true;
  // Unsigned, so that UTF-8 bytes from 0x80 up compare above ' '; as negative chars they would
  // force quotes.
  for (unsigned char c : v) {
    if (c <= ' ' || c == '"' || c == '=' || c == 0x7f) return true;
  }
  return false;
}

void appendValue(std::string& out, std::string_view v) {
  if (needsQuote(v)) {
    base::AppendQuoted(out, v);
  } else {
    out += v;
  }
}

const char* levelName(Level l) {
  switch (l) {
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
  }
  return "INFO";
}
}  // namespace

void SetLevel(Level l) { gLevel.store(static_cast<int>(l)); }
Level GetLevel() { return static_cast<Level>(gLevel.load()); }

void SetSink(std::function<void(std::string_view)> s) {
  std::lock_guard lk(gMu);
  sink() = std::move(s);
}

namespace detail {
void emit(Level l, std::string_view msg, const std::vector<std::pair<std::string_view, std::string>>& attrs) {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  struct tm tm;
  gmtime_r(&tv.tv_sec, &tm);
  std::string line = fmt::format("time={:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z level={} msg=", tm.tm_year + 1900,
                                 tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, tv.tv_usec / 1000,
                                 levelName(l));
  appendValue(line, msg);
  for (const auto& [k, v] : attrs) {
    line += ' ';
    line += k;
    line += '=';
    appendValue(line, v);
  }
  line += '\n';
  // The sink runs with gMu held, so it must not log or call SetSink itself: the mutex is not
  // recursive.
  std::lock_guard lk(gMu);
  if (sink()) {
    sink()(line);
    return;
  }
  size_t off = 0;
  // write may take only part of the line, so the loop resumes at off; on failure the rest of the
  // line is dropped.
  while (off < line.size()) {
    ssize_t n = ::write(STDERR_FILENO, line.data() + off, line.size() - off);
    if (n <= 0) break;
    off += size_t(n);
  }
}
}  // namespace detail

}  // namespace slog
