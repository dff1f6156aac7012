// Session traffic: the byte counts of the last tunnel session, kept in
// memory and in the state file "roska-traffic" ("<up> <down>") so the page
// can show what the last session carried.
//
// A new tunnel build removes the file and learns its starting counts: zero
// in the system-extension mode, otherwise the previous session's counts when
// it ended at most 90 s before (a quick rebuild continues the count).
//
// Thread-safety: the in-memory counts are guarded by one mutex; the file is
// written outside it by an atomic rename, so a reader sees a whole pair.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/base/time.h"

namespace config {

inline constexpr std::string_view kSessionTrafficName = "roska-traffic";
inline constexpr base::Duration kTrafficContinuationWindow = base::seconds(90);

struct TrafficCounts {
  uint64_t up = 0;
  uint64_t down = 0;
};

// Starting counts of a new tunnel; removes the file first.
TrafficCounts BeginSessionTraffic();

// Final counts at a tunnel's disconnect.
void WriteSessionTraffic(uint64_t up, uint64_t down);

// {"up":U,"down":D,"total":T} from the file, or empty.
std::string ReadSessionTraffic();

// Removes the file (an ordinary remove of its path); failures ignored.
void ClearSessionTraffic();

}  // namespace config
