/*
 * Derives the password key, frames datagrams for a byte stream, and relays a UDP flow in both
 * directions over one connection. A separate task frames the uplink while the calling thread
 * gathers downlink bytes and cuts them back into datagrams. Either side can end the flow, so the
 * relay shuts down both before it returns.
 */
#include "platform/engine/trojan_codec.h"

#include <openssl/evp.h>

#include <fmt/format.h>

#include "platform/base/task.h"
#include "platform/engine/flow.h"
#include "platform/engine/proto_util.h"
#include "platform/engine/relay.h"
#include "platform/engine/relay_packet.h"

namespace engine {

std::string TrojanKey(std::string_view password) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(password.data(), password.size(), md, &n, EVP_sha224(), nullptr);
  std::string hex;
  // The fixed width keeps leading zeros: 0x0a gives "0a".
  for (unsigned i = 0; i < n; ++i) hex += fmt::format("{:02x}", md[i]);
  return hex;
}

base::Error AppendTrojanUDPFrame(std::string& out, const Destination& d, std::span<const uint8_t> payload) {
  // Checked before anything is appended, because the length field has only 16 bits.
  if (payload.size() > 0xffff) return base::NewError("trojan: datagram too large");
  if (base::Error e = AppendSocksAddr(out, d)) return e;
  PutU16(out, static_cast<uint16_t>(payload.size()));
  out += "\r\n";
  out.append(reinterpret_cast<const char*>(payload.data()), payload.size());
  return {};
}

// Has three outcomes: an error, a blank destination with *used at 0 when bytes are missing, or a
// full frame. The payload is a view into `in`, so it must be copied before that buffer changes.
base::Result<Destination> ParseTrojanUDPFrame(std::span<const uint8_t> in, size_t* used,
                                              std::span<const uint8_t>* payload) {
  *used = 0;
  size_t alen = 0;
  // An address that does not parse yet may only be short.
  if (in.empty()) return Destination{};
  if (in[0] != 1 && in[0] != 3 && in[0] != 4) return base::NewError("trojan: bad address type");
  auto d = ParseSocksAddr(in, &alen, Network::kUDP);
  if (!d) return Destination{};
  // Two length bytes and CRLF follow the address. An IPv4 address takes 7 bytes, so 11 are needed
  // here; length bytes 01 02 mean 258, making a frame of 269.
  if (in.size() < alen + 4) return Destination{};
  size_t len = size_t(in[alen]) << 8 | in[alen + 1];
  if (in[alen + 2] != '\r' || in[alen + 3] != '\n') return base::NewError("trojan: bad frame");
  if (in.size() < alen + 4 + len) return Destination{};
  *payload = in.subspan(alen + 4, len);
  *used = alen + 4 + len;
  return d;
}

base::Error RelayTrojanUDP(const base::Context& ctx, const Link& link, base::StreamConnPtr conn, std::string hdr) {
  auto flow = FlowFromContext(ctx);
  // Closing the connection on cancellation is what ends a Read blocked below.
  auto stop = base::AfterFunc(ctx, [conn] { conn->Close(); });
  auto reader = link.reader;
  Destination fallback = flow ? flow->target : Destination{};
  auto pendingHdr = std::make_shared<std::string>(std::move(hdr));
  base::Task up = StartFramedUplink(reader, conn, flow, [pendingHdr, fallback](const Buffer& b, std::string& out) {
    // The request header goes with the first datagram.
    out = std::move(*pendingHdr);
    // A moved-from string has no promised content; clearing it makes sure later frames carry no
    // header.
    pendingHdr->clear();
    return !AppendTrojanUDPFrame(out, b.udp ? *b.udp : fallback, b.Bytes());
  });
  std::string acc;
  base::Error err;
  uint8_t buf[8192];
  for (;;) {
    auto r = conn->Read(buf);
    if (r.err) {
      if (!base::errors::Is(r.err, base::ErrEOF())) err = r.err;
      break;
    }
    acc.append(reinterpret_cast<char*>(buf), r.n);
    // One read may bring several frames or only part of one; a partial frame stays in acc for the
    // next read.
    for (;;) {
      size_t used = 0;
      std::span<const uint8_t> payload;
      auto d = ParseTrojanUDPFrame({reinterpret_cast<const uint8_t*>(acc.data()), acc.size()}, &used, &payload);
      if (!d) {
        err = d.error();
        break;
      }
      if (used == 0) break;
      if (payload.size() <= kBufferSize) {
        BufferPtr b = NewBuffer();
        b->Append(payload);
        b->udp = *d;
        MultiBuffer mb;
        mb.push_back(std::move(b));
        if (link.writer->WriteMultiBuffer(std::move(mb))) break;
      }
      acc.erase(0, used);
      if (flow && flow->timer) flow->timer->Update();
    }
    if (err || acc.size() > 3 * 65536) {
      if (!err) err = base::NewError("trojan: frame too large");
      break;
    }
  }
  // Both ends the uplink task may be blocked on are shut before the join, which could otherwise
  // wait forever.
  reader->Interrupt();
  conn->Close();
  up.Join();
  stop();
  return err ? ConnectionEnds(err) : base::Error();
}

}  // namespace engine
