// Connection epochs and parse-only builds.
//
// The connection epoch decides whether long-lived work (supervisor, leg
// selectors, re-dials, delayed reports) still belongs to the running
// connection: each tunnel build of a core and each session end advance it,
// and a task that captured an older value stops or drops its result.
//
// A configuration check builds a client only to check it; it marks its task
// with SetParseOnly so that a core build on that task publishes nothing.
//
// Thread-safety: every function may be called from any thread.  The epoch
// is one atomic; the parse-only registry has a counter read without a lock
// and a map guarded by its own mutex.
#pragma once

#include <cstdint>

namespace config {

// Adds 1 to the connection epoch and returns the new value.
int64_t nextConnEpoch();
// The current connection epoch (0 at process start).
int64_t currentConnEpoch();

// The identity of the calling task: a stable number, never 0 for a thread.
uint64_t taskID();

// true marks the calling task as running a parse-only build; false removes
// one mark (never below none).
void SetParseOnly(bool on);

struct BuildClass {
  bool parseOnly = false;
  // The calling task itself is marked (not merely "a check is running and
  // the caller is unknown").
  bool exact = false;
};

// Asked by every core build before it publishes anything.
BuildClass classifyBuild();

// Test support: classifies as if the calling task had the identity `id`
// (0 = no identity available).
BuildClass classifyBuildFor(uint64_t id);
void setParseOnlyFor(uint64_t id, bool on);

}  // namespace config
