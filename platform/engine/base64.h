// Base64 for the engine's settings: standard or URL alphabet, padded or
// not (keys and digests are written every way in the wild).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace engine {

std::optional<std::string> DecodeBase64Any(std::string_view in);
std::string EncodeBase64(std::string_view in);

}  // namespace engine
