// Dialling through the core's device: the destination's name resolved in
// the tunnel first, then from the process-wide name cache, and as a last
// resort over DNS-over-HTTPS outside the tunnel.
#include <map>

#include "core/config/awg/awg_core.h"
#include "core/config/routelog/routelog.h"
#include "platform/base/quote.h"
#include "platform/base/sync.h"
#include "platform/base/sysnet.h"
#include "platform/base/task.h"

namespace config {
namespace {

using namespace std::chrono_literals;

// Opens TCP connections through the tunnel's user-space network. A dial takes a snapshot of the
// transport, turns the "host:port" text into an address, connects through the snapshot's network
// and wraps the result as a stream. Resolution takes a literal address as it is, then tries the
// name cache, the in-tunnel lookup and DoH, in that order. The cache is shared by the process
// under gNameMu, and a failed connect to a name drops its entry so that the next dial looks it up
// afresh.
struct NameEntry {
  base::IPAddr ip;
  std::chrono::steady_clock::time_point at;
};
std::mutex gNameMu;
// Never destroyed: a flow's dial or relay still ending at exit uses it.
std::map<std::string, NameEntry, std::less<>>& nameCache() {
  static auto* m = new std::map<std::string, NameEntry, std::less<>>;
  return *m;
}
std::once_flag gDoHNoted;

// Only the first name that falls back is logged; the once-flag is never reset, so later fallbacks
// in the process stay silent.
void awgNoteDoHFallback(std::string_view host) {
  std::call_once(gDoHNoted, [&] {
    appendRouteLog(fmt::format(
        "[{}] [awg] in-tunnel DNS did not answer for {} — resolving in-core names via DoH instead (traffic still "
        "rides the tunnel)",
        logStampOf(logClock()), host));
  });
}

std::optional<base::IPAddr> awgResolveViaDoH(const base::Context& ctx, std::string_view host) {
  // The task and the caller share the channel, so an answer that comes after the caller stopped
  // waiting still has somewhere to go. Such a late answer is also cached for the next dial.
  auto ch = std::make_shared<base::Channel<std::string>>(1);
  base::spawn("awg-doh", [ch, h = std::string(host)] {
    std::string ip = awgResolveHost ? awgResolveHost(h) : "";
    auto parsed = base::IPAddr::Parse(ip);
    // A resolver that hands the name itself back has resolved nothing. Sending an empty answer
    // wakes the caller at once instead of letting it wait out its deadline.
    if (ip.empty() || ip == h || !parsed) {
      ch->TrySend("");
      return;
    }
    awgNameCachePut(h, *parsed);
    awgNoteDoHFallback(h);
    ch->TrySend(ip);
  }).Detach();
  base::Deadline dl = ctx.GetDeadline();
  auto got = ch->RecvUntil(dl ? dl : base::Deadline(base::Clock::now() + 10s));
  if (!got) return std::nullopt;
  return base::IPAddr::Parse(*got);
}

}  // namespace

std::function<std::chrono::steady_clock::time_point()> awgNameCacheNow = [] { return std::chrono::steady_clock::now(); };

// An entry is used up to and including 300 s of age. An older one is ignored but stays in the map
// until a new answer overwrites it or a failed dial drops it.
std::optional<base::IPAddr> awgNameCacheGet(std::string_view host) {
  std::lock_guard<std::mutex> lk(gNameMu);
  auto it = nameCache().find(host);
  if (it == nameCache().end() || awgNameCacheNow() - it->second.at > 300s) return std::nullopt;
  return it->second.ip;
}

void awgNameCachePut(std::string_view host, const base::IPAddr& ip) {
  std::lock_guard<std::mutex> lk(gNameMu);
  nameCache()[std::string(host)] = {ip, awgNameCacheNow()};
}

void awgNameCacheDrop(std::string_view host) {
  std::lock_guard<std::mutex> lk(gNameMu);
  if (auto it = nameCache().find(host); it != nameCache().end()) nameCache().erase(it);
}

// True for a host that needs resolving: "example.com:443" is a name target, while a literal
// address with a port, an empty host or text that does not split is not.
bool awgIsNameTarget(std::string_view address) {
  auto hp = base::SplitHostPort(address);
  return hp && !hp->first.empty() && !base::IPAddr::Parse(hp->first);
}

// Chooses an answer the device can reach with its own addresses. IPv4 wins wherever it stands in
// the list: with both families, answers of IPv6 then IPv4 give the IPv4 one. The first IPv6 answer
// is kept as the fallback, and nothing is returned when no family matches.
std::optional<base::IPAddr> awgPickFamily(const std::vector<std::string>& answers,
                                          const std::vector<base::IPAddr>& locals) {
  bool has4 = false, has6 = false;
  for (const auto& l : locals) {
    // Unmap makes an IPv4-mapped IPv6 address count as IPv4.
    if (l.Unmap().Is4()) has4 = true;
    else if (l.Valid()) has6 = true;
  }
  std::optional<base::IPAddr> first6;
  if (!has4 && !has6) {
    // A device without addresses takes the first valid answer.
    for (const auto& a : answers) {
      if (auto ip = base::IPAddr::Parse(a)) return ip->Unmap();
    }
    return std::nullopt;
  }
  for (const auto& a : answers) {
    auto ip = base::IPAddr::Parse(a);
    if (!ip) continue;
    if (ip->Unmap().Is4()) {
      if (has4) return ip->Unmap();
    } else if (has6 && !first6) {
      first6 = ip;
    }
  }
  return first6;
}

// A context without a deadline counts as waiting. Otherwise at least one full second must remain:
// exactly 1 s passes, a nanosecond less does not.
bool awgDoHAskerWaiting(const base::Context& ctx) {
  if (ctx.IsDone()) return false;
  auto dl = ctx.GetDeadline();
  return !dl || *dl - base::Clock::now() > std::chrono::nanoseconds(999999999);
}

bool awgLookupTimedOut(const base::Error& err) {
  if (!err) return false;
  return base::IsTimeout(err) || base::errors::Is(err, base::ErrCanceled());
}

base::Result<base::AddrPort> awgResolveDialTargetGated(const base::Context& ctx, awg::Net& net,
                                                       std::string_view address,
                                                       const std::vector<base::IPAddr>& locals,
                                                       const awgDoHGate& gate) {
  auto hp = base::SplitHostPort(address);
  if (!hp) return base::Wrap(fmt::format("awg: invalid address {}", base::Quote(address)), hp.error());
  const std::string& port = hp->second;
  // The five-digit limit keeps std::stoi within range, and the digit test refuses the signs and
  // spaces it would accept. "0" and "70000" get through here and fail the range test below.
  bool digits = !port.empty() && port.size() <= 5 &&
                std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; });
  int p = digits ? std::stoi(port) : 0;
  if (p < 1 || p > 65535) return base::Errorf("awg: invalid port in {}", base::Quote(address));
  const std::string& host = hp->first;
  if (auto ip = base::IPAddr::Parse(host)) return base::AddrPort{*ip, uint16_t(p)};
  if (auto ip = awgNameCacheGet(host)) return base::AddrPort{*ip, uint16_t(p)};
  auto answers = net.LookupContextHost(ctx, host);
  base::Error lookupErr;
  if (answers.ok()) {
    if (auto ip = awgPickFamily(*answers, locals)) {
      awgNameCachePut(host, *ip);
      return base::AddrPort{*ip, uint16_t(p)};
    }
    // Answers of the wrong family are treated as a failed lookup, so DoH may still find a usable
    // address.
    lookupErr = base::NewError("no address of the tunnel's families");
  } else {
    lookupErr = answers.error();
  }
  // Without a gate, any failed lookup goes on to DoH. With one, a timed-out or cancelled lookup
  // does not, and gate() stands last so that it is asked only when the other conditions hold.
  bool tryDoH = !gate || (!awgLookupTimedOut(lookupErr) && awgDoHAskerWaiting(ctx) && gate());
  if (tryDoH) {
    if (auto ip = awgResolveViaDoH(ctx, host)) return base::AddrPort{*ip, uint16_t(p)};
  }
  return base::Wrap(fmt::format("awg: cannot resolve {} in-tunnel", base::Quote(host)), lookupErr);
}

void awgTransport::noteDialError(const base::Error& err, const awg::Net* through) {
  int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
  {
    // Under the lock a rebuild swaps the device and clears the stamp under:
    // a dial through the retired device either failed before (its stamp is
    // cleared) or sees that its network is no longer the current one.
    std::shared_lock lk(mu);
    if (through != tnet.get()) return;
    int64_t last = lastErrLog.load();
    // At most one line per 30 s: after a line at second 100, a failure at 129 is dropped and one
    // at 130 is logged. When several dials fail together, the compare-exchange lets one of them
    // log.
    if (now - last < 30 || !lastErrLog.compare_exchange_strong(last, now)) return;
  }
  appendRouteLog(fmt::format("[{}] [awg] dial failed: {} (no handshake yet, or the exit is not answering)",
                             logStampOf(logClock()), err.Text()));
}

base::Result<base::StreamConnPtr> awgTransport::dial(const base::Context& parent, std::string_view address,
                                                     bool probeTracking) {
  // The lookup, the connect and the error note all use this one network, even if a rebuild swaps
  // the device in the middle of the dial.
  Snap s = snap();
  if (!s.tnet) return base::NewError("awg: transport closed");
  // Fails at once rather than waiting for a timeout, but first kicks a new handshake so that a
  // later dial can find the route working again.
  if (auto [why, refused] = uplinkRefused(); refused) {
    awgKickHandshake(s.tnet.get(), s.cfg.get(), locals());
    return base::Errorf("awg: the handshake could not leave the device: {}", why);
  }
  base::Context ctx = parent;
  base::CancelFunc cancel = [] {};
  // The 15 s cover lookup and connect together; a deadline set by the caller is left as it is.
  if (!parent.GetDeadline()) std::tie(ctx, cancel) = base::WithTimeout(parent, 15s);
  // Only a liveness probe to a name may touch lastDialResolveFail. The flag is cleared as soon as
  // the name resolves, so a connect that fails afterwards does not count as a resolve failure.
  bool tracking = probeTracking && isLivenessProbe(parent) && awgIsNameTarget(address);
  auto target = awgResolveDialTargetGated(ctx, *s.tnet, address, locals(), nullptr);
  if (!target) {
    if (tracking) lastDialResolveFail.store(true);
    cancel();
    return target.error();
  }
  if (tracking) lastDialResolveFail.store(false);
  auto conn = s.tnet->DialContextTCPAddrPort(ctx, *target);
  cancel();
  if (!conn) {
    if (awgIsNameTarget(address)) awgNameCacheDrop(base::SplitHostPort(address)->first);
    noteDialError(conn.error(), s.tnet.get());
    return conn.error();
  }
  admitFlow();
  return newAWGStreamConn(*conn, shared_from_this(), s.tnet);
}

// The returned function captures nothing of the transport, so it bypasses the tunnel and does not
// depend on the transport's lifetime.
DialFunc<base::StreamConnPtr> awgTransport::directDial() {
  return [](const base::Context& parent, std::string_view address) -> base::Result<base::StreamConnPtr> {
    auto [ctx, cancel] = base::WithTimeout(parent, 10s);
    auto c = base::DialTCP(ctx, address);
    cancel();
    if (!c) return c.error();
    return newAWGDirectConn(*c);
  };
}

}  // namespace config
