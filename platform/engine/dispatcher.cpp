#include "platform/engine/dispatcher.h"

#include <openssl/crypto.h>

#include <mutex>

#include "platform/base/log.h"
#include "platform/base/mutex.h"
#include "platform/base/sync.h"
#include "platform/base/task.h"
#include "platform/engine/flow.h"
#include "platform/engine/router.h"

namespace engine {

std::atomic<int64_t> dispatcherCloseWaitMs{5000};

// The dispatcher's running flows: their number, and the context whose end
// ends them all.  Every flow's start and end takes `mu`, so it is the kit's
// lock: a task that finds it held waits without holding its pool thread.
struct Dispatcher::Flows {
  base::Mutex mu;
  base::CondVar cv;
  int running = 0;  // guarded by mu
  bool closed = false;  // guarded by mu
  base::Context ctx;
  base::CancelFunc cancel;
};

namespace {
// The flow group whose task runs here (Close must not wait for
// the task it is called from).
const base::TaskLocal<const Dispatcher::Flows*> dispatcherFlowOfThread;
}  // namespace

Dispatcher::Dispatcher(std::shared_ptr<OutboundManager> om, std::shared_ptr<Router> router, Policy policy,
                       TaskSetPtr tasks)
    : flows_(std::make_shared<Flows>()), om_(std::move(om)), router_(std::move(router)), policy_(policy),
      tasks_(std::move(tasks)) {
  // Flows use OpenSSL (TLS, ciphers, random), which keeps per-thread state
  // until thread exit; a flow task frees it as it ends instead (a detached
  // thread still exiting while the process exits would lose it).
  base::AtTaskEnd(&OPENSSL_thread_stop);
  std::tie(flows_->ctx, flows_->cancel) = base::WithCancel(base::Context::Background());
}

Dispatcher::~Dispatcher() { Close(); }

void Dispatcher::Close() {
  {
    std::lock_guard lk(flows_->mu);
    flows_->closed = true;
  }
  flows_->cancel();
  if (dispatcherFlowOfThread.get() == flows_.get()) return;
  std::unique_lock lk(flows_->mu);
  if (!flows_->cv.wait_for(lk, std::chrono::milliseconds(dispatcherCloseWaitMs.load()),
                           [&] { return flows_->running == 0; })) {
    slog::Error("engine: task did not end in time", "task", "eng-flow", "running", flows_->running);
  }
}

int Dispatcher::Running() const {
  std::lock_guard lk(flows_->mu);
  return flows_->running;
}

base::Result<OutboundHandlerPtr> Dispatcher::Pick(const base::Context& ctx, const Destination& dest,
                                                  const std::string& forcedTag) const {
  std::string tag = forcedTag;
  if (tag.empty() && router_) {
    auto r = router_->PickRoute(ctx, dest);
    if (!r) return r.error();
    tag = *r;
  }
  OutboundHandlerPtr h = tag.empty() ? om_->GetDefaultHandler() : om_->GetHandler(tag);
  if (!h) {
    if (tag.empty()) return base::NewError("no outbound to dispatch to");
    return base::Errorf("outbound \"{}\" does not exist", tag);
  }
  return h;
}

base::Result<Link> Dispatcher::Dispatch(const base::Context& ctx, const Destination& dest,
                                        const DispatchOptions& opts) {
  auto h = Pick(ctx, dest, opts.forcedTag);
  if (!h) return h.error();
  {
    std::lock_guard lk(flows_->mu);
    if (flows_->closed) return base::NewError("engine instance closed");
    flows_->running++;
  }
  PipeOptions po = policy_.bufferSize >= 0 ? WithSizeLimit(policy_.bufferSize) : WithoutSizeLimit();
  PipePair up = NewPipe(po);
  PipePair down = NewPipe(po);
  if (dest.network == Network::kTCP) down.reader->AllowCompactWrites();

  auto [fctx, cancel] = base::WithCancel(ctx);
  auto flow = std::make_shared<FlowInfo>();
  flow->target = dest;
  flow->chain.push_back({(*h)->Tag(), dest});
  flow->policy = policy_;
  flow->errorSink = opts.errorSink;
  flow->reachSink = opts.reachSink;
  flow->tasks = tasks_;
  flow->timer = ActivityTimer::Start(policy_.connIdle, cancel);
  base::Context flowCtx = base::WithValue(fctx, &kFlowKey, flow);

  Link outbound{up.reader, down.writer};
  // A flow that ends early (caller, timer) wakes everything waiting on it.
  auto stopWatch = base::AfterFunc(flowCtx, [up = up, down = down] {
    up.writer->Interrupt();
    down.writer->Interrupt();
  });
  // Closing the dispatcher ends the flow.
  auto stopOnClose = base::AfterFunc(flows_->ctx, cancel);
  OutboundHandlerPtr handler = *h;
  auto flows = flows_;
  auto finished = [flows, ended = opts.ended] {
    {
      std::lock_guard lk(flows->mu);
      if (--flows->running == 0) flows->cv.notify_all();
    }
    if (ended) ended();
  };
  // The flow counts as running until its task has dropped what it holds
  // (the outbound, the link, the caller's error sink) and its thread's
  // OpenSSL state: Close then leaves nothing of the flow behind, not even
  // when the process exits right after.
  // Until then it still is this dispatcher's flow task: a Close that the
  // dropping reaches does not wait for it.
  base::TaskOptions to = SmallStack(128 * 1024);
  to.onEnded = [finished] {
    dispatcherFlowOfThread.set(nullptr);
    finished();
  };
  base::Task task = base::spawn(
      "eng-flow",
      [handler, flowCtx, outbound, flow, stopWatch, stopOnClose, cancel = cancel, flows] {
        dispatcherFlowOfThread.set(flows.get());
        handler->Dispatch(flowCtx, outbound);
        TellReached(*flow, false);
        flow->timer->Stop();
        stopWatch();
        stopOnClose();
        cancel();
      },
      std::move(to));
  if (!task.Joinable()) {
    // No task: the flow never runs; its link ends at once.
    stopOnClose();
    cancel();
    finished();
    TellReached(*flow, false);
    return base::NewError("engine: no task for the flow");
  }
  task.Detach();
  return Link{down.reader, up.writer};
}

}  // namespace engine
