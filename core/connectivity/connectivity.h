// The connectivity check: can the client the extension just built carry TCP
// and UDP?
//
//   auto r = CheckTCPAndUDP(dialer, listener, knownUDPUnsupportedReason);
//   if (r.TCPError) ...   // the start fails
//   if (r.UDPError) ...   // DNS goes through the fallback
//
// TCP is tried against several connectivity-check URLs at once (plain HTTP
// HEAD through the stream dialer), in rounds that repeat while the device
// itself has no route yet.  UDP is a DNS query through the packet listener
// to `udpCheckResolver`.  The call returns as soon as TCP is decided; a UDP
// answer still outstanding then is delivered later through the deferred
// verdict (deferred_udp.h).  When the client's data path has verdicts of its
// own (a leg selector), the verdict sources replace the probes.
//
// Every public address the check uses (its URLs, the resolver) is a setting
// read at each use, as are its timings.
//
// Thread-safety: every function may be called from any thread.  Hooks,
// settings, the device path denial and `singleServerRoute` are replaced
// atomically.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <utility>
#include <vector>

#include "core/config/transport/transport.h"
#include "platform/base/conn.h"
#include "platform/base/context.h"
#include "platform/base/errors.h"
#include "platform/base/result.h"
#include "platform/base/sync.h"
#include "platform/base/time.h"

namespace connectivity {

// ---- What the check measures ----

// Something that opens streams to "host:port" (a client, or a core's dial
// path).
class StreamDialer {
 public:
  virtual ~StreamDialer() = default;
  virtual base::Result<base::StreamConnPtr> DialStream(const base::Context& ctx, std::string_view address) const = 0;
};
using StreamDialerPtr = std::shared_ptr<const StreamDialer>;

// A stream dialer given as a function.
class FuncStreamDialer : public StreamDialer {
 public:
  using Fn = std::function<base::Result<base::StreamConnPtr>(const base::Context&, std::string_view)>;
  explicit FuncStreamDialer(Fn fn) : fn_(std::move(fn)) {}
  base::Result<base::StreamConnPtr> DialStream(const base::Context& ctx, std::string_view address) const override {
    return fn_(ctx, address);
  }

 private:
  Fn fn_;
};

// Packet listeners are the transport model's unconnected-socket listeners.
using PacketListener = config::PacketSocketListener;
using PacketListenerPtr = config::PacketSocketListenerPtr;

// A UDP verdict: one error value, the empty error meaning "UDP works".
using UDPVerdictChan = std::shared_ptr<base::Channel<base::Error>>;

// ---- Settings ----

// The TCP check targets, in order (plain-HTTP URLs).
std::vector<std::string> connectivityTestURLs();
void SetConnectivityTestURLs(std::vector<std::string> urls);

// The resolver every UDP check queries ("ip:port").
std::string udpCheckResolver();
void SetUDPCheckResolver(std::string address);

struct CheckTimings {
  base::Duration tcpBudget = std::chrono::seconds(25);
  // No new local-network round once this much time has passed.
  base::Duration retryWindow = std::chrono::seconds(10);
  base::Duration retryInterval = std::chrono::milliseconds(1500);
  // A round needs at least this much of the budget left.
  base::Duration retryMinBudget = std::chrono::seconds(5);
  // A platform path denial at least this old ends the rounds at once.
  base::Duration necpGiveUp = std::chrono::milliseconds(1500);
  base::Duration udpAttemptTimeout = std::chrono::seconds(2);
  // How long a deferred verdict (and a re-check) is awaited; non-positive
  // means the default.
  base::Duration deferredAwait = std::chrono::seconds(12);
};
CheckTimings checkTimings();
// Replaces the timings (tests shorten them).
void SetCheckTimings(const CheckTimings& t);

inline constexpr int kUDPAttempts = 4;
inline constexpr size_t kUDPReadBuffer = 512;
inline constexpr size_t kHTTPReadBuffer = 512;

// ---- Process-wide state ----

// Set by every core build: the current route has a single server, so the
// first "unreachable" answer of the TCP check is final.
extern std::atomic<bool> singleServerRoute;

// (stream dialer, budget) -> (verdict, answered).
using TCPVerdictSourceFn = std::function<std::pair<base::Error, bool>(const StreamDialerPtr&, base::Duration)>;
// (packet listener) -> (verdict channel, answered).
using UDPVerdictSourceFn = std::function<std::pair<UDPVerdictChan, bool>(const PacketListenerPtr&)>;
// The identity of a listener's UDP path: two listeners with the same kind
// and key send over the same path.
struct UDPPathIdentity {
  std::type_index kind = typeid(void);
  const void* key = nullptr;
  friend bool operator==(const UDPPathIdentity& a, const UDPPathIdentity& b) {
    return a.kind == b.kind && a.key == b.key;
  }
};
using UDPPathIdentityFn = std::function<std::optional<UDPPathIdentity>(const PacketListenerPtr&)>;
using LocalNetNoteFn = std::function<void(std::string_view note)>;

// Install a hook; an empty function removes it.
void SetTCPVerdictSource(TCPVerdictSourceFn fn);
void SetUDPVerdictSource(UDPVerdictSourceFn fn);
void SetUDPPathIdentity(UDPPathIdentityFn fn);
void SetLocalNetRetryNote(LocalNetNoteFn fn);

// Asks the UDP verdict source for `listener` (a panic counts as no answer).
std::pair<UDPVerdictChan, bool> askUDPVerdictSource(const PacketListenerPtr& listener);
// The UDP path identity of `listener`, or nullopt (no hook, no identity).
// Throws what the hook throws.
std::optional<UDPPathIdentity> udpPathIdentityOf(const PacketListenerPtr& listener);

// Handler of the method "SetDevicePathDenied": "1" (trimmed) records the
// start of a platform path denial unless one is recorded; anything else
// clears it.
void SetDevicePathDenied(std::string_view text);
// How long the denial has lasted at `now`; zero when there is none.
base::Duration devicePathDeniedAge(base::TimePoint now);

// ---- Checks ----

struct CheckResult {
  base::Error TCPError;
  base::Error UDPError;
};

// The whole check on a dialer and listener.  `knownUDPUnsupported` is the
// route's own reason for not carrying UDP, empty when UDP may work.  Errors
// are platform errors or plain errors.
CheckResult CheckTCPAndUDP(const StreamDialerPtr& dialer, const PacketListenerPtr& listener,
                           std::string_view knownUDPUnsupported);

// One UDP check: a DNS query for "com" to `resolver` ("ip:port") through a
// socket of `listener`, four attempts.
base::Error CheckUDPConnectivityWithDNS(const PacketListenerPtr& listener, std::string_view resolver);

// The TCP check: a HEAD request to every URL (staggered), the first success
// wins, within `budget`.
base::Error CheckTCPConnectivityWithHTTP(base::Duration budget, const StreamDialerPtr& dialer,
                                         const std::vector<std::string>& urls);

// One URL of the TCP check.
base::Error testTCPWithOneURL(const base::Context& ctx, const StreamDialerPtr& dialer, std::string_view url);

// The local-network retry rounds around `round` (called with the budget
// left): the error of the last round and whether a retry was needed.
struct RoundsResult {
  bool retried = false;
  base::Error err;
};
RoundsResult localNetRetryRounds(base::Duration budget, const std::function<base::Error(base::Duration)>& round);

// The no-route marker found in the error's text (lower-cased), or empty.  A
// text holding "remote error" is never a local no-route error.
std::string localNetUnreachableMark(const base::Error& err);
bool IsLocalNetUnreachable(const base::Error& err);

// The 21-byte DNS query the UDP check sends.
std::vector<uint8_t> udpCheckQuery();

// A platform error with code ERR_PROXY_SERVER_UDP_NOT_SUPPORTED.
base::Error udpUnsupportedError(std::string message, const base::Error& cause = base::Error());

// Whether a contained panic of the UDP probe should be logged (the first
// three, then at most one per 5 s).
bool forkPanicLogWanted();

}  // namespace connectivity
