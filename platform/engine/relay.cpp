#include "platform/engine/relay.h"

#include <algorithm>
#include <array>
#include <atomic>

#include "platform/base/task.h"
#include "platform/engine/flow.h"
#include "platform/engine/node_eof.h"

namespace engine {

base::Error ConnectionEnds(const base::Error& cause) { return base::Wrap("connection ends", cause); }

base::Error CopyUplink(const base::Context& ctx, Reader& reader, base::StreamConn& conn,
                       const std::function<void()>& update) {
  auto flow = FlowFromContext(ctx);
  // A connection that takes several buffers at once gets what the pipe
  // holds in batches of up to kUplinkBatchBytes: fewer system calls and
  // records than one write per buffer, with a bounded staging area below.
  // Any other gets one buffer per write.
  auto* gather = dynamic_cast<base::GatherWriter*>(&conn);
  std::vector<std::span<const uint8_t>> parts;
  for (;;) {
    MultiBuffer mb;
    base::Error err = reader.ReadMultiBuffer(mb);
    for (size_t i = 0; i < mb.size();) {
      parts.clear();
      size_t bytes = 0, from = i;
      for (; i < mb.size(); ++i) {
        if (!mb[i] || mb[i]->Empty()) continue;
        if (!parts.empty() && (!gather || bytes + mb[i]->Len() > kUplinkBatchBytes)) break;
        parts.push_back(mb[i]->Bytes());
        bytes += mb[i]->Len();
      }
      if (parts.empty()) break;
      // A write that breaks off ends the flow: what it took of the batch is
      // the server's, the rest is dropped with the error.
      base::IoResult w = gather ? gather->WriteGather(parts) : conn.Write(parts.front());
      if (w.err) return w.err;
      // Each buffer goes back to the pool once its bytes are written, so
      // the writer refilling the pipe meanwhile reuses it.
      for (; from < i; ++from) mb[from].reset();
      if (flow && flow->timer) flow->timer->Update();
      if (update) update();
    }
    if (err) {
      if (base::errors::Is(err, base::ErrEOF())) {
        conn.CloseWrite();
        return {};
      }
      return err;
    }
  }
}

StreamBufferReader::StreamBufferReader(base::StreamConn& conn, const Writer* into)
    : conn_(conn),
      scatter_(dynamic_cast<base::ScatterReader*>(&conn)),
      waiter_(dynamic_cast<base::ReadWaiter*>(&conn)),
      into_(into) {}

base::IoResult StreamBufferReader::Read(MultiBuffer& out) {
  // An idle connection is waited on holding no buffer (one that cannot wait
  // without one returns at once and the read below waits instead).
  if (waiter_) waiter_->WaitReadable();
  if (want_ <= 1) {
    BufferPtr b = NewBuffer();
    auto r = conn_.Read(b->Tail());
    if (r.n > 0) {
      b->Extend(r.n);
      out.push_back(std::move(b));
    }
    if (scatter_ && r.n == kBufferSize) want_ = kReadBatchBuffers;
    return r;
  }
  size_t n = want_;
  if (into_) {
    const size_t room = std::min(into_->Room(), want_ * kBufferSize);
    n = std::max<size_t>(1, (room + kBufferSize - 1) / kBufferSize);
  }
  std::array<BufferPtr, kReadBatchBuffers> bufs;
  std::array<std::span<uint8_t>, kReadBatchBuffers> spans;
  for (size_t i = 0; i < n; ++i) {
    bufs[i] = NewBuffer();
    spans[i] = bufs[i]->Tail();
  }
  auto r = scatter_->ReadScatter({spans.data(), n});
  size_t left = r.n;
  for (size_t i = 0; i < n && left > 0; ++i) {
    size_t k = std::min(left, kBufferSize);
    bufs[i]->Extend(k);
    out.push_back(std::move(bufs[i]));
    left -= k;
  }
  // Stay batched while reads fill everything they are given.
  if (r.n < n * kBufferSize) want_ = 1;
  return r;
}

base::Error CopyDownlink(const base::Context& ctx, base::StreamConn& conn, Writer& writer) {
  auto flow = FlowFromContext(ctx);
  // The flow is set up: what its dial and handshake left touched of this
  // task's stack goes back before the reads below, which wait as long as the
  // flow is idle.
  base::ReleaseUnusedStack();
  StreamBufferReader in(conn, &writer);
  for (;;) {
    MultiBuffer mb;
    auto r = in.Read(mb);
    if (!mb.empty()) {
      if (base::Error e = writer.WriteMultiBuffer(std::move(mb))) return e;
      if (flow && flow->timer) flow->timer->Update();
    }
    if (r.err) return base::errors::Is(r.err, base::ErrEOF()) ? base::Error() : r.err;
  }
}

base::Error RelayStream(const base::Context& ctx, const Link& link, const base::StreamConnPtr& conn,
                        const RelayOptions& opts) {
  auto flow = FlowFromContext(ctx);
  if (opts.compactUplink) link.reader->AllowCompactWrites();
  // A flow that ends (timer, caller) closes the connection, which wakes both
  // directions.
  auto stop = base::AfterFunc(ctx, [conn] { conn->Close(); });

  struct Shared {
    base::Signal upDone;
    base::Error upErr;
  };
  auto sh = std::make_shared<Shared>();
  auto reader = link.reader;
  auto writer = link.writer;
  base::Task up = base::spawn(
      "eng-up",
      [sh, ctx, reader, writer, conn, flow, update = opts.uplinkUpdate] {
        base::Error e = CopyUplink(ctx, *reader, *conn, update);
        if (flow && flow->timer) flow->timer->SetTimeout(flow->policy.downlinkOnly);
        if (!e && writer->Interrupted()) e = ErrClosedPipe();
        sh->upErr = e;
        if (e) conn->Close();
        sh->upDone.Fire();
      },
      SmallStack(128 * 1024));

  base::Error downErr = CopyDownlink(ctx, *conn, *writer);
  if (flow && flow->timer) flow->timer->SetTimeout(flow->policy.uplinkOnly);
  if (!downErr) {
    writer->Close();
    if (opts.watchNodeEOF && flow && flow->target.network == Network::kTCP) {
      WatchUplinkAfterNodeEOF(ctx, reader, flow->timer, flow->policy.uplinkOnly);
    }
  } else {
    // Wake the uplink: it may be parked on the pipe.
    reader->Interrupt();
    conn->Close();
  }
  sh->upDone.Wait();
  up.Join();
  stop();
  if (downErr) return ConnectionEnds(downErr);
  if (sh->upErr) return ConnectionEnds(sh->upErr);
  return {};
}

}  // namespace engine
