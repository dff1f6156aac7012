/*
 * Takes snapshots of the machine's network path and reports changes to them from a background
 * thread. A snapshot joins the addresses from getifaddrs with the default routes read from /proc,
 * and counts as satisfied when a default route leaves through one of the listed interfaces. The
 * monitor uses netlink messages only as a wake-up: it discards their contents, takes a new
 * snapshot and compares it with the last one delivered. Cancel joins the thread before it closes
 * the socket the thread polls.
 */
#include "platform/netext/path_monitor.h"

#include <fmt/format.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

namespace netext {
namespace {

// The wireless check comes before the type check because Wi-Fi interfaces usually report
// ARPHRD_ETHER too and would otherwise be called wired.
std::string typeOf(const std::string& name, unsigned flags) {
  if (flags & IFF_LOOPBACK) return "loopback";
  if (::access(("/sys/class/net/" + name + "/wireless").c_str(), F_OK) == 0) return "wifi";
  std::ifstream t("/sys/class/net/" + name + "/type");
  int type = 0;
  if (t >> type && type == ARPHRD_ETHER) return "wired";
  return "other";
}

// Interfaces of the IPv4 and IPv6 default routes (from /proc).
std::pair<std::set<std::string>, std::string> defaultRoutes() {
  std::set<std::string> devs;
  std::string desc;
  // The calling thread's namespace (/proc/net follows the process).
  std::ifstream v4("/proc/thread-self/net/route");
  std::string line;
  // The first line holds the column headings.
  std::getline(v4, line);
  while (std::getline(v4, line)) {
    std::istringstream in(line);
    std::string dev, dst, gw;
    if (!(in >> dev >> dst >> gw)) continue;
    if (dst == "00000000") {
      devs.insert(dev);
      if (desc.empty()) {
        // The kernel prints the gateway as a hex number whose lowest byte is the first octet on
        // little-endian machines: 0101A8C0 gives 192.168.1.1. The first IPv4 default route
        // supplies the text, and an IPv6 one does so only when there is none.
        unsigned long g = std::stoul(gw, nullptr, 16);
        desc = fmt::format("default via {}.{}.{}.{} dev {}", g & 0xff, (g >> 8) & 0xff, (g >> 16) & 0xff,
                           (g >> 24) & 0xff, dev);
      }
    }
  }
  std::ifstream v6("/proc/thread-self/net/ipv6_route");
  while (std::getline(v6, line)) {
    std::istringstream in(line);
    std::string dst, dlen, src, slen, next, metric, ref, use, flags, dev;
    if (!(in >> dst >> dlen >> src >> slen >> next >> metric >> ref >> use >> flags >> dev)) continue;
    // The prefix length must be zero as well, since a longer prefix can also start at the all-zero
    // address. Entries on lo are skipped because the kernel lists its unreachable default there.
    if (dst == std::string(32, '0') && dlen == "00" && dev != "lo") {
      devs.insert(dev);
      if (desc.empty()) desc = "default (IPv6) dev " + dev;
    }
  }
  return {devs, desc};
}

std::mutex makerMu;
std::function<std::unique_ptr<PathMonitor>()> maker;

class netlinkPathMonitor : public PathMonitor {
 public:
  ~netlinkPathMonitor() override { Cancel(); }

  void Start(std::function<void(const NetworkPath&)> handler) override {
    // Non-blocking mode is what ends the recv loops in run: once the socket is empty, recv fails
    // instead of waiting.
    fd_ = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
    if (fd_ >= 0) {
      sockaddr_nl sa{};
      sa.nl_family = AF_NETLINK;
      sa.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE;
      if (::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        ::close(fd_);
        fd_ = -1;
      }
    }
    th_ = std::thread([this, handler = std::move(handler)] { run(handler); });
  }

  void Cancel() override {
    // An idle thread sees the flag within about 100 ms, when its poll times out. A second call
    // finds nothing to join or close, so the destructor may follow an explicit Cancel.
    stop_ = true;
    if (th_.joinable()) th_.join();
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  void run(const std::function<void(const NetworkPath&)>& handler) {
    // The socket was bound before this thread started, so a change during this first read is
    // already queued and wakes the loop.
    NetworkPath last = CurrentNetworkPath();
    handler(last);
    char buf[16384];
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      int n = fd_ >= 0 ? ::poll(&p, 1, 100) : (std::this_thread::sleep_for(std::chrono::milliseconds(100)), 0);
      if (stop_) return;
      if (n <= 0) continue;
      while (::recv(fd_, buf, sizeof buf, 0) > 0) {
      }
      // Let a burst of events (a link going down takes its routes along)
      // settle into one update.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      while (::recv(fd_, buf, sizeof buf, 0) > 0) {
      }
      // Read after the socket is emptied: an event that arrives from here on leaves it readable
      // and brings another round.
      NetworkPath now = CurrentNetworkPath();
      if (now == last) continue;
      last = now;
      handler(now);
    }
  }

  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread th_;
};

}  // namespace

NetworkPath CurrentNetworkPath() {
  NetworkPath p;
  auto [defaults, desc] = defaultRoutes();
  // getifaddrs lists an interface once per address. Keying by index keeps one entry for an
  // interface with both IPv4 and IPv6, and gives the index order.
  std::map<unsigned, PathInterface> byIndex;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) == 0) {
    for (ifaddrs* a = list; a; a = a->ifa_next) {
      if (!a->ifa_addr || !a->ifa_name) continue;
      if (a->ifa_addr->sa_family != AF_INET && a->ifa_addr->sa_family != AF_INET6) continue;
      if (!(a->ifa_flags & IFF_UP) || !(a->ifa_flags & IFF_RUNNING) || (a->ifa_flags & IFF_LOOPBACK)) continue;
      unsigned idx = ::if_nametoindex(a->ifa_name);
      byIndex.emplace(idx, PathInterface{a->ifa_name, typeOf(a->ifa_name, a->ifa_flags)});
    }
    ::freeifaddrs(list);
  }
  bool routed = false;
  for (auto& [idx, itf] : byIndex) {
    p.interfaces.push_back(itf);
    if (defaults.count(itf.name)) routed = true;
  }
  p.status = routed ? 1 : 2;
  p.description = routed ? desc : "unsatisfied (reason No default route)";
  return p;
}

std::unique_ptr<PathMonitor> NewPathMonitor() {
  // The lock is held while the maker runs, so a maker must not call back into NewPathMonitor or
  // SetPathMonitorMaker. An empty maker selects the netlink monitor.
  std::lock_guard lk(makerMu);
  if (maker) return maker();
  return std::make_unique<netlinkPathMonitor>();
}

void SetPathMonitorMaker(std::function<std::unique_ptr<PathMonitor>()> m) {
  std::lock_guard lk(makerMu);
  maker = std::move(m);
}

}  // namespace netext
