// The Hysteria 2 wire formats over QUIC: variable-length integers, the TCP
// request and response at the head of a stream, and UDP messages in QUIC
// datagrams (fragmented to fit, reassembled on receipt).
//
//   TCP request   varint 0x401, varint len, address, varint len, padding
//   TCP response  u8 status (0 ok), varint len, message, varint len, padding
//   UDP message   u32 session, u16 packet, u8 fragment, u8 count,
//                 varint len, address, payload        (big-endian)
//
// Lengths are bounded on reading (addresses and messages 2048 bytes,
// padding 4096) so a peer cannot make us allocate at will.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/conn.h"
#include "platform/base/result.h"

namespace engine::hysteria {

inline constexpr uint64_t kTCPRequestFrame = 0x401;
inline constexpr size_t kMaxAddressLength = 2048;
inline constexpr size_t kMaxMessageLength = 2048;
inline constexpr size_t kMaxPaddingLength = 4096;

// QUIC variable-length integers (1, 2, 4 or 8 bytes; values below 2^62).
void AppendVarint(std::vector<uint8_t>& out, uint64_t v);
size_t VarintSize(uint64_t v);
// Reads one at the front of `in`; the bytes it took in `*used`.  Nothing
// when `in` is too short.
std::optional<uint64_t> ParseVarint(std::span<const uint8_t> in, size_t* used);
// Reads one from a stream, a byte at a time.
base::Result<uint64_t> ReadVarint(base::StreamConn& c);

// Random padding text of a length in [min, max).
std::string RandomPadding(size_t min, size_t max);

// The request after the frame type (the stream adds 0x401 on its first
// write): address and padding.
std::vector<uint8_t> EncodeTCPRequestBody(std::string_view address, std::string_view padding);
// Server side: the whole request, frame type included.
base::Result<std::string> ReadTCPRequest(base::StreamConn& c);

struct TCPResponse {
  bool ok = false;
  std::string message;
};
std::vector<uint8_t> EncodeTCPResponse(bool ok, std::string_view message, std::string_view padding);
base::Result<TCPResponse> ReadTCPResponse(base::StreamConn& c);

struct UDPMessage {
  uint32_t sessionID = 0;
  uint16_t packetID = 0;
  uint8_t fragID = 0;
  uint8_t fragCount = 1;
  std::string address;
  std::vector<uint8_t> data;

  size_t HeaderSize() const;
  size_t Size() const { return HeaderSize() + data.size(); }
};
std::vector<uint8_t> EncodeUDPMessage(const UDPMessage& m);
// Nothing for a malformed message.
std::optional<UDPMessage> ParseUDPMessage(std::span<const uint8_t> in);

// Splits `m` into messages of at most `maxSize` bytes each (one message
// when it fits).  A payload that would need more than 255 fragments gives
// nothing.
std::vector<UDPMessage> FragmentUDPMessage(const UDPMessage& m, size_t maxSize);

// Reassembles fragmented messages of one session: only the packet most
// recently started is kept, as fragments of an older packet mean it is lost.
class Defragger {
 public:
  // The whole message once its last missing fragment arrives; a message of
  // one fragment at once.
  std::optional<UDPMessage> Feed(UDPMessage m);

 private:
  uint16_t packetID_ = 0;
  std::vector<std::optional<UDPMessage>> frags_;
  size_t have_ = 0, size_ = 0;
};

}  // namespace engine::hysteria
