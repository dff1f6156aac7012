/*
 * Downloads a test URL through one leg and judges from byte counts and pauses whether the leg
 * carries bulk data. A detached task makes the request, while the connection wrappers and that
 * task record progress in a shared state. The loop in the probe wakes on the task's outcome, on a
 * tick or at the deadline, and turns that state into a result. One wrapper sits below TLS and
 * counts wire bytes; the other sits above it and sees the request and response in plain form. The
 * state is reference-counted because the task can outlive the call.
 */
#include <fmt/format.h>

#include <mutex>

#include "core/config/controlplane/refetch.h"
#include "core/config/legsvc/leg_text.h"
#include "core/config/legsvc/prober.h"
#include "core/useragent/useragent.h"
#include "platform/base/sync.h"
#include "platform/base/task.h"
#include "platform/http/client.h"
#include "platform/http/tls.h"
#include "platform/http/transport.h"

namespace config {

namespace {

// Least number of wire bytes before a pause in the body may be called frozen; with 3000 B
// received, a pause does not count as that.
constexpr int64_t kLegBulkFloor = 4096;

std::mutex legBulkRootsMu;
std::string legBulkRoots;  // guarded by legBulkRootsMu

// The count must keep the clock and unit of base::Now(), because the judging code rebuilds a time
// point from it.
int64_t legBulkNowNs() { return base::Now().time_since_epoch().count(); }

// What the connection wrappers, the request task and the judging loop share.
struct legBulkState {
  // Taken below TLS, so handshake and record overhead count here but not in `body`.
  std::atomic<int64_t> wire{0};
  std::atomic<int64_t> lastRead{0};  // steady ns
  std::atomic<int64_t> body{0};
  std::atomic<bool> bodyStarted{false};
  std::atomic<int64_t> writtenAt{0};  // steady ns, 0 = not yet
  std::atomic<bool> firstByte{false};
  std::mutex mu;
  base::Error dialErr;  // guarded by mu

  // Both thresholds must be met, so wire bytes alone do not prove a body was delivered.
  bool done() const { return wire.load() >= legBulkWireThreshold && body.load() >= legBulkBodyThreshold; }
  // A written request already counts as something, even if no answer follows.
  bool nothing() const { return wire.load() == 0 && writtenAt.load() == 0 && !firstByte.load(); }
};

// Counts every byte read from a leg connection.
class legCountConn : public base::WrappedConn {
 public:
  legCountConn(base::StreamConnPtr c, std::shared_ptr<legBulkState> st) : WrappedConn(std::move(c)), st_(std::move(st)) {}
  base::IoResult Read(std::span<uint8_t> buf) override {
    auto r = WrappedConn::Read(buf);
    // Only a read that brings data moves lastRead; an end or an error must not pass for progress.
    if (r.n > 0) {
      st_->wire += int64_t(r.n);
      st_->lastRead.store(legBulkNowNs());
    }
    return r;
  }

 private:
  std::shared_ptr<legBulkState> st_;
};

// The TLS connection as the request sees it: its first completed write is
// the request written, its first byte read the first response byte.
class legTraceConn : public base::WrappedConn {
 public:
  legTraceConn(base::StreamConnPtr c, std::shared_ptr<legBulkState> st) : WrappedConn(std::move(c)), st_(std::move(st)) {}
  base::IoResult Read(std::span<uint8_t> buf) override {
    auto r = WrappedConn::Read(buf);
    if (r.n > 0) st_->firstByte.store(true);
    return r;
  }
  base::IoResult Write(std::span<const uint8_t> data) override {
    auto r = WrappedConn::Write(data);
    if (!r.err) {
      int64_t zero = 0;
      // The exchange succeeds only from 0, so later writes leave the first time in place. `zero`
      // is a local since a failed exchange overwrites it.
      st_->writtenAt.compare_exchange_strong(zero, legBulkNowNs());
    }
    return r;
  }

 private:
  std::shared_ptr<legBulkState> st_;
};

// An error with status 0 means no response was obtained; an error beside a 2xx status means the
// body broke off.
struct legBulkOutcome {
  int status = 0;
  base::Error err;
};

std::string legBulkPhase(const legBulkState& st) {
  // Tests run from the furthest stage back, so the first match is the latest stage reached.
  if (st.firstByte.load() && !st.bodyStarted.load()) return "request written, response begun, headers incomplete";
  if (st.firstByte.load()) return "request written, response begun";
  if (st.writtenAt.load() != 0) return "request written";
  return "request not written";
}

}  // namespace

// Each probe copies the roots when it starts, so a change reaches later probes and not one under
// way.
void setLegBulkRootsPEM(std::string pem) {
  std::lock_guard lk(legBulkRootsMu);
  legBulkRoots = std::move(pem);
}

// Gives ok once enough data has arrived, frozen when a body stalls midway, and otherwise an
// inconclusive result or whatever failed() makes of the error.
legProbeResult legProberImpl::bulk(const base::Context& ctx, std::string_view tagIn) {
  using namespace std::chrono;
  const std::string url = d.bulkURL ? d.bulkURL() : "";
  if (url.empty() || !d.dial) {
    legProbeResult r;
    r.inconclusive = true;
    r.err = base::NewError("bulk probe is off");
    return r;
  }
  const std::string tag(tagIn);
  const base::TimePoint start = base::Now();
  // Set through the context, this lets a fully silent leg be reported after the request stall
  // window instead of at the deadline.
  const bool early = [&] {
    const bool* e = ctx.ValueAs<bool>(&legBulkEarlyKey);
    return e && *e;
  }();
  auto [child, cancel] = base::WithCancel(ctx);
  // Cancels the child context on every return path, which tells the detached request to stop once
  // a verdict is reached.
  struct canceller {
    base::CancelFunc c;
    ~canceller() { c(); }
  } cancelOnExit{cancel};

  auto st = std::make_shared<legBulkState>();
  // Starting from the probe's start makes idle times meaningful before the first byte; a 0 would
  // read as a huge pause.
  st->lastRead.store(start.time_since_epoch().count());
  std::string roots;
  {
    std::lock_guard lk(legBulkRootsMu);
    roots = legBulkRoots;
  }
  http::TransportOptions topts;
  // Copied so that the callback does not capture `this`, since the detached task holds the
  // transport and may run after this call.
  auto dial = d.dial;
  topts.dial = [dial, tag, st](const base::Context& c, std::string_view addr) -> base::Result<base::StreamConnPtr> {
    auto conn = dial(c, addr, tag);
    if (!conn.ok()) {
      // The dial error is stored apart from the client's own error so that the loop can judge it
      // first.
      std::lock_guard lk(st->mu);
      st->dialErr = conn.error();
      return conn.error();
    }
    return base::StreamConnPtr(std::make_shared<legCountConn>(*conn, st));
  };
  topts.tlsClient = [roots, st](const base::Context& c, base::StreamConnPtr raw,
                                const std::string& serverName) -> base::Result<base::StreamConnPtr> {
    http::TLSClientConfig cfg;
    cfg.serverName = serverName;
    cfg.rootsPEM = roots;
    auto tls = http::TLSClient(c, std::move(raw), cfg);
    if (!tls.ok()) return tls.error();
    return base::StreamConnPtr(std::make_shared<legTraceConn>(*tls, st));
  };
  auto req = http::NewRequest(child, "GET", url);
  if (!req.ok()) {
    legProbeResult r;
    r.inconclusive = true;
    r.err = req.error();
    return r;
  }
  useragent::ClientIdentity id = useragent::currentClientIdentity(d.productCode ? d.productCode() : "");
  // Asks for an uncompressed body, so that body bytes stay comparable with wire bytes.
  req->header.Set("Accept-Encoding", "identity");
  if (!id.productCode.empty()) req->header.Set("Product-Code", id.productCode);
  req->header.Set("User-Agent", id.userAgent);

  // Room for one outcome lets the task hand over its result and finish even when nobody is
  // receiving any more.
  auto outcome = std::make_shared<base::Channel<legBulkOutcome>>(1);
  auto client = std::make_shared<http::Client>(http::ClientOptions{
      std::make_shared<http::Transport>(topts), reconnectNoCrossHostRedirect, base::Duration::zero(), nullptr});
  base::Task task = base::spawn("leg-bulk", [client, request = std::move(*req), st, outcome]() mutable {
    legBulkOutcome o;
    try {
      auto resp = client->Do(std::move(request));
      if (!resp.ok()) {
        o.err = resp.error();
      } else if ((*resp)->statusCode < 200 || (*resp)->statusCode > 299) {
        o.status = (*resp)->statusCode;
        (*resp)->body->Close();
      } else {
        o.status = (*resp)->statusCode;
        st->bodyStarted.store(true);
        std::vector<uint8_t> buf(16384);
        for (;;) {
          auto r = (*resp)->body->Read(buf);
          // Bytes are counted before the error is looked at, since one read can bring both the
          // last data and the end.
          if (r.n > 0) st->body += int64_t(r.n);
          if (r.err) {
            if (!base::errors::Is(r.err, base::ErrEOF())) o.err = r.err;
            break;
          }
        }
        (*resp)->body->Close();
      }
    } catch (...) {
      // An exception becomes an outcome, so the loop hears of it at once and need not wait for the
      // deadline.
      o = legBulkOutcome{0, base::Errorf("bulk probe panicked: {}", base::currentExceptionText())};
    }
    outcome->TrySend(std::move(o));
  });
  if (task.Joinable()) task.Detach();

  auto success = [&] {
    legProbeResult r;
    r.ok = true;
    r.ttfb = base::Now() - start;
    r.rx = st->wire.load();
    r.body = st->body.load();
    return r;
  };
  auto sinceNs = [](int64_t ns) { return base::Now() - base::TimePoint(base::Duration(ns)); };
  // The request check: no answer (or a stop inside the headers) for the
  // window.
  auto requestCheck = [&](base::Duration window, bool atDeadline) -> std::optional<legProbeResult> {
    // bodyStarted is set only for a 2xx response, after the client has returned it, so a first
    // byte without it means the headers are still incomplete.
    const bool inHeaders = st->firstByte.load() && !st->bodyStarted.load();
    const bool written = st->writtenAt.load() != 0;
    // Applies only once the request is written or wire bytes have come in; a leg with neither is
    // left to the silence check.
    if (!((!st->firstByte.load() || inHeaders) && (written || st->wire.load() > 0))) return std::nullopt;
    // Idle time runs from the later event: with a read at 2 s and the write at 5 s, the idle time
    // at 8 s is 3 s.
    int64_t ref = std::max(st->lastRead.load(), st->writtenAt.load());
    base::Duration idle = sinceNs(ref);
    if (idle < window) return std::nullopt;
    const int64_t rx = st->wire.load();
    std::string words;
    if (!atDeadline) {
      if (inHeaders) {
        words = fmt::format("the response stopped inside its headers after {} B (nothing for {})", rx, legDur(window));
      } else if (written) {
        words = fmt::format("no answer to the request in {} ({} B so far)", legDur(window), rx);
      } else {
        words = fmt::format("the TLS handshake stopped after {} B", rx);
      }
    } else {
      std::string idleText = legDur(duration_cast<seconds>(idle));
      std::string limitText = legDur(milliseconds(legBulkLimitMs.load()));
      if (inHeaders) {
        words = fmt::format("the response stopped inside its headers after {} B (nothing for {} at the {} deadline)", rx,
                            idleText, limitText);
      } else if (written) {
        words = fmt::format("no answer to the request in {} at the {} deadline ({} B so far)", idleText, limitText, rx);
      } else {
        words = fmt::format("the TLS handshake stopped after {} B (nothing for {} at the {} deadline)", rx, idleText,
                            limitText);
      }
    }
    legProbeResult r;
    r.inconclusive = true;
    r.noResp = true;
    // A stop inside the handshake or the headers is a cut; a written request with no answer at all
    // is not.
    r.cut = inHeaders || !written;
    r.rx = rx;
    r.err = base::NewError(words);
    return r;
  };
  auto progressCheck = [&]() -> std::optional<legProbeResult> {
    // Frozen needs a started body, the floor reached, the thresholds not yet met and a full stall
    // window without a read.
    if (st->bodyStarted.load() && st->wire.load() >= kLegBulkFloor && !st->done() &&
        sinceNs(st->lastRead.load()) >= milliseconds(legBulkBodyStallMs.load())) {
      legProbeResult r;
      r.frozen = true;
      r.rx = st->wire.load();
      r.body = st->body.load();
      r.err = base::Errorf("stalled after {} B ({} B of the body)", r.rx, r.body);
      return r;
    }
    if (auto r = requestCheck(milliseconds(legBulkReqStallMs.load()), false)) return r;
    if (early && st->nothing() && base::Now() - start >= milliseconds(legBulkReqStallMs.load())) {
      legProbeResult r;
      r.inconclusive = true;
      r.silent = true;
      r.err = base::Errorf("nothing came back through the leg in {}", legDur(milliseconds(legBulkReqStallMs.load())));
      return r;
    }
    return std::nullopt;
  };

  // The deadline is fixed here, so changing the limit during a probe does not move it.
  const base::TimePoint limitAt = start + milliseconds(legBulkLimitMs.load());
  base::TimePoint nextTick = start + milliseconds(legBulkTickMs.load());
  for (;;) {
    // Looks at the caller's context and not the child, so a cancelled caller is reported as such
    // before any verdict on the leg.
    if (base::Error e = ctx.Err()) return failed(ctx, e);
    auto o = outcome->RecvUntil(std::min(nextTick, limitAt));
    if (o) {
      const bool ok2xx = o->status >= 200 && o->status <= 299;
      // A clean 2xx end is not enough: a body below the thresholds is reported as short and
      // inconclusive.
      if (!o->err && ok2xx && st->done()) return success();
      if (base::Error e = ctx.Err()) return failed(ctx, e);
      legProbeResult r;
      r.inconclusive = true;
      r.rx = st->wire.load();
      if (!o->err && ok2xx) {
        r.err = base::Errorf("a short complete body ({} B; {} B on the wire)", st->body.load(), r.rx);
        return r;
      }
      if (!o->err) {
        r.err = base::Errorf("HTTP {}", o->status);
        return r;
      }
      base::Error dialErr;
      {
        std::lock_guard lk(st->mu);
        dialErr = st->dialErr;
      }
      if (dialErr) {
        legProbeResult dr = failed(ctx, dialErr);
        // Only a dial failure that is local or a cancellation ends the matter here; others go on
        // to the general handling below.
        if (dr.local || dr.cancelled) {
          dr.rx = r.rx;
          return dr;
        }
      }
      // If the connection breaks after both thresholds were met, the leg has already shown what
      // was asked.
      if (st->done()) return success();
      legProbeResult f = failed(ctx, o->err);
      r.err = o->err;
      // Silence is claimed only if no progress was recorded and failed() did not put the error
      // down to another cause.
      r.silent = st->nothing() && !f.notEvidence && !f.local && !f.cancelled;
      return r;
    }
    base::TimePoint now = base::Now();
    if (now >= limitAt) {
      if (auto r = progressCheck()) return *r;
      if (st->done()) return success();
      // Last try with the final stall window, whose wording names the deadline; what is still
      // undecided gets the general text below.
      if (auto r = requestCheck(milliseconds(legBulkFinalStallMs.load()), true)) return *r;
      legProbeResult r;
      r.inconclusive = true;
      r.rx = st->wire.load();
      r.silent = st->nothing();
      auto idle = duration_cast<milliseconds>(sinceNs(st->lastRead.load()));
      // Rounds to the nearest 100 ms: 1234 becomes 1200 and 1250 becomes 1300.
      idle = milliseconds((idle.count() + 50) / 100 * 100);
      r.err = base::Errorf("no verdict in {} ({} B so far, nothing for {}, {})",
                           legDur(milliseconds(legBulkLimitMs.load())), r.rx, legDur(idle), legBulkPhase(*st));
      return r;
    }
    if (now >= nextTick) {
      nextTick += milliseconds(legBulkTickMs.load());
      // Success does not wait for the end of the body; returning cancels the rest of the download.
      if (st->done()) return success();
      if (auto r = progressCheck()) return *r;
    }
  }
}

}  // namespace config
