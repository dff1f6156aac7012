// The engine outbound of one VLESS leg to a v2ray server on loopback, for
// the pool tests.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <string>

inline std::string xrayVlessLeg(const std::string& tag, uint16_t port, const std::string& id) {
  return fmt::format(
      R"({{"tag":"{}","protocol":"vless","settings":{{"vnext":[{{"address":"127.0.0.1","port":{},"users":[{{"id":"{}","encryption":"none"}}]}}]}}}})",
      tag, port, id);
}
