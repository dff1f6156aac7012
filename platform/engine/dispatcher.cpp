#include "platform/engine/dispatcher.h"

#include "platform/base/task.h"
#include "platform/engine/flow.h"
#include "platform/engine/router.h"

namespace engine {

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
  flow->timer = ActivityTimer::Start(policy_.connIdle, cancel);
  base::Context flowCtx = base::WithValue(fctx, &kFlowKey, flow);

  Link outbound{up.reader, down.writer};
  // A flow that ends early (caller, timer) wakes everything waiting on it.
  auto stopWatch = base::AfterFunc(flowCtx, [up = up, down = down] {
    up.writer->Interrupt();
    down.writer->Interrupt();
  });
  OutboundHandlerPtr handler = *h;
  base::spawn(
      "eng-flow",
      [handler, flowCtx, outbound, flow, stopWatch, cancel = cancel] {
        handler->Dispatch(flowCtx, outbound);
        flow->timer->Stop();
        stopWatch();
        cancel();
      },
      SmallStack(128 * 1024))
      .Detach();
  return Link{down.reader, up.writer};
}

}  // namespace engine
