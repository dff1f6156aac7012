// The process's memory as the system sees it, and handing freed heap memory
// back to the system.
//
// The allocator keeps what a burst of work freed for later use, in every
// per-thread arena it made; a daemon that has gone quiet gives it back so
// that its idle footprint returns near where it started.
#pragma once

#include <cstdint>

namespace base {

// Gives the heap's free pages back to the system, from every arena.  Costs
// a walk of the heap: call it when the process has gone quiet, not per
// request.
void ReturnFreeMemory();

// Caps how many heap arenas the allocator makes for its threads (it makes
// up to eight per processor by default).  Each arena keeps pages that a
// burst of many threads left behind, partly used, after they end; a few
// shared arenas keep the idle footprint close to where it started.  Takes
// effect for arenas made from then on: call it before the threads start.
void LimitHeapArenas(int n);

// The process's resident memory in bytes (0 when unknown).
int64_t ResidentBytes();

}  // namespace base
