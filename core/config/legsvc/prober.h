// The leg prober: does one leg of an engine pool carry traffic right now?
//
//   legProbeDeps d;                      // filled by the engine transport
//   d.dial = ...; d.listen = ...;
//   legProberPtr p = newLegProber(std::move(d));
//   legProbeResult r = p->probe(ctx, "leg-a", legProbeLight, 1);
//
// Three kinds of probe: light (one HTTP request to a generate_204 endpoint
// through the leg; any status line below 500 passes), UDP (a DNS query
// through the leg with a full-size datagram check beside it; udp_probe.h)
// and bulk (an HTTPS download from the backend through the leg, judged on
// throughput and stalls).  The prober keeps no state between probes; every
// probe closes what it opened on every exit, and a panic becomes a
// `cancelled` result.
//
// Thread-safety: any number of probes of any legs may run at once.
// `legProbeTrace` is shared between a probing task and the selector and
// guarded by its own mutex.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/conn.h"
#include "platform/base/context.h"
#include "platform/base/errors.h"
#include "platform/base/result.h"
#include "platform/base/time.h"

namespace config {

// ---- Kinds and results ----

// 0 light, 1 UDP, 2 bulk; any other value is served as a light probe.
using legProbeKind = int;
inline constexpr legProbeKind legProbeLight = 0;
inline constexpr legProbeKind legProbeUDP = 1;
inline constexpr legProbeKind legProbeBulk = 2;

struct legProbeResult {
  bool ok = false;
  bool hard = false;          // a definite failure that is not a timeout
  bool local = false;         // the device's own network failed
  bool cancelled = false;     // cancelled, closed, panicked or no dialer
  bool frozen = false;        // bulk: the body began and then stalled
  bool inconclusive = false;  // bulk: no verdict
  bool notEvidence = false;   // the error says nothing about the path
  base::Duration ttfb{};      // light: to the status line; UDP: to the DNS answer; bulk: to success
  int64_t rx = 0;             // bulk: bytes read from the leg connection(s)
  int64_t body = 0;           // bulk: response body bytes
  base::Error err;
  bool noResp = false;  // bulk: the request got no answer in time
  bool cut = false;     // bulk: stopped inside the headers or before the request was written
  bool silent = false;  // bulk: nothing at all came back
  std::string full;     // UDP: words of an inconclusive full-size check
};

// Offered by a leg's datagram socket whose far side resolves names itself
// (a proxy outbound's UDP): a datagram to a name leaves through the leg, and
// no lookup goes out beside it.
class legNamedSender {
 public:
  virtual ~legNamedSender() = default;
  virtual base::IoResult WriteToName(std::span<const uint8_t> data, std::string_view host, uint16_t port) = 0;
};

class legProber {
 public:
  virtual ~legProber() = default;
  virtual legProbeResult probe(const base::Context& ctx, std::string_view tag, legProbeKind kind, int attempt) = 0;
};
using legProberPtr = std::shared_ptr<legProber>;

// ---- Dependencies ----

struct legProbeDeps {
  // A TCP connection to "host:port" through the outbound `tag`.
  std::function<base::Result<base::StreamConnPtr>(const base::Context&, std::string_view address,
                                                  std::string_view tag)>
      dial;
  // An unconnected datagram socket through the outbound `tag`; each reply
  // carries the address it came from.
  std::function<base::Result<base::PacketSocketPtr>(const base::Context&, std::string_view tag)> listen;
  // The bulk probe's URL; "" when bulk probing is off.
  std::function<std::string()> bulkURL;
  // Product code for the bulk request's identity; may be empty.
  std::function<std::string()> productCode;
  // True for an error of the device's own network; may be empty.
  std::function<bool(const base::Error&)> localNetErr;
  // Whether the UDP probe runs the full-size check at all.
  bool fullSize = true;
  // Policy switch that turns the full-size check off per call; may be empty.
  std::function<bool()> fullOff;
  // Whether the full-size check may send its QUIC datagram through `tag`;
  // empty = allowed.
  std::function<bool(std::string_view tag)> quicOK;
};

// The one implementation.
class legProberImpl : public legProber, public std::enable_shared_from_this<legProberImpl> {
 public:
  explicit legProberImpl(legProbeDeps d) : d(std::move(d)) {}
  legProbeResult probe(const base::Context& ctx, std::string_view tag, legProbeKind kind, int attempt) override;

  legProbeResult light(const base::Context& ctx, std::string_view tag, int attempt);
  legProbeResult bulk(const base::Context& ctx, std::string_view tag);
  legProbeResult udp(const base::Context& ctx, std::string_view tag);     // udp_probe.cpp
  legProbeResult udpDNS(const base::Context& ctx, std::string_view tag);  // udp_probe.cpp

  // The shared failure classification.
  legProbeResult failed(const base::Context& ctx, const base::Error& err) const;
  legProbeResult lightFailed(const base::Context& ctx, const base::Error& err, base::TimePoint start) const;

  legProbeDeps d;
};

legProberPtr newLegProber(legProbeDeps d);

// True for an error the leg's own client marks as no failure of the path.
// Installed by the engine runtime at start; the default answers false.
void setLegNotEvidence(std::function<bool(const base::Error&)> fn);
bool legNotEvidence(const base::Error& err);

// ---- Settings (read at each use) ----

// The two light-probe targets ("host:port"; the path is /generate_204).
void setLegLightTargets(std::vector<std::string> targets);
std::vector<std::string> legLightTargets();
// The bulk probe's overall limit (8 s), tick (100 ms) and windows (body
// stall 4 s, request stall 5 s, final 3 s); tests shorten them.
extern std::atomic<int64_t> legBulkLimitMs;
extern std::atomic<int64_t> legBulkTickMs;
extern std::atomic<int64_t> legBulkBodyStallMs;
extern std::atomic<int64_t> legBulkReqStallMs;
extern std::atomic<int64_t> legBulkFinalStallMs;
// PEM trust anchors for the bulk probe's TLS instead of the system trust
// store ("" = the system store, the only value a normal run uses).  The
// server's name is checked either way; there is no unverified fallback.
void setLegBulkRootsPEM(std::string pem);

inline constexpr int64_t legBulkWireThreshold = 24576;
inline constexpr int64_t legBulkBodyThreshold = 32768;

// ---- Timeout tests ----

bool legDeadlineText(std::string_view text);
bool legQUICTimeoutText(std::string_view text);
bool legTimeoutText(std::string_view text);
bool legProbeIsDeadline(const base::Error& err);
bool legProbeIsTimeout(const base::Error& err);
// "no reply from the probe target in time"
const base::Error& legErrNoReply();

// ---- Per-probe options carried in the context ----

// bool: this bulk probe is an early confirmation.
extern const base::ContextKey legBulkEarlyKey;
// bool: the leg dial must use a carrier connection of its own.
extern const base::ContextKey legOwnCarrierKey;
// std::shared_ptr<legProbeTrace>.
extern const base::ContextKey legProbeTraceKey;

// ---- Probe trace and stage words ----

struct legConnStage {
  bool own = false, tcp = false, hop = false, muxed = false, shared = false, taken = false;
  bool waitKnown = false, waits = false;
  uint64_t rx = 0;
};

// Offered by a leg's stream connection that can tell where it stands.
class legConnStager {
 public:
  virtual ~legConnStager() = default;
  virtual legConnStage legStage() = 0;
};

class legProbeTrace {
 public:
  // Keeps the first connection that offers a stage view.
  void noteConn(const base::StreamConnPtr& c);
  // Keeps the last error.
  void noteErr(const base::Error& err);
  // The selector is done with the trace: nothing is kept any more.
  void drop();
  // The kept connection's stage (asked outside the lock).
  std::pair<legConnStage, bool> stage();
  base::Error rawErr();

 private:
  std::mutex mu;
  base::StreamConnPtr conn;  // guarded by mu
  base::Error raw;           // guarded by mu
  bool dropped = false;      // guarded by mu
};
using legProbeTracePtr = std::shared_ptr<legProbeTrace>;

// The trace in the context, or none.
legProbeTracePtr legTraceOf(const base::Context& ctx);

// Words for where a probe still in flight stands / how a finished one ended;
// one line, at most 60 characters, never failing ("stage unreadable").
std::string legLiveStage(std::string_view kind, const legProbeTracePtr& trace);
std::string legEndStage(std::string_view kind, const legProbeTracePtr& trace, const legProbeResult& r);
std::string legLiveWords(std::string_view kind, bool found, const legConnStage& st);
std::string legEndWords(const base::Error& raw, const legProbeResult& r);
std::string legStageCut(std::string_view text);

}  // namespace config
