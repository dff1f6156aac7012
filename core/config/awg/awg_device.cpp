/*
 * Turns a parsed awgConfig into a running AmneziaWG device on a network stack inside the process,
 * and answers questions about it: whether the peer has completed a handshake, how long to wait for
 * one and which of its log lines to keep. A build goes from addresses to network, device and
 * closer, then resolves the endpoint, applies the UAPI text and brings the device up; once the
 * closer exists, a failure that ends the build closes what was made. The device's logger feeds
 * both an uplink note, which remembers local send failures, and a policy that thins the lines for
 * the route log. Resolved endpoints are kept in a process-wide map under its own mutex, so that a
 * later build can fall back on them.
 */
#include "core/config/awg/awg_device.h"

#include <sodium.h>

#include <charconv>
#include <thread>

#include "core/config/awg/awg_uapi.h"
#include "core/config/controlplane/doh.h"
#include "core/config/platformmode/platformmode.h"
#include "core/config/routelog/routelog.h"
#include "core/config/supervision/reconnect_log.h"
#include "core/connectivity/connectivity.h"
#include "platform/base/quote.h"
#include "platform/base/timer.h"

namespace config {
namespace {

using namespace std::chrono_literals;

std::string_view trimView(std::string_view s) { return awgTrimSpace(s); }
bool contains(std::string_view s, std::string_view sub) { return s.find(sub) != std::string_view::npos; }

// Two public resolvers of different operators.
const std::vector<base::IPAddr>& defaultDNS() {
  static const std::vector<base::IPAddr> d = {*base::IPAddr::Parse("1.1.1.1"), *base::IPAddr::Parse("8.8.8.8")};
  return d;
}

// Overwrites the text before clearing it, because clear() alone leaves the characters in memory.
// sodium_memzero is used since a plain memset may be optimized away. It serves for UAPI texts,
// which contain the private key.
void wipe(std::string& s) {
  if (!s.empty()) sodium_memzero(s.data(), s.size());
  s.clear();
}

// Guards the map below; hold it for lookups as well as for writes.
std::mutex gResolvedMu;
// Never destroyed: a leg's rebuild in the background reads it, also while
// the process exits.
std::map<std::string, std::string>& resolvedMemory() {
  static auto* m = new std::map<std::string, std::string>;
  return *m;
}

bool isIPLiteral(std::string_view host) { return base::IPAddr::Parse(host).has_value(); }

std::string retrSuffix(int n) { return n == 1 ? "y" : "ies"; }

}  // namespace

// Leading units appear only when needed, but the smaller ones are then written even when zero: 59
// gives "59s", 60 gives "1m0s" and 3661 gives "1h1m1s".
std::string awgDurationText(std::chrono::seconds d) {
  long long s = d.count();
  if (s < 60) return std::to_string(s) + "s";
  if (s < 3600) return std::to_string(s / 60) + "m" + std::to_string(s % 60) + "s";
  return std::to_string(s / 3600) + "h" + std::to_string((s % 3600) / 60) + "m" + std::to_string(s % 60) + "s";
}

// ---- Uplink note ----

std::string awgUplinkReason(std::string_view line) {
  std::string t(trimView(line));
  std::vector<std::string> parts;
  size_t pos = 0;
  while (true) {
    size_t p = t.find(": ", pos);
    if (p == std::string::npos) {
      parts.push_back(t.substr(pos));
      break;
    }
    parts.push_back(t.substr(pos, p - pos));
    pos = p + 2;
  }
  // Only the last two parts say what failed and why, as in "sendmmsg: network is unreachable". A
  // line with one or two parts is kept whole.
  if (parts.size() >= 3) parts.erase(parts.begin(), parts.end() - 2);
  std::string out;
  for (size_t i = 0; i < parts.size(); i++) out += (i ? ": " : "") + parts[i];
  return std::string(trimView(out));
}

void awgUplinkNote::saw(std::string_view format, fmt::format_args args) {
  // The raw format is tested first, so the many other log lines cost no formatting here.
  if (!contains(format, "Failed to send")) return;
  std::string reason = awgUplinkReason(fmt::vformat(format, args));
  if (reason.empty() || !connectivity::IsLocalNetUnreachable(base::NewError(reason))) return;
  {
    std::lock_guard<std::mutex> lk(whyMu_);
    why_ = reason;
  }
  // The time is stored after the reason. A reader that sees the new time therefore finds this
  // reason or a later one, not the one before it.
  at_.store(std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count());
}

std::pair<std::string, bool> awgUplinkNote::localSince(std::chrono::system_clock::time_point since) const {
  int64_t at = at_.load();
  int64_t s = std::chrono::duration_cast<std::chrono::nanoseconds>(since.time_since_epoch()).count();
  // Zero means that nothing has been noted yet. A note made exactly at the given time still
  // counts.
  if (at == 0 || at < s) return {"", false};
  std::lock_guard<std::mutex> lk(whyMu_);
  if (why_.empty()) return {"", false};
  return {why_, true};
}

// ---- Closer ----

base::Error awgCloser::Close() {
  // Closing happens once, however many owners call this; a caller that comes in meanwhile waits
  // for the first to finish. A release function replaces the normal close entirely. Otherwise the
  // device is closed before the network it works on.
  std::call_once(once_, [&] {
    if (release) {
      release();
      return;
    }
    if (dev_) dev_->Close();
    if (net_) net_->Close();
  });
  return {};
}

// ---- Summary ----

awgSummary awgSummarize(const awgConfig& c) {
  awgSummary s;
  auto set = [](const std::string& v) { return !trimView(v).empty(); };
  // Junk needs a count above zero, whereas padding counts as soon as one of its fields is present,
  // so "s1":0 is padding but "jc":0 is not junk.
  s.Junk = c.Jc && *c.Jc > 0;
  s.Padding = c.S1 || c.S2 || c.S3 || c.S4;
  s.Headers = !c.H1.empty() || !c.H2.empty() || !c.H3.empty() || !c.H4.empty();
  s.HeaderProt = !c.HeaderProtectionKey.empty();
  s.Trailers = c.RandomTrailers.value_or(false);
  s.NoCookies = c.DisableCookies.value_or(false);
  for (const auto* i : {&c.I1, &c.I2, &c.I3, &c.I4, &c.I5}) s.Signatures += set(*i) ? 1 : 0;
  s.MTU = c.MTU;
  // Tested from the newest feature down, and the first match wins: with random trailers and junk
  // together the version is 3.1. Another order would report too old a version for mixed settings.
  if (s.Trailers || s.NoCookies) {
    s.Version = "3.1";
  } else if (s.HeaderProt || set(c.ContentPaddingAddition) || set(c.RekeyAfterTime) || set(c.RekeyTimeout) ||
             set(c.RejectAfterTime) || set(c.KeepaliveTimeout) || set(c.MaxHandshakeAttempts)) {
    s.Version = "3.0";
  } else if (s.Signatures > 0 || c.S3 || c.S4) {
    s.Version = "2.0";
  } else if (s.Junk || s.Padding || s.Headers) {
    s.Version = "1.5";
  } else {
    s.Version = "plain WireGuard";
  }
  return s;
}

std::string awgSummary::features() const {
  std::vector<std::string> f;
  if (Junk) f.push_back("junk");
  if (Padding) f.push_back("padding");
  if (Headers) f.push_back("custom headers");
  if (Signatures > 0) f.push_back(fmt::format("{} signature pkts", Signatures));
  if (HeaderProt) f.push_back("header protection");
  if (Trailers) f.push_back("random trailers");
  if (NoCookies) f.push_back("no cookies");
  if (f.empty()) return "no obfuscation";
  return fmt::format("{}", fmt::join(f, ", "));
}

// ---- Log policy ----

bool awgLogWorthy(std::string_view format) {
  // These are matched against the format and not against the filled-in line, so the text of an
  // argument cannot make a line worth logging.
  static constexpr std::string_view kWorth[] = {
      "Handshake did not complete", "Received handshake", "Sending handshake", "Received invalid", "Invalid MAC",
      "Failed to send",             "Failed to receive",  "Retrying handshake", "UDP bind has been updated",
      "Interface state was"};
  for (auto w : kWorth) {
    if (contains(format, w)) return true;
  }
  return false;
}

LogTime awgLogPolicy::clock() const { return now_ ? now_() : std::chrono::system_clock::now(); }

// Returns the line and whether to write it; a caller has to go by the flag, as a held-back
// initiation still returns its text. Handshake lines follow rules of their own, based on the
// counters under the mutex, and the remaining ones go through the gate.
std::pair<std::string, bool> awgLogPolicy::verbose(std::string_view format, fmt::format_args args) {
  if (!awgLogWorthy(format)) return {"", false};
  const bool leg = !leg_.empty();
  if (leg && (contains(format, "UDP bind has been updated") || contains(format, "Interface state was"))) {
    return {"", false};
  }
  std::string line = fmt::vformat(format, args);
  std::lock_guard<std::mutex> lk(mu_);
  if (contains(format, "Sending handshake initiation")) {
    // The mark is not reset afterwards, so one initiation passes in the life of a standalone
    // policy and none for a leg.
    bool pass = !leg && !initSent_;
    initSent_ = true;
    return {line, pass};
  }
  if (contains(format, "Received handshake response")) {
    int count = retries_;
    retries_ = held_ = 0;
    // A response after retries is news and passes for legs too. Without retries only the first one
    // of a standalone policy does, which keeps regular rekeying out of the log.
    bool pass = count != 0 || (!completed_ && !leg);
    completed_ = true;
    if (!pass) return {"", false};
    if (count == 0) return {line + " (handshake completed)", true};
    return {fmt::format("{} (handshake completed after {} retr{})", line, count, retrSuffix(count)), true};
  }
  if (contains(format, "Handshake did not complete") && contains(format, "retrying")) {
    retries_++;
    LogTime now = clock();
    // The first retry of a round passes at once, later ones when 30 s have gone by since the last
    // that passed. With retries at 0, 5, 10 and 31 s the last one is written with "+2 retries
    // since the last line".
    if (retries_ == 1 || now - retryLast_ >= 30s) {
      retryLast_ = now;
      if (held_ > 0) {
        line = fmt::format("{} (+{} retries since the last line)", line, held_);
        held_ = 0;
      }
      return {line, true};
    }
    held_++;
    return {"", false};
  }
  if (contains(format, "Handshake did not complete") && contains(format, "giving up")) {
    int count = retries_;
    // Starts a new round: the next retry is number one again and passes without waiting for the 30
    // s.
    retries_ = held_ = 0;
    return {fmt::format("{} (after {} retr{})", line, count, retrSuffix(count)), true};
  }
  auto [suffix, pass] = gate_.passOpt(format, line, false);
  if (!pass) return {"", false};
  return {line + suffix, true};
}

std::pair<std::string, bool> awgLogPolicy::errorf(std::string_view format, fmt::format_args args) {
  std::string line = fmt::vformat(format, args);
  // The "E:" prefix keeps an error apart in the gate from a verbose line with the same format.
  // Errors skip the test for worthy formats, so the gate alone limits them.
  auto [suffix, pass] = gate_.passOpt("E:" + std::string(format), line, false);
  if (!pass) return {"", false};
  return {line + suffix, true};
}

awg::Logger awgLoggerNoted(const std::string& leg, const awgUplinkNotePtr& note) {
  // Both functions of the logger share this policy, and with it the gate. Shared ownership keeps
  // it alive as long as a copy of the logger exists.
  auto policy = std::make_shared<awgLogPolicy>(leg);
  std::string prefix = leg.empty() ? "[awg] " : "[awg] leg " + leg + ": ";
  auto sink = [prefix](const std::string& line) {
    appendRouteLog("[" + logStampOf(logClock()) + "] " + prefix + line);
  };
  awg::Logger l;
  l.verbosef = [policy, note, sink](std::string_view f, fmt::format_args a) {
    // The note sees the line before the policy does, so a send failure is remembered even when its
    // line is held back.
    if (note) note->saw(f, a);
    auto [line, pass] = policy->verbose(f, a);
    if (pass) sink(line);
  };
  l.errorf = [policy, note, sink](std::string_view f, fmt::format_args a) {
    if (note) note->saw(f, a);
    auto [line, pass] = policy->errorf(f, a);
    if (pass) sink(line);
  };
  return l;
}

// ---- Build ----

std::vector<base::IPAddr> awgDNSServers(const awgConfig& c) {
  std::vector<base::IPAddr> out;
  for (const auto& d : c.DNS) {
    // Names and entries with a prefix length are skipped. If nothing remains the defaults are
    // returned, so the result has at least one server; awgKickTarget relies on that.
    if (auto ip = base::IPAddr::Parse(trimView(d))) out.push_back(*ip);
  }
  return out.empty() ? defaultDNS() : out;
}

std::pair<std::string, std::string> awgSplitKeepalive(std::string_view text) {
  std::string main, keep, pub;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    size_t end = nl == std::string_view::npos ? text.size() : nl + 1;
    // The line keeps its newline, so whatever goes into the main text is copied unchanged. The key
    // and value are cut from a view without it.
    std::string_view l = text.substr(pos, end - pos);
    pos = end;
    std::string_view bare = l;
    if (!bare.empty() && bare.back() == '\n') bare.remove_suffix(1);
    size_t eq = bare.find('=');
    std::string_view key = bare.substr(0, eq);
    std::string_view val = eq == std::string_view::npos ? std::string_view() : bare.substr(eq + 1);
    if (key == "public_key") {
      main.append(l);
      pub = std::string(val);
    } else if (key == "persistent_keepalive_interval" && !pub.empty()) {
      // An interval ahead of the first public_key line belongs to no peer and stays in the main
      // text. Here the peer is named again, and update_only keeps the device from adding a peer
      // that it does not have.
      keep += fmt::format("public_key={}\nupdate_only=true\npersistent_keepalive_interval={}\n", pub, val);
    } else {
      main.append(l);
    }
  }
  return {main, keep};
}

base::Result<awgBuild> buildAWGDevice(const awgConfig& c, int64_t flows, std::string_view lastKnown) {
  std::vector<base::IPAddr> locals;
  for (const auto& a : c.Address) {
    auto ip = awgParseLocalAddr(a);
    // The addresses are read before anything is created, so this failure can return directly with
    // nothing to close.
    if (!ip) return base::Wrap(fmt::format("awg address {}", base::Quote(a)), ip.error());
    locals.push_back(*ip);
  }
  std::vector<base::IPAddr> dns = awgDNSServers(c);
  auto sink = [&c](const std::string& line) {
    if (c.logOwner != 0) {
      gatedPoolLog(c.logOwner, line);
    } else {
      appendRouteLog(line);
    }
  };
  // An MTU of zero or less means the default. The upper limit is applied afterwards and reported
  // with the configured value, so the log explains the difference.
  int64_t mtu = c.MTU > 0 ? c.MTU : kAWGDefaultMTU;
  if (mtu > kAWGMaxMTU) {
    sink(fmt::format("[awg] mtu={} is more than this build's device carries in one datagram — the in-tunnel MTU is "
                     "capped at {} (larger packets would be truncated by the device)",
                     c.MTU, kAWGMaxMTU));
    mtu = kAWGMaxMTU;
  }
  for (const auto& note : c.awgPathMTUNotes()) sink(note);
  int kb = (kRuntimeOS == "windows" || kRuntimeOS == "linux") ? 2048 : 512;
  // The number of flows overrides the platform: from 17 flows on the value is 128 everywhere,
  // below that 2048 or 512.
  if (flows > 16) kb = 128;
  auto net = awg::Net::CreateNetTUNTuned(locals, dns, int(mtu), {4, kb, kb, 128});
  if (!net) return base::Wrap("create awg netstack", net.error());
  auto note = std::make_shared<awgUplinkNote>();
  auto dev = awg::Device::Create(*net, std::make_shared<awg::UDPBind>(), awgLoggerNoted(c.logLeg, note));
  auto closer = std::make_shared<awgCloser>(dev, *net);
  // From here on the device and the network exist, so a step that fails has to return through this
  // function; a plain return would leave them open.
  auto fail = [&](base::Error e) -> base::Result<awgBuild> {
    closer->Close();
    return e;
  };
  // Only the first peer's endpoint is resolved; without peers it is empty, which the resolver
  // accepts and answers with an empty text.
  std::string endpoint = c.Peers.empty() ? "" : c.Peers[0].Endpoint;
  auto resolved = awgResolveEndpoint(endpoint, lastKnown);
  if (!resolved) return fail(resolved.error());
  std::string resolvedHost;
  if (auto hp = base::SplitHostPort(endpoint); hp && !isIPLiteral(hp->first)) resolvedHost = hp->first;
  auto doc = awgIPC(c, *resolved);
  if (!doc) return fail(doc.error());
  // On this platform the keepalive stays in the main document.
  base::Error setErr = dev->IpcSet(*doc);
  // Wiped before the result is looked at, so the text with the private key is gone on the failing
  // path too.
  wipe(*doc);
  if (setErr) return fail(base::Wrap("apply awg config", setErr));
  awgApplyExtraUAPI([&](std::string_view d) { return dev->IpcSet(d); }, c);
  if (base::Error e = dev->Up()) return fail(base::Wrap("start awg device", e));
  awgBuild b;
  b.dev = dev;
  b.tnet = *net;
  b.closer = closer;
  // An empty resolution means that the endpoint was usable as written, so that text is the first
  // hop.
  b.firstHop = resolved->empty() ? endpoint : *resolved;
  if (!resolvedHost.empty()) {
    // Done only after the device is up, so a build that fails leaves the remembered endpoint as it
    // was.
    awgRememberResolved(resolvedHost, b.firstHop);
    b.resolvedHost = resolvedHost;
    b.resolvedEndpoint = b.firstHop;
  }
  b.summary = awgSummarize(c);
  b.uplink = note;
  return b;
}

std::function<base::Result<awgBuild>(const awgConfig&, int64_t, std::string_view)> awgBuildDevice = buildAWGDevice;

// ---- Handshake ----

std::optional<std::chrono::system_clock::time_point> awgLastHandshake(awg::Device* dev) {
  if (!dev) return std::nullopt;
  auto doc = dev->IpcGet();
  if (!doc) return std::nullopt;
  int64_t sec = 0, nsec = 0;
  // A value that is not entirely a number counts as 0, which below means the same as no handshake.
  auto num = [](std::string_view v) {
    v = trimView(v);
    int64_t n = 0;
    auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    return ec == std::errc() && p == v.data() + v.size() ? n : 0;
  };
  size_t pos = 0;
  std::string_view t = *doc;
  while (pos < t.size()) {
    size_t nl = t.find('\n', pos);
    std::string_view l = t.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? t.size() : nl + 1;
    // 24 and 25 are the lengths of the two prefixes, so what remains is the value alone. Change
    // them together with the texts.
    if (l.rfind("last_handshake_time_sec=", 0) == 0) sec = num(l.substr(24));
    if (l.rfind("last_handshake_time_nsec=", 0) == 0) nsec = num(l.substr(25));
  }
  // The dump holds the private key. The lines above are views into it, so it can be wiped only
  // once the numbers have been read out.
  wipe(*doc);
  // The device reports zero for both parts until a handshake has completed.
  if (sec == 0 && nsec == 0) return std::nullopt;
  return std::chrono::system_clock::time_point(std::chrono::seconds(sec) + std::chrono::nanoseconds(nsec));
}

bool awgWaitHandshake(awg::Device* dev, std::chrono::milliseconds limit, std::chrono::milliseconds poll) {
  // The steady clock keeps a change of the system time from stretching or cutting the wait. The
  // handshake is looked up before the limit is tested, so even a limit of zero gives one look.
  // Without a device the wait runs its full length and returns false.
  auto deadline = std::chrono::steady_clock::now() + limit;
  // A pause of zero or less would make this a busy loop that asks the device for its whole state
  // without a break.
  if (poll <= 0ms) poll = 150ms;
  while (true) {
    if (awgLastHandshake(dev)) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    base::SleepFor(poll);
  }
}

std::optional<base::IPAddr> awgKickTarget(const awgConfig& c) {
  if (c.Peers.empty()) return std::nullopt;
  for (const auto& e : c.Peers[0].AllowedIPs) {
    std::string_view t = trimView(e);
    if (auto p = base::Prefix::Parse(t)) {
      if (!p->addr.IsUnspecified()) return p->addr;
      continue;
    }
    if (auto ip = base::IPAddr::Parse(t)) return *ip;
  }
  return awgDNSServers(c)[0];
}

base::IPAddr awgKickLocal(const std::vector<base::IPAddr>& locals, const base::IPAddr& target) {
  // Unmap() makes an IPv4 address written in IPv6 form count as IPv4, so both sides are compared
  // by their real family.
  bool want4 = target.Unmap().Is4();
  for (const auto& l : locals) {
    if (l.Unmap().Is4() == want4) return l;
  }
  return locals.empty() ? base::IPAddr() : locals[0];
}

// Sends one byte into the tunnel, because WireGuard starts a handshake when it has data for a peer
// without a session. True means only that the byte was written; use awgWaitHandshake to learn
// whether the peer answered.
bool awgKickHandshake(awg::Net* net, const awgConfig* c, const std::vector<base::IPAddr>& locals) {
  if (!net || !c || locals.empty()) return false;
  auto target = awgKickTarget(*c);
  if (!target) return false;
  auto sock = net->ListenUDPAddrPort({awgKickLocal(locals, *target), 0});
  if (!sock) return false;
  (*sock)->SetWriteDeadline(base::Clock::now() + 2s);
  uint8_t zero = 0;
  bool ok = !(*sock)->WriteTo({&zero, 1}, {*target, 53}).err;
  (*sock)->Close();
  return ok;
}

std::chrono::seconds awgRebuildSettleFor(const awgConfig* c) {
  long long rekey = 5;
  if (c) {
    std::string_view t = trimView(c->RekeyTimeout);
    if (!t.empty()) {
      size_t dash = t.find('-');
      // Accepts a number only if the text is used up and the value fits 32 bits without a sign, so
      // "8s" or "-1" is refused.
      auto num = [](std::string_view v, long long& out) {
        auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
        return ec == std::errc() && p == v.data() + v.size() && out >= 0 && out <= 4294967295LL;
      };
      long long lo = 0, hi = 0;
      bool ok = num(t.substr(0, dash), lo);
      // For a range the upper end counts: "8-12" gives 12. A reversed range such as "12-8" is
      // refused and leaves the default of 5, as does an upper end of 0.
      if (ok && dash != std::string_view::npos) ok = num(t.substr(dash + 1), hi) && hi >= lo;
      if (ok && dash == std::string_view::npos) hi = lo;
      if (ok && hi > 0) rekey = hi;
    }
  }
  if (rekey > 30) return 30s;
  // Leaves room for two rekey time-outs and one second more: 5 gives 11 and 14 gives 29, while 15
  // gives 31 and is cut to 30.
  long long s = 2 * rekey + 1;
  return std::chrono::seconds(std::clamp(s, 11LL, 30LL));
}

std::function<std::string(std::string_view)> awgResolveHost = [](std::string_view host) {
  return resolveServerDomainIfNeeded(host);
};

base::Result<std::string> awgResolveEndpoint(std::string_view endpoint, std::string_view lastKnown) {
  auto hp = base::SplitHostPort(endpoint);
  // An empty text is a success and tells the caller to keep the endpoint as it stands. That covers
  // a literal address as well as an endpoint that cannot be split.
  if (endpoint.empty() || !hp || isIPLiteral(hp->first)) return std::string();
  std::string ip = awgResolveHost ? awgResolveHost(hp->first) : "";
  if (!ip.empty() && isIPLiteral(ip)) return base::JoinHostPort(ip, hp->second);
  if (auto last = base::SplitHostPort(lastKnown); last && isIPLiteral(last->first)) {
    // Only the address is taken from the last-known endpoint. The port comes from the current one,
    // since the configuration may have changed it.
    std::string ep = base::JoinHostPort(last->first, hp->second);
    appendRouteLog("[awg] peer endpoint re-resolve failed — reusing the last-known IP " + ep);
    return ep;
  }
  return base::Errorf("awg: cannot resolve peer endpoint {} (the AmneziaWG bind accepts only IP literals)",
                      base::Quote(endpoint));
}

void awgRememberResolved(std::string_view host, std::string_view endpoint) {
  // Only a name mapped to a literal address is worth keeping; anything else would be useless as a
  // fallback when the name fails to resolve. A newer entry replaces the older one for the same
  // name.
  if (host.empty() || endpoint.empty() || isIPLiteral(host)) return;
  auto hp = base::SplitHostPort(endpoint);
  if (!hp || !isIPLiteral(hp->first)) return;
  std::lock_guard<std::mutex> lk(gResolvedMu);
  resolvedMemory()[std::string(host)] = std::string(endpoint);
}

std::string awgLastResolvedFor(std::string_view endpoint) {
  auto hp = base::SplitHostPort(endpoint);
  if (!hp || hp->first.empty() || isIPLiteral(hp->first)) return "";
  std::lock_guard<std::mutex> lk(gResolvedMu);
  // Looked up by host alone, so the port in the question does not matter and the stored endpoint
  // returns with its own. awgResolveEndpoint then puts in the current port.
  auto it = resolvedMemory().find(hp->first);
  return it == resolvedMemory().end() ? "" : it->second;
}

}  // namespace config
