// A small rtnetlink client: links, addresses, routes and policy rules of the
// calling thread's network namespace.
//
//   auto nl = netext::Netlink::Open();            // Result<unique_ptr<Netlink>>
//   nl.value()->SetLinkUp(ifindex, 1500);
//   nl.value()->AddAddress(ifindex, *base::Prefix::Parse("10.111.222.0/24"));
//   nl.value()->AddRoute({.prefix = *base::Prefix::Parse("0.0.0.0/0"), .table = 5277, .oif = ifindex});
//   nl.value()->AddRule({.family = AF_INET, .priority = 5270, .fwmark = 0x5277, .table = RT_TABLE_MAIN});
//
// Every request waits for the kernel's acknowledgement; a refusal is an
// error whose text names the request and the errno text.
//
// Thread-safety: one Netlink object per thread (requests are serialised by
// a mutex, so sharing is safe but slow).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/errors.h"
#include "platform/base/netaddr.h"
#include "platform/base/result.h"

namespace netext {

enum class RouteType : uint8_t { Unicast = 1, Throw = 9 };

struct Route {
  base::Prefix prefix;           // destination; its family chooses the table family
  uint32_t table = 254;          // RT_TABLE_MAIN
  int oif = 0;                   // output link (0 = none, e.g. for a throw route)
  RouteType type = RouteType::Unicast;
};

struct Rule {
  int family = 2;                // AF_INET or AF_INET6
  uint32_t priority = 0;
  uint32_t fwmark = 0;           // 0 = any mark
  uint32_t fwmask = 0xffffffff;
  uint32_t table = 254;
};

// One address of a link, as the kernel lists it.
struct LinkAddress {
  int ifindex = 0;
  std::string ifname;
  base::Prefix prefix;           // the address with its prefix length
  bool loopback = false;
};

class Netlink {
 public:
  static base::Result<std::unique_ptr<Netlink>> Open();
  ~Netlink();
  Netlink(const Netlink&) = delete;
  Netlink& operator=(const Netlink&) = delete;

  // Sets the link up and, when `mtu` > 0, its MTU.
  base::Error SetLinkUp(int ifindex, int mtu);
  base::Error AddAddress(int ifindex, const base::Prefix& addr);
  base::Error DelAddress(int ifindex, const base::Prefix& addr);
  base::Error AddRoute(const Route& r);
  base::Error DelRoute(const Route& r);
  base::Error AddRule(const Rule& r);
  base::Error DelRule(const Rule& r);
  // Deletes one rule of `family` at `priority`, whatever it matches; an
  // error when there is none.
  base::Error DelRuleAt(int family, uint32_t priority);
  // Every address of every link (IPv4 and IPv6).
  base::Result<std::vector<LinkAddress>> ListAddresses();
  // The unicast and throw routes of `table` for `family` (AF_INET or AF_INET6).
  base::Result<std::vector<Route>> ListRoutes(int family, uint32_t table);

 private:
  explicit Netlink(int fd) : fd_(fd) {}
  base::Error request(std::vector<uint8_t>& msg, std::string_view what);
  // Sends a dump request and hands each answer of type `type` to `each`.
  base::Error dump(std::vector<uint8_t>& msg, uint16_t type, std::string_view what,
                   const std::function<void(const void* nlmsg)>& each);
  int fd_;
  uint32_t seq_ = 1;
  std::mutex mu_;
};

// The index of the link `name`, or 0.
int LinkIndex(std::string_view name);

}  // namespace netext
