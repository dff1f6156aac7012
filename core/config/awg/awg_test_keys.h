// Keys the AmneziaWG configuration tests share.
#pragma once

#include <string>

namespace config::awgtest {

inline const std::string kPriv = std::string(43, 'A') + "=";    // 32 zero bytes, base64
inline const std::string kPubHex = std::string(62, '1') + "AB";  // hex, upper case

}  // namespace config::awgtest
