// The route block and decision of a running instance, read from its
// URL-test groups and their test results (on a task of its own while the
// groups' first tests may still run).
#include <algorithm>

#include <fmt/format.h>

#include "core/config/liveness/waits.h"
#include "core/config/routelog/routelog.h"
#include "core/config/singbox/sb_core.h"
#include "core/config/liveness/live_transport.h"
#include "core/config/supervision/route_decision.h"
#include "core/config/supervision/route_report.h"
#include "platform/base/task.h"
#include "platform/base/timer.h"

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

// The route decision with `tag` as its chosen route, when it is one of the
// alternatives (the members it was written with): the two change places.
void sbNoteCarryingRoute(const std::string& tag, bool aroundAvoided) {
  auto d = decodeRouteDecision(ReadLastRouteDecision());
  if (!d || d->chosen.name == tag) return;
  auto it = std::find_if(d->alternatives.begin(), d->alternatives.end(), [&](const rdRoute& r) { return r.name == tag; });
  if (it == d->alternatives.end()) return;
  std::swap(d->chosen, *it);
  d->chosen.reason = aroundAvoided ? "carries new connections (the selected route is avoided)" : "selected route";
  SetLastRouteDecision(*d);
  appendRouteLog(fmt::format("new connections go through {} ({}) instead of {}", tag, d->chosen.server, it->name));
}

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
  // Then, while this build's route is the one in use, the route decision
  // (and so Wendrow's status) follows the member that carries new
  // connections: the group's selection, reported again when it changes, or
  // the member the core routes around an avoided selection through.
  const int64_t generation = routeLogGeneration();
  base::spawn("sb-route-report", [report, weak = std::weak_ptr<singbox::Instance>(inst), generation] {
    report();
    auto selection = [&] {
      std::vector<std::string> now;
      if (auto i = weak.lock())
        for (const auto& g : sbURLTestGroups(i->Outbounds())) now.push_back(g->Now());
      return now;
    };
    std::vector<std::string> reported = selection();
    std::string carrying;
    while (!reported.empty() && routeLogGeneration() == generation) {
      base::SleepFor(std::chrono::milliseconds(500));
      std::vector<std::string> now = selection();
      if (now.empty() || routeLogGeneration() != generation) return;
      if (now != reported && std::none_of(now.begin(), now.end(), [](const std::string& t) { return t.empty(); })) {
        report();
        reported = std::move(now);
        carrying.clear();
      }
      auto* t = dynamic_cast<singBoxTransport*>(liveTransportNow().get());
      const std::string tag = t ? t->carryingRealTag() : "";
      if (!tag.empty() && tag != carrying) {
        carrying = tag;
        sbNoteCarryingRoute(tag, tag != t->selectedRealTag());
      }
    }
  }).Detach();
}

}  // namespace config
