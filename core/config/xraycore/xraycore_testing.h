// Test helpers of the "xray" core's unit tests: a loopback TCP server that
// runs one function per accepted connection, and a transport over a freshly
// built engine instance, as the sub-parser makes it.
#pragma once

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/config/liveness/quiet_selector_testing.h"
#include "core/config/xraycore/xray_transport.h"
#include "platform/base/sysnet.h"
#include "platform/base/task.h"

namespace config {

class xrayTestServer {
 public:
  explicit xrayTestServer(std::function<void(base::StreamConn&)> serve)
      : xrayTestServer(std::move(*base::ListenTCP("127.0.0.1:0")), std::move(serve)) {}
  // On a listener of the caller's (a fixed port).
  xrayTestServer(std::unique_ptr<base::TCPListener> ln, std::function<void(base::StreamConn&)> serve)
      : ln_(std::move(ln)) {
    task_ = base::spawn("test-srv", [this, serve] {
      for (;;) {
        auto c = ln_->Accept();
        if (!c) return;
        conns_.push_back(*c);
        handlers_.push_back(base::spawn("test-conn", [c = *c, serve] { serve(*c); }));
      }
    });
  }
  ~xrayTestServer() {
    ln_->Close();
    task_.Join();
    for (auto& c : conns_) c->Close();
    for (auto& h : handlers_) h.Join();
  }
  std::string addr() const { return ln_->Addr().String(); }

 private:
  std::unique_ptr<base::TCPListener> ln_;
  base::Task task_;
  std::vector<base::StreamConnPtr> conns_;
  std::vector<base::Task> handlers_;
};

// A leg selector that keeps the evidence and the early-silence words it is
// given (every other question answers "nothing to say").
class xrayRecordingSelector : public testing::quietLegSelector {
 public:
  struct Report {
    std::string tag, kind, why;
    base::TimePoint at;
  };
  std::string activeTCP() override { return "px-a"; }
  void onEarlySilence(std::string_view tag) override {
    std::lock_guard lk(mu_);
    early_.emplace_back(tag);
  }
  void onSuspect(std::string_view tag, std::string_view kind, std::string_view why, base::TimePoint at) override {
    std::lock_guard lk(mu_);
    reports_.push_back({std::string(tag), std::string(kind), std::string(why), at});
  }
  bool onDegraded(std::string_view tag, int64_t rttMs) override {
    std::lock_guard lk(mu_);
    reports_.push_back({std::string(tag), "degraded", std::to_string(rttMs), {}});
    return true;
  }
  bool onProbeMiss(std::string_view tag) override {
    std::lock_guard lk(mu_);
    reports_.push_back({std::string(tag), "probe miss", "", {}});
    return true;
  }
  std::vector<Report> got() {
    std::lock_guard lk(mu_);
    return reports_;
  }
  std::vector<std::string> early() {
    std::lock_guard lk(mu_);
    return early_;
  }

 private:
  std::mutex mu_;
  std::vector<Report> reports_;
  std::vector<std::string> early_;
};

// A transport over a new engine instance, as the sub-parser makes it;
// `selector`: the plan runs the pool on the client's own leg selector (not
// started: the caller starts it with startSelector, as a build does).
inline xrayTransportPtr xrayTestTransportOf(const std::string& json, bool pooled, bool selector) {
  auto b = buildXrayInstanceOpts(json, "", {}, {}, selector);
  if (!b) {
    ADD_FAILURE() << b.error().Text();
    return nullptr;
  }
  auto t = std::make_shared<xrayTransport>();
  t->inst = b->inst;
  t->hasDirect = b->hasDirect;
  t->muxed = b->muxed;
  t->shared = b->shared;
  t->obShapes = b->obShapes;
  t->plan = b->plan;
  t->rebuildJSON = json;
  t->pooled = pooled;
  t->legs.reset(pooled);
  return t;
}

inline xrayTransportPtr xrayTestTransport(const std::string& json, bool pooled) {
  return xrayTestTransportOf(json, pooled, false);
}

// A pooled transport whose plan runs on the leg selector.
inline xrayTransportPtr xraySelTestTransport(const std::string& json) { return xrayTestTransportOf(json, true, true); }

// A pool of two VLESS legs, "px-a" and "px-b", both to `port` on loopback,
// behind the balancer "pool" for TCP and UDP; `required` names the pool's
// required leg, if any.
inline std::string xrayTestVlessPool(uint16_t port, std::string_view required = "") {
  std::string legs;
  for (const char* tag : {"px-a", "px-b"}) {
    legs += fmt::format(
        R"({}{{"tag":"{}","protocol":"vless","settings":{{"vnext":[{{"address":"127.0.0.1","port":{},"users":[{{"id":"0c8e1f52-3b7a-4d9e-a1c6-5f2b8d4e7a90","encryption":"none"}}]}}]}}}})",
        legs.empty() ? "" : ",", tag, port);
  }
  std::string meta = required.empty() ? "" : fmt::format(R"(,"qxLegs":{{"required":["{}"]}})", required);
  return fmt::format(
      R"({{"outbounds":[{}],"routing":{{"rules":[{{"network":"tcp,udp","balancerTag":"pool"}}],"balancers":[{{"tag":"pool","selector":["px-"]}}]}}{}}})",
      legs, meta);
}

}  // namespace config
