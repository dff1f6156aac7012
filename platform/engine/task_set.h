// The tasks of one engine instance.
//
// Every task the engine starts beside a flow's own (carrier read and write
// loops, uploads, Mux.Cool workers, watches) is started through the
// instance's TaskSet, which counts it by kind until it has ended:
//
//   SpawnTask(tasks, "xhttp-h2-read", [self] { self->readLoop(); }, SmallStack(128 * 1024));
//
// Close refuses new tasks, runs the closers the components registered
// (each closes what its tasks wait on: connections, workers), then waits,
// bounded, until every task has ended; a kind still running after the wait
// is named in the log.  A task counts as running until its `fn` and its
// captures are gone (base::TaskOptions::onEnded), so when Close returns no
// task of the set touches anything of the instance any more.
//
// A task leaves the count as it ends, so the set never grows with traffic:
// its only memory per kind is one counter.  Spawning through it costs no
// allocation beyond base::spawn's own.
//
// Components built without an instance (unit tests of one transport) get
// no set: SpawnTask then starts a plain detached task.
//
// Thread-safety: all operations may be called from any thread; Close may
// be called from one of the set's own tasks (it then does not wait for
// that one).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/task.h"
#include "platform/base/time.h"

namespace engine {

// The longest TaskSet::Close waits for the tasks (milliseconds).
extern std::atomic<int64_t> taskSetCloseWaitMs;

class TaskSet {
 public:
  TaskSet();
  // Tasks still running keep the counters alive until they end.
  ~TaskSet();
  TaskSet(const TaskSet&) = delete;
  TaskSet& operator=(const TaskSet&) = delete;

  // Starts `fn` as a task of kind `name` (a string with static storage:
  // the set keeps the pointer).  Returns false, without running `fn`, when
  // the set is closed or no thread could start.  The set uses `opts`'
  // onStarted and onEnded for itself.
  bool Spawn(const char* name, std::function<void()> fn, base::TaskOptions opts = {});
  // Starts `fn` as Spawn does, or runs it on the calling thread when no
  // task starts: work that must happen either way (a close).
  void SpawnOrRun(const char* name, std::function<void()> fn, base::TaskOptions opts = {});

  // Runs `fn` once when Close starts (after the instance's flows ended).
  // Registered after Close started: runs at once.
  void OnClose(std::function<void()> fn);

  // Refuses new tasks, runs the closers and waits up to `wait` until every
  // task has ended.  True when none is left running.  Later calls wait
  // again (closers run only once).
  bool Close(base::Duration wait);
  bool Close() { return Close(base::milliseconds(taskSetCloseWaitMs.load())); }

  bool Closed() const;
  // Tasks running, in all or of one kind.
  int Running() const;
  int Running(std::string_view name) const;
  // Tasks ever started, in all or of one kind.
  uint64_t Started() const;
  uint64_t Started(std::string_view name) const;

  struct State;

 private:
  State* state_;  // owned; outlives the set while a task still runs
};
using TaskSetPtr = std::shared_ptr<TaskSet>;

// Starts `fn` on `set`, or as a plain detached task when `set` is null.
// False when the task was refused or could not start (`fn` did not run).
bool SpawnTask(const TaskSetPtr& set, const char* name, std::function<void()> fn, base::TaskOptions opts = {});
bool SpawnTask(TaskSet* set, const char* name, std::function<void()> fn, base::TaskOptions opts = {});

}  // namespace engine
