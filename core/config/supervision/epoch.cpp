/*
 * Holds two process-wide records: an epoch counter that rises by one per call, and a registry of
 * tasks marked as parse-only. Marking raises a shared counter and then the task's own count, so
 * classification answers from the counter alone while no mark exists and takes the lock only for a
 * known task.
 */
#include "core/config/supervision/epoch.h"

#include <atomic>
#include <mutex>
#include <unordered_map>

#include "platform/base/runtime.h"

namespace config {
namespace {

std::atomic<int64_t> connEpoch{0};

struct ParseOnlyBuilds {
  std::atomic<uint32_t> marked{0};  // marked tasks, changed atomically
  std::mutex mu;                    // parseOnlyMu: guards `byTask`
  std::unordered_map<uint64_t, int> byTask;
};

// Never destroyed, so calls during process exit still find it.
ParseOnlyBuilds& parseOnly() {
  static ParseOnlyBuilds* p = new ParseOnlyBuilds();
  return *p;
}

// Starts at 1 because an empty task slot reads as null and 0 stands for no identity.
std::atomic<uint64_t> nextTaskID{1};

}  // namespace

int64_t nextConnEpoch() { return connEpoch.fetch_add(1, std::memory_order_acq_rel) + 1; }

int64_t currentConnEpoch() { return connEpoch.load(std::memory_order_acquire); }

uint64_t taskID() {
  // Drawn on a task's first call and kept with the task (its value stored as
  // the slot's pointer).
  static const base::TaskLocal<const void*> slot;
  if (const void* v = slot.get()) return uint64_t(reinterpret_cast<uintptr_t>(v));
  const uint64_t id = nextTaskID.fetch_add(1, std::memory_order_relaxed);
  slot.set(reinterpret_cast<const void*>(uintptr_t(id)));
  return id;
}

void setParseOnlyFor(uint64_t id, bool on) {
  auto& p = parseOnly();
  if (on) {
    p.marked.fetch_add(1, std::memory_order_acq_rel);
    if (id == 0) return;
    std::lock_guard lk(p.mu);
    p.byTask[id] += 1;
    return;
  }
  uint32_t cur = p.marked.load(std::memory_order_acquire);
  // A failed exchange reloads cur, so the test for zero is repeated and an unmatched release
  // cannot wrap the counter round.
  while (cur > 0 && !p.marked.compare_exchange_weak(cur, cur - 1, std::memory_order_acq_rel)) {
  }
  if (id == 0) return;
  std::lock_guard lk(p.mu);
  auto it = p.byTask.find(id);
  if (it == p.byTask.end()) return;
  if (it->second < 2) {
    p.byTask.erase(it);
  } else {
    it->second -= 1;
  }
}

void SetParseOnly(bool on) { setParseOnlyFor(taskID(), on); }

BuildClass classifyBuildFor(uint64_t id) {
  auto& p = parseOnly();
  if (p.marked.load(std::memory_order_acquire) == 0) return {false, false};
  // Some check is running but the caller can't be told apart, so it counts as parse-only without
  // being exact.
  if (id == 0) return {true, false};
  std::lock_guard lk(p.mu);
  bool found = p.byTask.count(id) > 0;
  return {found, found};
}

BuildClass classifyBuild() { return classifyBuildFor(taskID()); }

}  // namespace config
