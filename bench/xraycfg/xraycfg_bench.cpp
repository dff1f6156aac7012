// Normaliser + leg plan time for a 50-outbound "xray" configuration (a
// served pool of VLESS, VMess, Trojan and Shadowsocks legs behind balancers,
// with routing rules and an observatory).  Target: under 20 ms on one core.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include <fmt/format.h>

#include "core/config/legs/plan.h"
#include "core/config/xray/pipeline.h"

namespace {

// Protocols rotate with the index: vless and vmess use the "vnext" form, trojan and shadowsocks
// the "servers" form. Tags run from px-00 to px-49 with two digits, so as prefixes the selectors
// of balancer "a" cover the first 20 legs and those of "b" the other 30.
std::string FiftyOutbounds() {
  std::string obs;
  const char* protos[] = {"vless", "vmess", "trojan", "shadowsocks"};
  for (int i = 0; i < 50; ++i) {
    const char* p = protos[i % 4];
    std::string settings =
        std::string(p) == "vless" || std::string(p) == "vmess"
            ? fmt::format(R"({{"vnext":[{{"address":"n{}.example.test","port":443,"users":[{{"id":"6b0e2c1e-7a1d-4c55-9a3e-0d4f8f1f2a{:02}","level":{}}}]}}]}})",
                          i, i, i % 3)
            : fmt::format(R"({{"servers":[{{"address":"n{}.example.test","port":443,"password":"pw{}","method":"aes-128-gcm"}}]}})",
                          i, i);
    // Odd legs use ws and even ones tcp, though wsSettings is written for both; mux is on for legs
    // 0, 5, 10 and so on.
    obs += fmt::format(
        R"({}{{"tag":"px-{:02}","protocol":"{}","settings":{},"streamSettings":{{"network":"{}","security":"tls","tlsSettings":{{"serverName":"n{}.example.test","alpn":["h2"]}},"wsSettings":{{"path":"/p{}"}}}},"mux":{{"enabled":{}}}}})",
        i ? "," : "", i, p, settings, i % 2 ? "ws" : "tcp", i, i, i % 5 == 0 ? "true" : "false");
  }
  return fmt::format(
      R"({{"log":{{"loglevel":"debug"}},"outbounds":[{},{{"tag":"direct","protocol":"freedom"}}],
        "routing":{{"rules":[{{"port":"53,443","outboundTag":"direct"}},{{"network":"tcp","balancerTag":"a"}},{{"network":"udp","balancerTag":"b"}}],
          "balancers":[{{"tag":"a","selector":["px-0","px-1"],"strategy":{{"type":"leastPing"}}}},{{"tag":"b","selector":["px-2","px-3","px-4"]}}]}},
        "policy":{{"levels":{{"0":{{"connIdle":120}}}}}}}})",
      obs);
}

void BM_NormaliseAndPlan(benchmark::State& state) {
  // Built once outside the loop, so formatting the input is not timed.
  const std::string served = FiftyOutbounds();
  for (auto _ : state) {
    auto norm = config::xrayNormalizeJSONWith(served, {});
    if (norm.err) {
      state.SkipWithError(norm.err.Text().c_str());
      return;
    }
    // Decided from the normalised text and handed to the planner, so this step is part of the
    // measured time.
    bool engine = config::xrayEngineWanted(norm.json, "");
    auto plan = config::xrayBuildPlanNotes(norm.json, engine, {});
    benchmark::DoNotOptimize(plan.plan.poolHash);
  }
  // The 50 generated legs plus the "direct" outbound.
  state.counters["outbounds"] = 51;
}
BENCHMARK(BM_NormaliseAndPlan)->Unit(benchmark::kMillisecond);

}  // namespace

// The target is printed for the reader to compare; the exit status does not depend on it.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  std::printf("target: normaliser + plan of a 50-outbound configuration under 20 ms on one core\n");
  return 0;
}
