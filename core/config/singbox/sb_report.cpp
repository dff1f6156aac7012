// The route block and decision of a running instance, read from its
// URL-test groups and their test results (on a task of its own while the
// groups' first tests may still run).
#include "core/config/liveness/waits.h"
#include "core/config/singbox/sb_core.h"
#include "core/config/supervision/route_report.h"
#include "platform/base/task.h"

namespace config {

namespace {

std::vector<std::shared_ptr<singbox::URLTestGroup>> sbURLTestGroups(const singbox::OutboundManager& mgr) {
  std::vector<std::shared_ptr<singbox::URLTestGroup>> out;
  for (const auto& o : mgr.List())
    if (auto g = std::dynamic_pointer_cast<singbox::URLTestGroup>(o)) out.push_back(g);
  return out;
}

// Reads the instance while it lives: the report never keeps a closed
// instance alive (it may wait for the URL tests for seconds).
class sbReportOutbounds : public RouteOutboundSource {
 public:
  explicit sbReportOutbounds(std::weak_ptr<singbox::Instance> inst) : inst_(std::move(inst)) {}
  std::vector<Group> urlTestGroups() override {
    std::vector<Group> out;
    if (auto inst = inst_.lock())
      for (const auto& g : sbURLTestGroups(inst->Outbounds())) out.push_back({g->Tag(), g->All(), g->Now()});
    return out;
  }
  std::string realTag(const std::string& tag) override {
    auto inst = inst_.lock();
    auto o = inst ? inst->Outbounds().Get(tag) : nullptr;
    if (!o) return tag;
    std::string real = sbRealTag(&inst->Outbounds(), *o);
    return real.empty() ? tag : real;
  }

 private:
  std::weak_ptr<singbox::Instance> inst_;
};

class sbReportHistory : public RouteHistorySource {
 public:
  explicit sbReportHistory(std::shared_ptr<singbox::HistoryStore> h) : h_(std::move(h)) {}
  std::optional<uint16_t> delay(const std::string& tag) override {
    auto e = h_ ? h_->Load(tag) : std::nullopt;
    if (!e) return std::nullopt;
    return e->delayMs;
  }

 private:
  std::shared_ptr<singbox::HistoryStore> h_;
};

}  // namespace

void startRouteReport(const std::string& document, const std::shared_ptr<singbox::Instance>& inst) {
  if (!inst) return;
  auto report = [document, weak = std::weak_ptr<singbox::Instance>(inst), history = inst->History()] {
    containPanic("route report", [&] {
      sbReportOutbounds outs(weak);
      sbReportHistory h(history);
      reportRouteDecision(document, &outs, &h);
    });
  };
  // Only URL tests are waited for: without a group the block is written
  // at once, on the building task.
  if (sbURLTestGroups(inst->Outbounds()).empty()) return report();
  base::spawn("sb-route-report", report).Detach();
}

}  // namespace config
