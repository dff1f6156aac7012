// Shaping of the core log text the page shows: repeats folded (with the
// spread of their connection ages), the proxy engines' own date stamps
// rewritten to the route log's "[hh:mm:ss]" form, the fresh lines capped at
// 2000 while keeping the latest selector pool or route block, the history
// section trimmed, and the extension's lines marked "[NE] " with the
// system's stop reasons named.
//
// Pure text functions: no state, no files.  Times are written in the
// process's local time zone, as the route log stamps them.
#pragma once

#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace config {

std::string compactCoreLog(std::string_view text);
std::string coreEngineLine(std::string_view line);

struct coreLineAgeResult {
  std::string key;
  std::string age;     // empty when the body has none
  double ageNs = 0;
};
coreLineAgeResult coreLineAge(std::string_view body);

std::string capCoreLines(std::string_view text);

// The history section of rotated text R and current text T (modification
// time of the current file when known).
std::string sbHistoryBlock(std::string_view rotated, std::string_view current, std::optional<std::time_t> mtime);
std::vector<std::string> sbHistoryLines(std::string_view text);
bool sbSessionClosed(const std::vector<std::string>& lines);
int sbHistoryRank(std::string_view line);
std::string sbHistoryTrim(const std::vector<std::string>& lines);
// The index after the route block opening at `i`, or none.
std::optional<size_t> sbRouteBlockAt(const std::vector<std::string>& lines, size_t i);

std::string neLogLines(std::string_view text);
std::string neStopReasonNamed(std::string_view text);

// A Go-style duration ("0ms", "1.5s", "2m3s") in nanoseconds, or none.
std::optional<double> parseDurationText(std::string_view s);

}  // namespace config
