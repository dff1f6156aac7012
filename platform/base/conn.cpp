/*
 * Builds stream helpers and batch defaults on the plain Read and Write of a connection, using the
 * gather, scatter or wait interface where one is offered. Loops stop at the first error and return
 * it with the progress made so far. The batch calls count datagrams, the stream calls bytes.
 */
#include "platform/base/conn.h"

namespace base {

IoResult WriteGathered(StreamConn& c, std::span<const std::span<const uint8_t>> parts) {
  if (auto* g = dynamic_cast<GatherWriter*>(&c)) return g->WriteGather(parts);
  size_t total = 0;
  for (auto p : parts) {
    if (p.empty()) continue;
    IoResult w = c.Write(p);
    total += w.n;
    if (w.err) return {total, w.err};
  }
  return {total, Error()};
}

IoResult ReadAtHand(StreamConn& c, ScatterReader* scatter, std::span<uint8_t> buf) {
  if (!scatter) return c.Read(buf);
  std::span<uint8_t> one[1] = {buf};
  return scatter->ReadScatter(one);
}

void WaitReadable(StreamConn& c) {
  if (auto* w = dynamic_cast<ReadWaiter*>(&c)) w->WaitReadable();
}

IoResult ReadFull(StreamConn& c, std::span<uint8_t> buf) {
  size_t got = 0;
  while (got < buf.size()) {
    IoResult r = c.Read(buf.subspan(got));
    // Added before the error is looked at, so bytes that come along with an error still count.
    got += r.n;
    if (r.err) {
      if (errors::Is(r.err, ErrEOF())) {
        // An end that arrives with the last bytes still filled the buffer, so it is success;
        // another error at that point is returned.
        if (got == buf.size()) break;
        return {got, got == 0 ? ErrEOF() : ErrUnexpectedEOF()};
      }
      return {got, r.err};
    }
  }
  return {got, Error()};
}

IoResult Copy(StreamConn& dst, StreamConn& src, std::span<uint8_t> buf) {
  // An empty buffer would read nothing forever.
  if (buf.empty()) return {0, NewError("copy: empty buffer")};
  size_t total = 0;
  for (;;) {
    IoResult r = src.Read(buf);
    // Bytes that came with an error are written out before that error ends the copy.
    if (r.n > 0) {
      IoResult w = dst.Write(buf.first(r.n));
      total += w.n;
      if (w.err) return {total, w.err};
    }
    if (r.err) {
      if (errors::Is(r.err, ErrEOF())) return {total, Error()};
      return {total, r.err};
    }
  }
}

IoResult PacketConn::WriteBatch(std::span<const std::span<const uint8_t>> datagrams) {
  size_t sent = 0;
  for (const auto& d : datagrams) {
    if (IoResult r = Write(d); r.err) return {sent, r.err};
    sent++;
  }
  return {sent, {}};
}

IoResult PacketConn::ReadBatch(std::span<const std::span<uint8_t>> bufs, std::span<size_t> lens) {
  // Returns without waiting, as there is no bufs[0] to read into.
  if (bufs.empty()) return {0, {}};
  IoResult r = Read(bufs[0]);
  if (r.err) return {0, r.err};
  lens[0] = r.n;
  return {1, {}};
}

IoResult PacketSocket::WriteBatchTo(std::span<const std::span<const uint8_t>> datagrams, const AddrPort& to) {
  size_t sent = 0;
  for (const auto& d : datagrams) {
    if (IoResult r = WriteTo(d, to); r.err) return {sent, r.err};
    sent++;
  }
  return {sent, {}};
}

}  // namespace base
