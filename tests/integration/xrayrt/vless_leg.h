// The engine outbound of one VLESS leg to a v2ray server on loopback, the
// pool the tests put two of them in, and the route log they read.
#pragma once

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "core/config/routelog/routelog.h"

inline std::string xrayVlessLeg(const std::string& tag, uint16_t port, const std::string& id) {
  return fmt::format(
      R"({{"tag":"{}","protocol":"vless","settings":{{"vnext":[{{"address":"127.0.0.1","port":{},"users":[{{"id":"{}","encryption":"none"}}]}}]}}}})",
      tag, port, id);
}

// An "xray" node whose two legs are the members of one random balancer
// "pool" that carries every connection; the engine's own balancer picks the
// legs ("legSelect": "xray"), not the client's leg selector.
inline std::string xrayRandomPool(const std::string& legA, const std::string& legB) {
  return R"({"$type":"xray","legSelect":"xray","outbounds":[)" + legA + "," + legB +
         R"(],"routing":{"rules":[{"network":"tcp,udp","balancerTag":"pool"}],)"
         R"("balancers":[{"tag":"pool","selector":["px-"],"strategy":{"type":"random"}}]}})";
}

// The route log as written so far.
inline std::string xrayRouteLogText() {
  std::ifstream f(config::singboxLogPath());
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// Six fetches at once (`fetch(i)`, i = 0..5), round after round with `pause`
// between rounds, until the route log holds `line` or `rounds` ran out.
// Returns the route log last read; `failed` counts the fetches that failed.
inline std::string fetchInRoundsUntilLogged(const std::function<bool(int)>& fetch, const std::string& line, int rounds,
                                            std::chrono::milliseconds pause, int& failed) {
  std::string seen;
  for (int round = 0; round < rounds && seen.find(line) == std::string::npos; ++round) {
    std::vector<std::thread> ths;
    std::atomic<int> bad{0};
    for (int i = 0; i < 6; ++i) {
      ths.emplace_back([&, i] {
        if (!fetch(i)) bad++;
      });
    }
    for (auto& t : ths) t.join();
    failed += bad.load();
    if (pause.count() > 0) std::this_thread::sleep_for(pause);
    seen = xrayRouteLogText();
  }
  return seen;
}
