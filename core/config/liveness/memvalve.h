// The memory valve of an engine session under a 40 MiB memory ceiling.
//
// While flows are open it samples the runtime's memory four times a second,
// hands freed memory back when usage crosses the relief mark, and, when that
// is not enough, closes the connections that hold the most undelivered data
// without moving it, in episodes that each end with one summary line in the
// route log.  The ceiling comes from a platform hook (memValveCeiling); at
// any other ceiling memValveArm installs nothing.
//
// Runtime memory is memory obtained from the system minus heap memory handed
// back (readMemStats: sys − heapReleased); the footprint is the resident
// memory (footprintReader); freed memory goes back through malloc_trim.
//
//   memValveArm(epoch, table.get(), table);  // when the engine starts its leg selector
//   table->valve.load()->kick(); // the table kicks its valve on every new flow
//
// Thread-safety: the loop task is the only writer of the valve's plain
// fields; `running` and `stopped` are atomics, so kick() (from any task) and
// the loop agree on who runs.  The table's valve pointer is swapped
// atomically.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/base/errors.h"
#include "platform/base/time.h"

namespace config {

inline constexpr uint64_t kValveMiB = 1024 * 1024;
inline constexpr int64_t kValveCeiling = 40 * 1024 * 1024;

// The close code the valve hands a flow it closes (the flow table's "valve").
inline constexpr int kValveCloseCode = 1;

// A flow of the engine's flow table, as the valve sees it.
class valveFlow {
 public:
  virtual ~valveFlow() = default;
  // Closes the flow once; false when it was already closed or closing.
  virtual bool close(int code, const base::Error& reason) = 0;
};

struct flowCand {
  std::shared_ptr<valveFlow> f;
  int pending = 0;
  int64_t lastProg = 0;  // offset of the flow's last progress from the table's start (ns)
};

class memValve;

// The engine's flow table, as the valve sees it.
class valveFlowTable {
 public:
  virtual ~valveFlowTable() = default;
  virtual base::TimePoint now() = 0;
  virtual int64_t openFlows() = 0;
  // Flows not closed or closing that made no progress for `minStall` before
  // `now` and hold at least `minPending` undelivered bytes.
  virtual void candidates(std::vector<flowCand>& out, int minPending, base::Duration minStall,
                          base::TimePoint now) = 0;
  std::atomic<std::shared_ptr<memValve>> valve;
};

class memValve : public std::enable_shared_from_this<memValve> {
 public:
  memValve(int64_t epoch, valveFlowTable* ft);

  const int64_t epoch;
  valveFlowTable* const ft;
  // The table's owner when the table is shared: the loop holds it while it
  // touches the table and stops once it is gone.
  std::weak_ptr<const void> owner;
  bool owned = false;
  std::function<uint64_t()> runtimeBytes;
  std::function<int64_t()> footprint;
  std::function<void()> free;
  std::function<int64_t()> epochNow;
  std::function<void(const std::string&)> logf;
  base::Duration tickEvery = std::chrono::milliseconds(250);

  std::atomic<bool> running{false};
  std::atomic<bool> stopped{false};
  std::atomic<int64_t> nTicks{0}, nFrees{0}, nClosed{0};

  void kick();
  // One tick at `now` (the loop's step; tests call it directly).
  void tick(base::TimePoint now);

  struct episode {
    base::TimePoint start{};
    uint64_t peak = 0;
    int64_t peakFp = 0;
    int relief = 0, crit = 0, fallback = 0;
    bool byFootprint = false;
  };
  bool inEpisode() const { return relief; }
  const episode& currentEpisode() const { return ep; }

 private:
  void loop();
  bool fpCritical(uint64_t r, int64_t f);
  // Picks candidates; answers whether the batch is a burst fallback.
  bool pick(bool urgent, bool critical, base::TimePoint now);
  void endEpisode(base::TimePoint now, uint64_t r, int64_t f, const std::string& reason);

  bool fpBaselineSaid = false;
  bool relief = false;
  bool closedLast = false;
  base::TimePoint lastBatch{}, lastFree{};
  base::Duration freeEvery = std::chrono::seconds(1);
  episode ep;
  std::vector<flowCand> cands;
};

// Arms the valve of a session's flow table (only at a 40 MiB ceiling).
// `owner`, when given, keeps the table alive: the valve stops once it is
// gone instead of touching a freed table.
void memValveArm(int64_t epoch, valveFlowTable* ft, std::weak_ptr<const void> owner = {});

}  // namespace config
