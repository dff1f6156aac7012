/*
 * Turns frame metadata and payload into wire bytes and back. AppendFrame builds the metadata apart
 * and touches the output only after its checks, so a failed call leaves earlier frames in the
 * buffer intact. ParseFrame takes one frame off the front of a span and hands target bytes to
 * parseTarget. It remembers nothing between calls, so a caller must keep unparsed bytes and offer
 * them again with more behind them.
 */
#include "platform/engine/mux_frame.h"

#include "platform/engine/proto_util.h"

namespace engine::mux {

// Only a New frame writes its target; one set on another status is ignored. A Keep for session 7
// with option 0 and the data hello becomes 00 04 00 07 02 01 00 05 and the five bytes.
base::Error AppendFrame(std::string& out, const FrameMeta& m, std::span<const uint8_t> data) {
  std::string meta;
  PutU16(meta, m.session);
  meta.push_back(static_cast<char>(m.status));
  uint8_t opt = m.option;
  if (!data.empty()) opt |= kOptData;
  meta.push_back(static_cast<char>(opt));
  if (m.status == kNew) {
    if (!m.target) return base::NewError("mux: a new session needs a target");
    meta.push_back(m.target->network == Network::kUDP ? 2 : 1);
    if (base::Error e = AppendPortThenAddr(meta, *m.target)) return e;
  }
  if (data.size() > 0xffff) return base::NewError("mux: frame data too long");
  PutU16(out, static_cast<uint16_t>(meta.size()));
  out += meta;
  if (!data.empty()) {
    PutU16(out, static_cast<uint16_t>(data.size()));
    out.append(reinterpret_cast<const char*>(data.data()), data.size());
  }
  return {};
}

namespace {

// network, port, atyp, address from `in` (all within it).
base::Result<Destination> parseTarget(std::span<const uint8_t> in) {
  if (in.size() < 4) return base::NewError("mux: short target");
  Destination d;
  if (in[0] == 1) d.network = Network::kTCP;
  else if (in[0] == 2) d.network = Network::kUDP;
  else return base::NewError("mux: unknown network");
  d.port = static_cast<uint16_t>(in[1] << 8 | in[2]);
  std::span<const uint8_t> a = in.subspan(4);
  switch (in[3]) {
    case 1:
      if (a.size() < 4) return base::NewError("mux: short address");
      d.host = base::IPAddr::V4(a[0], a[1], a[2], a[3]).String();
      break;
    case 3:
      if (a.size() < 16) return base::NewError("mux: short address");
      d.host = base::IPAddr::V6(a.data()).String();
      break;
    case 2:
      // a.empty() must come first, since a[0] holds the name's length.
      if (a.empty() || a.size() < size_t(1) + a[0] || a[0] == 0) return base::NewError("mux: short address");
      d.host.assign(reinterpret_cast<const char*>(a.data() + 1), a[0]);
      break;
    default:
      return base::NewError("mux: unknown address type");
  }
  return d;
}

}  // namespace

base::Result<FrameMeta> ParseFrame(std::span<const uint8_t> in, size_t* used, std::span<const uint8_t>* data) {
  *used = 0;
  *data = {};
  if (in.size() < 2) return FrameMeta{};
  size_t ml = size_t(in[0]) << 8 | in[1];
  // Judged before the body has arrived, so a bad length fails at once instead of leaving the
  // caller waiting. Session, status and option fill bytes 0 to 3, hence the minimum of 4.
  if (ml < 4 || ml > kMaxMuxMetadata) return base::Errorf("mux: bad metadata length {}", ml);
  if (in.size() < 2 + ml) return FrameMeta{};
  std::span<const uint8_t> meta = in.subspan(2, ml);
  FrameMeta m;
  m.session = static_cast<uint16_t>(meta[0] << 8 | meta[1]);
  m.status = meta[2];
  m.option = meta[3];
  if (m.status < kNew || m.status > kKeepAlive) return base::NewError("mux: unknown session status");
  if ((m.status == kNew || (m.status == kKeep && ml > 4)) && ml > 4) {
    auto t = parseTarget(meta.subspan(4));
    if (!t) return t.error();
    m.target = *t;
  }
  size_t at = 2 + ml;
  if (m.option & kOptData) {
    // The metadata parsed so far is dropped; *used is still 0.
    if (in.size() < at + 2) return FrameMeta{};
    size_t dl = size_t(in[at]) << 8 | in[at + 1];
    if (in.size() < at + 2 + dl) return FrameMeta{};
    *data = in.subspan(at + 2, dl);
    at += 2 + dl;
  }
  *used = at;
  return m;
}

}  // namespace engine::mux
