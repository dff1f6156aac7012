// What outlives one selector: the system clock behind legClock and the
// process-wide ledgers that ration bulk probes (a budget of starts per hour,
// two smaller allowances, recent verdicts per leg and network, and streaks
// that decay by one per hour).  The registry of live selectors is
// registerLegSelector / legSelCloseStale / closeLegSelectors of
// live_transport.h.
//
// Thread-safety: one mutex guards every ledger; the ledgers call nothing.
// A selector calls them holding its opMu (opMu before the ledger mutex).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/base/time.h"

namespace config {

inline constexpr int kLegBulkMax = 8;      // bulk starts per hour
inline constexpr int kLegBulkOneMax = 2;   // one-destination band checks per hour
inline constexpr int kLegStayBulkMax = 12; // bulk asks while staying on a frozen leg

// Sliding windows of one hour.  `take` records a start when there is room.
bool legBulkRoom(base::TimePoint now, bool take);
int legBulkLeft(base::TimePoint now);
base::Duration legBulkNextRoom(base::TimePoint now);
void legBulkRefund(base::TimePoint start);
bool legBulkOneRoom(base::TimePoint now, bool take);
bool legStayBulkRoom(base::TimePoint now, bool take);
void legStayBulkRefund(base::TimePoint start);

// Verdicts of bulk probes per leg id and network, valid half an hour.
void legBulkNotePass(const std::string& id, const std::string& net, base::TimePoint now);
bool legBulkPassedRecently(const std::string& id, const std::string& net, base::TimePoint now);
void legBulkForgetPass(const std::string& id, const std::string& net);
void legBulkNoteUnjudged(const std::string& id, const std::string& net, base::TimePoint now);
bool legBulkUnjudgedRecently(const std::string& id, const std::string& net, base::TimePoint now);

// Streaks: a count standing for a hold-off until `until`; after it the
// count drops by one per whole hour.
struct legBulkStreak {
  int n = 0;
  base::TimePoint until{};
};
legBulkStreak legBulkStreakDecayed(int n, base::TimePoint until, base::TimePoint now);
legBulkStreak legBulkStreakOf(const std::string& key, base::TimePoint now);
void legBulkNoteStreak(const std::string& key, int n, base::TimePoint until, base::TimePoint now);
// Deletes the family streaks of a leg on a network (every family when
// `families` is empty).
void legBulkEndStreaks(const std::string& id, const std::string& net, const std::vector<int>& families);
// "|weak", "|deep", "|fresh", "|one", "|wd", "|pair", "|dns" for 0..6.
const char* legBulkFamilySuffix(int family);

// Forgets every ledger (tests).
void legBulkLedgersReset();

}  // namespace config
