/*
 * Decides whether a proxy route carries TCP and UDP. CheckTCPAndUDP starts the UDP probe in a
 * task, then runs TCP rounds on the calling thread, repeating them while the device itself seems
 * to have no route. Each side first asks an optional verdict source installed through a hook and
 * falls back to real traffic: HTTP HEAD requests for TCP, a DNS query for UDP. Once TCP passes,
 * the result is returned without waiting for UDP, whose verdict is handed to the deferred UDP
 * code. Settings sit behind one mutex and are copied out; hooks and counters are atomics.
 */
#include "core/connectivity/connectivity.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <mutex>
#include <random>
#include <thread>

#include "core/config/transport/url.h"
#include "core/connectivity/deferred_udp.h"
#include "core/platerrors/platform_error.h"
#include "platform/base/log.h"
#include "platform/base/netaddr.h"
#include "platform/base/task.h"
#include "platform/base/timer.h"

namespace connectivity {

namespace {

// ---- Settings ----

// Process-wide state is allocated once and never destroyed: tasks that
// outlive a check may still read it while the process exits.
std::mutex& settingsMu() {
  static auto* mu = new std::mutex;
  return *mu;
}

// Returns a reference into shared state, so the caller must hold settingsMu for as long as it uses
// it. The same goes for the two slots below.
std::vector<std::string>& testURLsSlot() {
  static auto* urls = new std::vector<std::string>{
      "http://www.gstatic.com/generate_204",
      "http://connectivitycheck.gstatic.com/generate_204",
      "http://www.google.com/generate_204",
      "http://captive.apple.com/",
  };
  return *urls;
}

std::string& resolverSlot() {
  static auto* resolver = new std::string("1.1.1.1:53");
  return *resolver;
}

CheckTimings& timingsSlot() {
  static auto* t = new CheckTimings;
  return *t;
}

// ---- Hooks ----

template <typename Fn>
class Hook {
 public:
  // An empty function clears the slot, so that Get returns null and callers need no second test
  // for an empty callable.
  void Set(Fn fn) {
    if (fn) {
      slot_.store(std::make_shared<const Fn>(std::move(fn)));
    } else {
      slot_.store(nullptr);
    }
  }
  // The returned pointer keeps the callable alive during a call even if Set replaces it meanwhile.
  std::shared_ptr<const Fn> Get() const { return slot_.load(); }

 private:
  std::atomic<std::shared_ptr<const Fn>> slot_;
};

Hook<TCPVerdictSourceFn>& tcpVerdictSource() {
  static auto* h = new Hook<TCPVerdictSourceFn>;
  return *h;
}
Hook<UDPVerdictSourceFn>& udpVerdictSource() {
  static auto* h = new Hook<UDPVerdictSourceFn>;
  return *h;
}
Hook<UDPPathIdentityFn>& udpPathIdentity() {
  static auto* h = new Hook<UDPPathIdentityFn>;
  return *h;
}
Hook<LocalNetNoteFn>& localNetNote() {
  static auto* h = new Hook<LocalNetNoteFn>;
  return *h;
}

// Steady-clock nanoseconds of the denial start; 0 = none.
std::atomic<int64_t> devicePathDeniedAt{0};

int64_t steadyNanos(base::TimePoint t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// The casts to unsigned char matter because std::isspace is undefined for negative char values.
std::string trimSpace(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return std::string(s.substr(b, e - b));
}

double seconds(base::Duration d) { return std::chrono::duration<double>(d).count(); }

base::Error platformError(std::string_view code, std::string message, const base::Error& cause = base::Error()) {
  auto rec = platerrors::NewPlatformError(code, std::move(message));
  // The cause is converted to a platform record too, so the whole chain can be carried in one
  // structure.
  if (cause) rec->Cause = platerrors::ToPlatformError(cause);
  return platerrors::AsError(rec);
}

// False for errors without a platform record, including a box whose record is null.
bool isPlatformCode(const base::Error& err, std::string_view code) {
  auto* box = base::errors::As<platerrors::PlatformErrorBox>(err);
  return box && box->record() && box->record()->Code == code;
}

// Must stay in lower case, since they are searched for in lowered text. The order decides which
// mark is reported when several match.
const std::array<std::string_view, 6>& noRouteMarkers() {
  static constexpr std::array<std::string_view, 6> markers = {
      "no route to host",
      "network is unreachable",
      "network is down",
      "socket operation was attempted to an unreachable host",
      "socket operation was attempted to an unreachable network",
      "socket operation encountered a dead network",
  };
  return markers;
}

// Writes a note of the local-network rounds to the log and the sink.
void giveNote(const std::string& note) {
  slog::Info("connectivity: " + note);
  if (auto sink = localNetNote().Get()) {
    try {
      (*sink)(note);
    } catch (...) {
      // A broken sink must not disturb the check.
    }
  }
}

// The flag tells whether the source gave an answer. With true, an empty error means TCP passed;
// with false, the error means nothing and the HTTP check has to run.
std::pair<base::Error, bool> askTCPVerdictSource(const StreamDialerPtr& dialer, base::Duration budget) {
  auto src = tcpVerdictSource().Get();
  if (!src) return {base::Error(), false};
  try {
    return (*src)(dialer, budget);
  } catch (...) {
    slog::Error("recovered panic in the TCP connect-verdict source - running the HTTP connectivity check instead",
                "panic", base::currentExceptionText());
    return {base::Error(), false};
  }
}

// Panic-log limiter of the UDP probe.
std::atomic<int64_t> forkPanicCount{0};
// Steady-clock time of the last panic that was allowed into the log.
std::atomic<int64_t> forkPanicLastNanos{0};

// Starts the DNS probe of `listener` in a task; its result goes into a
// one-slot channel.
UDPVerdictChan startDNSProbe(const PacketListenerPtr& listener, bool logPanics) {
  auto ch = std::make_shared<base::Channel<base::Error>>(1);
  // Everything is captured by value, because the task can outlive the check that started it.
  base::spawn("udp-check", [ch, listener, logPanics] {
    base::Error result;
    try {
      result = CheckUDPConnectivityWithDNS(listener, udpCheckResolver());
    } catch (...) {
      // logPanics is tested first, so a probe started with it off neither logs nor counts towards
      // the limiter.
      if (logPanics && forkPanicLogWanted()) {
        slog::Error("recovered panic in the UDP connectivity probe", "panic", base::currentExceptionText(), "count",
                    forkPanicCount.load(), "stack", base::stackText(4096));
      }
      // A thrown exception still becomes a verdict; otherwise whoever waits on the channel would
      // get none.
      result = udpUnsupportedError("panic in the UDP connectivity check");
    }
    // One sender and one slot, so the result fits even when nobody is receiving yet.
    ch->TrySend(result);
  });
  return ch;
}

// The UDP result of a check: the verdict source's channel, or a DNS probe.
UDPVerdictChan startUDPResult(const PacketListenerPtr& listener, bool logPanics) {
  auto [ch, ok] = askUDPVerdictSource(listener);
  if (ok && ch) return ch;
  return startDNSProbe(listener, logPanics);
}

// "host:port" of the URL's host, port 80 when it names none.
std::string dialAddressOf(const std::string& host) {
  // "example.com:8080" is kept, "example.com" becomes "example.com:80" and "[::1]" becomes
  // "[::1]:80". The bracketed form is extended directly so that the brackets are not applied
  // twice.
  if (base::SplitHostPort(host)) return host;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host + ":80";
  return base::JoinHostPort(host, "80");
}

}  // namespace

// ---- Settings ----

std::vector<std::string> connectivityTestURLs() {
  // The list is copied under the lock, so the caller can go through it while another thread
  // replaces the setting.
  std::lock_guard lk(settingsMu());
  return testURLsSlot();
}

void SetConnectivityTestURLs(std::vector<std::string> urls) {
  std::lock_guard lk(settingsMu());
  testURLsSlot() = std::move(urls);
}

std::string udpCheckResolver() {
  std::lock_guard lk(settingsMu());
  return resolverSlot();
}

void SetUDPCheckResolver(std::string address) {
  std::lock_guard lk(settingsMu());
  resolverSlot() = std::move(address);
}

CheckTimings checkTimings() {
  // Gives one consistent snapshot; a check that has taken it is not affected by later changes.
  std::lock_guard lk(settingsMu());
  return timingsSlot();
}

void SetCheckTimings(const CheckTimings& t) {
  std::lock_guard lk(settingsMu());
  timingsSlot() = t;
}

// When set, one unreachable result ends the HTTP check at once instead of waiting for the other
// URLs.
std::atomic<bool> singleServerRoute{false};

// Passing an empty function to any of these four setters removes the hook.
void SetTCPVerdictSource(TCPVerdictSourceFn fn) { tcpVerdictSource().Set(std::move(fn)); }
void SetUDPVerdictSource(UDPVerdictSourceFn fn) { udpVerdictSource().Set(std::move(fn)); }
void SetUDPPathIdentity(UDPPathIdentityFn fn) { udpPathIdentity().Set(std::move(fn)); }
void SetLocalNetRetryNote(LocalNetNoteFn fn) { localNetNote().Set(std::move(fn)); }

std::pair<UDPVerdictChan, bool> askUDPVerdictSource(const PacketListenerPtr& listener) {
  auto src = udpVerdictSource().Get();
  if (!src) return {nullptr, false};
  try {
    auto r = (*src)(listener);
    // A source that claims an answer but hands over no channel is treated as having none, so true
    // implies a usable channel.
    if (!r.first) r.second = false;
    return r;
  } catch (...) {
    slog::Error("recovered panic in the UDP connect-verdict source - running the UDP connectivity probe instead",
                "panic", base::currentExceptionText());
    return {nullptr, false};
  }
}

std::optional<UDPPathIdentity> udpPathIdentityOf(const PacketListenerPtr& listener) {
  auto hook = udpPathIdentity().Get();
  if (!hook) return std::nullopt;
  return (*hook)(listener);
}

void SetDevicePathDenied(std::string_view text) {
  // Exactly "1", apart from surrounding white space, marks the path as denied; any other text
  // clears the mark.
  if (trimSpace(text) == "1") {
    int64_t expected = 0;
    int64_t now = steadyNanos(base::Now());
    // Zero stands for no denial, so a clock reading of zero is moved to one.
    if (now == 0) now = 1;
    // Stores only when no denial is recorded, so repeated reports keep the original start and the
    // age goes on growing.
    devicePathDeniedAt.compare_exchange_strong(expected, now);
    return;
  }
  devicePathDeniedAt.store(0);
}

base::Duration devicePathDeniedAge(base::TimePoint now) {
  int64_t at = devicePathDeniedAt.load();
  if (at == 0) return base::Duration::zero();
  int64_t d = steadyNanos(now) - at;
  // The caller may have read the clock before the denial was recorded; a negative age is reported
  // as zero.
  if (d <= 0) return base::Duration::zero();
  return std::chrono::duration_cast<base::Duration>(std::chrono::nanoseconds(d));
}

// Lets the first three panics through, then at most one for each interval of more than five
// seconds. Each call is counted, logged or not, so the logged count also shows how many were held
// back.
bool forkPanicLogWanted() {
  int64_t n = forkPanicCount.fetch_add(1) + 1;
  int64_t now = steadyNanos(base::Now());
  if (n <= 3) {
    forkPanicLastNanos.store(now);
    return true;
  }
  int64_t last = forkPanicLastNanos.load();
  if (now - last <= std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::seconds(5)).count()) {
    return false;
  }
  // When several threads get here with the same last time, the exchange succeeds for one of them
  // and the rest stay quiet.
  return forkPanicLastNanos.compare_exchange_strong(last, now);
}

base::Error udpUnsupportedError(std::string message, const base::Error& cause) {
  return platformError(platerrors::ProxyServerUDPUnsupported, std::move(message), cause);
}

std::string localNetUnreachableMark(const base::Error& err) {
  if (!err) return "";
  std::string text = err.Text();
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  // Such text tells of a failure at the far end, so "remote error: no route to host" is not taken
  // for a missing route on this device.
  if (text.find("remote error") != std::string::npos) return "";
  for (auto m : noRouteMarkers()) {
    if (text.find(m) != std::string::npos) return std::string(m);
  }
  return "";
}

bool IsLocalNetUnreachable(const base::Error& err) { return !localNetUnreachableMark(err).empty(); }

// A fixed query of 21 bytes: 12 of header, 5 of name, 4 of type and class. The zero identifier is
// enough because the check goes by the sender's address and does not read the reply.
std::vector<uint8_t> udpCheckQuery() {
  return {
      0x00, 0x00,                    // identifier
      0x01, 0x00,                    // recursion desired
      0x00, 0x01,                    // one question
      0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // no answer, authority or additional records
      0x03, 'c',  'o',  'm',  0x00,  // "com"
      0x00, 0x01,                    // type A
      0x00, 0x01,                    // class IN
  };
}

// ---- UDP ----

base::Error CheckUDPConnectivityWithDNS(const PacketListenerPtr& listener, std::string_view resolver) {
  if (!listener) {
    return udpUnsupportedError("failed to listen for UDP packets", base::NewError("no packet listener"));
  }
  // The background context sets no time limit; the waiting is bounded by the deadline set for each
  // attempt.
  auto sock = listener->ListenPacket(base::Context::Background());
  if (!sock) return udpUnsupportedError("failed to listen for UDP packets", sock.error());
  base::PacketSocketPtr conn = *sock;
  // Closes the socket on every way out of the function.
  struct Closer {
    base::PacketSocketPtr c;
    ~Closer() { c->Close(); }
  } closer{conn};

  const std::string resolverText(resolver);
  auto target = base::AddrPort::Parse(resolver);
  const CheckTimings t = checkTimings();
  const std::vector<uint8_t> query = udpCheckQuery();
  std::vector<uint8_t> buf(kUDPReadBuffer);
  int nilAddrReads = 0;
  for (int attempt = 0; attempt < kUDPAttempts; ++attempt) {
    // Renewed each time round, so one lost packet costs a single attempt and not the time of the
    // following ones.
    conn->SetDeadline(base::Now() + t.udpAttemptTimeout);
    if (!target) continue;  // nothing can be sent to an address that does not parse
    auto w = conn->WriteTo(query, *target);
    if (w.err) continue;
    auto r = conn->ReadFrom(buf);
    // An error that comes together with data is ignored, since bytes did arrive.
    if (r.n == 0 && r.err) continue;
    if (!r.from.Valid()) {
      ++nilAddrReads;
      continue;
    }
    if (r.from.String() == resolverText) return base::Error();
  }
  return udpUnsupportedError(
      fmt::format("UDP connectivity check timed out (nil-addr reads: {} of {} attempts)", nilAddrReads, kUDPAttempts));
}

// ---- TCP ----

base::Error testTCPWithOneURL(const base::Context& ctx, const StreamDialerPtr& dialer, std::string_view url) {
  if (ctx.IsDone()) return ctx.Err();
  auto parsed = config::ParseURL(url);
  if (!parsed) return parsed.error();
  if (parsed->scheme != "http") {
    return base::Errorf("connectivity test currently only supports \"http\" URLs, found \"{}\"", parsed->scheme);
  }
  const std::string host = parsed->host;
  std::string path = parsed->path.empty() ? "/" : parsed->path;
  if (!parsed->rawQuery.empty()) path += "?" + parsed->rawQuery;
  // The default port goes only into the dial address; the Host header below keeps the host as the
  // URL wrote it.
  const std::string address = dialAddressOf(host);

  if (!dialer) {
    return platformError(platerrors::ProxyServerUnreachable, "failed to dial to the server",
                         base::NewError("no stream dialer"));
  }
  auto dialed = dialer->DialStream(ctx, address);
  if (!dialed) return platformError(platerrors::ProxyServerUnreachable, "failed to dial to the server", dialed.error());
  base::StreamConnPtr conn = *dialed;
  // Closing the connection when the context ends wakes a read or write that is still blocked, for
  // instance after another URL has already succeeded.
  auto stop = base::AfterFunc(ctx, [conn] { conn->Close(); });
  struct Closer {
    base::StreamConnPtr c;
    std::function<bool()> stop;
    ~Closer() {
      // The callback is called off before the ordinary close, so that it does not fire later for a
      // connection that is finished with.
      stop();
      c->Close();
    }
  } closer{conn, stop};

  conn->SetDeadline(ctx.GetDeadline());
  const std::string request = fmt::format("HEAD {} HTTP/1.1\r\nHost: {}\r\n\r\n", path, host);
  auto w = conn->Write({reinterpret_cast<const uint8_t*>(request.data()), request.size()});
  if (w.err) {
    return platformError(platerrors::ProxyServerWriteFailed, "failed to write HTTP HEAD to the server", w.err);
  }
  std::vector<uint8_t> buf(kHTTPReadBuffer);
  auto r = conn->Read(buf);
  // Any byte that comes back shows that the route carries traffic both ways. The status line is
  // not parsed, so an HTTP error reply passes as well.
  if (r.n > 0 || !r.err) return base::Error();
  return platformError(platerrors::ProxyServerReadFailed, "failed to read HTTP HEAD response from the server", r.err);
}

base::Error CheckTCPConnectivityWithHTTP(base::Duration budget, const StreamDialerPtr& dialer,
                                         const std::vector<std::string>& urls) {
  if (urls.empty()) return base::NewError("test url list is empty");
  if (budget <= base::Duration::zero()) return base::ErrDeadlineExceeded();

  // Named, not bound: the lambdas below capture the context.
  auto timeoutCtx = base::WithTimeout(base::Context::Background(), budget);
  base::Context ctx = timeoutCtx.first;
  base::CancelFunc cancel = timeoutCtx.second;
  // Cancelling on every return ends the tasks still waiting for their turn or in the middle of a
  // request.
  struct Canceler {
    base::CancelFunc c;
    ~Canceler() { c(); }
  } canceler{cancel};
  const base::TimePoint deadline = *ctx.GetDeadline();

  // There is one slot for each URL, so tasks that finish after this function has returned can
  // still deliver without blocking. The channel is shared because they may outlive the call.
  auto results = std::make_shared<base::Channel<base::Error>>(urls.size());
  // Bounds of the random delay before each URL after the first. A budget of 10 s gives 500 to 3000
  // ms, 2 s gives 500 to 1500 ms, and 800 ms gives exactly 300 ms. Taking the minimum keeps the
  // lower bound from passing the upper, which the distribution requires.
  int64_t hiMs = std::chrono::duration_cast<std::chrono::milliseconds>(budget).count() - 500;
  hiMs = std::clamp<int64_t>(hiMs, 0, 3000);
  const int64_t loMs = std::min<int64_t>(hiMs, 500);
  std::random_device rd;
  std::mt19937_64 rng(rd());
  std::uniform_int_distribution<int64_t> stagger(loMs, hiMs);

  for (size_t i = 0; i < urls.size(); ++i) {
    // The first URL starts at once; if it answers quickly, the others are cancelled before they
    // dial.
    base::Duration delay = i == 0 ? base::Duration::zero() : std::chrono::milliseconds(stagger(rng));
    std::string url = urls[i];
    base::Context taskCtx = ctx;
    base::spawn("tcp-check", [taskCtx, dialer, url, delay, results] {
      base::Error err;
      try {
        if (delay > base::Duration::zero() && taskCtx.WaitFor(delay)) {
          err = taskCtx.Err();
        } else {
          err = testTCPWithOneURL(taskCtx, dialer, url);
        }
      } catch (...) {
        // Turned into an ordinary failure, because the loop below expects one result from each
        // task and would otherwise wait until the deadline.
        err = base::Errorf("panic in the TCP connectivity check: {}", base::currentExceptionText());
      }
      results->TrySend(err);
    });
  }

  auto timedOut = [&] {
    // The wait can reach the deadline slightly before the context is marked as ended, so a
    // deadline error stands in when the context has none yet.
    return platformError(platerrors::ProxyServerUnreachable, "connectivity check timed out",
                         ctx.Err() ? ctx.Err() : base::ErrDeadlineExceeded());
  };
  base::Error first;
  for (size_t got = 0; got < urls.size(); ++got) {
    auto r = results->RecvUntil(deadline);
    if (!r) return timedOut();
    // One success is enough, whatever failed before it.
    if (!*r) return base::Error();
    // A failure that comes in once the deadline has passed is the deadline
    // itself cutting the attempt short.
    if (base::Now() >= deadline) return timedOut();
    if (singleServerRoute.load() && isPlatformCode(*r, platerrors::ProxyServerUnreachable)) return *r;
    // When all URLs fail, the earliest failure to arrive is the one reported.
    if (!first) first = *r;
  }
  return first;
}

// Calls round until it passes, fails for a reason other than a missing local route, or has no time
// for another try. The returned flag says whether more than one round was run, which the caller
// uses to decide if UDP must be probed again.
RoundsResult localNetRetryRounds(base::Duration budget, const std::function<base::Error(base::Duration)>& round) {
  const CheckTimings t = checkTimings();
  const base::TimePoint start = base::Now();
  const base::TimePoint deadline = start + budget;
  int roundNo = 1;
  bool retried = false;
  for (;;) {
    // The first round gets the full budget; later ones get what is left after earlier rounds and
    // pauses.
    base::Duration left = roundNo == 1 ? budget : deadline - base::Now();
    base::Error err = round(left);
    base::TimePoint now = base::Now();
    double elapsed = seconds(now - start);
    if (!err) {
      if (retried) {
        giveNote(fmt::format(
            "connectivity check passed on round {}, {:.1f} s after it started: the device's route came back", roundNo,
            elapsed));
      }
      return {retried, base::Error()};
    }
    std::string mark = localNetUnreachableMark(err);
    // Only a missing route on the device is worth waiting for; other failures are returned at
    // once.
    if (mark.empty()) return {retried, err};

    base::Duration denied = devicePathDeniedAge(now);
    // Zero means no denial, so it is excluded explicitly; otherwise a give-up time of zero would
    // match with no denial recorded.
    if (denied > base::Duration::zero() && denied >= t.necpGiveUp) {
      giveNote(fmt::format(
          "the device still has no route to the server ({}) after {} round(s) in {:.1f} s, and the tunnel's own "
          "network path has been denied by NECP policy for {:.1f} s - reporting the failure now: that denial lasts "
          "as long as the session, a new one clears it (fork NECP-DENIED)",
          mark, roundNo, elapsed, seconds(denied)));
      return {retried, err};
    }
    // The next round must start inside the retry window and still have the minimum budget, both
    // counted after the pause. With a 2 s interval, a 10 s window, a 3 s minimum and a 15 s
    // budget, a failure at 7 s is repeated (9 s is in the window, 6 s remain), while one at 9 s is
    // not, as 11 s is past the window.
    bool allowed = (now - start) + t.retryInterval <= t.retryWindow &&
                   (deadline - now) - t.retryInterval >= t.retryMinBudget;
    if (!allowed) {
      giveNote(fmt::format("the device still has no route to the server ({}) after {} round(s) in {:.1f} s - "
                           "reporting the failure",
                           mark, roundNo, elapsed));
      return {retried, err};
    }
    ++roundNo;
    retried = true;
    giveNote(fmt::format("the device has no route to the server yet ({}) - repeating the connectivity check in "
                         "{:.1f} s (round {})",
                         mark, seconds(t.retryInterval), roundNo));
    base::SleepFor(t.retryInterval);
  }
}

// ---- The whole check ----

CheckResult CheckTCPAndUDP(const StreamDialerPtr& dialer, const PacketListenerPtr& listener,
                           std::string_view knownUDPUnsupported) {
  // The number returned here ties the arm and await calls at the end to this particular check.
  const uint64_t gen = deferredUDPReset();
  // Started before the TCP rounds, so that the probe runs alongside them and its answer may be
  // ready when they end.
  UDPVerdictChan udp = startUDPResult(listener, true);

  const CheckTimings t = checkTimings();
  RoundsResult tcp = localNetRetryRounds(t.tcpBudget, [&](base::Duration roundBudget) {
    // The source is asked again in each round, and its answer counts even when it is a failure;
    // the HTTP check runs only when it gives none.
    auto [verdict, ok] = askTCPVerdictSource(dialer, roundBudget);
    if (ok) return verdict;
    return CheckTCPConnectivityWithHTTP(roundBudget, dialer, connectivityTestURLs());
  });

  // A route that came back mid-check was not there when UDP was first
  // probed; that answer says nothing about the route now.
  if (!tcp.err && tcp.retried) udp = startUDPResult(listener, false);

  // Does not block: a UDP verdict is included only if it has already arrived.
  if (auto v = udp->TryRecv()) return {tcp.err, *v};
  if (udp->Closed()) {
    // A verdict may have been sent between the first look and the close, so the channel is read
    // once more before it is given up.
    if (auto v = udp->TryRecv()) return {tcp.err, *v};
    return {tcp.err, udpUnsupportedError("the UDP verdict source went away before its verdict")};
  }
  // The empty UDP error here means that no verdict had come in, not that UDP works.
  if (tcp.err) return {tcp.err, base::Error()};
  if (!knownUDPUnsupported.empty()) {
    slog::Info("connectivity: TCP verified - reporting connected; UDP is known unsupported on this route", "why",
               knownUDPUnsupported);
    return {base::Error(),
            udpUnsupportedError("UDP is not carried by this route: " + std::string(knownUDPUnsupported))};
  }
  // Armed before the waiting task is spawned, so a verdict that arrives immediately finds this
  // check already registered.
  deferredUDPArm(gen, listener);
  base::spawn("udp-verdict", [gen, udp] { deferredUDPAwait(gen, udp); });
  slog::Info("connectivity: TCP verified - reporting connected; the UDP verdict follows in the background");
  // Here too the empty UDP error stands for a verdict still to come, which the spawned task waits
  // for.
  return {base::Error(), base::Error()};
}

}  // namespace connectivity
