// The core of this test binary's process as its tunnel tests run it: started
// once, its route log in a folder of the test's own, and for a supervised
// tunnel the liveness supervisor on short timings, with no backend (a dead
// exit is re-dialled with the same configuration).
//
//   coretest::CoreBed core;                        // a fixture member
//   core.Start();                                  // SetUp: unsupervised
//   ASSERT_TRUE(core.StartSupervised({300ms, 100ms, 1s}));
//   core.Stop();                                   // TearDown
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "core/config/liveness/live_transport.h"
#include "core/config/liveness/supervisor.h"
#include "core/config/routelog/routelog.h"
#include "core/config/supervision/reconnect_policy.h"
#include "core/config/supervision/session_end.h"
#include "core/startup/startup.h"
#include "tests/support/support.h"
#include "tests/support/text.h"

namespace coretest {

class CoreBed {
 public:
  struct Timing {
    base::Duration probeEvery;    // the liveness probe's period
    base::Duration confirmDelay;  // a failed probe's confirm
    base::Duration backoffCap;    // the re-dial back-off's ceiling
  };

  void Start() {
    vestrel::StartCore();
    config::SetSingboxLogDir(logs.path());
  }
  // False when the core refused the reconnect policy.
  bool StartSupervised(const Timing& t) {
    Start();
    config::setControlPlaneHooks({});
    config::livenessTiming tm;
    tm.probeInterval = t.probeEvery;
    tm.confirmDelay = t.confirmDelay;
    tm.idleSpan = std::chrono::milliseconds(0);
    tm.prefetchEvery = std::chrono::hours(1);
    config::setLivenessTimingOverride(tm);
    config::supervisorSettings st;
    st.backoffCap = t.backoffCap;
    st.statsDelay = std::chrono::milliseconds(50);
    config::setSupervisorSettings(st);
    config::livenessProbeTimeoutMs.store(2000);
    supervised_ = true;
    return !config::SetReconnectPolicy(R"({"reconnectEnabled":true})");
  }
  // Ends the session; a supervised one's tasks end and its settings go
  // back to the product's.
  void Stop() {
    config::OnVPNClose();
    if (supervised_) {
      testsupport::Eventually([] { return config::supervisorTasksRunning() == 0; }, std::chrono::seconds(10));
      config::setLivenessTimingOverride(std::nullopt);
      config::setSupervisorSettings({});
      config::livenessProbeTimeoutMs.store(5000);
      supervised_ = false;
    }
    config::SetSingboxLogDir("");
  }

  // The route log (the rolled-over file first).
  std::string RouteLog() const {
    return testsupport::ReadFile(logs.File("roska-singbox.log.prev")) +
           testsupport::ReadFile(logs.File("roska-singbox.log"));
  }

  testsupport::TempDir logs;

 private:
  bool supervised_ = false;
};

}  // namespace coretest
