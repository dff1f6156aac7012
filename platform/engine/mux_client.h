// The Mux.Cool managers of an outbound, as its handler sees them, and the
// client side behind them: the incremental worker picker and the dialing
// worker factory.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/base/context.h"
#include "platform/base/result.h"
#include "platform/engine/link.h"
#include "platform/engine/mux_worker.h"

namespace engine {

class MuxManager {
 public:
  virtual ~MuxManager() = default;
  virtual bool Enabled() const = 0;
  // Places one session on a worker; the worker ends the link.
  virtual base::Error Dispatch(const base::Context& ctx, const Link& link) = 0;
  // All workers take no new sessions and close once empty.
  virtual void RetireWorkers() = 0;
  virtual void SetReportFailures(bool on) = 0;
  virtual bool ReportsFailures() const = 0;
  // The engine instance that owns the outbound (workers carry it).
  virtual void SetOwner(const void* owner) = 0;
};

class ProxyHandler;

// The picker's choice among `workers` (in list order, workers of their own
// skipped): the first that is neither full nor head-of-line blocked, moved to
// the end of the list; else, once muxSettings.holSpawnLimit workers are
// blocked, the first blocked one that is not full; else none (a new worker
// is wanted).
std::shared_ptr<ClientWorker> FindMuxWorker(std::vector<std::shared_ptr<ClientWorker>>& workers);

// Creates workers whose carrier runs the outbound's proxy; the workers'
// tasks run on `tasks` (when given).
class DialingWorkerFactory {
 public:
  DialingWorkerFactory(std::weak_ptr<ProxyHandler> h, MuxStrategy s, const void* owner, TaskSetPtr tasks = nullptr)
      : handler_(std::move(h)), strategy_(s), owner_(owner), tasks_(std::move(tasks)) {}
  base::Result<std::shared_ptr<ClientWorker>> Create();
  void SetReportFailures(bool on) { reportFailures_->store(on); }
  bool ReportsFailures() const { return reportFailures_->load(); }
  void SetOwner(const void* o) { owner_.store(o); }
  const void* Owner() const { return owner_.load(); }
  const TaskSetPtr& tasks() const { return tasks_; }

 private:
  std::weak_ptr<ProxyHandler> handler_;
  MuxStrategy strategy_;
  std::atomic<const void*> owner_;
  const TaskSetPtr tasks_;
  std::shared_ptr<std::atomic<bool>> reportFailures_ = std::make_shared<std::atomic<bool>>(false);
};

class IncrementalWorkerPicker : public std::enable_shared_from_this<IncrementalWorkerPicker> {
 public:
  explicit IncrementalWorkerPicker(std::shared_ptr<DialingWorkerFactory> f) : factory_(std::move(f)) {}
  ~IncrementalWorkerPicker();
  base::Result<std::shared_ptr<ClientWorker>> PickAvailable();
  base::Error DispatchOwn(const base::Context& ctx, const Link& link);
  void RetireWorkers();
  // Retires and closes every worker and stops the cleanup: the instance
  // closes (its flows have ended).
  void CloseWorkers();
  // (workers not closed, of which retired).
  std::pair<int, int> WorkerCount() const;
  DialingWorkerFactory& factory() { return *factory_; }

 private:
  std::shared_ptr<ClientWorker> findLocked();
  void dropClosedLocked();
  void startCleanupLocked();

  std::shared_ptr<DialingWorkerFactory> factory_;
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<ClientWorker>> workers_;  // guarded by mu_
  bool cleanupRunning_ = false;                         // guarded by mu_
  base::SignalPtr stop_ = base::Signal::Make();
};

class ClientManager : public MuxManager {
 public:
  explicit ClientManager(std::shared_ptr<IncrementalWorkerPicker> p) : picker_(std::move(p)) {}
  bool Enabled() const override { return true; }
  base::Error Dispatch(const base::Context& ctx, const Link& link) override;
  void RetireWorkers() override { picker_->RetireWorkers(); }
  void SetReportFailures(bool on) override { picker_->factory().SetReportFailures(on); }
  bool ReportsFailures() const override { return picker_->factory().ReportsFailures(); }
  void SetOwner(const void* owner) override { picker_->factory().SetOwner(owner); }
  IncrementalWorkerPicker& picker() { return *picker_; }

 private:
  std::shared_ptr<IncrementalWorkerPicker> picker_;
};

}  // namespace engine
