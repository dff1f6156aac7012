// Datagrams over a stream with a 2-byte big-endian length in front of each.
#include "platform/base/task.h"
#include "platform/engine/flow.h"
#include "platform/engine/outbound_vless.h"
#include "platform/engine/proto_util.h"
#include "platform/engine/relay.h"
#include "platform/engine/relay_packet.h"

namespace engine {

// The uplink runs as a task beside this loop, which carries datagrams from conn to link.writer.
// Cancelling ctx closes conn to free a blocked read, and the result is then an empty error.
base::Error RelayLengthPrefixedUDP(const base::Context& ctx, const Link& link, base::StreamConnPtr conn,
                                   const Destination& from) {
  auto flow = FlowFromContext(ctx);
  auto stop = base::AfterFunc(ctx, [conn] { conn->Close(); });
  auto reader = link.reader;
  base::Task up = StartFramedUplink(reader, conn, flow, [](const Buffer& b, std::string& out) {
    PutU16(out, static_cast<uint16_t>(b.Len()));
    out.append(reinterpret_cast<const char*>(b.Data()), b.Len());
    return true;
  });
  base::Error err;
  for (;;) {
    uint8_t lb[2];
    if (auto r = base::ReadFull(*conn, lb); r.err) {
      // EOF while reading the length is a normal end and leaves err empty; in the body below it is
      // kept as an error.
      if (!base::errors::Is(r.err, base::ErrEOF())) err = r.err;
      break;
    }
    size_t len = size_t(lb[0]) << 8 | lb[1];
    // Bytes 0x05 0xDC give 1500. The bound must hold before subspan(0, len) is taken from the
    // buffer's tail.
    if (len > kBufferSize) {
      err = base::NewError("datagram larger than a buffer");
      break;
    }
    BufferPtr b = NewBuffer();
    if (auto r = base::ReadFull(*conn, b->Tail().subspan(0, len)); r.err) {
      err = r.err;
      break;
    }
    b->Extend(len);
    b->udp = from;
    MultiBuffer mb;
    mb.push_back(std::move(b));
    if (link.writer->WriteMultiBuffer(std::move(mb))) break;
    if (flow && flow->timer) flow->timer->Update();
  }
  // Both ends are shut before the join, since the uplink may be blocked on either one.
  reader->Interrupt();
  conn->Close();
  up.Join();
  stop();
  if (ctx.IsDone()) return {};
  return err ? ConnectionEnds(err) : base::Error();
}

}  // namespace engine
