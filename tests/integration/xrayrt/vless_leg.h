// The engine outbound of one VLESS leg to a v2ray server on loopback, the
// pool the tests put two of them in, and the route log they read.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>

#include "core/config/routelog/routelog.h"

inline std::string xrayVlessLeg(const std::string& tag, uint16_t port, const std::string& id) {
  return fmt::format(
      R"({{"tag":"{}","protocol":"vless","settings":{{"vnext":[{{"address":"127.0.0.1","port":{},"users":[{{"id":"{}","encryption":"none"}}]}}]}}}})",
      tag, port, id);
}

// An "xray" node whose two legs are the members of one random balancer
// "pool" that carries every connection.
inline std::string xrayRandomPool(const std::string& legA, const std::string& legB) {
  return R"({"$type":"xray","outbounds":[)" + legA + "," + legB +
         R"(],"routing":{"rules":[{"network":"tcp,udp","balancerTag":"pool"}],)"
         R"("balancers":[{"tag":"pool","selector":["px-"],"strategy":{"type":"random"}}]}})";
}

// The route log as written so far.
inline std::string xrayRouteLogText() {
  std::ifstream f(config::singboxLogPath());
  return std::string(std::istreambuf_iterator<char>(f), {});
}
