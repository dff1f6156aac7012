/*
 * Encodes and decodes the byte layouts exchanged on streams and in datagrams. The varint helpers
 * underlie the rest: encoders append a length and then its bytes, while stream readers pull a
 * length with ReadVarint, check it against a limit and only then allocate. Datagrams are parsed
 * from a complete buffer instead, so malformed input gives nullopt rather than an error. An
 * oversized UDP message passes through FragmentUDPMessage before encoding, and Defragger joins the
 * parsed pieces again, keeping state between calls.
 */
#include "platform/engine/hysteria/protocol.h"

#include <openssl/rand.h>

namespace engine::hysteria {

// The top two bits of the first byte hold the base-2 logarithm of the encoded length, and the
// value follows big-endian. For example, 0x401 needs two bytes: 0x40 | 4 gives 0x44, then 0x01.
void AppendVarint(std::vector<uint8_t>& out, uint64_t v) {
  if (v < (1u << 6)) {
    out.push_back(static_cast<uint8_t>(v));
  } else if (v < (1u << 14)) {
    out.push_back(static_cast<uint8_t>(0x40 | (v >> 8)));
    out.push_back(static_cast<uint8_t>(v));
  } else if (v < (1u << 30)) {
    out.push_back(static_cast<uint8_t>(0x80 | (v >> 24)));
    for (int sh = 16; sh >= 0; sh -= 8) out.push_back(static_cast<uint8_t>(v >> sh));
  } else {
    // The mask keeps the value out of the two length bits, so bits 62 and 63 of a larger value
    // would be dropped.
    out.push_back(static_cast<uint8_t>(0xc0 | ((v >> 56) & 0x3f)));
    for (int sh = 48; sh >= 0; sh -= 8) out.push_back(static_cast<uint8_t>(v >> sh));
  }
}

// The thresholds must match AppendVarint, because HeaderSize and the fragment arithmetic count on
// the exact encoded size.
size_t VarintSize(uint64_t v) {
  if (v < (1u << 6)) return 1;
  if (v < (1u << 14)) return 2;
  if (v < (1u << 30)) return 4;
  return 8;
}

std::optional<uint64_t> ParseVarint(std::span<const uint8_t> in, size_t* used) {
  if (in.empty()) return std::nullopt;
  size_t len = size_t{1} << (in[0] >> 6);
  if (in.size() < len) return std::nullopt;
  uint64_t v = in[0] & 0x3f;
  for (size_t i = 1; i < len; i++) v = (v << 8) | in[i];
  if (used) *used = len;
  return v;
}

namespace {

// Loops because one Read may return fewer bytes than asked. EOF before the first byte of this call
// stays EOF; after some bytes it becomes an unexpected EOF.
base::Error readFull(base::StreamConn& c, uint8_t* p, size_t n) {
  size_t got = 0;
  while (got < n) {
    auto r = c.Read({p + got, n - got});
    if (r.err) return got > 0 && base::errors::Is(r.err, base::ErrEOF()) ? base::ErrUnexpectedEOF() : r.err;
    got += r.n;
  }
  return {};
}

base::Result<std::string> readBounded(base::StreamConn& c, size_t limit, const char* what) {
  auto n = ReadVarint(c);
  if (!n) return n.error();
  // Checked before the string is allocated, since the length comes from the peer. A length equal
  // to the limit passes.
  if (*n > limit) return base::Errorf("hysteria: {} of {} bytes is too long", what, *n);
  std::string s(static_cast<size_t>(*n), '\0');
  if (base::Error e = readFull(c, reinterpret_cast<uint8_t*>(s.data()), s.size())) return e;
  return s;
}

void appendBytes(std::vector<uint8_t>& out, std::string_view s) { out.insert(out.end(), s.begin(), s.end()); }

}  // namespace

base::Result<uint64_t> ReadVarint(base::StreamConn& c) {
  uint8_t b[8];
  if (base::Error e = readFull(c, b, 1)) return e;
  size_t len = size_t{1} << (b[0] >> 6);
  if (len > 1) {
    if (base::Error e = readFull(c, b + 1, len - 1)) return e;
  }
  size_t used = 0;
  // The dereference holds because b already contains the len bytes its prefix announced.
  return *ParseVarint({b, len}, &used);
}

std::string RandomPadding(size_t min, size_t max) {
  static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  uint32_t r = 0;
  RAND_bytes(reinterpret_cast<uint8_t*>(&r), sizeof r);
  // The upper bound is exclusive, and max <= min yields min, which also avoids a modulo by zero.
  // With min 64, max 512 and r 1000, the length is 64 + 1000 % 448 = 168.
  size_t n = max > min ? min + r % (max - min) : min;
  std::string s(n, 'a');
  std::vector<uint8_t> rnd(n);
  if (n) RAND_bytes(rnd.data(), static_cast<int>(n));
  for (size_t i = 0; i < n; i++) s[i] = kLetters[rnd[i] % (sizeof(kLetters) - 1)];
  return s;
}

std::vector<uint8_t> EncodeTCPRequestBody(std::string_view address, std::string_view padding) {
  std::vector<uint8_t> out;
  AppendVarint(out, address.size());
  appendBytes(out, address);
  AppendVarint(out, padding.size());
  appendBytes(out, padding);
  return out;
}

base::Result<std::string> ReadTCPRequest(base::StreamConn& c) {
  auto type = ReadVarint(c);
  if (!type) return type.error();
  if (*type != kTCPRequestFrame) return base::Errorf("hysteria: unknown stream frame {:#x}", *type);
  auto addr = readBounded(c, kMaxAddressLength, "address");
  if (!addr) return addr.error();
  // Padding is discarded but must be consumed, so that the next read on the stream starts at the
  // payload.
  auto pad = readBounded(c, kMaxPaddingLength, "padding");
  if (!pad) return pad.error();
  return *addr;
}

std::vector<uint8_t> EncodeTCPResponse(bool ok, std::string_view message, std::string_view padding) {
  std::vector<uint8_t> out;
  out.push_back(ok ? 0 : 1);
  AppendVarint(out, message.size());
  appendBytes(out, message);
  AppendVarint(out, padding.size());
  appendBytes(out, padding);
  return out;
}

base::Result<TCPResponse> ReadTCPResponse(base::StreamConn& c) {
  uint8_t status = 0;
  if (base::Error e = readFull(c, &status, 1)) return e;
  auto msg = readBounded(c, kMaxMessageLength, "message");
  if (!msg) return msg.error();
  auto pad = readBounded(c, kMaxPaddingLength, "padding");
  if (!pad) return pad.error();
  TCPResponse r;
  // Any nonzero status counts as a refusal; the message is kept either way.
  r.ok = status == 0;
  r.message = std::move(*msg);
  return r;
}

// The fixed fields take 8 bytes, the same offset at which ParseUDPMessage starts reading the
// address length.
size_t UDPMessage::HeaderSize() const { return 4 + 2 + 1 + 1 + VarintSize(address.size()) + address.size(); }

std::vector<uint8_t> EncodeUDPMessage(const UDPMessage& m) {
  std::vector<uint8_t> out;
  out.reserve(m.Size());
  for (int sh = 24; sh >= 0; sh -= 8) out.push_back(static_cast<uint8_t>(m.sessionID >> sh));
  out.push_back(static_cast<uint8_t>(m.packetID >> 8));
  out.push_back(static_cast<uint8_t>(m.packetID));
  out.push_back(m.fragID);
  out.push_back(m.fragCount);
  AppendVarint(out, m.address.size());
  appendBytes(out, m.address);
  out.insert(out.end(), m.data.begin(), m.data.end());
  return out;
}

std::optional<UDPMessage> ParseUDPMessage(std::span<const uint8_t> in) {
  if (in.size() < 8) return std::nullopt;
  UDPMessage m;
  m.sessionID = (uint32_t{in[0]} << 24) | (uint32_t{in[1]} << 16) | (uint32_t{in[2]} << 8) | in[3];
  m.packetID = static_cast<uint16_t>((in[4] << 8) | in[5]);
  m.fragID = in[6];
  m.fragCount = in[7];
  if (m.fragCount == 0 || m.fragID >= m.fragCount) return std::nullopt;
  size_t used = 0;
  auto alen = ParseVarint(in.subspan(8), &used);
  // The order matters: used is set only when the varint parsed, and then 8 + used cannot exceed
  // in.size(), so the subtraction does not wrap.
  if (!alen || *alen == 0 || *alen > kMaxAddressLength || in.size() - 8 - used < *alen) return std::nullopt;
  size_t at = 8 + used;
  m.address.assign(reinterpret_cast<const char*>(in.data() + at), static_cast<size_t>(*alen));
  at += static_cast<size_t>(*alen);
  // The payload has no length field: it is whatever remains of the datagram, possibly nothing.
  m.data.assign(in.begin() + static_cast<std::ptrdiff_t>(at), in.end());
  return m;
}

std::vector<UDPMessage> FragmentUDPMessage(const UDPMessage& m, size_t maxSize) {
  if (m.Size() <= maxSize) return {m};
  size_t hdr = m.HeaderSize();
  if (maxSize <= hdr) return {};
  // Each fragment repeats the full header, address included. With maxSize 1200, a 20-byte header
  // and 3000 bytes of data, per is 1180 and count is 3, carrying 1180, 1180 and 640 bytes.
  size_t per = maxSize - hdr;
  size_t count = (m.data.size() + per - 1) / per;
  if (count > 255) return {};
  std::vector<UDPMessage> out;
  for (size_t i = 0; i < count; i++) {
    UDPMessage f;
    f.sessionID = m.sessionID;
    f.packetID = m.packetID;
    f.fragID = static_cast<uint8_t>(i);
    f.fragCount = static_cast<uint8_t>(count);
    f.address = m.address;
    size_t from = i * per, to = std::min(m.data.size(), from + per);
    f.data.assign(m.data.begin() + static_cast<std::ptrdiff_t>(from), m.data.begin() + static_cast<std::ptrdiff_t>(to));
    out.push_back(std::move(f));
  }
  return out;
}

std::optional<UDPMessage> Defragger::Feed(UDPMessage m) {
  // An unfragmented message bypasses the gathered state, so a partly collected packet survives it.
  if (m.fragCount <= 1) return m;
  if (m.fragID >= m.fragCount) return std::nullopt;
  // The size comparison also catches the empty frags_ before the first packet and after a
  // completed one, when packetID_ alone could match by chance.
  if (m.packetID != packetID_ || frags_.size() != m.fragCount) {
    // A new packet: whatever was gathered of the last one is lost.
    packetID_ = m.packetID;
    frags_.assign(m.fragCount, std::nullopt);
    have_ = 0;
    size_ = 0;
  }
  auto& slot = frags_[m.fragID];
  if (slot) return std::nullopt;  // a duplicate
  // The size must be added before m is moved into the slot.
  size_ += m.data.size();
  have_++;
  slot = std::move(m);
  if (have_ < frags_.size()) return std::nullopt;
  // The first fragment supplies the session, packet ID and address; joining by slot index restores
  // the order whatever the arrival order was.
  UDPMessage whole = *frags_[0];
  whole.fragID = 0;
  whole.fragCount = 1;
  whole.data.clear();
  whole.data.reserve(size_);
  for (auto& f : frags_) whole.data.insert(whole.data.end(), f->data.begin(), f->data.end());
  frags_.clear();
  have_ = 0;
  size_ = 0;
  return whole;
}

}  // namespace engine::hysteria
