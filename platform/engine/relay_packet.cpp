/*
 * Moves datagrams between a link and its server, over a packet connection or framed into a stream.
 * RelayPacketConn runs the uplink on a spawned task and the downlink on the caller's; the end of
 * either stops the other, by closing the connection or interrupting the reader, and the task is
 * joined before the return. StartFramedUplink runs the uplink alone and hands its task to the
 * caller.
 */
#include "platform/engine/relay_packet.h"

#include "platform/base/task.h"
#include "platform/engine/flow.h"
#include "platform/engine/relay.h"

namespace engine {

base::Error RelayPacketConn(const base::Context& ctx, const Link& link, const base::PacketConnPtr& conn,
                            const Destination& from) {
  auto flow = FlowFromContext(ctx);
  auto stop = base::AfterFunc(ctx, [conn] { conn->Close(); });
  auto reader = link.reader;
  auto upDone = base::Signal::Make();
  base::Task up = base::spawn(
      "eng-udp-up",
      [reader, conn, flow, upDone] {
        for (;;) {
          MultiBuffer mb;
          base::Error err = reader->ReadMultiBuffer(mb);
          for (auto& b : mb) {
            if (!b || b->Empty()) continue;
            // Leaves only the inner loop: the rest of this batch is dropped and the next read goes
            // on.
            if (conn->Write(b->Bytes()).err) break;
            if (flow && flow->timer) flow->timer->Update();
          }
          if (err) break;
        }
        conn->Close();
        upDone->Fire();
      },
      SmallStack(64 * 1024));
  base::Error err;
  for (;;) {
    BufferPtr b = NewBuffer();
    auto r = conn->Read(b->Tail());
    if (r.err) {
      err = r.err;
      break;
    }
    b->Extend(r.n);
    b->udp = from;
    MultiBuffer mb;
    mb.push_back(std::move(b));
    if (base::Error e = link.writer->WriteMultiBuffer(std::move(mb))) {
      err = e;
      break;
    }
    if (flow && flow->timer) flow->timer->Update();
  }
  reader->Interrupt();
  upDone->Wait();
  up.Join();
  stop();
  // The uplink's end and a finished context both stop the loop above by closing conn, so neither
  // counts as a failure.
  if (ctx.IsDone() || base::errors::Is(err, base::ErrClosed())) return {};
  return ConnectionEnds(err);
}

base::Task StartFramedUplink(std::shared_ptr<Reader> reader, base::StreamConnPtr conn, std::shared_ptr<FlowInfo> flow,
                             std::function<bool(const Buffer& datagram, std::string& out)> frame) {
  return base::spawn(
      "eng-udp-framed",
      [reader, conn, flow, frame] {
        for (;;) {
          MultiBuffer mb;
          base::Error err = reader->ReadMultiBuffer(mb);
          for (auto& b : mb) {
            if (!b || b->Empty()) continue;
            std::string out;
            if (!frame(*b, out)) continue;
            // A write that breaks off may leave part of a frame in the stream, so no later
            // datagram can follow it.
            if (conn->Write({reinterpret_cast<const uint8_t*>(out.data()), out.size()}).err) {
              conn->Close();
              return;
            }
            if (flow && flow->timer) flow->timer->Update();
          }
          if (err) break;
        }
        conn->CloseWrite();
      },
      SmallStack(64 * 1024));
}

}  // namespace engine
