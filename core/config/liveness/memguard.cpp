/*
 * Samples the process's memory and thread count on a background task and logs a line only when the
 * figures have moved clearly or 15 minutes have passed. `startMemGuard` makes a stop signal and
 * spawns the sampler; each round feeds telemetry and the track, and trims the heap when a limit is
 * set. `stopMemGuard` fires the signal and logs the session's peaks. `memGuardMu` guards the
 * signal and the track they share. The memory ceiling also helps to choose the relay's copy
 * buffers.
 */
#include "core/config/liveness/memguard.h"

#include <malloc.h>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>

#include <fmt/format.h>

#include "core/config/liveness/live_transport.h"
#include "core/config/liveness/waits.h"
#include "core/config/platformmode/platformmode.h"
#include "core/config/routelog/routelog.h"
#include "core/config/supervision/telemetry.h"
#include "core/config/transport/transport.h"
#include "platform/base/sync.h"
#include "platform/base/task.h"

namespace config {

namespace {

constexpr int64_t kMiB = 1024 * 1024;
constexpr int64_t kSoftLimit = 512 * kMiB;
constexpr int kCollectionTarget = 50;
// An assumed figure per thread, used to estimate stack use; nothing measures it.
constexpr uint64_t kTaskStack = 256 * 1024;

std::atomic<int64_t> releases{0};

// A "Key:   123 kB" value of /proc/self/status in bytes (a count for keys
// without a unit); -1 when missing.
int64_t statusValue(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  // The colon keeps a key from matching a longer one that begins with the same letters.
  const std::string k = std::string(key) + ":";
  while (std::getline(in, line)) {
    if (line.compare(0, k.size(), k) != 0) continue;
    std::istringstream ss(line.substr(k.size()));
    int64_t v = -1;
    std::string unit;
    ss >> v >> unit;
    if (v < 0) return -1;
    // "VmRSS: 123 kB" gives 125952, while "Threads: 12" has no unit and stays 12.
    return unit == "kB" ? v * 1024 : v;
  }
  return -1;
}

std::mutex memGuardMu;
// Null exactly when no sampler is meant to run, which is how start and stop detect a repeated
// call.
base::SignalPtr stopSig;  // the running sampler's stop signal
memLogTrack track;

// Sizes are in MB, and a negative one means no reading; gaining or losing the reading counts as a
// change. Otherwise the move must be at least 8 MB and a fifth of the last logged value: from 100,
// 119 is too little and 120 is enough; from 20, it takes 28.
bool clearMem(int64_t now, int64_t last) {
  if ((now < 0) != (last < 0)) return true;
  if (now < 0) return false;
  int64_t d = now > last ? now - last : last - now;
  return d >= 8 && d * 5 >= last;
}

// Needs at least 10 threads and half of the last logged count: from 40, 59 is too little and 60 is
// enough.
bool clearTasks(int64_t now, int64_t last) {
  int64_t d = now > last ? now - last : last - now;
  return d >= 10 && d * 2 >= last;
}

std::string fpSuffix(int64_t fp, bool positiveOnly) {
  if (positiveOnly ? fp > 0 : fp >= 0) return fmt::format(" fp={}MB", fp);
  return "";
}

void sampler(base::SignalPtr stop, int64_t limit, base::Duration period) {
  for (;;) {
    // Serves as both the pause and the stop check, so the first sample comes one full period after
    // the start.
    if (stop->WaitFor(period)) return;
    memStats ms = readMemStats();
    telemSample(telemMemStats{ms.sys});
    int64_t fp = telemFootprintMB();
    int64_t gor = liveTaskCount();
    memLogSample s{static_cast<int64_t>(ms.sys / kMiB), static_cast<int64_t>(ms.heapInuse / kMiB), fp, gor,
                   base::Now()};
    bool write;
    {
      std::lock_guard lk(memGuardMu);
      // Asked again under the lock: a stop may have come during the reading and reset the track,
      // and a late sample must not count towards the next session.
      if (stop->Fired()) return;
      write = track.observe(s);
    }
    if (write)
      appendRouteLog(fmt::format("[mem] sys={}MB heapInuse={}MB heapReleased={}MB heapAlloc={}MB stackInuse={}MB "
                                 "numGC={} threads={}{}",
                                 ms.sys / kMiB, ms.heapInuse / kMiB, ms.heapReleased / kMiB, ms.heapAlloc / kMiB,
                                 ms.stackInuse / kMiB, ms.numGC, gor, fpSuffix(fp, false)));
    if (limit > 0) releaseFreedMemory();
  }
}

}  // namespace

memStats readMemStats() {
  struct mallinfo2 mi = mallinfo2();
  memStats s;
  // `arena` leaves out blocks mapped on their own, so `hblkhd` is added here, and to the bytes in
  // use below.
  s.sys = mi.arena + mi.hblkhd;
  s.heapInuse = mi.uordblks + mi.hblkhd;
  s.heapReleased = 0;
  s.heapAlloc = s.heapInuse;
  s.stackInuse = static_cast<uint64_t>(liveTaskCount()) * kTaskStack;
  s.numGC = releases.load();
  return s;
}

int64_t liveTaskCount() {
  int64_t n = statusValue("Threads");
  // The calling thread always exists, so a missing reading becomes 1.
  return n < 1 ? 1 : n;
}

int64_t roska_phys_footprint() { return statusValue("VmRSS"); }
int64_t footprintReader() { return macCatalystNE.load() ? -1 : roska_phys_footprint(); }
int64_t physFootprintPeak() { return statusValue("VmHWM"); }

int64_t roska_boot_time_ms() {
  std::ifstream in("/proc/stat");
  std::string line;
  while (std::getline(in, line)) {
    // "btime 1000" gives 1000000 ms; a missing or non-positive value gives 0.
    if (line.compare(0, 6, "btime ") != 0) continue;
    int64_t secs = std::strtoll(line.c_str() + 6, nullptr, 10);
    return secs > 0 ? secs * 1000 : 0;
  }
  return 0;
}

void releaseFreedMemory() {
  malloc_trim(0);
  releases.fetch_add(1);
}

// Peaks take in every sample, logged or not. Changes are measured against the last logged sample,
// so a slow drift adds up until it is written. The caller holds `memGuardMu`.
bool memLogTrack::observe(const memLogSample& s) {
  ++samples;
  peak.sys = std::max(peak.sys, s.sys);
  peak.heap = std::max(peak.heap, s.heap);
  peak.fp = std::max(peak.fp, s.fp);
  peak.gor = std::max(peak.gor, s.gor);
  bool write = !logged || clearMem(s.sys, last.sys) || clearMem(s.heap, last.heap) || clearMem(s.fp, last.fp) ||
               clearTasks(s.gor, last.gor) || s.at - last.at >= std::chrono::seconds(900);
  if (write) {
    last = s;
    logged = true;
  }
  return write;
}

std::atomic<int64_t> memGuardPeriodMs{60'000};

void startMemGuard() {
  const bool ext = appleNativeDesktop.load();
  if (ext) {
    // A collection target of 50 % becomes a trim threshold of 512 KiB: freed
    // memory above it at the top of the heap goes back at once.
    mallopt(M_TRIM_THRESHOLD, kCollectionTarget * 10 * 1024);
  }
  std::lock_guard lk(memGuardMu);
  if (stopSig) return;
  stopSig = base::Signal::Make();
  // A limit of 0 makes the sampler only watch, without trimming.
  const int64_t limit = ext ? kSoftLimit : 0;
  telemSessionStart(limit);
  if (ext)
    appendRouteLog(fmt::format("[mem] guard {}MB, trimPct {} (system extension: Wendrow)", kSoftLimit / kMiB,
                               kCollectionTarget));
  else
    appendRouteLog("[mem] sampler on, no ceiling (not the system extension)");
  track.reset();
  // The sampler keeps its own reference, because `stopMemGuard` clears `stopSig`.
  auto stop = stopSig;
  auto period = std::chrono::milliseconds(memGuardPeriodMs.load());
  base::spawn("memguard", [stop, limit, period] {
    containPanic("memguard sampler", [&] { sampler(stop, limit, period); });
  });
}

// Does not wait for the sampler to end; its second check of the signal keeps it off the track.
void stopMemGuard() {
  std::lock_guard lk(memGuardMu);
  if (!stopSig) return;
  stopSig->Fire();
  stopSig = nullptr;
  // The first sample is always logged in full, so a single one has no separate peak to report.
  if (track.samples >= 2)
    appendRouteLog(fmt::format("[mem] session peak over {} sample(s): sys={}MB heapInuse={}MB threads={}{}",
                               track.samples, track.peak.sys, track.peak.heap, track.peak.gor,
                               fpSuffix(track.peak.fp, true)));
  track.reset();
}

bool memGuardRunning() {
  std::lock_guard lk(memGuardMu);
  return stopSig != nullptr;
}

std::function<int64_t()> memCeilingHook;

// An installed hook overrides the built-in choice; 0 means no ceiling.
int64_t memValveCeiling() {
  if (memCeilingHook) return memCeilingHook();
  return appleNativeDesktop.load() ? kSoftLimit : 0;
}

std::function<bool()> poolSessionHook;

// Without a hook, one registered leg selector is enough to mark a pool session.
bool relayPoolSession() {
  if (poolSessionHook) return poolSessionHook();
  return legSelRegistered() > 0;
}

// Only a ceiling of exactly 40 MiB sets sizes here: 16384 down, and up 4096 in a pool session or
// 32768 outside one. `routerRelayCopy` has the last word on both.
relayBuffers RelayCopyBuffers() {
  relayBuffers b;
  if (memValveCeiling() == 40 * kMiB) {
    b.up = relayPoolSession() ? 4096 : 32768;
    b.down = 16384;
  }
  RelayCopySizes r = routerRelayCopy(b.up, b.down);
  return {r.up, r.down};
}

}  // namespace config
