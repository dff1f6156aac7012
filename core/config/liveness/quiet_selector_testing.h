// A leg selector for tests that has nothing to say: no pin, never blocked,
// no hold, every verdict clean and every report ignored.  Test doubles derive
// from it and override only the answers their test is about.
#pragma once

#include "core/config/liveness/live_transport.h"

namespace config::testing {

class quietLegSelector : public legSelector {
 public:
  std::string activeTCP() override { return ""; }
  bool blocked() override { return false; }
  std::pair<bool, std::string> redialHold(std::string_view) override { return {false, ""}; }
  base::Error connectVerdict(base::Duration) override { return {}; }
  std::shared_ptr<base::Channel<base::Error>> udpVerdict() override { return nullptr; }
  base::Error gate(const base::Context&, bool, bool) override { return {}; }
  void close(std::string_view) override {}
  int64_t badRTT(std::string_view) override { return 0; }
  void onSample(std::string_view, int64_t, bool) override {}
  void onSupervisorDead() override {}
  void onReferenceAnswered() override {}
  void onSameConfigAnswered() override {}
};

}  // namespace config::testing
