/*
 * Runs the light probe of a leg, sorts probe failures into classes and keeps the trace that tells
 * where a probe stands. probe() dispatches on the kind; once light() has a dialer, its failures go
 * through lightFailed(), which refines the verdict of failed(). Targets and the not-evidence
 * callback are process-wide, guarded by one mutex and copied out before use. The trace travels in
 * the context: light() notes its connection and errors there, and another task may read or drop it
 * meanwhile.
 */
#include "core/config/legsvc/prober.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <mutex>

#include "core/config/legsvc/leg_text.h"
#include "platform/base/task.h"

namespace config {

const base::ContextKey legBulkEarlyKey{"leg bulk early"};
const base::ContextKey legOwnCarrierKey{"leg own carrier"};
const base::ContextKey legProbeTraceKey{"leg probe trace"};

std::atomic<int64_t> legBulkLimitMs{8000};
std::atomic<int64_t> legBulkTickMs{100};
std::atomic<int64_t> legBulkBodyStallMs{4000};
std::atomic<int64_t> legBulkReqStallMs{5000};
std::atomic<int64_t> legBulkFinalStallMs{3000};

namespace {

// A QUIC time-out reported sooner than this after the probe's start counts as a hard failure in
// lightFailed.
constexpr int64_t kLegLightFastTimeoutMs = 3000;
constexpr size_t kLegLightLineLimit = 512;

std::mutex legProberSettingsMu;
// Public connectivity-check hosts that answer /generate_204 over plain HTTP.
std::vector<std::string> legProberLightTargets = {"connectivitycheck.gstatic.com:80",
                                                  "www.google.com:80"};  // guarded by legProberSettingsMu
std::function<bool(const base::Error&)> legProberNotEvidence;            // guarded by legProberSettingsMu

bool legProberHas(std::string_view s, std::string_view what) { return s.find(what) != std::string_view::npos; }

// The status code of an HTTP status line ("HTTP/1.1 204 No Content"), or -1.
int legProberStatus(std::string_view line) {
  size_t sp = line.find(' ');
  // Three characters must follow the space: in "HTTP/1.0 204" the space is at 8 and 8 + 4 equals
  // the length 12, so it just fits.
  if (sp == std::string_view::npos || sp + 4 > line.size()) return -1;
  int code = 0;
  for (size_t i = sp + 1; i < sp + 4; ++i) {
    if (line[i] < '0' || line[i] > '9') return -1;
    code = code * 10 + (line[i] - '0');
  }
  return code;
}

}  // namespace

void setLegLightTargets(std::vector<std::string> targets) {
  std::lock_guard lk(legProberSettingsMu);
  legProberLightTargets = std::move(targets);
}

std::vector<std::string> legLightTargets() {
  std::lock_guard lk(legProberSettingsMu);
  return legProberLightTargets;
}

void setLegNotEvidence(std::function<bool(const base::Error&)> fn) {
  std::lock_guard lk(legProberSettingsMu);
  legProberNotEvidence = std::move(fn);
}

bool legNotEvidence(const base::Error& err) {
  // The callback is copied and then run without the lock, so it may itself call the setters here;
  // under the non-recursive mutex that would deadlock.
  std::function<bool(const base::Error&)> fn;
  {
    std::lock_guard lk(legProberSettingsMu);
    fn = legProberNotEvidence;
  }
  return fn && err && fn(err);
}

const base::Error& legErrNoReply() {
  // One shared object, built on first use, that legProbeIsDeadline can match with errors::Is.
  static const base::Error e = base::errors::Sentinel("no reply from the probe target in time");
  return e;
}

// ---- Timeout tests ----

bool legDeadlineText(std::string_view text) {
  // The match is case-sensitive, so callers lower the text first, as legProbeIsDeadline does.
  return legProberHas(text, "i/o timeout") || legProberHas(text, "deadline exceeded") ||
         legProberHas(text, "timed out");
}

bool legQUICTimeoutText(std::string_view text) {
  return legProberHas(text, "timeout: no recent network activity") ||
         legProberHas(text, "timeout: handshake did not complete in time");
}

bool legTimeoutText(std::string_view text) { return legDeadlineText(text) || legQUICTimeoutText(text); }

bool legProbeIsDeadline(const base::Error& err) {
  if (!err) return false;
  if (base::errors::Is(err, base::ErrDeadlineExceeded()) || base::errors::Is(err, base::ErrTimeout()) ||
      base::errors::Is(err, legErrNoReply()) || base::IsTimeout(err)) {
    return true;
  }
  // Catches time-outs that carry only words and no recognisable error type.
  return legDeadlineText(legLower(err.Text()));
}

// Wider than legProbeIsDeadline by the QUIC texts; lightFailed needs the two apart to find a
// time-out that is QUIC's own.
bool legProbeIsTimeout(const base::Error& err) {
  if (!err) return false;
  return legProbeIsDeadline(err) || legQUICTimeoutText(legLower(err.Text()));
}

// ---- Classification ----

legProbeResult legProberImpl::failed(const base::Context& ctx, const base::Error& errIn) const {
  legProbeResult r;
  // No error at all is taken as silence: the no-reply error with every flag false, which is a soft
  // failure.
  if (!errIn) {
    r.err = legErrNoReply();
    return r;
  }
  const base::Error& err = errIn;
  r.notEvidence = legNotEvidence(err);
  // Read once, so the cancelled and hard decisions below see the same state of the context.
  base::Error cerr = ctx.Err();
  std::string lower = legLower(err.Text());
  // The classes exclude each other in this order: cancelled, then local, then hard. "connection
  // refused" is hard under a live context, but neither hard nor local if the context was
  // cancelled, and not hard if its deadline passed, since the failure may then come from the
  // probe's own end.
  r.cancelled = base::errors::Is(cerr, base::ErrCanceled()) || base::errors::Is(err, base::ErrCanceled()) ||
                err.Text() == "xray: the leg selector is closed" || legProberHas(lower, "transport closed");
  if (!r.cancelled) {
    r.local = d.localNetErr && d.localNetErr(err);
    if (!r.local && !cerr) r.hard = !legProbeIsTimeout(err);
  }
  r.err = err;
  return r;
}

legProbeResult legProberImpl::lightFailed(const base::Context& ctx, const base::Error& err,
                                          base::TimePoint start) const {
  legProbeResult r = failed(ctx, err);
  // failed() treats a QUIC time-out as soft. Here it turns hard if it came within 3000 ms of the
  // start: after 1 s it is hard, after 4 s it stays soft. A text that also matches a deadline
  // stays soft.
  if (!r.hard && !r.local && !r.cancelled && !ctx.Err() && err && !legProbeIsDeadline(err) &&
      legQUICTimeoutText(legLower(err.Text())) &&
      base::Now() - start < base::milliseconds(kLegLightFastTimeoutMs)) {
    r.hard = true;
  }
  return r;
}

// ---- Dispatch ----

legProbeResult legProberImpl::probe(const base::Context& ctx, std::string_view tag, legProbeKind kind,
                                    int attempt) {
  // Anything thrown below, also by the injected callbacks, ends as a cancelled result with hard
  // and local false, so it does not count as a failure of the leg.
  try {
    // An ended context returns before any dial: cancellation gives a cancelled result, a passed
    // deadline a soft one.
    if (base::Error e = ctx.Err()) return failed(ctx, e);
    switch (kind) {
      case legProbeUDP:
        return udp(ctx, tag);
      case legProbeBulk:
        return bulk(ctx, tag);
      default:
        return light(ctx, tag, attempt);
    }
  } catch (...) {
    legProbeResult r;
    r.cancelled = true;
    r.err = base::Errorf("probe panicked: {}", base::currentExceptionText());
    return r;
  }
}

legProberPtr newLegProber(legProbeDeps d) { return std::make_shared<legProberImpl>(std::move(d)); }

// ---- Light probe ----

legProbeResult legProberImpl::light(const base::Context& ctx, std::string_view tag, int attempt) {
  if (!d.dial) {
    legProbeResult r;
    r.cancelled = true;
    r.err = base::NewError("leg prober: no dialer");
    return r;
  }
  std::vector<std::string> targets = legLightTargets();
  // Keeps the modulo below from dividing by zero when the list is empty; the dialer then gets ""
  // as its address.
  if (targets.empty()) targets.push_back("");
  // Attempts count from 1 and anything lower is treated as 1. With two targets, attempts 0, 1, 2
  // and 3 pick indexes 0, 0, 1 and 0.
  const std::string target = targets[size_t(std::max(attempt, 1) - 1) % targets.size()];
  std::string host = target;
  if (auto hp = base::SplitHostPort(target); hp.ok()) host = hp->first;

  // Taken before the dial, so ttfb includes connection setup and the fast QUIC limit is measured
  // from here.
  const base::TimePoint start = base::Now();
  legProbeTracePtr trace = legTraceOf(ctx);

  auto dialed = d.dial(ctx, target, tag);
  if (!dialed.ok()) {
    if (trace) trace->noteErr(dialed.error());
    return lightFailed(ctx, dialed.error(), start);
  }
  base::StreamConnPtr conn = *dialed;
  if (trace) trace->noteConn(conn);
  // Closes the connection when the context ends, so a Write or Read still waiting on it can
  // return.
  auto stop = base::AfterFunc(ctx, [conn] { conn->Close(); });
  // Runs on every return below: first unhooks the context callback, then closes. If the callback
  // has already fired, Close is called a second time.
  struct closer {
    base::StreamConnPtr c;
    std::function<bool()> stop;
    ~closer() {
      stop();
      c->Close();
    }
  } closeOnExit{conn, stop};
  if (auto dl = ctx.GetDeadline()) conn->SetDeadline(dl);

  std::string req = "GET /generate_204 HTTP/1.1\r\nHost: " + host +
                    "\r\nConnection: close\r\nUser-Agent: curl/8\r\n\r\n";
  auto w = conn->Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(req.data()), req.size()));
  if (w.err) {
    if (trace) trace->noteErr(w.err);
    return lightFailed(ctx, w.err, start);
  }

  // One line, at most 512 bytes of the connection.
  std::string line;
  base::Error rerr;
  uint8_t buf[kLegLightLineLimit];
  while (line.size() < kLegLightLineLimit) {
    // Asks only for what is still missing, so the line never grows past 512 bytes and buf is never
    // overrun.
    size_t want = kLegLightLineLimit - line.size();
    auto rr = conn->Read(std::span<uint8_t>(buf, want));
    // Bytes are used before the error is looked at, because one read can deliver the last bytes
    // together with the end of the stream.
    if (rr.n > 0) {
      std::string_view got(reinterpret_cast<const char*>(buf), rr.n);
      size_t nl = got.find('\n');
      if (nl != std::string_view::npos) {
        // The line feed is kept and counted, so "HTTP/1.0\r\n" is reported as 10 bytes.
        line.append(got.substr(0, nl + 1));
        break;
      }
      line.append(got);
    }
    if (rr.err) {
      rerr = rr.err;
      break;
    }
  }
  // A full line without its line feed is a reply too, just not HTTP: it
  // reads as one (below), not as the reader's own error.

  if (line.size() >= 12 && line.rfind("HTTP/", 0) == 0) {
    // A server error is an answer from somewhere, but not a working path to
    // the target: a leg that only reaches a failing front is not live.
    int code = legProberStatus(line);
    // Only 5xx fails; a 404 still proves that the target was reached through the leg.
    if (code >= 500 && code <= 599) {
      base::Error e = base::Errorf("the probe target answered HTTP {}", code);
      if (trace) trace->noteErr(e);
      return lightFailed(ctx, e, start);
    }
    legProbeResult r;
    r.ok = true;
    r.ttfb = base::Now() - start;
    return r;
  }
  // Noted before the error is reworded below, so the trace keeps the reader's own error.
  if (trace && rerr) trace->noteErr(rerr);
  base::Error e;
  bool eof = rerr && base::errors::Is(rerr, base::ErrEOF());
  // Bytes that are no status line are a bad reply, whether a line feed, the 512-byte limit or the
  // end of the stream stopped the reading. An end without bytes is a close, and other errors pass
  // unchanged so that a time-out stays recognisable.
  if (!rerr || (eof && !line.empty())) {
    e = base::Errorf("unexpected reply to the probe ({} bytes, no HTTP status line)", line.size());
  } else if (eof) {
    // When the local-network check claims the end of stream, the original error is kept so that
    // failed() can recognise it again.
    e = (d.localNetErr && d.localNetErr(rerr)) ? rerr : base::NewError("the connection was closed before any reply");
  } else {
    e = rerr;
  }
  return lightFailed(ctx, e, start);
}

// ---- Trace ----

void legProbeTrace::noteConn(const base::StreamConnPtr& c) {
  // A connection without a stage view does not take the slot, so a later one that has it can still
  // be kept.
  if (!c || !dynamic_cast<legConnStager*>(c.get())) return;
  std::lock_guard lk(mu);
  if (dropped || conn) return;
  conn = c;
}

void legProbeTrace::noteErr(const base::Error& err) {
  if (!err) return;
  std::lock_guard lk(mu);
  if (dropped) return;
  raw = err;
}

void legProbeTrace::drop() {
  std::lock_guard lk(mu);
  // Never reset: a probe still running after this can no longer put a connection back and keep it
  // alive.
  dropped = true;
  conn.reset();
  raw = base::Error();
}

std::pair<legConnStage, bool> legProbeTrace::stage() {
  base::StreamConnPtr c;
  {
    std::lock_guard lk(mu);
    // The copy keeps the connection alive even if drop() runs now, and legStage() is called
    // unlocked so it cannot hold up noteErr or drop.
    c = conn;
  }
  auto* s = c ? dynamic_cast<legConnStager*>(c.get()) : nullptr;
  if (!s) return {legConnStage{}, false};
  return {s->legStage(), true};
}

base::Error legProbeTrace::rawErr() {
  std::lock_guard lk(mu);
  return raw;
}

legProbeTracePtr legTraceOf(const base::Context& ctx) {
  if (const auto* p = ctx.ValueAs<legProbeTracePtr>(&legProbeTraceKey)) return *p;
  return nullptr;
}

}  // namespace config
