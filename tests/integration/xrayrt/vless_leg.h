// The engine outbound of one VLESS leg to a v2ray server on loopback, the
// pool the tests put two of them in, and the route log they read.
#pragma once

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "core/config/routelog/routelog.h"
#include "platform/base/conn.h"
#include "platform/base/sysnet.h"
#include "platform/base/task.h"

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

// The same with any number of legs, in served order.
inline std::string xrayRandomPoolOf(const std::vector<std::string>& legs) {
  std::string out = R"({"$type":"xray","outbounds":[)";
  for (size_t i = 0; i < legs.size(); i++) out += (i ? "," : "") + legs[i];
  return out + R"(],"routing":{"rules":[{"network":"tcp,udp","balancerTag":"pool"}],)"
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

// Relays to `upstream` until muted; from then on every new connection is
// accepted, read and never answered.
class muteRelay {
 public:
  explicit muteRelay(std::string upstream) : up_(std::move(upstream)) {
    ln_ = std::move(*base::ListenTCP("127.0.0.1:0"));
    task_ = base::spawn("mute-relay", [this] {
      for (;;) {
        auto c = ln_->Accept();
        if (!c) return;
        base::StreamConnPtr down = *c;
        accepted.fetch_add(1);
        std::lock_guard lk(mu_);
        conns_.push_back(down);
        if (mute.load()) {
          tasks_.push_back(base::spawn("mute-hold", [down] { muteRelay::pump(down, nullptr); }));
          continue;
        }
        auto up = base::DialTCP(base::Context::Background(), up_);
        if (!up) {
          down->Close();
          continue;
        }
        conns_.push_back(*up);
        tasks_.push_back(base::spawn("mute-up", [down, up = *up] { muteRelay::pump(down, up); }));
        tasks_.push_back(base::spawn("mute-down", [down, up = *up] { muteRelay::pump(up, down); }));
      }
    });
  }
  ~muteRelay() {
    ln_->Close();
    task_.Join();
    std::lock_guard lk(mu_);
    for (auto& c : conns_) c->Close();
    for (auto& t : tasks_) t.Join();
  }
  uint16_t port() const { return ln_->Addr().port; }
  std::atomic<bool> mute{false};
  // TCP connections accepted so far (each carrier the client opened).
  std::atomic<int> accepted{0};

 private:
  // Copies `from` to `to` (or drops it without `to`) until either ends.
  static void pump(const base::StreamConnPtr& from, const base::StreamConnPtr& to) {
    std::vector<uint8_t> buf(32 * 1024);
    for (;;) {
      auto r = from->Read(buf);
      if (r.n == 0) break;
      if (to && to->Write({buf.data(), r.n}).err) break;
    }
    from->Close();
    if (to) to->Close();
  }

  std::string up_;
  std::unique_ptr<base::TCPListener> ln_;
  base::Task task_;
  std::mutex mu_;
  std::vector<base::StreamConnPtr> conns_;  // guarded by mu_
  std::vector<base::Task> tasks_;           // guarded by mu_
};
