// The AmneziaWG leg's relay: one engine connection, TCP or UDP, through the
// user-space network of the leg's shared device.
#include <thread>

#include "core/config/awg/awg_core.h"
#include "core/config/awg/awg_leg.h"
#include "core/config/liveness/live_transport.h"
#include "platform/base/task.h"
#include "platform/engine/flow.h"
#include "platform/engine/pipe.h"

namespace config {

// Carries one engine connection through the tunnel: Dispatch takes the last target of the flow's
// chain, process brackets the relay with enter and leave, and a TCP or UDP loop moves the bytes.
// In both loops a spawned task runs the uplink while the calling task runs the downlink, so
// Dispatch returns after the downlink has ended. The resulting error goes back to Dispatch, which
// picks between closing and interrupting the link's writer and decides whether the flow's error
// sink is told. For TCP, the two tasks share an awgTCPRelay whose done signal marks the end of the
// uplink.
std::atomic<int64_t> awgLegDialMs{15000};
std::atomic<int64_t> awgLegCloseWaitMs{1000};
std::atomic<int64_t> awgLegUDPMs{5000};

namespace {

// The user's bytes into the connection; every multi-buffer counts into the
// leg's userTx before it is written.
struct awgLegUplink {
  base::StreamConn& w;
  std::atomic<int64_t>& n;
  // (error, whether it was the write that failed)
  base::Error WriteMultiBuffer(engine::MultiBuffer mb) {
    // Counting first means a write stuck in a silent tunnel still shows as user activity, which
    // the stall oracle needs to see in two samples before it reports.
    n.fetch_add(int64_t(engine::MultiBufferLen(mb)));
    for (auto& b : mb) {
      if (!b || b->Empty()) continue;
      if (auto r = w.Write(b->Bytes()); r.err) return r.err;
    }
    return {};
  }
};

// State the uplink task shares with the dispatch task.
struct awgTCPRelay {
  std::atomic<uint32_t> readFail{0}, writeFail{0}, clean{0};
  base::SignalPtr done = base::Signal::Make();
  std::once_flag closeOnce;
};

}  // namespace

bool awgLegBenign(const base::Error& err) {
  // No error is not benign here, so Dispatch tests for success separately.
  if (!err) return false;
  return base::errors::Is(err, base::ErrEOF()) || base::errors::Is(err, engine::ErrClosedPipe()) ||
         base::errors::Is(err, base::ErrCanceled());
}

void xrayAWGLeg::Dispatch(const base::Context& ctx, const engine::Link& link) {
  auto flow = engine::FlowFromContext(ctx);
  if (!flow || flow->chain.empty()) {
    link.writer->Interrupt();
    link.reader->Interrupt();
    return;
  }
  base::Error err = process(ctx, link, flow->chain.back().target);
  if (!err || awgLegBenign(err)) {
    link.writer->Close();
  } else if (awgLegOwnAbort(err)) {
    link.writer->Interrupt();
  } else {
    if (flow->errorSink) flow->errorSink(err);
    link.writer->Interrupt();
  }
  // Runs on every outcome, since the uplink task may still be reading from this link after the
  // downlink has ended.
  link.reader->Interrupt();
}

base::Error xrayAWGLeg::process(const base::Context& ctx, const engine::Link& link, const engine::Destination& dest) {
  if (!dest.Valid()) return legError("dial", "no target");
  if (dest.network != engine::Network::kTCP && dest.network != engine::Network::kUDP) {
    return legError("dial", "unsupported network");
  }
  auto b = enter(ctx);
  // A failed enter returns without leave; the two pair up only after success.
  if (!b) return b.error();
  base::Error err = dest.network == engine::Network::kUDP ? processUDP(ctx, link, *b, dest)
                                                          : processTCP(ctx, link, *b, dest);
  leave();
  return err;
}

base::Error xrayAWGLeg::processTCP(const base::Context& ctx, const engine::Link& link, const awgBuild& b,
                                   const engine::Destination& dest) {
  // The dial context bounds resolution and dial only.
  base::Context dctx = ctx;
  base::CancelFunc dcancel = [] {};
  // A deadline already set by the caller is kept; otherwise resolution and dial share one 15 s
  // budget.
  if (!ctx.GetDeadline()) std::tie(dctx, dcancel) = base::WithTimeout(ctx, base::SettingMs(awgLegDialMs));
  struct CancelAtEnd {
    base::CancelFunc f;
    ~CancelAtEnd() { f(); }
  } cancelAtEnd{dcancel};

  const std::string target = dest.HostPort();
  const bool probe = awgIsNameTarget(target) && isLivenessProbe(ctx);
  auto dev = b.dev;
  auto gate = [dev] { return awgLegHandshakeFresh(dev.get()); };
  auto addr = awgResolveDialTargetGated(dctx, *b.tnet, target, locals_, gate);
  if (!addr) {
    // Only a lookup that failed for a reason other than a timeout sets the flag; the next probe
    // name that resolves clears it. Targets given as addresses touch neither.
    if (probe && !awgLookupTimedOut(addr.error())) resolveFail.store(true);
    // The caller's own ending goes first. If just the dial budget ran out, ctx has no error and
    // the failure is reported as a resolve error.
    if (base::Error e = ctx.Err()) return e;
    return legError("resolve", "the probe name did not resolve in the tunnel", addr.error());
  }
  if (probe) resolveFail.store(false);
  auto inner = b.tnet->DialContextTCPAddrPort(dctx, *addr);
  if (!inner) {
    if (base::Error e = ctx.Err()) return e;
    // The cached address may be what failed, so the next connection looks the name up again.
    if (awgIsNameTarget(target)) awgNameCacheDrop(dest.host);
    return legError("dial", awgLegDialText(inner.error()), inner.error());
  }
  std::shared_ptr<const void> drains;
  {
    std::lock_guard lk(mu_);
    drains = drains_;
  }
  base::StreamConnPtr conn = newAWGStreamConn(*inner, nullptr, b.tnet, std::move(drains));
  // From here on every return must go through finish, which takes this count back and resizes the
  // buffers.
  tcpFlows.fetch_add(1);
  recap();

  auto rs = std::make_shared<awgTCPRelay>();
  auto closing = [rs, conn] {
    // Both the context callback and finish may get here; call_once makes the later one wait until
    // the first has closed the connection.
    std::call_once(rs->closeOnce, [&] {
      rs->done->WaitFor(base::SettingMs(awgLegCloseWaitMs));
      // clean is set only after the user's end of stream was passed on, so a broken or unfinished
      // uplink is closed without draining.
      if (rs->clean.load() && awgHasSendView(conn)) {
        awgDrainClose(conn)->Wait();
      } else {
        conn->Close();
      }
    });
  };
  // A context that ends first runs the closing step on a task of its own.
  auto unregister = base::AfterFunc(ctx, [closing] { base::spawn("awg-leg-close", closing).Detach(); });

  auto self = shared_from_this();
  auto flow = engine::FlowFromContext(ctx);
  auto reader = link.reader;
  base::spawn(
      "awg-leg-up",
      [self, rs, conn, reader, flow] {
        awgLegUplink up{*conn, self->userTx};
        while (true) {
          engine::MultiBuffer mb;
          base::Error rerr = reader->ReadMultiBuffer(mb);
          // A read may bring its last bytes together with an error, so the data is written before
          // rerr is looked at.
          if (!mb.empty()) {
            if (base::Error werr = up.WriteMultiBuffer(std::move(mb))) {
              rs->writeFail.store(1);
              // Closing here also ends the downlink's blocked Read, which otherwise might not
              // notice the failure.
              conn->Close();
              break;
            }
            if (flow && flow->timer) flow->timer->Update();
          }
          if (rerr) {
            if (base::errors::Is(rerr, base::ErrEOF())) {
              // Closes the sending half alone, so the server can still finish its reply.
              conn->CloseWrite();
              rs->clean.store(1);
            } else {
              rs->readFail.store(1);
              conn->Close();
            }
            break;
          }
        }
        if (flow && flow->timer) flow->timer->SetTimeout(flow->policy.downlinkOnly);
        // Fired after the flags are stored, so whoever waits on done reads their final values.
        rs->done->Fire();
      },
      engine::SmallStack(128 * 1024))
      .Detach();

  // Downlink on this task.
  base::Error copyErr;
  bool towardLink = false, serverEnded = false;
  while (true) {
    engine::BufferPtr buf = engine::NewBuffer();
    auto r = conn->Read(buf->Tail());
    if (r.n > 0) {
      buf->Extend(r.n);
      engine::MultiBuffer mb;
      mb.push_back(std::move(buf));
      if (base::Error e = link.writer->WriteMultiBuffer(std::move(mb))) {
        copyErr = e;
        towardLink = true;
        break;
      }
      if (flow && flow->timer) flow->timer->Update();
    }
    if (r.err) {
      if (base::errors::Is(r.err, base::ErrEOF())) {
        serverEnded = true;
      } else {
        copyErr = r.err;
      }
      break;
    }
  }

  auto finish = [&](base::Error result) {
    // The callback is withdrawn first, so a context ending later does not start another closing
    // task.
    unregister();
    closing();
    tcpFlows.fetch_sub(1);
    recap();
    return result;
  };
  if (flow && flow->timer) flow->timer->SetTimeout(flow->policy.uplinkOnly);
  if (serverEnded) {
    // Closed before the wait, so the user sees the server's end at once while the uplink may still
    // be sending.
    link.writer->Close();
    base::waitAny({rs->done, ctx.Done()}, std::nullopt);
    return finish({});
  }
  bool upFailed = rs->readFail.load() || rs->writeFail.load();
  if (towardLink && !ctx.IsDone() && !upFailed) {
    // The engine stopped taking replies while the user may still send.
    awgStartDiscard(conn);
    base::waitAny({rs->done, ctx.Done()}, std::nullopt);
    // Counts as benign in Dispatch: the writer is closed and the error sink stays silent.
    return finish(base::ErrCanceled());
  }
  if (ctx.IsDone() || rs->readFail.load() || towardLink) return finish(base::ErrCanceled());
  // A failed uplink write closes the connection from this side, so writeFail is tested as well;
  // otherwise the breakage would pass for a local close.
  if (rs->writeFail.load() || !awgClosedHere(conn)) {
    return finish(legError("relay", "the connection broke", copyErr));
  }
  return finish(base::ErrCanceled());
}

std::optional<base::AddrPort> xrayAWGLeg::udpAddr(const base::Context& ctx, const awgBuild& b, const std::string& host,
                                                  uint16_t port) {
  if (host.empty()) return std::nullopt;
  // An address literal needs no lookup and no timeout.
  if (auto ip = base::IPAddr::Parse(host)) return base::AddrPort{*ip, port};
  auto [rctx, cancel] = base::WithTimeout(ctx, base::SettingMs(awgLegUDPMs));
  auto dev = b.dev;
  auto r = awgResolveDialTargetGated(rctx, *b.tnet, engine::Destination{engine::Network::kUDP, host, port}.HostPort(),
                                     locals_, [dev] { return awgLegHandshakeFresh(dev.get()); });
  cancel();
  if (!r) return std::nullopt;
  return *r;
}

base::Error xrayAWGLeg::processUDP(const base::Context& ctx, const engine::Link& link, const awgBuild& b,
                                   const engine::Destination& dest) {
  auto pc = newAWGPacketConn(*b.tnet, locals_);
  if (!pc) return legError("dial", "no UDP socket in the tunnel", pc.error());
  base::PacketSocketPtr sock = *pc;
  // Set before each close made by the callback or the uplink, so the downlink takes the resulting
  // read error as a normal end.
  auto closed = std::make_shared<std::atomic<bool>>(false);
  auto unregister = base::AfterFunc(ctx, [sock, closed] {
    closed->store(true);
    sock->Close();
  });

  auto self = shared_from_this();
  auto reader = link.reader;
  base::spawn(
      "awg-leg-udp",
      [self, sock, closed, reader, ctx, b, dest] {
        while (true) {
          engine::MultiBuffer mb;
          base::Error rerr = reader->ReadMultiBuffer(mb);
          for (auto& buf : mb) {
            if (!buf) continue;
            // One socket serves many peers: a datagram's own destination wins over the
            // connection's.
            const engine::Destination& to = buf->udp ? *buf->udp : dest;
            auto addr = self->udpAddr(ctx, b, to.host, to.port);
            // A datagram whose name does not resolve is dropped and the loop goes on, as it does
            // after a failed WriteTo.
            if (addr && !buf->Empty()) {
              self->userTx.fetch_add(int64_t(buf->Len()));
              sock->SetWriteDeadline(base::Now() + base::SettingMs(awgLegUDPMs));
              sock->WriteTo(buf->Bytes(), *addr);
            }
          }
          if (rerr) break;
        }
        closed->store(true);
        sock->Close();
      },
      engine::SmallStack(128 * 1024))
      .Detach();

  base::Error result;
  while (true) {
    engine::BufferPtr buf = engine::NewBuffer();
    auto r = sock->ReadFrom(buf->Tail());
    if (r.err) {
      if (!(ctx.IsDone() || closed->load() || base::errors::Is(r.err, base::ErrClosed()))) {
        result = legError("relay", "the UDP socket broke", r.err);
      }
      break;
    }
    buf->Extend(r.n);
    if (r.from.ip.Valid()) buf->udp = engine::Destination{engine::Network::kUDP, r.from.ip.Unmap().String(), r.from.port};
    engine::MultiBuffer mb;
    mb.push_back(std::move(buf));
    // A link that takes no more replies ends the relay with an empty result, which Dispatch treats
    // as success.
    if (link.writer->WriteMultiBuffer(std::move(mb))) break;
  }
  unregister();
  sock->Close();
  return result;
}

}  // namespace config
