/*
 * Turns the device's current source addresses into a short network key. legNetKeyFor parses the
 * first hop, has legNetHalf look up the IPv4 and IPv6 sources, fills a failed half from the last
 * record, and lets legNetKeyOf hash the masked prefixes. A missing route or address family is a
 * normal answer; other lookup errors lead to the fallback and a warning logged once. The mutex is
 * held only to copy or replace shared values, never during a lookup or while logging.
 */
#include "core/config/legsvc/netkey.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <fmt/format.h>
#include <memory>
#include <mutex>

#include "core/config/legsvc/leg_text.h"
#include "core/config/routelog/routelog.h"
#include "platform/base/sysnet.h"

namespace config {

namespace {

struct legNetSources {
  std::optional<base::IPAddr> v4, v6;
};

std::mutex legNetMu;
// The record is const and replaced whole, so a reader copies the pointer under the lock and then
// reads a matching pair without it.
std::shared_ptr<const legNetSources> legNetLastRec;  // guarded by legNetMu
legNetSourceFn legNetSourceHook;                     // guarded by legNetMu
std::string legNetResolver4 = "8.8.8.8";             // guarded by legNetMu
std::string legNetResolver6 = "2001:4860:4860::8888";  // guarded by legNetMu
std::atomic<bool> legNetWarned{false};

std::shared_ptr<const legNetSources> legNetLast() {
  std::lock_guard lk(legNetMu);
  return legNetLastRec;
}

bool legNetIn(const base::IPAddr& a, std::string_view prefix) {
  auto p = base::Prefix::Parse(prefix);
  return p && p->Contains(a);
}

int legNetCode(const base::Error& err) {
  const auto* se = base::errors::As<base::SysError>(err);
  // An error that carries no system code gives 0, which matches none of the codes tested below.
  return se ? se->code() : 0;
}

std::string legNetPrefixText(const base::IPAddr& a, int bits) {
  return base::Prefix{a, bits}.Masked().String();
}

}  // namespace

void setLegNetSource(legNetSourceFn fn) {
  std::lock_guard lk(legNetMu);
  legNetSourceHook = std::move(fn);
}

void setLegNetResolvers(std::string v4, std::string v6) {
  std::lock_guard lk(legNetMu);
  legNetResolver4 = std::move(v4);
  legNetResolver6 = std::move(v6);
}

void legNetResetForTest() {
  {
    std::lock_guard lk(legNetMu);
    legNetLastRec.reset();
  }
  legNetWarned.store(false);
}

bool legNetNoRoute(const base::Error& err) {
  int c = legNetCode(err);
  return c == EADDRNOTAVAIL || c == ENETDOWN || c == ENETUNREACH || c == EHOSTUNREACH;
}

bool legNetNoFamily(const base::Error& err) {
  int c = legNetCode(err);
  return c == EPROTONOSUPPORT || c == EAFNOSUPPORT;
}

bool legNetPrivate4(const base::IPAddr& a) {
  // Addresses in these ranges are reused on unrelated networks, so a prefix from them does not
  // identify one network by itself.
  for (auto p : {"10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16", "100.64.0.0/10", "192.0.0.0/24",
                 "169.254.0.0/16", "127.0.0.0/8"}) {
    if (legNetIn(a, p)) return true;
  }
  return false;
}

std::pair<std::optional<base::IPAddr>, uint16_t> legNetHop(std::string_view firstHop) {
  std::string host(firstHop);
  uint16_t port = 443;
  if (auto hp = base::SplitHostPort(firstHop); hp.ok()) {
    host = hp->first;
    const std::string& ps = hp->second;
    unsigned long v = 0;
    // The limit of five digits keeps std::stoul from overflowing. "70000" passes here but fails
    // the range check, so the port stays 443.
    bool digits = !ps.empty() && ps.size() <= 5 && ps.find_first_not_of("0123456789") == std::string::npos;
    if (digits) v = std::stoul(ps);
    if (digits && v > 0 && v <= 65535) port = uint16_t(v);
  }
  // Cuts off an IPv6 zone: "fe80::1%wlan0" becomes "fe80::1".
  if (size_t pct = host.find('%'); pct != std::string::npos) host.resize(pct);
  auto ip = base::IPAddr::Parse(host);
  if (!ip) return {std::nullopt, port};
  return {ip->Unmap(), port};
}

std::pair<std::optional<base::IPAddr>, base::Error> legNetSourceOS(std::string_view network, std::string_view target) {
  auto ap = base::AddrPort::Parse(target);
  if (!ap) return {std::nullopt, base::Errorf("dial {} {}: bad address", network, target)};
  const bool six = network == "udp6";
  int fd = ::socket(six ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {std::nullopt, base::SysErr("socket", errno)};
  // Closes the socket on every return below, the error paths included.
  struct fdCloser {
    int fd;
    ~fdCloser() { ::close(fd); }
  } closer{fd};
  // Marked like the tunnel's own sockets, so the lookup sees the device's
  // network and not the tunnel's interface once the tunnel's routes are in.
  if (uint32_t mark = base::SocketMark()) ::setsockopt(fd, SOL_SOCKET, SO_MARK, &mark, sizeof mark);
  sockaddr_storage ss{};
  base::AddrPort to = *ap;
  if (six && to.ip.Is4()) {
    // An IPv4 target over IPv6 goes as a mapped address.
    to.ip = base::IPAddr::V6(to.ip.Bytes16().data());
  }
  socklen_t len = to.ToSockaddr(&ss);
  if (six && ss.ss_family != AF_INET6) return {std::nullopt, base::SysErr("connect", EAFNOSUPPORT)};
  // EAFNOSUPPORT makes legNetHalf treat a target of the wrong family as a missing family, not as a
  // failure.
  if (!six && ss.ss_family != AF_INET) return {std::nullopt, base::SysErr("connect", EAFNOSUPPORT)};
  // A UDP connect only picks the route and the source; nothing is sent.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    return {std::nullopt, base::SysErr("connect", errno)};
  }
  sockaddr_storage local{};
  socklen_t llen = sizeof(local);
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &llen) != 0) {
    return {std::nullopt, base::SysErr("getsockname", errno)};
  }
  if (local.ss_family != AF_INET && local.ss_family != AF_INET6) {
    return {std::nullopt, base::NewError("no local address")};
  }
  base::AddrPort got = base::AddrPort::FromSockaddr(reinterpret_cast<sockaddr*>(&local));
  if (!got.ip.Valid()) return {std::nullopt, base::NewError("no local address")};
  // An unspecified source means that no address was chosen; reporting it as ENETUNREACH makes
  // legNetHalf read it as no route.
  if (got.ip.IsUnspecified()) return {std::nullopt, base::SysErr("connect", ENETUNREACH)};
  return {got.ip.Unmap(), base::Error()};
}

std::pair<std::optional<base::IPAddr>, base::Error> legNetHalf(std::string_view network, std::string_view target) {
  legNetSourceFn hook;
  {
    std::lock_guard lk(legNetMu);
    // The hook is copied and then called without the lock, so a slow hook blocks nobody and one
    // that calls a setter here does not deadlock.
    hook = legNetSourceHook;
  }
  auto [ip, err] = hook ? hook(network, target) : legNetSourceOS(network, target);
  if (err) {
    // Dropping the error matters: the caller then leaves this family out of the key, where an
    // error would bring back the last known address.
    if (legNetNoRoute(err) || legNetNoFamily(err)) return {std::nullopt, base::Error()};
    return {std::nullopt, err};
  }
  return {ip, base::Error()};
}

std::string legNetKeyOf(const std::optional<base::IPAddr>& v4, const std::optional<base::IPAddr>& v6) {
  if (!v4 && !v6) return "";
  std::string text;
  if (v4) {
    int bits = (legNetIn(*v4, "10.0.0.0/8") || legNetIn(*v4, "100.64.0.0/10")) ? 16 : 24;
    text = "4=" + legNetPrefixText(*v4, bits);
  }
  // With IPv6 alone the hashed text starts with ";6=". Any change to this text changes the keys,
  // and notes stored under the old ones are no longer found.
  if (v6) text += ";6=" + legNetPrefixText(*v6, 64);
  std::string key = fmt::format("{:016x}", legFNV1a64(text));
  // An IPv6 prefix tells networks apart even when the IPv4 one is private, so the "p" is added
  // only without it.
  if (v4 && !v6 && legNetPrivate4(*v4)) key = "p" + key;
  return key;
}

void legNetKeyWarn(std::string_view network, const base::Error& err) {
  bool expected = false;
  // The exchange succeeds for one caller only, even when several fail at once; the others return
  // without logging.
  if (!legNetWarned.compare_exchange_strong(expected, true)) return;
  std::string text;
  if (const auto* se = base::errors::As<base::SysError>(err)) {
    // Rebuilt with an empty operation name, the error's text is only the reason, and the leftover
    // ": " is cut off.
    text = base::Error(std::make_shared<base::SysError>("", se->code())).Text();
    if (text.rfind(": ", 0) == 0) text = text.substr(2);
  } else {
    text = err.Text();
  }
  appendRouteLog(fmt::format("[sel] network key: the source lookup failed ({}: {}) — the last known value is kept",
                             network, text));
}

std::string legNetKeyFor(std::string_view firstHop) {
  auto [hop, port] = legNetHop(firstHop);
  std::string r4, r6;
  {
    std::lock_guard lk(legNetMu);
    r4 = legNetResolver4;
    r6 = legNetResolver6;
  }
  std::string t4 = hop && hop->Is4() ? base::AddrPort{*hop, port}.String() : base::JoinHostPort(r4, "53");
  std::string t6 = hop && hop->Is6() ? base::AddrPort{*hop, port}.String() : base::JoinHostPort(r6, "53");
  auto [v4, e4] = legNetHalf("udp4", t4);
  auto [v6, e6] = legNetHalf("udp6", t6);
  // Keeps global unicast sources only; a link-local (fe80::) or unique local (fd00::) address
  // counts as no IPv6. This runs before the fallback, so the stored IPv6 source has already passed
  // it.
  if (v6 && !legNetIn(*v6, "2000::/3")) v6.reset();
  auto last = legNetLast();
  if (e4) {
    legNetKeyWarn("udp4", e4);
    if (last && last->v4) v4 = last->v4;
  }
  if (e6) {
    legNetKeyWarn("udp6", e6);
    if (last && last->v6) v6 = last->v6;
  }
  std::string key = legNetKeyOf(v4, v6);
  // An empty key leaves the last record alone, so a moment without a network does not erase the
  // addresses a later failed lookup may need.
  if (!key.empty()) {
    auto rec = std::make_shared<const legNetSources>(legNetSources{v4, v6});
    std::lock_guard lk(legNetMu);
    legNetLastRec = std::move(rec);
    return key;
  }
  // Both halves are empty here. The fixed key marks a failed lookup with nothing to fall back on,
  // and "" means that no family has a route.
  return (e4 || e6) ? "p0000000000000000" : "";
}

std::string legNetKey(std::string_view firstHop) { return legNetKeyFor(firstHop); }

}  // namespace config
