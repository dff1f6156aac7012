// DNS messages for name lookups through the tunnel: a query for one name
// and type, and the addresses of an answer.  The parser bounds every read
// and follows no compression pointer backwards into a loop.
//
// Thread-safety: pure functions.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "platform/base/netaddr.h"
#include "platform/base/result.h"

namespace awg::dns {

inline constexpr uint16_t kTypeA = 1;
inline constexpr uint16_t kTypeAAAA = 28;

// A recursive query; errors for names that are not valid DNS names.
base::Result<std::vector<uint8_t>> BuildQuery(uint16_t id, std::string_view name, uint16_t qtype);

// The A and AAAA records of a response to query `id`; an error for a
// malformed message, another id, or a failure code ("server misbehaving",
// "no such host").
base::Result<std::vector<base::IPAddr>> ParseAnswer(std::span<const uint8_t> msg, uint16_t id);

}  // namespace awg::dns
