// The AmneziaWG networks' copy of the stack: its one lock and its timers.
// Internal to the netstack.
//
// Every call into the stack, and every stack callback, runs with StackMu()
// held.  Lock order: StackMu, then a connection's own lock, then the
// network's queue lock; never the other way round.
#pragma once

#include <mutex>

namespace awg::netstack {

std::mutex& StackMu();
// Initialises the stack once and starts its timer task.
void EnsureStarted();

}  // namespace awg::netstack
