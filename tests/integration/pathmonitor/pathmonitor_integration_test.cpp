// The extension's path monitor against real rtnetlink events: a namespace
// with two links whose default route is moved from one to the other and
// then removed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <mutex>
#include <thread>

#include "platform/netext/path_monitor.h"
#include "tests/support/support.h"
#include "platform/base/sync.h"

namespace {

using namespace std::chrono_literals;

// Keeps the whole history of reported paths. The callback adds to it and the test waits on it, and
// mu_ guards seen_ so the two may run on different threads.
class updates {
 public:
  void add(const netext::NetworkPath& p) {
    std::lock_guard lk(mu_);
    seen_.push_back(p);
    cv_.notify_all();
  }
  // Waits for an update that satisfies `pred`.
  bool waitFor(const std::function<bool(const netext::NetworkPath&)>& pred) {
    std::unique_lock lk(mu_);
    // The predicate scans every stored path, so an update that arrived before the wait began still
    // counts. If nothing matches within 10 s the result is false.
    return cv_.wait_for(lk, 10s, [&] {
      for (const auto& p : seen_) {
        if (pred(p)) return true;
      }
      return false;
    });
  }

 private:
  std::mutex mu_;
  base::CondVar cv_;
  std::vector<netext::NetworkPath> seen_;
};

TEST(PathMonitorIntegration, DefaultRouteMovesBetweenLinks) {
  if (auto why = testsupport::NamespaceSupportMissing(); !why.empty()) GTEST_SKIP() << why;
  testsupport::Netns ns("pathmon");
  ASSERT_TRUE(ns.ok());
  auto run = [&](const std::string& cmd) {
    auto r = ns.Exec(cmd);
    ASSERT_TRUE(r.ok()) << cmd << ": " << r.output;
  };
  // The peers pb and qb get no address but must be up, because a veth end has carrier only while
  // both ends are up. The default route exists before the monitor starts, so its first path must
  // already name pa.
  run("ip link add pa type veth peer name pb && ip link add qa type veth peer name qb && "
      "ip addr add 10.77.1.1/24 dev pa && ip addr add 10.77.2.1/24 dev qa && "
      "ip link set pa up && ip link set pb up && ip link set qa up && ip link set qb up && "
      "ip route add default via 10.77.1.2 dev pa");

  updates got;
  std::unique_ptr<netext::PathMonitor> monitor;
  // The monitor follows the namespace of the thread that starts it.
  std::thread starter([&] {
    // setns moves only the calling thread, so the switch happens on a short-lived thread and the
    // test's own thread stays in its namespace.
    int fd = ::open(("/var/run/netns/" + ns.name()).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // A failed ASSERT here returns from the lambda only. The monitor then stays null, which the
    // check after the join turns into a failure of the test.
    ASSERT_EQ(::setns(fd, CLONE_NEWNET), 0);
    ::close(fd);
    monitor = netext::NewPathMonitor();
    monitor->Start([&](const netext::NetworkPath& p) { got.add(p); });
  });
  starter.join();
  ASSERT_TRUE(monitor);

  EXPECT_TRUE(got.waitFor([](const netext::NetworkPath& p) {
    return p.status == 1 && p.description == "default via 10.77.1.2 dev pa";
  }));
  run("ip route replace default via 10.77.2.2 dev qa");
  EXPECT_TRUE(got.waitFor([](const netext::NetworkPath& p) {
    return p.status == 1 && p.description == "default via 10.77.2.2 dev qa";
  }));
  run("ip route del default");
  EXPECT_TRUE(got.waitFor([](const netext::NetworkPath& p) { return p.status == 2; }));
  // Taking the link down must also remove it from the reported interfaces, so this wait needs
  // status 2 and a list without qa in the same update.
  run("ip link set qa down");
  EXPECT_TRUE(got.waitFor([](const netext::NetworkPath& p) {
    for (const auto& i : p.interfaces) {
      if (i.name == "qa") return false;
    }
    return p.status == 2;
  }));
  monitor->Cancel();
}

}  // namespace
