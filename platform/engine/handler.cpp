/*
 * Runs each flow of one outbound, either as a session on a multiplexer's carrier or straight
 * through the proxy. On the direct path the proxy gets this handler as its dialer and calls back
 * into DialStream or DialPacket, which report the flow as reached. Whoever ran the flow ends its
 * link: the worker after a successful mux dispatch, Dispatch otherwise.
 */
#include "platform/engine/handler.h"

#include "platform/base/log.h"
#include "platform/engine/flow.h"
#include "platform/engine/mux_client.h"

namespace engine {

ProxyHandler::ProxyHandler(std::string tag, std::string protocol, std::shared_ptr<Proxy> proxy,
                           StreamSettingsPtr stream, std::shared_ptr<const SystemDialer> sys)
    : tag_(std::move(tag)),
      protocol_(std::move(protocol)),
      proxy_(std::move(proxy)),
      stream_(std::move(stream)),
      sys_(std::move(sys)) {}

ProxyHandler::~ProxyHandler() = default;

void ProxyHandler::SetMux(std::shared_ptr<MuxManager> tcp, std::shared_ptr<MuxManager> udp) {
  muxTCP_ = std::move(tcp);
  muxUDP_ = std::move(udp);
}

void ProxyHandler::SetMuxOwner(const void* owner) {
  if (muxTCP_) muxTCP_->SetOwner(owner);
  if (muxUDP_) muxUDP_->SetOwner(owner);
}

void EndLink(const Link& link, const base::Error& err) {
  if (err) {
    link.writer->Interrupt();
  } else {
    link.writer->Close();
  }
  link.reader->Interrupt();
}

base::Error ProxyHandler::ProcessDirect(const base::Context& ctx, const Link& link) {
  return proxy_->Process(ctx, link, *this);
}

// A mux failure is not retried through the proxy: the error goes to the flow's sink and the link
// is ended. The sink hears of it before the link goes down.
void ProxyHandler::Dispatch(const base::Context& ctx, const Link& link) {
  auto flow = FlowFromContext(ctx);
  bool udp = flow && flow->target.network == Network::kUDP;
  // UDP flows fall back to the TCP manager when no UDP one is set; with neither, mux is null and
  // the flow goes direct. A UDP manager that is set but disabled also means direct, not the TCP
  // manager.
  MuxManager* mux = udp && muxUDP_ ? muxUDP_.get() : muxTCP_.get();
  base::Error err;
  if (mux && mux->Enabled()) {
    // The session runs on a worker's carrier; the worker ends the link.
    err = mux->Dispatch(ctx, link);
    if (!err) {
      TellReached(ctx, true);
      // Falling through to EndLink here would interrupt a link the worker still uses.
      return;
    }
  } else {
    err = ProcessDirect(ctx, link);
  }
  if (err) {
    // A flow its owner ended (a tunnel's stop ends every flow at once) is
    // no error worth a line.
    if (!ctx.IsDone()) slog::Debug("engine: outbound ended with an error", "tag", tag_, "err", err);
    if (flow && flow->errorSink) flow->errorSink(err);
  }
  EndLink(link, err);
}

base::Error ProxyHandler::Close() {
  proxy_->Close();
  if (muxTCP_) muxTCP_->RetireWorkers();
  if (muxUDP_) muxUDP_->RetireWorkers();
  ReleaseStreamSettings(stream_, true);
  return {};
}

void ProxyHandler::RetireTransportConnections() {
  if (muxTCP_) muxTCP_->RetireWorkers();
  if (muxUDP_) muxUDP_->RetireWorkers();
  ReleaseStreamSettings(stream_, false);
}

void ProxyHandler::SetSingleDialAttempt(bool on) {
  // A proxy that does not implement SingleDialControl ignores the setting.
  if (auto* c = dynamic_cast<SingleDialControl*>(proxy_.get())) c->SetSingleDialAttempt(on);
}

void ProxyHandler::SetReportCarrierFailures(bool on) {
  if (muxTCP_) muxTCP_->SetReportFailures(on);
  if (muxUDP_) muxUDP_->SetReportFailures(on);
}

bool ProxyHandler::ReportsCarrierFailures() const {
  return (muxTCP_ && muxTCP_->ReportsFailures()) || (muxUDP_ && muxUDP_->ReportsFailures());
}

base::Result<base::StreamConnPtr> ProxyHandler::DialStream(const base::Context& ctx, const Destination& server) {
  auto c = stream_ ? stream_->Dial(ctx, server) : sys_->DialTCP(ctx, server);
  // A failed dial reports nothing here, so a later attempt can still report success.
  if (c) TellReached(ctx, true);
  return c;
}

base::Result<base::PacketConnPtr> ProxyHandler::DialPacket(const base::Context& ctx, const Destination& server) {
  // Packet dials go to the system dialer even when stream settings exist.
  auto c = sys_->DialUDP(ctx, server);
  if (c) TellReached(ctx, true);
  return c;
}

}  // namespace engine
