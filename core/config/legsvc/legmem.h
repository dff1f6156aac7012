// Leg memory: per network, how every leg of a pool fared there (last
// success and its first-byte time, last death with its cause, deaths in a
// row), kept in the state file "roska-legmem" (compact JSON of at most 8192
// bytes, mode 0600, replaced atomically) and read afresh by every
// operation, so every process that runs the core shares one memory.
//
//   legMemory& m = *legMemShared();
//   m.noteGood(netKey, leg.id, 180ms);
//   auto o = m.order(netKey, plan.legs);   // last winner first, cooled legs last
//
// Thread-safety: every operation holds the store's one mutex for its whole
// duration, file read and write included; the store never calls out.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/config/legs/model.h"
#include "platform/base/time.h"

namespace config {

// A leg cooling on this network after a recent death.
struct legMemCooled {
  std::string id;  // the leg's id, or its tag when the id is empty
  std::string cause;
  std::chrono::system_clock::time_point until;
};

struct legMemOrder {
  std::vector<std::string> tags;  // the race order
  base::Duration headStart{};
  std::vector<legMemCooled> cooled;
};

class legMemory {
 public:
  virtual ~legMemory() = default;
  virtual void noteBulk(std::string_view netKey, std::string_view legID, base::Duration took) = 0;
  virtual void noteDead(std::string_view netKey, std::string_view legID, std::string_view cause) = 0;
  virtual void noteGood(std::string_view netKey, std::string_view legID, base::Duration ttfb) = 0;
  virtual void noteLight(std::string_view netKey, std::string_view legID, base::Duration took) = 0;
  virtual legMemOrder order(std::string_view netKey, const std::vector<std::shared_ptr<xrayLeg>>& legs) = 0;
};
using legMemoryPtr = std::shared_ptr<legMemory>;

// ---- The file record ----

struct legMemEntry {
  std::string id;     // "i"
  int64_t good = 0;   // "g", Unix ms
  int64_t ttfb = 0;   // "t", ms
  int64_t dead = 0;   // "d", Unix ms
  std::string cause;  // "c"
  int n = 0;          // "n"
  bool stale(int64_t now, bool priv) const;
};

struct legMemNet {
  std::string key;              // "k"
  std::vector<legMemEntry> legs;  // "l"
};

struct legMemHandoff {
  std::string pool;  // 16 lowercase hex digits
  std::string tag;
  std::string udp;
  std::string k;
  int64_t ts = 0;
};

struct legMemState {
  int v = 0;
  std::vector<legMemNet> nets;
  std::optional<legMemHandoff> h;
};

// ---- Settings (initial values hold at run time) ----

extern std::atomic<int64_t> legMemKeepMs;         // 7 days
extern std::atomic<int64_t> legMemKeepPrivateMs;  // 1 day
extern std::atomic<int64_t> legMemClockSkewMs;    // 120 s
extern std::atomic<int64_t> legMemResaveMs;       // 600 s
extern std::atomic<int64_t> legRaceHeadStartMs;   // 800 ms
extern std::atomic<int64_t> legRaceHeadStartMinMs;  // 400 ms
extern std::atomic<int64_t> legRaceHeadStartMaxMs;  // 1500 ms
extern std::atomic<int64_t> legHandoffMaxAgeMs;   // 60 s
// The back-off ladder in seconds: 600, 1800, 7200, 21600.
std::vector<int64_t> legMemBackoffLadder();

inline constexpr size_t legMemFileMax = 8192;
inline constexpr size_t legMemReadLimit = 8193;
inline constexpr std::string_view kLegMemName = "roska-legmem";

// ---- The store ----

class legMemStore : public legMemory {
 public:
  void noteBulk(std::string_view netKey, std::string_view legID, base::Duration took) override;
  void noteDead(std::string_view netKey, std::string_view legID, std::string_view cause) override;
  void noteGood(std::string_view netKey, std::string_view legID, base::Duration ttfb) override;
  void noteLight(std::string_view netKey, std::string_view legID, base::Duration took) override;
  legMemOrder order(std::string_view netKey, const std::vector<std::shared_ptr<xrayLeg>>& legs) override;

  // Under mu (the hand-off record uses them too).
  void loadLocked(int64_t now);
  void saveLocked(int64_t now);

  std::mutex mu;
  legMemState st;       // guarded by mu
  std::string unsaved;  // guarded by mu

 private:
  void success(int kind, std::string_view netKey, std::string_view legID, base::Duration d);
};
using legMemStorePtr = std::shared_ptr<legMemStore>;

// The process-wide store.
legMemStorePtr legMemShared();

// The state-file path of "roska-legmem" ("" while no state folder is set).
std::string legMemPath();
// Unix ms of the wall clock; replaceable for tests.
void setLegMemNow(std::function<int64_t()> fn);
int64_t legMemNow();

// ---- Pieces of the record ----

bool legMemPlainKey(std::string_view s);
bool legMemPrivateKey(std::string_view s);
std::string legMemLegKey(std::string_view id);
void legMemClean(legMemState& s, int64_t now, bool dropStale);
std::optional<legMemState> legMemDecode(std::string_view bytes, int64_t now);
std::optional<std::string> legMemEncode(legMemState& s, int64_t now);
int64_t legMemBackoffMs(int n, bool priv);

}  // namespace config
