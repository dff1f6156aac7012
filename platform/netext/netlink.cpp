/*
 * Each change to a link, address, route or rule is packed into a Msg and handed to request(),
 * which sends it and blocks until the kernel acknowledges or refuses it. The listing calls go
 * through dump() instead, which passes each answer of the wanted type to a callback that turns it
 * into a struct. Both paths hold mu_ for the whole exchange and number it from seq_, so two
 * threads cannot read each other's answers on the shared socket, and late answers to an earlier
 * exchange are skipped.
 */
#include "platform/netext/netlink.h"

#include <net/if.h>
#include <linux/fib_rules.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace netext {

namespace {

// Builds one netlink request in a byte buffer.
class Msg {
 public:
  // NLM_F_ACK is set on each message because request() returns only on an NLMSG_ERROR answer,
  // which is also the form of a success. The buffer has the padded size while nlmsg_len holds the
  // unpadded one.
  Msg(uint16_t type, uint16_t flags, const void* body, size_t bodyLen) {
    buf_.resize(NLMSG_SPACE(bodyLen));
    auto* h = reinterpret_cast<nlmsghdr*>(buf_.data());
    h->nlmsg_type = type;
    h->nlmsg_flags = flags | NLM_F_REQUEST | NLM_F_ACK;
    h->nlmsg_len = NLMSG_LENGTH(bodyLen);
    std::memcpy(NLMSG_DATA(h), body, bodyLen);
  }
  // Appends one attribute at the next aligned offset; resize() zero-fills the new bytes, padding
  // included. For a 12-byte rtmsg the message is 28 bytes long, so a 4-byte value starts at offset
  // 28, gets rta_len 8 and brings nlmsg_len to 36.
  void Attr(uint16_t type, const void* data, size_t len) {
    auto* h = reinterpret_cast<nlmsghdr*>(buf_.data());
    const size_t off = NLMSG_ALIGN(h->nlmsg_len);
    buf_.resize(off + RTA_SPACE(len));
    auto* rta = reinterpret_cast<rtattr*>(buf_.data() + off);
    rta->rta_type = type;
    rta->rta_len = RTA_LENGTH(len);
    std::memcpy(RTA_DATA(rta), data, len);
    // The resize may have moved the buffer, so the header pointer taken before it can no longer be
    // used.
    h = reinterpret_cast<nlmsghdr*>(buf_.data());
    h->nlmsg_len = off + RTA_LENGTH(len);
  }
  void U32(uint16_t type, uint32_t v) { Attr(type, &v, sizeof v); }
  void Addr(uint16_t type, const base::IPAddr& ip) {
    if (ip.Is4()) {
      // IPv4 addresses are held as a host-order number here, but the kernel expects network byte
      // order.
      const uint32_t be = htonl(ip.V4Value());
      Attr(type, &be, 4);
    } else {
      Attr(type, ip.Bytes16().data(), 16);
    }
  }
  // Cuts the padding after the last attribute so that the size sent equals nlmsg_len. The
  // reference points into this Msg, which must outlive its use; calling it again changes nothing.
  std::vector<uint8_t>& bytes() {
    buf_.resize(reinterpret_cast<nlmsghdr*>(buf_.data())->nlmsg_len);
    return buf_;
  }

 private:
  std::vector<uint8_t> buf_;
};

int familyOf(const base::IPAddr& ip) { return ip.Is4() ? AF_INET : AF_INET6; }

std::string describe(const Route& r) {
  return fmt::format("{} {} table {} oif {}", r.type == RouteType::Throw ? "throw" : "route", r.prefix.String(),
                     r.table, r.oif);
}

std::string describe(const Rule& r) {
  return fmt::format("rule {} pref {} fwmark {:#x} table {}", r.family == AF_INET ? "v4" : "v6", r.priority, r.fwmark,
                     r.table);
}

Msg routeMsg(uint16_t type, uint16_t flags, const Route& r) {
  rtmsg rt{};
  rt.rtm_family = familyOf(r.prefix.addr);
  rt.rtm_dst_len = r.prefix.bits;
  // rtm_table has only 8 bits: table 5277 would be cut to 157. Larger numbers are therefore marked
  // unspecified here, and RTA_TABLE below carries the full value.
  rt.rtm_table = r.table < 256 ? r.table : RT_TABLE_UNSPEC;
  rt.rtm_protocol = RTPROT_STATIC;
  rt.rtm_scope = r.type == RouteType::Throw ? RT_SCOPE_UNIVERSE : RT_SCOPE_LINK;
  // The values of RouteType equal the kernel's RTN_UNICAST (1) and RTN_THROW (9), so the cast
  // needs no mapping; a new enumerator must keep to that.
  rt.rtm_type = static_cast<uint8_t>(r.type);
  Msg m(type, flags, &rt, sizeof rt);
  // The masked address is sent because the kernel refuses an IPv4 route whose destination has bits
  // set beyond the prefix length.
  m.Addr(RTA_DST, r.prefix.Masked().addr);
  m.U32(RTA_TABLE, r.table);
  if (r.oif > 0) m.U32(RTA_OIF, static_cast<uint32_t>(r.oif));
  return m;
}

Msg ruleMsg(uint16_t type, uint16_t flags, const Rule& r) {
  fib_rule_hdr h{};
  h.family = static_cast<uint8_t>(r.family);
  h.table = r.table < 256 ? r.table : RT_TABLE_UNSPEC;
  h.action = FR_ACT_TO_TBL;
  Msg m(type, flags, &h, sizeof h);
  m.U32(FRA_PRIORITY, r.priority);
  m.U32(FRA_TABLE, r.table);
  // With a mark of 0 both attributes stay out, so the rule matches any mark and fwmask has no
  // effect.
  if (r.fwmark != 0) {
    m.U32(FRA_FWMARK, r.fwmark);
    m.U32(FRA_FWMASK, r.fwmask);
  }
  return m;
}

}  // namespace

// The copy into a std::string supplies the terminating null that a string_view need not have.
int LinkIndex(std::string_view name) { return static_cast<int>(::if_nametoindex(std::string(name).c_str())); }

base::Result<std::unique_ptr<Netlink>> Netlink::Open() {
  int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd < 0) return base::Errorf("netlink socket: {}", std::strerror(errno));
  sockaddr_nl sa{};
  sa.nl_family = AF_NETLINK;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    // close() may overwrite errno, so it is saved first.
    const int e = errno;
    ::close(fd);
    return base::Errorf("netlink bind: {}", std::strerror(e));
  }
  // Limits each recv() to five seconds, so a missing answer ends in a receive error instead of
  // blocking forever with mu_ held.
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return std::unique_ptr<Netlink>(new Netlink(fd));
}

Netlink::~Netlink() { ::close(fd_); }

// Writes the sequence number into the caller's buffer, sends it, then reads until an NLMSG_ERROR
// with that number arrives. An error field of 0 is the acknowledgement; otherwise it is a negative
// errno, hence the sign change for strerror().
base::Error Netlink::request(std::vector<uint8_t>& msg, std::string_view what) {
  std::lock_guard lk(mu_);
  auto* h = reinterpret_cast<nlmsghdr*>(msg.data());
  h->nlmsg_seq = ++seq_;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd_, msg.data(), msg.size(), 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
    return base::Errorf("{}: send: {}", what, std::strerror(errno));
  }
  std::vector<uint8_t> buf(16384);
  for (;;) {
    ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Errorf("{}: receive: {}", what, std::strerror(errno));
    }
    for (auto* r = reinterpret_cast<nlmsghdr*>(buf.data()); NLMSG_OK(r, static_cast<unsigned>(n));
         r = NLMSG_NEXT(r, n)) {
      // An answer to a request that timed out earlier may still be queued on the socket; it must
      // not be taken for this one's.
      if (r->nlmsg_seq != h->nlmsg_seq) continue;
      if (r->nlmsg_type == NLMSG_ERROR) {
        auto* e = static_cast<nlmsgerr*>(NLMSG_DATA(r));
        if (e->error == 0) return {};
        return base::Errorf("{}: {}", what, std::strerror(-e->error));
      }
    }
  }
}

base::Error Netlink::SetLinkUp(int ifindex, int mtu) {
  ifinfomsg ifi{};
  ifi.ifi_family = AF_UNSPEC;
  ifi.ifi_index = ifindex;
  ifi.ifi_flags = IFF_UP;
  // ifi_change names the flags to alter, so the link's other flags keep their state.
  ifi.ifi_change = IFF_UP;
  Msg m(RTM_NEWLINK, 0, &ifi, sizeof ifi);
  if (mtu > 0) m.U32(IFLA_MTU, static_cast<uint32_t>(mtu));
  return request(m.bytes(), fmt::format("link {} up", ifindex));
}

base::Error Netlink::AddAddress(int ifindex, const base::Prefix& addr) {
  ifaddrmsg ifa{};
  ifa.ifa_family = familyOf(addr.addr);
  ifa.ifa_prefixlen = addr.bits;
  ifa.ifa_index = ifindex;
  // Skips duplicate address detection for IPv6, so the address is usable at once rather than
  // staying tentative.
  ifa.ifa_flags = addr.addr.Is6() ? IFA_F_NODAD : 0;
  Msg m(RTM_NEWADDR, NLM_F_CREATE | NLM_F_REPLACE, &ifa, sizeof ifa);
  // Both attributes carry the same address, meaning there is no separate peer address.
  m.Addr(IFA_LOCAL, addr.addr);
  m.Addr(IFA_ADDRESS, addr.addr);
  return request(m.bytes(), fmt::format("address {} on link {}", addr.String(), ifindex));
}

base::Error Netlink::DelAddress(int ifindex, const base::Prefix& addr) {
  ifaddrmsg ifa{};
  ifa.ifa_family = familyOf(addr.addr);
  ifa.ifa_prefixlen = addr.bits;
  ifa.ifa_index = ifindex;
  Msg m(RTM_DELADDR, 0, &ifa, sizeof ifa);
  m.Addr(IFA_LOCAL, addr.addr);
  return request(m.bytes(), fmt::format("delete address {} on link {}", addr.String(), ifindex));
}

base::Error Netlink::AddRoute(const Route& r) {
  // Replacing makes a route left behind by an unclean end harmless.
  Msg m = routeMsg(RTM_NEWROUTE, NLM_F_CREATE | NLM_F_REPLACE, r);
  return request(m.bytes(), "add " + describe(r));
}

base::Error Netlink::DelRoute(const Route& r) {
  // Any protocol and scope: a route of our table left by another run (or
  // by hand) goes as well.
  Msg m = routeMsg(RTM_DELROUTE, 0, r);
  // Overwrites the protocol and scope that routeMsg() filled in. The pointer stays valid through
  // the second bytes() call, since the buffer is already trimmed and does not move.
  auto* rt = static_cast<rtmsg*>(NLMSG_DATA(reinterpret_cast<nlmsghdr*>(m.bytes().data())));
  rt->rtm_protocol = RTPROT_UNSPEC;
  rt->rtm_scope = RT_SCOPE_NOWHERE;
  return request(m.bytes(), "delete " + describe(r));
}

base::Error Netlink::AddRule(const Rule& r) {
  // Unlike AddRoute, this asks the kernel to refuse a rule that already exists instead of
  // replacing it.
  Msg m = ruleMsg(RTM_NEWRULE, NLM_F_CREATE | NLM_F_EXCL, r);
  return request(m.bytes(), "add " + describe(r));
}

base::Error Netlink::DelRule(const Rule& r) {
  // Sends the same attributes as AddRule, so the priority, table and any mark must be those the
  // rule was added with.
  Msg m = ruleMsg(RTM_DELRULE, 0, r);
  return request(m.bytes(), "delete " + describe(r));
}

base::Error Netlink::DelRuleAt(int family, uint32_t priority) {
  // Action and table stay zero, that is unspecified, leaving family and priority to select the
  // rule.
  fib_rule_hdr h{};
  h.family = static_cast<uint8_t>(family);
  Msg m(RTM_DELRULE, 0, &h, sizeof h);
  m.U32(FRA_PRIORITY, priority);
  return request(m.bytes(), fmt::format("delete rule {} pref {}", family == AF_INET ? "v4" : "v6", priority));
}

// Runs until NLMSG_DONE, as a listing may span several datagrams. `each` is called with mu_ held,
// so it must not call back into this object, and its pointer refers to the receive buffer, valid
// only during the call.
base::Error Netlink::dump(std::vector<uint8_t>& bytes, uint16_t type, std::string_view what,
                          const std::function<void(const void*)>& each) {
  std::lock_guard lk(mu_);
  auto* h = reinterpret_cast<nlmsghdr*>(bytes.data());
  // A listing ends with NLMSG_DONE, and the loop below treats any NLMSG_ERROR as a failure, even
  // one with error 0, so the flag set by Msg is removed.
  h->nlmsg_flags &= ~NLM_F_ACK;
  h->nlmsg_seq = ++seq_;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
    return base::Errorf("{}: send: {}", what, std::strerror(errno));
  }
  std::vector<uint8_t> buf(32768);
  for (;;) {
    ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Errorf("{}: receive: {}", what, std::strerror(errno));
    }
    for (auto* r = reinterpret_cast<nlmsghdr*>(buf.data()); NLMSG_OK(r, static_cast<unsigned>(n));
         r = NLMSG_NEXT(r, n)) {
      if (r->nlmsg_seq != h->nlmsg_seq) continue;
      if (r->nlmsg_type == NLMSG_DONE) return {};
      if (r->nlmsg_type == NLMSG_ERROR) {
        auto* e = static_cast<nlmsgerr*>(NLMSG_DATA(r));
        return base::Errorf("{}: {}", what, std::strerror(-e->error));
      }
      if (r->nlmsg_type == type) each(r);
    }
  }
}

namespace {

// Checks the payload length against the family before copying; on a mismatch it returns false and
// leaves `out` untouched.
bool readAddr(int family, const rtattr* rta, base::IPAddr& out) {
  if (family == AF_INET && RTA_PAYLOAD(rta) == 4) {
    uint32_t be;
    std::memcpy(&be, RTA_DATA(rta), 4);
    out = base::IPAddr::V4(ntohl(be));
    return true;
  }
  if (family == AF_INET6 && RTA_PAYLOAD(rta) == 16) {
    out = base::IPAddr::V6(static_cast<const uint8_t*>(RTA_DATA(rta)));
    return true;
  }
  return false;
}

}  // namespace

base::Result<std::vector<LinkAddress>> Netlink::ListAddresses() {
  ifaddrmsg ifa{};
  ifa.ifa_family = AF_UNSPEC;
  Msg m(RTM_GETADDR, NLM_F_DUMP, &ifa, sizeof ifa);
  std::vector<LinkAddress> out;
  base::Error e = dump(m.bytes(), RTM_NEWADDR, "list addresses", [&](const void* p) {
    auto* r = static_cast<const nlmsghdr*>(p);
    auto* a = static_cast<const ifaddrmsg*>(NLMSG_DATA(r));
    int len = static_cast<int>(IFA_PAYLOAD(r));
    LinkAddress la;
    la.ifindex = static_cast<int>(a->ifa_index);
    char name[IF_NAMESIZE] = {};
    // The lookup fails if the link has gone since the kernel listed it; the name then stays empty.
    if (::if_indextoname(a->ifa_index, name)) la.ifname = name;
    base::IPAddr local, address;
    for (auto* rta = IFA_RTA(a); RTA_OK(rta, len); rta = RTA_NEXT(rta, len)) {
      if (rta->rta_type != IFA_LOCAL && rta->rta_type != IFA_ADDRESS) continue;
      base::IPAddr ip;
      if (!readAddr(a->ifa_family, rta, ip)) continue;
      (rta->rta_type == IFA_LOCAL ? local : address) = ip;
    }
    // On a point-to-point link IFA_ADDRESS is the peer and IFA_LOCAL the link's own address, so
    // the local one wins. IPv6 entries usually carry just IFA_ADDRESS.
    la.prefix.addr = local.Valid() ? local : address;
    la.prefix.bits = a->ifa_prefixlen;
    la.loopback = la.prefix.addr.IsLoopback() || la.ifname == "lo";
    if (la.prefix.addr.Valid()) out.push_back(la);
  });
  if (e) return e;
  return out;
}

base::Result<std::vector<Route>> Netlink::ListRoutes(int family, uint32_t table) {
  rtmsg rt{};
  rt.rtm_family = static_cast<uint8_t>(family);
  Msg m(RTM_GETROUTE, NLM_F_DUMP, &rt, sizeof rt);
  std::vector<Route> out;
  base::Error e = dump(m.bytes(), RTM_NEWROUTE, "list routes", [&](const void* p) {
    auto* r = static_cast<const nlmsghdr*>(p);
    auto* rm = static_cast<const rtmsg*>(NLMSG_DATA(r));
    if (rm->rtm_family != family) return;
    // RouteType can express just these two kinds, so local, broadcast and other routes are left
    // out.
    if (rm->rtm_type != RTN_UNICAST && rm->rtm_type != RTN_THROW) return;
    int len = static_cast<int>(RTM_PAYLOAD(r));
    // The 8-bit header field is the starting value; RTA_TABLE replaces it below, which is what
    // makes tables above 255 comparable with `table`.
    uint32_t tbl = rm->rtm_table;
    Route route;
    route.type = static_cast<RouteType>(rm->rtm_type);
    route.prefix.bits = rm->rtm_dst_len;
    route.prefix.addr = family == AF_INET ? base::IPAddr::V4(0) : *base::IPAddr::Parse("::");
    for (auto* rta = RTM_RTA(rm); RTA_OK(rta, len); rta = RTA_NEXT(rta, len)) {
      if (rta->rta_type == RTA_TABLE && RTA_PAYLOAD(rta) == 4) std::memcpy(&tbl, RTA_DATA(rta), 4);
      if (rta->rta_type == RTA_OIF && RTA_PAYLOAD(rta) == 4) std::memcpy(&route.oif, RTA_DATA(rta), 4);
      if (rta->rta_type == RTA_DST) readAddr(family, rta, route.prefix.addr);
    }
    // The request names no table, so the choice is made here, after the attributes have been read.
    if (tbl != table) return;
    route.table = tbl;
    out.push_back(route);
  });
  if (e) return e;
  return out;
}

}  // namespace netext
