#include <fmt/format.h>

#include <charconv>

#include "core/config/awg/awg_registry.h"
#include "core/config/routelog/routelog.h"
#include "core/config/supervision/reconnect_log.h"
#include "core/config/xraycore/mux_halfclose.h"
#include "core/config/xraycore/xray_stream_conn.h"
#include "core/config/xraycore/xray_transport.h"
#include "core/connectivity/connectivity.h"
#include "platform/base/netaddr.h"
#include "core/config/legsvc/prober.h"
#include "platform/engine/flow.h"
#include "platform/engine/hysteria/client.h"
#include "platform/engine/router.h"

namespace config {

base::Result<engine::Destination> xrayTCPDestination(std::string_view address) {
  auto hp = base::SplitHostPort(address);
  if (!hp) return hp.error();
  auto invalid = [&] { return base::NewError(fmt::format("xray: invalid address \"{}\"", address)); };
  const auto& [host, portText] = *hp;
  int port = 0;
  auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  if (host.empty() || portText.empty() || ec != std::errc() || end != portText.data() + portText.size() || port < 1 ||
      port > 65535) {
    return invalid();
  }
  return engine::Destination{engine::Network::kTCP, std::string(host), static_cast<uint16_t>(port)};
}

std::string xrayErrCause(const base::Error& err) {
  if (!err || base::IsTimeout(err)) return "hello";
  std::string low = err.Text();
  for (auto& c : low) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (std::string_view w : {"deadline exceeded", "i/o timeout", "timed out", "timeout: no recent network activity"}) {
    if (low.find(w) != std::string::npos) return "hello";
  }
  return "rst";
}

// ---- Tracker ----

void xrayErrTracker::SubmitError(const base::Error& err) {
  if (!err) return;
  {
    std::lock_guard lk(mu_);
    if (err_) return;
    err_ = err;
  }
  // Whatever follows, the error counts as handled afterwards.
  struct settle {
    xrayErrTracker* tr;
    ~settle() { tr->errSettled(); }
  } settled{this};
  auto t = t_.lock();
  if (!t) return;
  noteOutboundError(*t, err);
  if (abandoned_.load() || xrayErrNotLegEvidence(err)) return;
  auto sel = t->legSel();
  // A local network without a route says nothing about the leg: with a
  // selector it is a suspicion of its own kind.
  if (!leg_.empty() && sel && !connectivity::localNetUnreachableMark(err).empty()) {
    bool expected = false;
    if (judged_.compare_exchange_strong(expected, true)) sel->onSuspect(leg_, "local", "outbound error: " + err.Text(), {});
    return;
  }
  if (auto* awg = base::errors::As<xrayAWGLegError>(err)) {
    // A name that did not resolve says nothing about the leg.
    if (awg->Kind == "resolve") return;
    // An AmneziaWG leg that is down is the selector's to weigh.
    if (xrayAWGLegDown(err) && !leg_.empty() && sel) {
      bool expected = false;
      if (!gotData_.load() && judged_.compare_exchange_strong(expected, true)) {
        sel->onSuspect(leg_, "probe", err.Text(), since());
      }
      return;
    }
  }
  noteLegFailureAs("outbound error: " + err.Text(), xrayErrCause(err));
}

void xrayErrTracker::errSettled() {
  std::function<void()> fn;
  {
    std::lock_guard lk(mu_);
    errDone_.store(true);
    fn = onErr_;
  }
  if (fn) fn();
}

void xrayErrTracker::setOnErr(std::function<void()> fn) {
  std::lock_guard lk(mu_);
  onErr_ = std::move(fn);
}

void xrayErrTracker::noteLegFailureAs(std::string_view why, std::string_view cause) {
  auto t = t_.lock();
  if (!t || leg_.empty() || gotData_.load()) return;
  bool expected = false;
  if (!judged_.compare_exchange_strong(expected, true)) return;
  t->noteLegFailure(inst_.lock(), leg_, dest_, why, bg_, cause, since());
}

void xrayErrTracker::noteData() {
  bool expected = false;
  if (!gotData_.compare_exchange_strong(expected, true)) return;
  if (leg_.empty()) return;
  if (auto t = t_.lock()) t->noteLegSuccess(inst_.lock(), leg_);
}

void xrayErrTracker::noteWrite() {
  int64_t zero = 0;
  wroteAt_.compare_exchange_strong(zero, base::Now().time_since_epoch().count());
}

base::TimePoint xrayErrTracker::since() const {
  const int64_t w = wroteAt_.load();
  return w != 0 ? base::TimePoint(base::Duration(w)) : dialAt_;
}

bool xrayErrTracker::legAnsweredSince(base::TimePoint t) {
  auto tr = t_.lock();
  return tr && !leg_.empty() && tr->legs.answeredSince(leg_, t);
}

base::Error xrayErrTracker::get() {
  std::lock_guard lk(mu_);
  return err_;
}

bool xrayErrNotLegEvidence(const base::Error& err) {
  // The Hysteria client's stream limit and its server's refusal of one
  // target say nothing against the path; nor does an AmneziaWG leg's own
  // abort (its reset while coming up, or its close).
  if (engine::hysteria::IsNotPathFailure(err) || awgLegOwnAbort(err)) return true;
  // A probe reads its connection, whose error carries the outbound's.
  base::Error oe = xrayOutboundErrOf(err);
  return oe && xrayErrNotLegEvidence(oe);
}

// ---- Transport: errors and leg health ----

void xrayTransport::noteOutboundError(const base::Error& err, const std::weak_ptr<xrayInstance>* from) {
  int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
  {
    // Under the lock a rebuild swaps the instance and clears the stamp
    // under: an error of the instance it retired either came before (and
    // its stamp is cleared) or sees that it is no longer the live one.  The
    // origin is compared by owner, never locked: a last reference dropped
    // here would close the old instance on its own task.
    std::shared_lock lk(mu);
    if (from && (from->owner_before(inst) || inst.owner_before(*from))) return;
    int64_t last = lastErrLog.load();
    if (last != 0 && now - last < xrayErrLogEveryMs.load()) return;
    if (!lastErrLog.compare_exchange_strong(last, now)) return;
  }
  uint64_t zero = 0;
  logOwner.compare_exchange_strong(zero, nextPoolLogOwner());
  gatedPoolLog(logOwner.load(), "[xray] outbound error: " + err.Text());
}

// ---- dialAs ----

base::Result<base::StreamConnPtr> xrayTransport::dialAs(const base::Context& ctx, std::string_view address,
                                                        const std::string& forcedTag, bool probe) {
  if (base::Error e = ctx.Err()) return e;
  auto dest = xrayTCPDestination(address);
  if (!dest) return dest.error();
  auto dialAt = base::Now();
  // A dial without a named leg waits at the selector's gate while it
  // decides (internal: the core's own probes), and is refused while the
  // pool is blocked.
  if (forcedTag.empty()) {
    if (auto sel = legSel())
      if (base::Error e = sel->gate(ctx, false, probe)) return e;
  }
  Snap s = snap();
  if (!s.inst || !s.inst->engine()) return base::NewError("xray: transport closed");
  const auto& inst = s.inst->engine();
  // The connection lives as long as the instance, not as the caller's dial
  // (a multiplexed one as long as the instance's workers, below).
  auto withMarks = [&](base::Context c) {
    if (isLivenessProbe(ctx)) c = base::WithValue(c, &livenessProbeKey, true);
    // A leg probe that must not ride the carrier it judges gets one of its
    // own from the engine.
    if (!forcedTag.empty()) {
      if (const auto* own = ctx.ValueAs<bool>(&legOwnCarrierKey); own && *own) {
        c = base::WithValue(c, &engine::ownCarrierKey, true);
      }
    }
    return c;
  };
  auto [dctx, cancel] = base::WithCancel(s.inst->ctx());
  dctx = withMarks(dctx);
  auto tracker = std::make_shared<xrayErrTracker>(weak_from_this(), dialAt, s.inst);
  std::string tag = forcedTag;
  if (tag.empty() && s.pooled) {
    auto picked = inst->router().PickRoute(dctx, *dest);
    if (picked.ok() && !picked->empty()) tag = *picked;
    // The plan's default is a leg only for the selector: without one the
    // engine's own routing carries the connection and nothing is booked.
    if (tag.empty() && s.sel && s.plan && !s.plan->defaultTag.empty() && s.plan->byTag.count(s.plan->defaultTag)) {
      tag = s.plan->defaultTag;
    }
    if (!tag.empty()) tracker->setLeg(tag, std::string(address), probe, s.inst);
  }
  engine::DispatchOptions opts;
  opts.forcedTag = tag;
  opts.errorSink = [weak = std::weak_ptr<xrayErrTracker>(tracker)](const base::Error& e) {
    if (auto tr = weak.lock()) tr->SubmitError(e);
  };
  // Whether the connection's carrier is multiplexed or shared: the
  // transport's answer, else its leg's, else (a forced outbound) that
  // outbound's own.
  bool muxed = s.muxed, sharedCarrier = s.shared;
  if (!tracker->leg().empty() && s.plan) {
    auto leg = s.plan->byTag.find(tracker->leg());
    if (leg != s.plan->byTag.end() && leg->second) {
      if (s.sel) muxed = leg->second->muxTCP;
      sharedCarrier = leg->second->carrierShared;
    }
  }
  if (!forcedTag.empty() && s.obShapes) {
    if (auto sh = s.obShapes->find(forcedTag); sh != s.obShapes->end()) {
      muxed = sh->second.muxed;
      sharedCarrier = sh->second.shared;
    }
  }
  if (muxed) {
    cancel();
    std::tie(dctx, cancel) = base::WithCancel(s.inst->muxCtx());
    dctx = withMarks(dctx);
  }
  // An XHTTP leg's watchdog finds the connection's tracker in the context.
  if (!tracker->leg().empty() && s.plan) {
    auto leg = s.plan->byTag.find(tracker->leg());
    if (leg != s.plan->byTag.end() && leg->second && leg->second->kind == "xhttp") {
      dctx = base::WithValue(dctx, &xrayLegTrackerKey, tracker);
    }
  }
  // A connection on a carrier of its own gets a slot the engine's dial
  // hook fills with that carrier's socket.
  const bool shared = sharedCarrier || muxed;
  xrayCarrierSlotPtr slot;
  if (!shared) {
    slot = std::make_shared<xrayCarrierSlot>();
    dctx = base::WithValue(dctx, &xrayCarrierSlotKey, slot);
  }
  auto link = inst->Dispatch(dctx, *dest, opts);
  if (!link) {
    cancel();
    return base::Wrap("xray dispatch", link.error());
  }
  xrayStreamConnArgs a;
  a.link = *link;
  a.ctx = dctx;
  a.cancel = cancel;
  a.tracker = tracker;
  a.dest = *dest;
  a.muxed = muxed;
  a.shared = shared;
  a.carrier = slot;
  a.drains = s.inst->drains();
  a.probe = forcedTag.empty() && probe;
  // Only an ordinary dial is the selector's: it hears the connection's
  // early silence and the flow table follows its bytes.
  if (forcedTag.empty() && !probe) a.sel = s.sel;
  const bool routed = a.sel && !tag.empty();
  auto conn = std::make_shared<xrayStreamConn>(std::move(a));
  if (routed) {
    std::weak_ptr<xrayStreamConn> weak = conn;
    conn->setFlow(flowTable()->add(
        tag, std::string(address), false,
        [weak]() -> int64_t {
          auto c = weak.lock();
          return c ? c->pendingBytes() : 0;
        },
        [weak](const base::Error& err) {
          if (auto c = weak.lock()) c->abort(err);
        }));
  }
  return xrayMuxHalfCloseWrap(conn, muxed, probe);
}

}  // namespace config
