/*
 * Performs one HTTP/3 request and answer by hand over a QUIC connection, for both sides. Going
 * out, a header list is packed by EncodeFieldSection, wrapped by EncodeFrame and written to a
 * stream whose sending side is then ended. Coming in, ReadFrame cuts frames from the stream,
 * readHeaders drops those before the HEADERS frame, and DecodeFieldSection turns its payload back
 * into a list. RoundTripAuth opens the control stream first, then runs that path as a client. Both
 * codec functions load the QUIC library before they call into it and keep no codec state between
 * calls.
 */
#include "platform/engine/hysteria/h3.h"

#include <nghttp3/nghttp3.h>

#include <charconv>

#include "platform/base/text.h"
#include "platform/engine/hysteria/protocol.h"
#include "platform/engine/hysteria/quic_library.h"

namespace engine::hysteria {
namespace {

constexpr uint64_t kFrameHeaders = 0x01;
constexpr uint64_t kFrameSettings = 0x04;
constexpr uint64_t kStreamControl = 0x00;

// Adapts a QUIC stream to the blocking stream interface the varint reader
// takes.
class StreamReader : public base::StreamConn {
 public:
  // Only borrows the stream: Close and CloseRead do nothing, so reading a varint through a
  // short-lived reader leaves the stream open for the payload that follows.
  explicit StreamReader(QuicStream& s) : s_(s) {}
  base::IoResult Read(std::span<uint8_t> buf) override { return s_.Read(buf); }
  base::IoResult Write(std::span<const uint8_t> data) override { return s_.Write(data); }
  base::Error Close() override { return {}; }
  base::Error CloseRead() override { return {}; }
  base::Error CloseWrite() override { return s_.CloseWrite(); }
  base::NetAddr LocalAddr() const override { return {}; }
  base::NetAddr RemoteAddr() const override { return {}; }
  base::Error SetReadDeadline(base::Deadline d) override { return s_.SetReadDeadline(d); }
  base::Error SetWriteDeadline(base::Deadline d) override { return s_.SetWriteDeadline(d); }

 private:
  QuicStream& s_;
};

}  // namespace

base::Result<std::vector<uint8_t>> EncodeFieldSection(const HeaderList& h) {
  if (base::Error e = LoadQuicLibrary()) return e;
  const nghttp3_mem* mem = quicLib().nghttp3_mem_default();
  nghttp3_qpack_encoder* enc = nullptr;
  if (quicLib().nghttp3_qpack_encoder_new(&enc, 0, mem) != 0) return base::NewError("qpack: encoder");
  std::vector<nghttp3_nv> nva;
  // nghttp3 takes non-const pointers, hence the casts; the entries point into `h`, which must stay
  // unchanged until the encode call returns.
  for (auto& [n, v] : h) {
    nva.push_back({reinterpret_cast<uint8_t*>(const_cast<char*>(n.data())),
                   reinterpret_cast<uint8_t*>(const_cast<char*>(v.data())), n.size(), v.size(), NGHTTP3_NV_FLAG_NONE});
  }
  nghttp3_buf pbuf, rbuf, ebuf;
  quicLib().nghttp3_buf_init(&pbuf);
  quicLib().nghttp3_buf_init(&rbuf);
  quicLib().nghttp3_buf_init(&ebuf);
  int rv = quicLib().nghttp3_qpack_encoder_encode(enc, &pbuf, &rbuf, &ebuf, 0, nva.data(), nva.size());
  std::vector<uint8_t> out;
  if (rv == 0) {
    // The section prefix has to come before the field lines. ebuf would carry dynamic-table
    // instructions; with a table capacity of 0 there are none to send, so it is only freed.
    out.insert(out.end(), pbuf.pos, pbuf.last);
    out.insert(out.end(), rbuf.pos, rbuf.last);
  }
  quicLib().nghttp3_buf_free(&pbuf, mem);
  quicLib().nghttp3_buf_free(&rbuf, mem);
  quicLib().nghttp3_buf_free(&ebuf, mem);
  quicLib().nghttp3_qpack_encoder_del(enc);
  if (rv != 0) return base::Errorf("qpack: {}", quicLib().nghttp3_strerror(rv));
  return out;
}

base::Result<HeaderList> DecodeFieldSection(std::span<const uint8_t> block) {
  if (base::Error e = LoadQuicLibrary()) return e;
  const nghttp3_mem* mem = quicLib().nghttp3_mem_default();
  nghttp3_qpack_decoder* dec = nullptr;
  if (quicLib().nghttp3_qpack_decoder_new(&dec, 0, 0, mem) != 0) return base::NewError("qpack: decoder");
  nghttp3_qpack_stream_context* sctx = nullptr;
  if (quicLib().nghttp3_qpack_stream_context_new(&sctx, 0, mem) != 0) {
    quicLib().nghttp3_qpack_decoder_del(dec);
    return base::NewError("qpack: decoder");
  }
  HeaderList out;
  base::Error err;
  const uint8_t* p = block.data();
  size_t left = block.size();
  for (;;) {
    nghttp3_qpack_nv nv;
    uint8_t flags = 0;
    auto n = quicLib().nghttp3_qpack_decoder_read_request(dec, sctx, &nv, &flags, p, left, 1);
    if (n < 0) {
      err = base::Errorf("qpack: {}", quicLib().nghttp3_strerror(static_cast<int>(n)));
      break;
    }
    p += n;
    left -= static_cast<size_t>(n);
    if (flags & NGHTTP3_QPACK_DECODE_FLAG_EMIT) {
      auto name = quicLib().nghttp3_rcbuf_get_buf(nv.name);
      auto value = quicLib().nghttp3_rcbuf_get_buf(nv.value);
      // The strings are copied before the two references are given back, since the buffers may go
      // with them.
      out.emplace_back(std::string(reinterpret_cast<const char*>(name.base), name.len),
                       std::string(reinterpret_cast<const char*>(value.base), value.len));
      quicLib().nghttp3_rcbuf_decref(nv.name);
      quicLib().nghttp3_rcbuf_decref(nv.value);
    }
    if (flags & NGHTTP3_QPACK_DECODE_FLAG_FINAL) break;
    if (flags & NGHTTP3_QPACK_DECODE_FLAG_BLOCKED) {
      err = base::NewError("qpack: the field section needs a dynamic table");
      break;
    }
    // No bytes consumed and no field produced means that the input ran out before the section was
    // complete; without this check the loop would spin on the same position.
    if (n == 0 && !(flags & NGHTTP3_QPACK_DECODE_FLAG_EMIT)) {
      err = base::NewError("qpack: truncated field section");
      break;
    }
  }
  quicLib().nghttp3_qpack_stream_context_del(sctx);
  quicLib().nghttp3_qpack_decoder_del(dec);
  if (err) return err;
  return out;
}

std::vector<uint8_t> EncodeFrame(uint64_t type, std::span<const uint8_t> payload) {
  std::vector<uint8_t> out;
  AppendVarint(out, type);
  AppendVarint(out, payload.size());
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

base::Result<Frame> ReadFrame(QuicStream& s, size_t limit) {
  StreamReader r(s);
  auto type = ReadVarint(r);
  if (!type) return type.error();
  auto len = ReadVarint(r);
  if (!len) return len.error();
  // The length comes from the peer, so it is checked before memory is reserved: with the default
  // limit, 65536 is accepted and 65537 is refused without reading the payload.
  if (*len > limit) return base::Errorf("http3: frame of {} bytes is too large", *len);
  Frame f;
  f.type = *type;
  f.payload.resize(static_cast<size_t>(*len));
  size_t got = 0;
  while (got < f.payload.size()) {
    auto rr = s.Read({f.payload.data() + got, f.payload.size() - got});
    // Once a length is announced, the end of the stream inside the payload is a truncation, so a
    // plain EOF is turned into an unexpected one. An empty payload skips the loop.
    if (rr.err) return base::errors::Is(rr.err, base::ErrEOF()) ? base::ErrUnexpectedEOF() : rr.err;
    got += rr.n;
  }
  return f;
}

base::Result<QuicStreamPtr> OpenControlStream(QuicConn& c) {
  auto s = c.OpenUniStream();
  if (!s) return s.error();
  std::vector<uint8_t> settings;
  AppendVarint(settings, 0x01);  // QPACK_MAX_TABLE_CAPACITY
  AppendVarint(settings, 0);
  AppendVarint(settings, 0x07);  // QPACK_BLOCKED_STREAMS
  AppendVarint(settings, 0);
  std::vector<uint8_t> out;
  AppendVarint(out, kStreamControl);
  auto frame = EncodeFrame(kFrameSettings, settings);
  out.insert(out.end(), frame.begin(), frame.end());
  if (auto r = (*s)->Write(out); r.err) return r.err;
  return *s;
}

bool ParseBoolHeader(const std::string& v) {
  return v == "1" || v == "t" || v == "T" || v == "true" || v == "TRUE" || v == "True";
}

std::string HeaderValue(const HeaderList& h, const std::string& name) {
  for (auto& [n, v] : h) {
    if (n == name) return v;
  }
  return "";
}

namespace {

// Reads frames until a HEADERS frame (unknown and reserved frames before
// it are skipped, as HTTP/3 asks) and decodes it.
base::Result<HeaderList> readHeaders(QuicStream& s) {
  for (;;) {
    auto f = ReadFrame(s);
    if (!f) return f.error();
    if (f->type == kFrameHeaders) return DecodeFieldSection(f->payload);
    // Any other type falls through to the next turn, its payload already consumed by ReadFrame.
    if (f->type == 0x00) return base::NewError("http3: DATA before HEADERS");
  }
}

}  // namespace

base::Result<AuthAnswer> RoundTripAuth(const base::Context& ctx, QuicConn& c, const AuthRequest& req) {
  auto control = OpenControlStream(c);
  if (!control) return control.error();
  auto s = c.OpenStream();
  if (!s) return s.error();
  HeaderList h = {{":method", "POST"},
                  {":scheme", "https"},
                  {":authority", "hysteria"},
                  {":path", "/auth"},
                  {"hysteria-auth", req.auth},
                  {"hysteria-cc-rx", std::to_string(req.rx)},
                  {"hysteria-padding", RandomPadding(256, 2048)}};
  auto block = EncodeFieldSection(h);
  if (!block) return block.error();
  auto frame = EncodeFrame(kFrameHeaders, *block);
  if (auto r = (*s)->Write(frame); r.err) return r.err;
  if (base::Error e = (*s)->CloseWrite()) return e;
  (*s)->SetReadDeadline(ctx.GetDeadline());
  // The context's end (kill, deadline) wakes the read.
  auto stream = *s;
  // Detached by stop() once the answer is read, so that a context ending later does not cancel a
  // finished exchange. The lambda holds its own reference to the stream.
  auto stop = base::AfterFunc(ctx, [stream] { stream->CancelRead(0x10c); });
  auto resp = readHeaders(**s);
  stop();
  // A cancelled read surfaces as a stream error, so the context's own error is given first when it
  // has one.
  if (!resp) return ctx.Err() ? ctx.Err() : resp.error();
  AuthAnswer a;
  std::string status = HeaderValue(*resp, ":status");
  // Text that does not start with a number leaves the status at 0, which is not kAuthOK.
  std::from_chars(status.data(), status.data() + status.size(), a.status);
  a.udp = ParseBoolHeader(HeaderValue(*resp, "hysteria-udp"));
  std::string rx = HeaderValue(*resp, "hysteria-cc-rx");
  if (rx == "auto") {
    a.rxAuto = true;
  } else {
    uint64_t v = 0;
    auto [p, ec] = std::from_chars(rx.data(), rx.data() + rx.size(), v);
    // The whole text must be a number: "8000000" gives 8000000, while "80x", an empty value or one
    // past 64 bits gives 0.
    a.rx = ec == std::errc() && p == rx.data() + rx.size() ? v : 0;
  }
  (*s)->CancelRead(0x100);
  return a;
}

base::Result<HeaderList> ReadRequestHeaders(QuicStream& s) { return readHeaders(s); }

base::Error WriteResponse(QuicStream& s, int status, const HeaderList& fields) {
  // HTTP/3 wants pseudo-header fields ahead of the others, so :status goes in first.
  HeaderList h = {{":status", std::to_string(status)}};
  h.insert(h.end(), fields.begin(), fields.end());
  auto block = EncodeFieldSection(h);
  if (!block) return block.error();
  auto frame = EncodeFrame(kFrameHeaders, *block);
  if (auto r = s.Write(frame); r.err) return r.err;
  return s.CloseWrite();
}

}  // namespace engine::hysteria
