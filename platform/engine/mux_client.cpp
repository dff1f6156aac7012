// Mux.Cool managers of an outbound: the incremental worker picker and the
// dialing worker factory.
#include "platform/engine/mux_client.h"

#include "platform/base/log.h"
#include "platform/engine/flow.h"
#include "platform/engine/handler.h"
#include "platform/engine/log.h"
#include "platform/engine/mux_frame.h"
#include "platform/engine/pipe.h"

namespace engine {

namespace {
constexpr int32_t kCarrierPipeLimit = 64 * 1024;
}

// Joins a worker and its carrier crosswise with two pipes: the carrier reads from up what the
// worker writes, and the worker reads from down what the carrier writes. The carrier runs the
// outbound's proxy in a task of its own, which keeps the handler alive until it ends.
base::Result<std::shared_ptr<ClientWorker>> DialingWorkerFactory::Create() {
  auto handler = handler_.lock();
  if (!handler) return base::NewError("mux: the outbound is gone");
  PipePair up = NewPipe(WithSizeLimit(kCarrierPipeLimit));
  PipePair down = NewPipe(WithSizeLimit(kCarrierPipeLimit));
  auto w = ClientWorker::Start(Link{down.reader, up.writer}, strategy_, owner_.load(), tasks_);
  if (w->Closed()) return base::NewError("mux: no task for the worker");

  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto flow = std::make_shared<FlowInfo>();
  flow->target = mux::MuxCoolDestination();
  flow->chain.push_back({handler->Tag(), flow->target});
  flow->tasks = tasks_;
  base::Context cctx = base::WithValue(base::WithValue(ctx, &kFlowKey, flow), &workerContextKey, w);
  // A retired worker that closes ends its carrier connection.
  std::weak_ptr<ClientWorker> weak = w;
  // Held weakly so that the callback does not itself keep the worker alive. A worker that closes
  // without being retired leaves the context alone; the carrier task cancels it at its end.
  w->WaitClosed()->OnFire([weak, cancel = cancel] {
    auto self = weak.lock();
    if (!self || self->Retired()) cancel();
  });
  // Shared with the factory, so a later SetReportFailures also counts for carriers already
  // running.
  auto report = reportFailures_;
  Link carrier{up.reader, down.writer};
  const bool started = SpawnTask(
      tasks_, "eng-mux-carrier",
      [handler, cctx, carrier, w, report, cancel = cancel] {
        base::Error err = handler->ProcessDirect(cctx, carrier);
        // The failure is stored before the pipes end: their end closes the
        // worker, whose exit reports it.
        if (err) {
          if (!base::errors::Is(err, base::ErrEOF()) && !base::errors::Is(err, ErrClosedPipe()) &&
              !base::errors::Is(err, base::ErrCanceled()) && !base::errors::Is(err, base::ErrClosed())) {
            Log("failed to handler mux client connection > " + err.Text());
            if (report->load()) w->SetFailure(err);
          }
        }
        EndLink(carrier, err);
        w->Close();
        cancel();
      },
      SmallStack(128 * 1024));
  if (!started) {
    // The task that would end the carrier never runs, so its clean-up is done here.
    EndLink(carrier, base::ErrClosed());
    w->Retire();
    w->Close();
    cancel();
    return base::NewError("mux: no task for the carrier");
  }
  return w;
}

// The caller holds mu_. The task holds the picker itself, which therefore lives at least until the
// loop ends, by stop_ or with no workers left.
void IncrementalWorkerPicker::startCleanupLocked() {
  if (cleanupRunning_) return;
  cleanupRunning_ = true;
  auto self = shared_from_this();
  const bool started = SpawnTask(
      factory_->tasks(), "eng-mux-clean",
      [self] {
        for (;;) {
          if (self->stop_->WaitFor(muxSettings.cleanupEvery)) break;
          std::lock_guard lk(self->mu_);
          self->dropClosedLocked();
          if (self->workers_.empty()) break;  // "no worker": restarted by the next creation
        }
        std::lock_guard lk(self->mu_);
        self->cleanupRunning_ = false;
      },
      SmallStack(64 * 1024));
  if (!started) cleanupRunning_ = false;
}

void IncrementalWorkerPicker::dropClosedLocked() {
  workers_.erase(std::remove_if(workers_.begin(), workers_.end(), [](const auto& w) { return w->Closed(); }),
                 workers_.end());
}

std::shared_ptr<ClientWorker> FindMuxWorker(std::vector<std::shared_ptr<ClientWorker>>& workers) {
  int blocked = 0;
  std::shared_ptr<ClientWorker> firstBlocked;
  for (size_t i = 0; i < workers.size(); ++i) {
    auto& w = workers[i];
    if (w->Own()) continue;
    bool isBlocked = !w->Retired() && !w->Closed() && w->HeadOfLineBlocked();
    if (isBlocked) ++blocked;
    if (w->IsFull()) continue;
    if (!isBlocked) {
      // Swapped, not rotated: from [A, B, C] with A usable the list becomes [C, B, A], so the next
      // search looks at C first.
      if (workers.size() > 1 && i != workers.size() - 1) std::swap(workers[i], workers.back());
      return workers.back();
    }
    if (!firstBlocked) firstBlocked = w;
  }
  // With a limit of 2, one blocked worker gives none and so a new one is created; two give the
  // first blocked one with room. Full workers count as blocked too, and if all the blocked ones
  // are full the result is still none.
  if (blocked < muxSettings.holSpawnLimit) return nullptr;
  return firstBlocked;
}

std::shared_ptr<ClientWorker> IncrementalWorkerPicker::findLocked() { return FindMuxWorker(workers_); }

// mu_ stays held while a worker is created, so callers arriving together can share the new one
// instead of each opening a carrier.
base::Result<std::shared_ptr<ClientWorker>> IncrementalWorkerPicker::PickAvailable() {
  std::lock_guard lk(mu_);
  if (auto w = findLocked()) return w;
  dropClosedLocked();
  auto w = factory_->Create();
  if (!w) return w.error();
  workers_.push_back(*w);
  startCleanupLocked();
  return *w;
}

base::Error IncrementalWorkerPicker::DispatchOwn(const base::Context& ctx, const Link& link) {
  auto w = factory_->Create();
  if (!w) return w.error();
  (*w)->MarkOwn();
  // Dispatch must come before Retire, as a retired worker takes no new sessions.
  bool ok = (*w)->Dispatch(ctx, link);
  (*w)->Retire();
  {
    std::lock_guard lk(mu_);
    dropClosedLocked();
    // Listed even when the dispatch failed, so that the clean-up and CloseWorkers still reach it.
    workers_.push_back(*w);
    startCleanupLocked();
  }
  if (!ok) return base::NewError("unable to dispatch on a mux worker of its own");
  return {};
}

void IncrementalWorkerPicker::RetireWorkers() {
  std::vector<std::shared_ptr<ClientWorker>> snap;
  {
    std::lock_guard lk(mu_);
    snap = workers_;
  }
  for (auto& w : snap) w->Retire();
}

void IncrementalWorkerPicker::CloseWorkers() {
  std::vector<std::shared_ptr<ClientWorker>> snap;
  {
    std::lock_guard lk(mu_);
    snap = workers_;
  }
  stop_->Fire();
  for (auto& w : snap) {
    // Retired first, since the callback set in Create cancels the carrier on close only for a
    // worker that is retired or gone.
    w->Retire();
    w->Close();
  }
}

std::pair<int, int> IncrementalWorkerPicker::WorkerCount() const {
  std::lock_guard lk(mu_);
  // Retired workers count in both numbers: of three listed, one closed and one retired, the result
  // is {2, 1}.
  int open = 0, retired = 0;
  for (const auto& w : workers_) {
    if (w->Closed()) continue;
    ++open;
    if (w->Retired()) ++retired;
  }
  return {open, retired};
}

IncrementalWorkerPicker::~IncrementalWorkerPicker() { stop_->Fire(); }

base::Error ClientManager::Dispatch(const base::Context& ctx, const Link& link) {
  if (OwnCarrier(ctx)) return picker_->DispatchOwn(ctx, link);
  // A picked worker can fill up or close before Dispatch reaches it, as mu_ is free again by then;
  // a refusal leads to another pick, 16 in all. A failed creation ends the search at once.
  for (int i = 0; i < 16; ++i) {
    auto w = picker_->PickAvailable();
    if (!w) return w.error();
    if ((*w)->Dispatch(ctx, link)) return {};
  }
  return base::NewError("unable to find an available mux client");
}

}  // namespace engine
