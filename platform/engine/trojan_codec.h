// Trojan's password key and UDP framing.
#pragma once

#include <span>
#include <string>

#include "platform/base/conn.h"
#include "platform/base/context.h"
#include "platform/base/result.h"
#include "platform/engine/destination.h"
#include "platform/engine/link.h"

namespace engine {

// hex(SHA-224(password)), 56 characters.
std::string TrojanKey(std::string_view password);

// One UDP frame: address, length (big-endian), CRLF, payload.
base::Error AppendTrojanUDPFrame(std::string& out, const Destination& d, std::span<const uint8_t> payload);
// Parses one frame from the front of `in`: needs more data -> *used = 0.
// Bounded: a payload above 65535 or a malformed address is an error.
base::Result<Destination> ParseTrojanUDPFrame(std::span<const uint8_t> in, size_t* used,
                                              std::span<const uint8_t>* payload);

// Relays a UDP flow over an established Trojan connection; `hdr` is the
// request header, sent with the first datagram.
base::Error RelayTrojanUDP(const base::Context& ctx, const Link& link, base::StreamConnPtr conn, std::string hdr);

}  // namespace engine
