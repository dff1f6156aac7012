/*
 * Wraps the platform's clock and timers behind the selector's clock interface, and keeps the
 * process-wide ledgers that decide whether another bulk probe may start. The ledgers never read a
 * clock: the caller passes `now`, and records age only against that value. Old entries are dropped
 * while other calls run, so no background cleanup is needed. A caller records a start through a
 * room check with `take` set, and gives it back by passing the same time point to the matching
 * refund.
 */
#include "core/config/selector/registry.h"

#include <algorithm>
#include <map>
#include <mutex>

#include "core/config/selector/selector.h"
#include "platform/base/task.h"
#include "platform/base/timer.h"

namespace config {

// ---- The system clock ----

namespace {

class sysLegTimer : public legTimer {
 public:
  explicit sysLegTimer(base::Timer t) : t_(std::move(t)) {}
  bool Stop() override { return t_.Stop(); }

 private:
  base::Timer t_;
};

class sysLegClock : public legClock {
 public:
  base::TimePoint Now() override { return base::Now(); }
  legWallTime Wall() override { return std::chrono::system_clock::now(); }
  legTimerPtr AfterFunc(base::Duration d, std::function<void()> fn) override {
    // The shared timer thread only starts the task: the step and its
    // effects run on a task of their own.
    auto f = std::make_shared<std::function<void()>>(std::move(fn));
    return std::make_shared<sysLegTimer>(base::Timer::After(d, [f] {
      auto t = base::spawn("sel-timer", [f] { (*f)(); });
      // If no task could be started, the step runs right here on the timer thread, since dropping
      // it would lose the timer's only firing.
      if (t.Joinable())
        t.Detach();
      else
        (*f)();
    }));
  }
};

}  // namespace

legClockPtr legSysClock() {
  // Never destroyed, as the ledgers below: selectors' tasks still ending at
  // exit read them.
  static const auto* c = new legClockPtr(std::make_shared<sysLegClock>());
  return *c;
}

// ---- Bulk ledgers ----

namespace {

constexpr base::Duration kBulkWindow = std::chrono::hours(1);
constexpr base::Duration kBulkValid = std::chrono::minutes(30);

// The helpers below that take a list or a map expect `mu` to be held already. The mutex is not
// recursive, so a function holding it must not call another one that locks it.
struct bulkLedgers {
  std::mutex mu;
  std::vector<base::TimePoint> starts, oneStarts, stayAsks;
  std::map<std::string, base::TimePoint> passes, unjudged;
  std::map<std::string, legBulkStreak> streaks;
};

bulkLedgers& ledgers() {
  static auto* l = new bulkLedgers;
  return *l;
}

// Windows measure distance in both directions: a start dated ten minutes after `now` still uses up
// room, while one dated two hours ahead is dropped.
base::Duration absDur(base::Duration d) { return d < base::Duration::zero() ? -d : d; }

// Prunes the list even when `take` is false, so a plain question also shortens it. With a limit of
// 2 and starts 70, 50 and 10 minutes old, the first is dropped, two remain and the answer is
// false; a refusal records nothing.
bool windowRoom(std::vector<base::TimePoint>& list, int limit, base::TimePoint now, bool take) {
  std::vector<base::TimePoint> kept;
  for (auto t : list)
    if (absDur(now - t) < kBulkWindow) kept.push_back(t);
  list = std::move(kept);
  if (static_cast<int>(list.size()) >= limit) return false;
  if (take) list.push_back(now);
  return true;
}

// Removes at most one entry, matched by exact equality, so one refund cannot free two slots taken
// at the same instant. A start that was already pruned is simply not found.
void refundLatest(std::vector<base::TimePoint>& list, base::TimePoint start) {
  for (auto it = list.rbegin(); it != list.rend(); ++it) {
    if (*it == start) {
      // `base()` of a reverse iterator points one element past it, hence the step forward before
      // converting.
      list.erase(std::next(it).base());
      return;
    }
  }
}

std::string recordKey(const std::string& id, const std::string& net) { return id + "|" + net; }

// Expired records are swept out on each write, which keeps the map from growing with legs and
// networks no longer seen.
void noteRecord(std::map<std::string, base::TimePoint>& m, const std::string& id, const std::string& net,
                base::TimePoint now) {
  if (id.empty()) return;
  for (auto it = m.begin(); it != m.end();)
    it = now - it->second >= kBulkValid ? m.erase(it) : std::next(it);
  m[recordKey(id, net)] = now;
}

// A record exactly 30 minutes old no longer counts, nor does one dated after `now`. Nothing is
// erased here; stale entries wait for the next write.
bool recentRecord(const std::map<std::string, base::TimePoint>& m, const std::string& id, const std::string& net,
                  base::TimePoint now) {
  if (id.empty()) return false;
  auto it = m.find(recordKey(id, net));
  if (it == m.end()) return false;
  return now - it->second < kBulkValid && it->second <= now;
}

}  // namespace

bool legBulkRoom(base::TimePoint now, bool take) {
  auto& l = ledgers();
  std::lock_guard lk(l.mu);
  return windowRoom(l.starts, kLegBulkMax, now, take);
}

int legBulkLeft(base::TimePoint now) {
  auto& l = ledgers();
  std::lock_guard lk(l.mu);
  int n = 0;
  for (auto t : l.starts)
    if (absDur(now - t) < kBulkWindow) ++n;
  return std::max(0, kLegBulkMax - n);
}

// Returns zero when there is room now, otherwise the wait until one more start fits.
base::Duration legBulkNextRoom(base::TimePoint now) {
  auto& l = ledgers();
  std::lock_guard lk(l.mu);
  std::vector<base::TimePoint> in;
  for (auto t : l.starts)
    if (absDur(now - t) < kBulkWindow) in.push_back(t);
  if (static_cast<int>(in.size()) < kLegBulkMax) return base::Duration::zero();
  std::sort(in.begin(), in.end());
  // With eight starts in the window the index is 0, the oldest: if it was made 50 minutes ago, the
  // wait is 10 minutes. The sort matters because entries are kept in order of recording, not of
  // time.
  auto d = in[in.size() - kLegBulkMax] + kBulkWindow - now;
  return std::max(d, base::Duration::zero());
}

// One start may stand in both lists, so both are searched; a list without it stays as it is. A
// zero time point means nothing was taken.
void legBulkRefund(base::TimePoint start) {
  if (start == base::TimePoint{}) return;
  auto& l = ledgers();
  std::lock_guard lk(l.mu);
  refundLatest(l.oneStarts, start);
  refundLatest(l.starts, start);
}

bool legBulkOneRoom(base::TimePoint now, bool take) {
  auto& l = ledgers();
  std::lock_guard lk(l.mu);
  return windowRoom(l.oneStarts, kLegBulkOneMax, now, take);
}

bool legStayBulkRoom(base::TimePoint now, bool take) {
  auto& l = ledgers();
  std::lock_guard lk(l.mu);
  return windowRoom(l.stayAsks, kLegStayBulkMax, now, take);
}

void legStayBulkRefund(base::TimePoint start) {
  auto& l = ledgers();
  std::lock_guard lk(l.mu);
  refundLatest(l.stayAsks, start);
}

void legBulkNotePass(const std::string& id, const std::string& net, base::TimePoint now) {
  auto& l = ledgers();
  std::lock_guard lk(l.mu);
  noteRecord(l.passes, id, net, now);
}

bool legBulkPassedRecently(const std::string& id, const std::string& net, base::TimePoint now) {
  auto& l = ledgers();
  std::lock_guard lk(l.mu);
  return recentRecord(l.passes, id, net, now);
}

void legBulkForgetPass(const std::string& id, const std::string& net) {
  if (id.empty()) return;
  auto& l = ledgers();
  std::lock_guard lk(l.mu);
  l.passes.erase(recordKey(id, net));
  l.unjudged.erase(recordKey(id, net));
}

void legBulkNoteUnjudged(const std::string& id, const std::string& net, base::TimePoint now) {
  auto& l = ledgers();
  std::lock_guard lk(l.mu);
  noteRecord(l.unjudged, id, net, now);
}

bool legBulkUnjudgedRecently(const std::string& id, const std::string& net, base::TimePoint now) {
  auto& l = ledgers();
  std::lock_guard lk(l.mu);
  return recentRecord(l.unjudged, id, net, now);
}

// Only whole hours past `until` count: with n = 3 and `now` two and a half hours later, the result
// is 1. `until` is returned unchanged, and a count that reaches zero becomes an empty streak.
legBulkStreak legBulkStreakDecayed(int n, base::TimePoint until, base::TimePoint now) {
  if (now > until) n -= static_cast<int>((now - until) / kBulkWindow);
  if (n > 0) return {n, until};
  return {};
}

legBulkStreak legBulkStreakOf(const std::string& key, base::TimePoint now) {
  if (key.empty()) return {};
  auto& l = ledgers();
  std::lock_guard lk(l.mu);
  auto it = l.streaks.find(key);
  if (it == l.streaks.end()) return {};
  auto s = legBulkStreakDecayed(it->second.n, it->second.until, now);
  // Only a spent streak is changed in the map. Writing the reduced count back beside the same
  // `until` would subtract the same hours again on the next read.
  if (s.n == 0) l.streaks.erase(it);
  return s;
}

void legBulkNoteStreak(const std::string& key, int n, base::TimePoint until, base::TimePoint now) {
  if (key.empty()) return;
  auto& l = ledgers();
  std::lock_guard lk(l.mu);
  for (auto it = l.streaks.begin(); it != l.streaks.end();)
    it = legBulkStreakDecayed(it->second.n, it->second.until, now).n == 0 ? l.streaks.erase(it) : std::next(it);
  l.streaks[key] = {n, until};
}

const char* legBulkFamilySuffix(int family) {
  switch (family) {
    case 1: return "|deep";
    case 2: return "|fresh";
    case 3: return "|one";
    case 4: return "|wd";
    case 5: return "|pair";
    case 6: return "|dns";
    default: return "|weak";
  }
}

// Erasing works only if the streak was noted under the same key: id, network and family suffix,
// such as `id|net|deep`. A family number outside 1 to 6 falls to the `|weak` key.
void legBulkEndStreaks(const std::string& id, const std::string& net, const std::vector<int>& families) {
  if (id.empty() || net.empty()) return;
  static const std::vector<int> all = {0, 1, 2, 3, 4, 5, 6};
  auto& l = ledgers();
  std::lock_guard lk(l.mu);
  for (int f : families.empty() ? all : families) l.streaks.erase(recordKey(id, net) + legBulkFamilySuffix(f));
}

void legBulkLedgersReset() {
  auto& l = ledgers();
  std::lock_guard lk(l.mu);
  l.starts.clear();
  l.oneStarts.clear();
  l.stayAsks.clear();
  l.passes.clear();
  l.unjudged.clear();
  l.streaks.clear();
}

}  // namespace config
