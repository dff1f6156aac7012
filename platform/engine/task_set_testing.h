// Test helper: runs one flow through an instance built around one outbound,
// checks that each named kind of task was started through the instance's
// TaskSet, closes the instance and checks that nothing of those kinds is
// left running, counted or not.
#pragma once

#include <dirent.h>
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "platform/base/log_testing.h"
#include "platform/engine/instance.h"
#include "platform/engine/node_eof.h"
#include "platform/engine/task_set.h"
#include "tests/support/support.h"

namespace engine::tasktest {

// Threads of this process whose name is `name` (names are cut at 15 bytes).
inline int threadsNamed(const std::string& name) {
  const std::string want = name.substr(0, 15);
  int n = 0;
  DIR* d = opendir("/proc/self/task");
  if (!d) return -1;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream f(std::string("/proc/self/task/") + e->d_name + "/comm");
    std::string comm;
    std::getline(f, comm);
    if (comm == want) ++n;
  }
  closedir(d);
  return n;
}

inline bool logHas(slog::LogCapture& log, const std::string& a, const std::string& b) {
  for (const auto& l : log.Lines()) {
    if (l.find(a) != std::string::npos && l.find(b) != std::string::npos) return true;
  }
  return false;
}

// Restores the settings the cases change; a kind nobody closes fails its
// case after `closeWait`.
struct SettingsGuard {
  int64_t closeWait = taskSetCloseWaitMs.load();
  base::Duration eofWatch = NodeEOFWatchPeriod();
  explicit SettingsGuard(int64_t closeWaitMs = 3000) { taskSetCloseWaitMs.store(closeWaitMs); }
  ~SettingsGuard() {
    taskSetCloseWaitMs.store(closeWait);
    SetNodeEOFWatchPeriod(eofWatch);
  }
};

struct KindCase {
  const char* name;
  nlohmann::json outbound;  // gets the tag "out"
  bool udp;
  std::vector<const char*> kinds;
  nlohmann::json policy = nullptr;
  base::Duration eofWatch{0};
};

inline void ExpectKindsEndBeforeCloseReturns(KindCase c) {
  SCOPED_TRACE(c.name);
  SetNodeEOFWatchPeriod(c.eofWatch);
  c.outbound["tag"] = "out";
  nlohmann::json cfg = {{"outbounds", {c.outbound}}};
  if (!c.policy.is_null()) cfg["policy"] = c.policy;
  auto built = Instance::New(cfg.dump());
  ASSERT_TRUE(built) << built.error().Text();
  auto inst = *built;
  ASSERT_FALSE(inst->Start());
  const Destination dest{c.udp ? Network::kUDP : Network::kTCP, "127.0.0.1", 9};
  const uint8_t hi[] = {'h', 'i'};
  base::StreamConnPtr tcp;
  base::PacketConnPtr udp;
  if (c.udp) {
    auto u = inst->DialUDP(base::Context::Background(), dest, ForcedTag("out"));
    ASSERT_TRUE(u) << u.error().Text();
    udp = *u;
    (void)udp->Write(hi);
  } else {
    auto t = inst->DialTCP(base::Context::Background(), dest, ForcedTag("out"));
    ASSERT_TRUE(t) << t.error().Text();
    tcp = *t;
    (void)tcp->Write(hi);
  }
  // Each kind is started through the instance's set, and is running (or
  // ran: requests and posts end on their own).
  for (const char* kind : c.kinds) {
    EXPECT_TRUE(testsupport::Eventually([&] { return inst->tasks().Started(kind) > 0; }, base::seconds(5)))
        << kind << " was not started through the instance's tasks";
  }
  {
    slog::LogCapture log;
    EXPECT_FALSE(inst->Close());
    EXPECT_EQ(inst->tasks().Running(), 0);
    EXPECT_FALSE(logHas(log, "engine: task did not end in time", ""));
  }
  // Nothing of the kind is left either, counted or not (a thread leaves
  // right after it reported its end).
  for (const char* kind : c.kinds) {
    EXPECT_TRUE(testsupport::Eventually([&] { return threadsNamed(kind) == 0; }, base::seconds(3)))
        << kind << " still runs after Close";
  }
}

}  // namespace engine::tasktest
