// User ids of VLESS and VMess: a UUID text ("8-4-4-4-12" hex), or any
// other text of 1 to 30 bytes, mapped to a UUID (version 5, SHA-1 over the
// zero namespace) as the servers do.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace engine {

std::optional<std::array<uint8_t, 16>> ParseUUID(std::string_view text);

}  // namespace engine
