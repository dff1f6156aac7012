// The one HTTP/3 exchange of a Hysteria 2 connection: the authentication
// request ("POST https://hysteria/auth") and its answer.
//
// We frame HTTP/3 ourselves (the control stream's SETTINGS, one HEADERS
// frame each way) and take only the QPACK field-section codec from
// nghttp3, with no dynamic table.  A full HTTP/3 session would claim every
// bidirectional stream as a request, while after this exchange the
// connection's streams carry Hysteria's own framing; keeping HTTP/3 to the
// one request leaves those streams to us without fighting the library.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "platform/base/context.h"
#include "platform/base/result.h"
#include "platform/engine/hysteria/quic.h"

namespace engine::hysteria {

inline constexpr int kAuthOK = 233;

// Header fields in order (names lower-case).
using HeaderList = std::vector<std::pair<std::string, std::string>>;

// A QPACK field section of `h` (static table and literals only).
base::Result<std::vector<uint8_t>> EncodeFieldSection(const HeaderList& h);
base::Result<HeaderList> DecodeFieldSection(std::span<const uint8_t> block);

// An HTTP/3 frame: varint type, varint length, payload.
std::vector<uint8_t> EncodeFrame(uint64_t type, std::span<const uint8_t> payload);
struct Frame {
  uint64_t type = 0;
  std::vector<uint8_t> payload;
};
// Reads one frame of at most `limit` payload bytes.
base::Result<Frame> ReadFrame(QuicStream& s, size_t limit = 65536);

// Opens this side's control stream with an empty-table SETTINGS frame.
base::Result<QuicStreamPtr> OpenControlStream(QuicConn& c);

struct AuthRequest {
  std::string auth;
  uint64_t rx = 0;  // the download rate we announce, bytes per second
};
struct AuthAnswer {
  int status = 0;
  bool udp = false;
  bool rxAuto = false;
  uint64_t rx = 0;
};
// Sends the request and reads the answer's status and Hysteria fields.
base::Result<AuthAnswer> RoundTripAuth(const base::Context& ctx, QuicConn& c, const AuthRequest& req);

// The "Hysteria-UDP" value as a boolean: the spellings of true count,
// anything else is false.
bool ParseBoolHeader(const std::string& v);

// Server side: reads the request of `s` and gives its header fields.
base::Result<HeaderList> ReadRequestHeaders(QuicStream& s);
// Server side: writes a response with `status` and the fields.
base::Error WriteResponse(QuicStream& s, int status, const HeaderList& fields);

// The value of the first field named `name` (lower-case), or empty.
std::string HeaderValue(const HeaderList& h, const std::string& name);

}  // namespace engine::hysteria
