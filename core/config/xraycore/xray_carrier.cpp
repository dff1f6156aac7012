// Carrier capture and drain (see xray_carrier.h).
#include "core/config/xraycore/xray_carrier.h"

#include <fmt/format.h>

#include <cstring>
#include <map>
#include <utility>

#include "core/config/gofmt/gofmt.h"
#include "core/config/liveness/live_transport.h"
#include "core/config/supervision/epoch.h"
#include "core/config/supervision/reconnect_log.h"
#include "core/config/xraycore/xray_tcpinfo.h"
#include "core/config/xraycore/xray_transport.h"
#include "core/config/xraycore/xray_watchdog.h"
#include "platform/engine/dialer.h"
#include "platform/engine/flow.h"
#include "platform/engine/mux_worker.h"

namespace config {

// Read afresh at each counted drain's start, so a lowered value refuses later drains and leaves
// running ones alone.
std::atomic<int64_t> xrayCarrierDrainCap{32};
std::atomic<int64_t> xrayMuxHoldCap{8};

// ---- Flow-drain registry ----

namespace {

// One registered stop callback. The owner is only compared by address, never dereferenced, so the
// entry does not keep it alive.
struct flowDrainReg {
  uint64_t id;
  const void* owner;
  std::function<void()> stop;
};

std::mutex& flowDrainMu() {
  static std::mutex mu;
  return mu;
}
// Never destroyed (nor are the tables below): a drain's task still ending
// at exit takes itself out.
std::vector<flowDrainReg>& flowDrains() {
  static auto* regs = new std::vector<flowDrainReg>;
  return *regs;
}
// The first id is 1 and ids are not reused, so a late removal cannot hit somebody else's entry.
uint64_t flowDrainSeq = 0;  // guarded by flowDrainMu

// The highest connection epoch whose drains were stopped; only grows.
std::atomic<int64_t> drainStopEpoch{0};

std::atomic<int64_t> drainsRunning{0};
std::atomic<int64_t> drainsBegun{0};
std::atomic<int64_t> drainsRefused{0};

// One log owner id, made on first use, which the gated messages below all share.
uint64_t carrierLogOwner() {
  static const uint64_t owner = nextPoolLogOwner();
  return owner;
}

}  // namespace

// Registers stop under owner and returns the function that takes the entry out again. Removing
// does not run stop, and calling it after endFlowDrains already took the entry finds no matching
// id and does nothing.
std::function<void()> flowDrainAdd(const void* owner, std::function<void()> stop) {
  uint64_t id;
  {
    std::lock_guard lk(flowDrainMu());
    id = ++flowDrainSeq;
    flowDrains().push_back({id, owner, std::move(stop)});
  }
  return [id] {
    std::lock_guard lk(flowDrainMu());
    auto& v = flowDrains();
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (it->id == id) {
        v.erase(it);
        return;
      }
    }
  };
}

// Stops the drains of one owner, or of everyone when owner is null, and returns how many entries
// it took out. Each entry is erased before its callback runs, so a callback runs at most once.
int endFlowDrains(const void* owner) {
  std::vector<std::function<void()>> stops;
  {
    std::lock_guard lk(flowDrainMu());
    auto& v = flowDrains();
    for (auto it = v.begin(); it != v.end();) {
      if (owner == nullptr || it->owner == owner) {
        stops.push_back(std::move(it->stop));
        it = v.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Run with flowDrainMu released: a stop may lead back to the remover from flowDrainAdd, which
  // takes the same non-recursive mutex and would deadlock.
  for (auto& s : stops) {
    if (s) s();
  }
  return static_cast<int>(stops.size());
}

size_t flowDrainCount() {
  std::lock_guard lk(flowDrainMu());
  return flowDrains().size();
}

// ---- Instance drains ----

void xrayInstDrains::Close() {
  // While the instance's own connection epoch is still current, closing it only retires it and its
  // drains may finish. With session 5 and current epoch 5 nothing is stopped; once the epoch is 6,
  // or if no session was bound, the drains stop here.
  const int64_t s = session.load();
  if (s != 0 && s == currentConnEpoch()) {
    retired.store(true);
    return;
  }
  // The flag goes up before the registry is emptied. A drain registering at the same moment is
  // then either found by endFlowDrains or sees ended() when it checks after its own registration.
  stopped.store(true);
  endFlowDrains(this);
}

void xrayInstDrains::bind(int64_t epoch) {
  if (epoch == 0) return;
  int64_t zero = 0;
  // Only the first non-zero epoch sticks; zero means unbound, and later calls leave the session as
  // it is.
  session.compare_exchange_strong(zero, epoch);
}

bool xrayInstDrains::ended() const {
  if (stopped.load()) return true;
  const int64_t s = session.load();
  // A bound record ends when the epoch moves on or when its epoch was stopped explicitly. An
  // unbound one ends only through the stopped flag.
  return s != 0 && (s != currentConnEpoch() || s <= drainStopEpoch.load());
}

bool xrayDrainsEnded(const xrayInstDrains* d) { return d != nullptr && d->ended(); }

// Ends the drains of the current epoch and all before it, whatever their owner; d may be null.
void stopSessionDrainsOf(xrayInstDrains* d) {
  if (d) d->stopped.store(true);
  const int64_t cur = currentConnEpoch();
  int64_t old = drainStopEpoch.load();
  // Raises the mark to cur without ever lowering it. A failed exchange reloads old, so the loop
  // quits once another thread has stored cur or higher.
  while (old < cur && !drainStopEpoch.compare_exchange_weak(old, cur)) {
  }
  endFlowDrains(nullptr);
}

// ---- Sampling ----

base::Result<xrayCarrierSend> xrayCarrierSendState(const base::StreamConnPtr& c) {
  auto* raw = dynamic_cast<base::RawControl*>(c.get());
  if (!raw) return base::NewError("invalid argument");
  xrayCarrierSend s;
  base::Error inner;
  // The callback cannot return an error itself, so a failed TCP_INFO read travels out through
  // inner, apart from an error of Control itself.
  base::Error e = raw->Control([&](int fd) {
    xrayTCPInfo ti;
    if (int err = xrayReadTCPInfo(fd, ti); err != 0) {
      inner = base::NewError(fmt::format("TCP_INFO: {}", std::strerror(err)));
      return;
    }
    // FIN_WAIT2 and TIME_WAIT are reached only after the peer acknowledged our FIN, and with it
    // all data before it. A closed socket has nothing left to wait for either.
    s.acked = ti.state == kTCPClose || ti.state == kTCPFinWait2 || ti.state == kTCPTimeWait;
    s.empty = s.acked || ti.outq == 0;
    s.key = {ti.state, 0, 0, 0};
    // Retransmitted bytes are taken off so that resending the same data does not look like
    // progress. The comparison keeps the unsigned subtraction from wrapping.
    const uint64_t sent = ti.bytesSent > ti.bytesRetrans ? ti.bytesSent - ti.bytesRetrans : 0;
    s.bytes = {static_cast<uint64_t>(ti.outq), sent, 0, 0};
    s.waitKnown = true;
    s.waits = ti.outq > 0;
    s.rx = ti.bytesReceived;
  });
  if (e) return e;
  if (inner) return inner;
  return s;
}

// Tells real progress from noise: a changed key counts at once, a byte counter only from 1024
// bytes on, in either direction. Callers keep the old mark until this returns true, so slow
// progress adds up: a queue going 5000, 4500, 3900 counts at the third sample, being 1100 below
// the mark.
bool xrayCarrierMoved(const xrayCarrierSend& a, const xrayCarrierSend& b) {
  if (a.key != b.key) return true;
  for (size_t i = 0; i < a.bytes.size(); i++) {
    const uint64_t d = a.bytes[i] > b.bytes[i] ? a.bytes[i] - b.bytes[i] : b.bytes[i] - a.bytes[i];
    if (d >= 1024) return true;
  }
  return false;
}

// ---- Slot and dial hook ----

const base::ContextKey xrayCarrierSlotKey{"xray.carrierSlot"};

// Returns null when the context carries no slot.
xrayCarrierSlotPtr xrayCarrierSlotOf(const base::Context& ctx) {
  const auto* p = ctx.ValueAs<xrayCarrierSlotPtr>(&xrayCarrierSlotKey);
  return p ? *p : nullptr;
}

void xrayCarrierSlot::add(const base::StreamConnPtr& c, bool chained) {
  std::lock_guard lk(mu_);
  // A chained connection is only remembered as the hop, the latest replacing the one before. It
  // never enters conns_, so take(), holds() and size() ignore it.
  if (chained) {
    hop_ = c;
    return;
  }
  // At most 8 are kept; further connections are dropped from the record without notice to the
  // caller.
  if (conns_.size() < 8) conns_.push_back(c);
}

// Empties the slot and returns those connections still alive, now held by strong references. A
// second call returns only what was added in between.
std::vector<base::StreamConnPtr> xrayCarrierSlot::take() {
  std::vector<std::weak_ptr<base::StreamConn>> all;
  {
    std::lock_guard lk(mu_);
    all.swap(conns_);
  }
  std::vector<base::StreamConnPtr> live;
  for (auto& w : all) {
    if (auto c = w.lock()) live.push_back(std::move(c));
  }
  return live;
}

bool xrayCarrierSlot::holds(const xrayCarrierSampler& sample) {
  std::vector<std::weak_ptr<base::StreamConn>> all;
  {
    std::lock_guard lk(mu_);
    // Copied so that the sampler, which may query the socket, runs without the slot's lock.
    all = conns_;
  }
  for (auto& w : all) {
    auto c = w.lock();
    if (!c) continue;
    auto s = sample(c);
    // A connection whose sample fails counts as holding nothing.
    if (s.ok() && !s->empty && !s->acked) return true;
  }
  return false;
}

size_t xrayCarrierSlot::size() {
  std::lock_guard lk(mu_);
  // Counts recorded references, including connections that have since gone.
  return conns_.size();
}

namespace {
void muxCarrierAdd(const std::shared_ptr<engine::ClientWorker>& w, const base::StreamConnPtr& c);
}  // namespace

void xrayCarrierDialHook(const base::Context& ctx, const base::StreamConnPtr& c) {
  // Without RawControl there is no descriptor to sample, so such a connection is not recorded at
  // all.
  if (!c || !dynamic_cast<base::RawControl*>(c.get())) return;
  auto flow = engine::FlowFromContext(ctx);
  // Every carrier is watched for lost acknowledgements.
  xrayAcklossWatchNow().watch(c, flow && !flow->chain.empty() ? flow->chain.back().tag : "");
  // A Mux.Cool worker's own carrier goes to the worker's record.
  if (auto w = engine::WorkerFromContext(ctx); w && w->Owner() && flow && flow->chain.size() == 1) {
    muxCarrierAdd(w, c);
    return;
  }
  auto slot = xrayCarrierSlotOf(ctx);
  if (!slot) return;
  // Only a flow with exactly one chain element counts as direct; a longer chain, or no flow in the
  // context, is recorded as the hop.
  slot->add(c, !(flow && flow->chain.size() == 1));
}

// ---- Drain ----

xrayCarrierDrainPtr xrayCarrierDrainBegin(std::vector<base::StreamConnPtr> conns, base::TimePoint now,
                                          base::Duration stall, base::Duration max, xrayCarrierSampler sample,
                                          bool counted) {
  // Begins a drain over the connections that still hold data and returns null if there are none or
  // the cap refuses it. The caller then polls over() and calls end() to give back a counted place.
  auto d = std::make_shared<xrayCarrierDrain>();
  for (auto& c : conns) {
    auto s = sample(c);
    if (!s.ok() || s->empty || s->acked) continue;
    d->conns_.push_back(c);
    d->marks_.push_back(*s);
    // A connection with data still unsent is not half-closed yet; over() does that once the
    // sampler reports none.
    d->fin_.push_back(!s->unsent);
  }
  if (d->conns_.empty()) return nullptr;
  if (counted) {
    const int64_t cap = xrayCarrierDrainCap.load();
    // The place is taken first and checked afterwards, so parallel callers cannot pass the cap
    // together. With a cap of 32 the 33rd caller sees 33, gives its place back and is refused.
    if (drainsRunning.fetch_add(1) + 1 > cap) {
      drainsRunning.fetch_sub(1);
      const int64_t total = drainsRefused.fetch_add(1) + 1;
      gatedPoolLog(carrierLogOwner(),
                   fmt::format("[xray] a reset flow's connection was closed without its drain: {} drains already run "
                               "(fix136); what its send queue still held may be lost; {} times since the start (fix142)",
                               cap, total));
      return nullptr;
    }
    d->counted_ = true;
  }
  // Half-closing waits until the cap has let the drain in, so a refused drain leaves its
  // connections untouched. The FIN follows the queued data, and its acknowledgement is what later
  // shows that everything arrived.
  for (size_t i = 0; i < d->conns_.size(); i++) {
    if (d->fin_[i]) d->conns_[i]->CloseWrite();
  }
  drainsBegun.fetch_add(1);
  d->start_ = d->progAt_ = now;
  d->stall_ = stall;
  d->max_ = max;
  d->state_ = std::move(sample);
  return d;
}

// Takes one polling step and reports whether the drain is finished, stalled, out of time or
// forced. It only reports: the counted place stays taken until end().
bool xrayCarrierDrain::over(base::TimePoint now, bool force) {
  std::lock_guard lk(mu_);
  int draining = 0;
  for (size_t i = 0; i < conns_.size(); i++) {
    if (!conns_[i]) continue;
    auto s = state_(conns_[i]);
    // An empty queue alone is not enough here; a connection leaves the drain when its end is
    // acknowledged or it can no longer be sampled. Leaving counts as progress.
    if (!s.ok() || s->acked) {
      conns_[i].reset();
      progAt_ = now;
      continue;
    }
    if (!fin_[i] && !s->unsent) {
      conns_[i]->CloseWrite();
      fin_[i] = true;
    }
    if (xrayCarrierMoved(*s, marks_[i])) {
      marks_[i] = *s;
      // The progress time is shared, so one moving connection keeps the whole drain from stalling.
      progAt_ = now;
    }
    draining++;
  }
  if (draining == 0 || force) return true;
  if (now - progAt_ >= stall_) {
    gatedPoolLog(carrierLogOwner(),
                 "[xray] a reset flow's connection was closed before its server acknowledged everything the app "
                 "sent: nothing acknowledged for " +
                     goDuration(stall_) + " (fix136 drain)");
    return true;
  }
  if (now - start_ >= max_) {
    gatedPoolLog(carrierLogOwner(),
                 "[xray] a reset flow's connection was closed before its server acknowledged everything the app "
                 "sent: still sending after " +
                     goDuration(max_) + " (fix136 drain)");
    return true;
  }
  return false;
}

void xrayCarrierDrain::end() {
  std::lock_guard lk(mu_);
  // Makes repeated calls harmless to the count, which must fall once per counted drain.
  if (ended_) return;
  ended_ = true;
  if (counted_) drainsRunning.fetch_sub(1);
}

int64_t xrayCarrierDrainsRunning() { return drainsRunning.load(); }

// ---- Retired worker hold ----

namespace {

std::mutex& instDrainsMu() {
  static std::mutex mu;
  return mu;
}
// Engine instance -> its drains record; entries whose drains ended are
// dropped at the next registration.
std::map<const void*, xrayInstDrainsPtr>& instDrainsTable() {
  static auto* t = new std::map<const void*, xrayInstDrainsPtr>;
  return *t;
}

std::atomic<int64_t> workersHeld{0};
std::atomic<int64_t> holdsBegun{0};
std::atomic<int64_t> holdsRefused{0};

// The stall limit restarts with progress, while the 300 second limit runs from the start of the
// hold regardless. The 1.5 second limit is for a path that has shown no movement at all.
constexpr base::Duration kHoldStall = base::seconds(30);
constexpr base::Duration kHoldMax = base::seconds(300);
constexpr base::Duration kHoldNeverMoved = base::milliseconds(1500);

// The carrier record of one Mux.Cool worker.
struct xrayMuxCarrier {
  std::mutex mu;
  std::vector<std::weak_ptr<base::StreamConn>> conns;  // at most 8
  // marks and seen run parallel to conns by index. Entries of conns are never erased, even when
  // expired, or the marks would slip onto other connections.
  std::vector<xrayCarrierSend> marks;
  std::vector<bool> seen;
  base::TimePoint baseAt{};
  bool moved = false;
  bool held = false;
  bool over = false;
  base::TimePoint start{}, progAt{};
  bool cdTried = false;
  // Set once the hold has moved on to the closing drain; cdTried keeps that from being started
  // twice.
  xrayCarrierDrainPtr cd;
  // Takes the hold's stop callback out of the flow-drain registry.
  std::function<void()> done;

  std::vector<base::StreamConnPtr> live() {
    std::vector<base::StreamConnPtr> out;
    for (auto& w : conns) {
      if (auto c = w.lock()) out.push_back(std::move(c));
    }
    return out;
  }

  // (pending, blind): some live socket still holds bytes; marks advance.
  std::pair<bool, bool> observe(base::TimePoint now) {
    bool pending = false, blind = false;
    marks.resize(conns.size());
    seen.resize(conns.size(), false);
    for (size_t i = 0; i < conns.size(); i++) {
      auto c = conns[i].lock();
      if (!c) continue;
      auto s = xrayCarrierSendState(c);
      if (!s.ok() || s->empty || s->acked) continue;
      pending = true;
      blind = blind || s->blind;
      if (!seen[i]) {
        // The first sample with pending bytes only sets the mark and restarts baseAt. Movement can
        // be judged from the next sample on.
        seen[i] = true;
        marks[i] = *s;
        baseAt = now;
      } else if (xrayCarrierMoved(*s, marks[i])) {
        marks[i] = *s;
        progAt = now;
        moved = true;
      }
    }
    return {pending, blind};
  }

  void endLocked() {
    // A refused worker has over set but not held, so it gives back no place in workersHeld.
    if (!held || over) return;
    over = true;
    workersHeld.fetch_sub(1);
    if (cd) {
      cd->end();
      cd.reset();
    }
    // Runs under mu and takes flowDrainMu inside it. That order holds because endFlowDrains calls
    // the stops only after releasing flowDrainMu.
    if (auto f = std::exchange(done, nullptr)) f();
  }

  void end() {
    std::lock_guard lk(mu);
    endLocked();
  }
};
using xrayMuxCarrierPtr = std::shared_ptr<xrayMuxCarrier>;

struct muxCarrierEntry {
  std::weak_ptr<const engine::ClientWorker> worker;
  xrayMuxCarrierPtr rec;
};
std::mutex& muxCarriersMu() {
  static std::mutex mu;
  return mu;
}
std::map<const engine::ClientWorker*, muxCarrierEntry>& muxCarriers() {
  static auto* t = new std::map<const engine::ClientWorker*, muxCarrierEntry>;
  return *t;
}

// The worker's record; created on demand (entries of workers that are gone
// are dropped then).
xrayMuxCarrierPtr xrayMuxCarrierOf(const engine::ClientWorker& w, bool create) {
  std::lock_guard lk(muxCarriersMu());
  auto& t = muxCarriers();
  auto it = t.find(&w);
  if (it != t.end()) {
    auto alive = it->second.worker.lock();
    // The map is keyed by address, and a new worker may get the address of a dead one. The weak
    // reference must lead to this very object, otherwise the stale record is dropped.
    if (alive.get() == &w) return it->second.rec;
    t.erase(it);
  }
  if (!create) return nullptr;
  std::weak_ptr<const engine::ClientWorker> weak;
  try {
    // Throws when no shared_ptr owns the worker; such a worker gets no record, as its death could
    // not be noticed.
    weak = w.shared_from_this();
  } catch (const std::bad_weak_ptr&) {
    return nullptr;
  }
  for (auto i = t.begin(); i != t.end();) i = i->second.worker.expired() ? t.erase(i) : std::next(i);
  auto rec = std::make_shared<xrayMuxCarrier>();
  t[&w] = {weak, rec};
  return rec;
}

void muxCarrierAdd(const std::shared_ptr<engine::ClientWorker>& w, const base::StreamConnPtr& c) {
  auto rec = xrayMuxCarrierOf(*w, true);
  if (!rec) return;
  std::lock_guard lk(rec->mu);
  if (rec->conns.size() < 8) rec->conns.push_back(c);
}

// Takes one step of the hold with r->mu held; true means the worker must stay open. It first
// claims a place, then watches the sockets, then lets a drain finish them. Each false is final, as
// over is set by then.
bool muxHoldLocked(const xrayMuxCarrierPtr& r, engine::ClientWorker& w, const xrayInstDrainsPtr& drains, bool busy,
                   base::TimePoint now, bool* fresh) {
  if (r->over) return false;
  if (!r->held) {
    const int64_t cap = xrayMuxHoldCap.load();
    if (workersHeld.fetch_add(1) + 1 > cap) {
      workersHeld.fetch_sub(1);
      r->over = true;
      const int64_t total = holdsRefused.fetch_add(1) + 1;
      gatedPoolLog(carrierLogOwner(),
                   fmt::format("[xray] a retired instance's Mux.Cool / XUDP connection was closed without waiting for "
                               "its send queue: {} are held already (fix140); what it still held may be lost; {} times "
                               "since the start (fix142)",
                               cap, total));
      return false;
    }
    r->held = true;
    r->start = r->progAt = now;
    holdsBegun.fetch_add(1);
    std::weak_ptr<engine::ClientWorker> weak = w.weak_from_this();
    // Lets Close() or a session stop close the held worker. The weak reference keeps the registry
    // from prolonging the worker's life.
    r->done = flowDrainAdd(drains.get(), [weak] {
      if (auto self = weak.lock()) self->Close();
    });
    // Checked again after registering: a stop that ran between the caller's check and flowDrainAdd
    // would have missed this entry, leaving the worker held.
    if (drains->ended()) {
      r->endLocked();
      return false;
    }
    *fresh = true;
  }
  // Checked first, so it also cuts short the drain below, whose own 300 seconds start later: a
  // drain begun at second 100 still ends at 300.
  if (now - r->start >= kHoldMax) {
    gatedPoolLog(carrierLogOwner(), "[xray] a retired instance's Mux.Cool / XUDP connection was closed still sending "
                                    "after " + goDuration(kHoldMax) + " (fix140)");
    r->endLocked();
    return false;
  }
  if (!r->cdTried) {
    auto [pending, blind] = r->observe(now);
    // Bytes first seen pending at second 10 with less than 1024 bytes of change by 11.5 end the
    // hold. Once anything has moved, or the sample is blind, only the longer limits apply.
    if (pending && !blind && !r->moved && now - r->baseAt >= kHoldNeverMoved) {
      gatedPoolLog(carrierLogOwner(), "[xray] a retired instance's Mux.Cool / XUDP connection was closed as before: "
                                      "its path took nothing for " + goDuration(kHoldNeverMoved) + " (fix147)");
      r->endLocked();
      return false;
    }
    if (pending && now - r->progAt >= kHoldStall) {
      gatedPoolLog(carrierLogOwner(), "[xray] a retired instance's Mux.Cool / XUDP connection was closed before it "
                                      "sent what it took: nothing acknowledged for " + goDuration(kHoldStall) +
                                          " (fix140)");
      r->endLocked();
      return false;
    }
    // No half-close while the worker is busy, since it would cut off further sending, nor before
    // the path has shown movement.
    if (busy || (pending && !blind && !r->moved)) return true;
    r->cdTried = true;
    // Uncounted, as xrayMuxHoldCap already bounds the held workers. With nothing left in the
    // queues this gives null, and the hold ends just below.
    r->cd = xrayCarrierDrainBegin(r->live(), now, kHoldStall, kHoldMax, xrayCarrierSendState, false);
  }
  if (r->cd && !r->cd->over(now, false)) return true;
  r->endLocked();
  return false;
}

bool muxHold(const xrayMuxCarrierPtr& r, engine::ClientWorker& w, const xrayInstDrainsPtr& drains, bool busy,
             base::TimePoint now) {
  bool fresh = false;
  bool keep;
  {
    std::lock_guard lk(r->mu);
    keep = muxHoldLocked(r, w, drains, busy, now, &fresh);
  }
  // A held worker that finishes ends its hold (outside the record's lock:
  // a worker closed already runs this at once).
  if (fresh) {
    // Weak, so the callback does not keep the record alive until the worker closes.
    std::weak_ptr<xrayMuxCarrier> wr = r;
    w.WaitClosed()->OnFire([wr] {
      if (auto rec = wr.lock()) rec->end();
    });
  }
  return keep;
}

}  // namespace

// Registering the same owner again replaces its record. d must not be null, because the next sweep
// calls ended() on every entry.
void xrayRegisterInstDrains(const void* owner, const xrayInstDrainsPtr& d) {
  if (!owner) return;
  std::lock_guard lk(instDrainsMu());
  auto& t = instDrainsTable();
  for (auto it = t.begin(); it != t.end();) it = it->second->ended() ? t.erase(it) : std::next(it);
  t[owner] = d;
}

xrayInstDrainsPtr xrayInstDrainsOf(const void* owner) {
  if (!owner) return nullptr;
  std::lock_guard lk(instDrainsMu());
  auto& t = instDrainsTable();
  auto it = t.find(owner);
  return it == t.end() ? nullptr : it->second;
}

// Asked repeatedly about a worker, with the time passed in; true keeps it open. If its instance is
// not retired, or its drains have ended, a hold already running is ended and its place given back.
bool xrayMuxRetiredHoldAt(engine::ClientWorker& w, bool busy, base::TimePoint now) {
  auto drains = xrayInstDrainsOf(w.Owner());
  if (!drains || !drains->retired.load() || drains->ended()) {
    if (auto r = xrayMuxCarrierOf(w, false)) r->end();
    return false;
  }
  auto r = xrayMuxCarrierOf(w, true);
  return r && muxHold(r, w, drains, busy, now);
}

bool xrayMuxRetiredHold(engine::ClientWorker& w, bool busy) { return xrayMuxRetiredHoldAt(w, busy, base::Now()); }

int64_t xrayMuxWorkersHeld() { return workersHeld.load(); }

int64_t xrayMuxHoldsBegun() { return holdsBegun.load(); }

size_t xrayMuxCarrierCount(const engine::ClientWorker& w) {
  auto r = xrayMuxCarrierOf(w, false);
  if (!r) return 0;
  std::lock_guard lk(r->mu);
  // Counts connections still alive, not all that were recorded; a worker without a record gives 0
  // and gets none created.
  return r->live().size();
}

// ---- Installation ----

namespace {
// Gives null for an instance of another core. The pointer is borrowed, so the caller must keep the
// instance alive while using it.
xrayInstDrains* drainsOfCore(const coreInstance* ci) {
  auto* x = dynamic_cast<const xrayInstance*>(ci);
  return x ? x->drains().get() : nullptr;
}
}  // namespace

void installXrayCarriers() {
  engine::systemDialerConnHook = xrayCarrierDialHook;
  engine::muxRetiredWorkerHook = xrayMuxRetiredHold;
  static std::once_flag rxtOnce;
  // Once per process, so that installing again does not register the control a second time.
  std::call_once(rxtOnce, [] { engine::RegisterDialerControl(xrayUplinkRxtControl); });
  auto now = runtimeHooks();
  // Starts from the hooks already set, so those not assigned below survive.
  coreRuntimeHooks h = now ? *now : coreRuntimeHooks{};
  h.stopSessionDrains = [](const coreInstancePtr& ci) { stopSessionDrainsOf(drainsOfCore(ci.get())); };
  h.endFlowDrains = [](const coreInstance* ci) {
    if (!ci) return endFlowDrains(nullptr);
    // Another core's drains are registered under its instance itself.
    auto* d = drainsOfCore(ci);
    // The key has to match the one used at registration: Mux holds register under the drains
    // record, not under the instance.
    return d ? endFlowDrains(d) : endFlowDrains(ci);
  };
  h.flowDrainAdd = [](const void* owner, std::function<void()> stop) { return flowDrainAdd(owner, std::move(stop)); };
  // The cast is unchecked, so owner must be the address of an xrayInstDrains; null yields false.
  h.flowDrainsEnded = [](const void* owner) { return xrayDrainsEnded(static_cast<const xrayInstDrains*>(owner)); };
  h.xrayInstDrainsBind = [](const coreInstancePtr& ci, int64_t epoch) {
    if (auto* d = drainsOfCore(ci.get())) d->bind(epoch);
  };
  setCoreRuntimeHooks(std::move(h));
}

}  // namespace config
