// The leg selector's costs on the dial path, in one run:
//   - the gate's cost on a new connection while a pin holds (what the
//     selector adds to every dial of a pool; target under 20 µs);
//   - how long one selector step holds its lock with 1,000 connections
//     parked at the gate (target under 1 ms), for a step that leaves them
//     parked and for the one that lets them all through.
// The selector runs on the system clock with a prober that answers at once.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "core/config/selector/selector_testing.h"

namespace {

using namespace config;
using namespace config::seltest;
using clk = std::chrono::steady_clock;

double usSince(clk::time_point t) { return std::chrono::duration<double, std::micro>(clk::now() - t).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

xrayLegSelPtr steadySelector(const std::shared_ptr<scriptProber>& prober, bool answer) {
  legSelDeps d;
  d.prober = prober;
  d.router = [r = std::make_shared<recRouter>()] { return std::static_pointer_cast<legRouter>(r); };
  auto sel = newXrayLegSel(makePlan({{"a"}, {"b"}, {"c"}}), d);
  if (answer) prober->set("a", scriptProber::answer(std::chrono::milliseconds(5)));
  sel->start();
  return sel;
}

}  // namespace

int main() {
  // 1. The gate on a pool whose pin holds.
  auto prober = std::make_shared<scriptProber>();
  auto sel = steadySelector(prober, true);
  if (!waitFor([&] { return !sel->blocked() && sel->activeTCP() == "a"; }) ||
      !waitFor([&] {
        std::lock_guard lk(sel->opMu);
        return sel->pinsPending == 0 && sel->fx.empty() && !sel->draining && !sel->drainer;
      })) {
    std::printf("the race did not settle\n");
    return 1;
  }
  const auto ctx = base::Context::Background();
  constexpr int kDials = 200000;
  for (int i = 0; i < 1000; ++i) (void)sel->gate(ctx, false, false);
  auto t0 = clk::now();
  for (int i = 0; i < kDials; ++i) {
    if (auto e = sel->gate(ctx, false, false)) {
      std::printf("the gate refused: %s\n", e.Text().c_str());
      return 1;
    }
  }
  const double gateUs = usSince(t0) / kDials;
  sel->close("bench over");

  // 2. A step's hold time with 1,000 waiters parked (the race undecided).
  auto prober2 = std::make_shared<scriptProber>();
  auto racing = steadySelector(prober2, false);
  constexpr int kParked = 1000;
  racing->stepPublic(0, [&](selEnv&) {
    for (int i = 0; i < kParked; ++i) racing->addWaiter(i % 4 == 0, 0, std::chrono::seconds(60), {});
  });
  std::vector<double> holds;
  for (int i = 0; i < 2000; ++i) {
    clk::time_point in;
    double held = 0;
    racing->stepPublic(0, [&](selEnv&) {
      in = clk::now();
      // A new dial parks and its caller gives up: one waiter in, one out.
      auto w = racing->addWaiter(false, 0, std::chrono::seconds(60), {});
      racing->waiters.erase(w);
      racing->stop(w->tm);
      held = usSince(in);
    });
    holds.push_back(held);
  }
  std::vector<double> releases;
  for (int round = 0; round < 31; ++round) {
    racing->stepPublic(0, [&](selEnv&) {
      auto in = clk::now();
      racing->releaseWaiters([](const selWaiter&) { return true; }, {});
      releases.push_back(usSince(in));
    });
    racing->stepPublic(0, [&](selEnv&) {
      for (int i = 0; i < kParked; ++i) racing->addWaiter(i % 4 == 0, 0, std::chrono::seconds(60), {});
    });
  }
  const double releaseUs = median(releases);
  racing->close("bench over");

  std::printf("gate on a pinned pool: %.2f µs added per dial (target: under 20 µs)\n", gateUs);
  std::printf("selector step with %d parked waiters: %.2f µs median hold (target: under 1 ms = 1000 µs)\n", kParked,
              median(holds));
  std::printf("the step that lets all %d waiters through: %.2f µs median hold of 31 (target: under 1 ms = 1000 µs)\n",
              kParked, releaseUs);
  return 0;
}
