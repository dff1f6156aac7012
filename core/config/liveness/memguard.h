// The memory guard, the process memory probes and the relay buffer sizes.
//
// One sampler task per session writes "[mem]" lines to the route log only
// when memory use moved clearly, and a peak line when the session ends.  In
// the system-extension mode the guard also tightens the allocator and hands
// freed memory back to the system after every sample.
//
// How the runtime's figures map onto this process (glibc on Linux):
//   sys            arena + hblkhd of mallinfo2(): the bytes malloc obtained
//                  from the kernel (brk heap and mmapped chunks)
//   heapInuse      uordblks + hblkhd: bytes in allocated chunks
//   heapReleased   0: glibc keeps no count of the pages it gave back
//   heapAlloc      uordblks + hblkhd (as heapInuse)
//   stackInuse     threads × the task stack size (256 KiB)
//   numGC          the number of releases made (malloc_trim calls)
//   live tasks     "Threads:" of /proc/self/status
//   footprint      "VmRSS:" of /proc/self/status (resident memory); its
//                  peak "VmHWM:" stands for the peak footprint
//   boot time      "btime" of /proc/stat
//   collection target (50)   the allocator's trim threshold, set through
//                  mallopt(M_TRIM_THRESHOLD) to half a megabyte per 50 %
//   soft limit (512 MiB)     kept and reported; glibc has no soft ceiling
//   release of freed memory  malloc_trim(0)
// Under AddressSanitizer the sanitizer's allocator replaces malloc and the
// mallinfo2 figures read 0.
//
// Thread-safety: memGuardMu guards the sampler's stop signal and the log
// track; the sampler takes it only around observe().
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>

#include "platform/base/time.h"

namespace config {

struct memStats {
  uint64_t sys = 0;
  uint64_t heapInuse = 0;
  uint64_t heapReleased = 0;
  uint64_t heapAlloc = 0;
  uint64_t stackInuse = 0;
  int64_t numGC = 0;
};
memStats readMemStats();
// Live tasks of the process (at least 1).
int64_t liveTaskCount();
// Resident memory in bytes, -1 when unknown.
int64_t roska_phys_footprint();
int64_t footprintReader();
// Peak resident memory in bytes, -1 when unknown.
int64_t physFootprintPeak();
// System boot time, Unix ms; 0 when unknown.
int64_t roska_boot_time_ms();
// Hands freed memory back to the system.
void releaseFreedMemory();

struct memLogSample {
  int64_t sys = 0, heap = 0, fp = 0, gor = 0;
  base::TimePoint at{};
};

class memLogTrack {
 public:
  // Counts the sample, raises the peaks; true when it is worth writing.
  bool observe(const memLogSample& s);
  void reset() { *this = memLogTrack(); }
  int samples = 0;
  bool logged = false;
  memLogSample last, peak;
};

// Sampling period (60 s; a setting read at each sampler start).
extern std::atomic<int64_t> memGuardPeriodMs;

void startMemGuard();
void stopMemGuard();
bool memGuardRunning();

// The process memory ceiling: the platform hook when installed, else
// 512 MiB in the system-extension mode and 0 otherwise.
extern std::function<int64_t()> memCeilingHook;
int64_t memValveCeiling();
// Whether a pooled leg session is active: the platform hook, else whether a
// leg selector is registered.
extern std::function<bool()> poolSessionHook;
bool relayPoolSession();
struct relayBuffers {
  int up = 32768, down = 32768;
};
// The relay copy sizes (32 KiB each way unless the ceiling is 40 MiB).
relayBuffers RelayCopyBuffers();

}  // namespace config
