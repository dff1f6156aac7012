/*
 * Keeps a finished session's byte counts twice: in memory with the time of the write, and as text
 * in a state file. A write updates both; a new tunnel removes the file and takes its starting
 * counts from memory alone, while the reader uses the file alone and rebuilds the JSON answer from
 * it. Losing the file therefore does not affect continuation, and a fresh process starts from
 * zero.
 */
#include "core/config/supervision/session_traffic.h"

#include <unistd.h>

#include <charconv>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "core/config/platformmode/platformmode.h"
#include "core/config/routelog/routelog.h"
#include "core/config/supervision/statefile.h"
#include "core/config/supervision/supervision_clock.h"
#include "platform/base/text.h"

namespace config {
namespace {

struct TrafficState {
  std::mutex mu;  // trafficMu: guards the fields below
  // Empty until the first write in this process, which BeginSessionTraffic takes as nothing to
  // continue.
  std::optional<base::TimePoint> lastWrite;
  TrafficCounts last;
};

// Allocated once and never freed, so the mutex stays usable for threads still running at exit.
TrafficState& traffic() {
  static TrafficState* t = new TrafficState();
  return *t;
}


// Takes plain decimal digits only, so signs and blanks give no value. A number past 64 bits, such
// as 18446744073709551616, passes the digit check but fails in from_chars.
std::optional<uint64_t> parseU64(std::string_view s) {
  if (s.empty()) return std::nullopt;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

void ClearSessionTraffic() { (void)::unlink(stateFilePath(kSessionTrafficName).c_str()); }

TrafficCounts BeginSessionTraffic() {
  ClearSessionTraffic();
  if (appleNativeDesktop.load()) return {};
  auto& t = traffic();
  std::lock_guard lk(t.mu);
  // The bound is inclusive: exactly 90 s still continues. Neither field is reset here, so a second
  // start within the window gets the same counts.
  if (t.lastWrite && supervisionSteadyNow() - *t.lastWrite <= kTrafficContinuationWindow) return t.last;
  return {};
}

void WriteSessionTraffic(uint64_t up, uint64_t down) {
  {
    // The lock covers only the in-memory pair and is dropped before the file is written, so slow
    // storage cannot hold up BeginSessionTraffic.
    auto& t = traffic();
    std::lock_guard lk(t.mu);
    t.lastWrite = supervisionSteadyNow();
    t.last = {up, down};
  }
  (void)writeStateFileNoFollow(stateFilePath(kSessionTrafficName), fmt::format("{} {}", up, down), stateFileMode);
}

std::string ReadSessionTraffic() {
  auto data = readStateFileNoFollow(stateFilePath(kSessionTrafficName), 4096);
  if (!data) return "";
  std::vector<std::string_view> fields;
  std::string_view s = *data;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && base::IsASCIISpace(s[i])) ++i;
    size_t start = i;
    while (i < s.size() && !base::IsASCIISpace(s[i])) ++i;
    if (i > start) fields.push_back(s.substr(start, i - start));
  }
  if (fields.size() != 2) return "";
  auto up = parseU64(fields[0]);
  auto down = parseU64(fields[1]);
  if (!up || !down) return "";
  // Counts whose sum does not fit are no real session's: treat the file as
  // damaged rather than answer a total below its parts.
  if (*up > UINT64_MAX - *down) return "";
  return fmt::format("{{\"up\":{},\"down\":{},\"total\":{}}}", *up, *down, *up + *down);
}

}  // namespace config
