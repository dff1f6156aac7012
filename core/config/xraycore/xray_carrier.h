// Carrier capture and drain: what lets the bytes of a reset or closed flow
// leave the device before its carrier socket goes.
//
//   flowDrainAdd(owner, stop)     // every drain registers how to stop it
//   endFlowDrains(owner)          // instance retired, session over: stop them
//   xrayCarrierDialHook           // the engine's dial hook: fills the slot
//   xrayCarrierDrainBegin(...)    // half-close the sockets, watch the acks
//
// A stream connection that owns its carrier (not multiplexed, not shared)
// puts an `xrayCarrierSlot` into its dial context; the engine's system
// dialer calls the dial hook after each successful dial, which records the
// socket in that slot (weakly).  When the app resets the flow, the flush
// half-closes those sockets and watches them through the kernel's TCP
// information until the server acknowledged everything, nothing moved for
// the stall time, or the maximum time passed.  A process-wide cap bounds
// how many such drains run at once.
//
// Every drain registers a stop function in the flow-drain registry under its
// instance's `xrayInstDrains`; closing an instance outside its session, or
// ending the session, stops them: drains never outlive their session.
//
// Thread-safety: everything here may be called from any thread; the
// registry's mutex is never held while a stop function runs.
#pragma once

#include <any>
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/base/conn.h"
#include "platform/base/context.h"
#include "platform/base/errors.h"
#include "platform/base/time.h"

namespace engine {
class ClientWorker;
}

namespace config {

// ---- Settings (read at each use) ----

// Counted drains running at once (32).
extern std::atomic<int64_t> xrayCarrierDrainCap;

// ---- Flow-drain registry ----

// Registers a drain under `owner` (nullptr: no owner); the answer removes
// exactly that entry (twice, or after the entry was ended, does nothing).
std::function<void()> flowDrainAdd(const void* owner, std::function<void()> stop);
// Stops every drain of `owner` (all of them for nullptr); answers how many.
int endFlowDrains(const void* owner);
// Drains registered now (for tests).
size_t flowDrainCount();

// ---- Instance drains ----

// The drains record of one engine instance.
struct xrayInstDrains {
  std::atomic<bool> stopped{false};
  std::atomic<int64_t> session{0};  // the connection epoch served; 0 = unbound
  std::atomic<bool> retired{false};

  // The instance closes: during its own session its drains continue
  // (retired); otherwise they stop.
  void Close();
  // Bound once, to a non-zero epoch.
  void bind(int64_t epoch);
  // The drains test: stopped, or bound to an epoch that is not the current
  // one or that the drain-stop epoch reached.
  bool ended() const;
};
using xrayInstDrainsPtr = std::shared_ptr<xrayInstDrains>;

// A drains record that is absent never counts as ended.
bool xrayDrainsEnded(const xrayInstDrains* d);
// Raises the drain-stop epoch to the current connection epoch and ends every
// drain of the process; `d` (may be null) is marked stopped first.
void stopSessionDrainsOf(xrayInstDrains* d);

// ---- Carrier sockets ----

// One sample of a carrier socket.
struct xrayCarrierSend {
  bool empty = false;  // acked, or nothing left in the send buffer
  bool acked = false;  // everything sent, the end included, was acknowledged
  bool unsent = false;
  bool blind = false;
  std::array<uint64_t, 4> key{};    // (TCP state, 0, 0, 0)
  std::array<uint64_t, 4> bytes{};  // (send buffer bytes, sent minus retransmitted, 0, 0)
  bool waitKnown = false;
  bool waits = false;  // the send buffer is not empty
  uint64_t rx = 0;     // bytes received
};
using xrayCarrierSampler = std::function<base::Result<xrayCarrierSend>(const base::StreamConnPtr&)>;

// The kernel's view of a TCP socket's send side (TCP_INFO, SIOCOUTQ).
base::Result<xrayCarrierSend> xrayCarrierSendState(const base::StreamConnPtr& c);
// Two samples of one socket differ in state or by 1024 bytes or more.
bool xrayCarrierMoved(const xrayCarrierSend& a, const xrayCarrierSend& b);

// The sockets dialled for one stream connection (at most 8, weakly), and
// the last one dialled through a chained outbound.
class xrayCarrierSlot {
 public:
  void add(const base::StreamConnPtr& c, bool chained);
  // Removes and answers the live sockets.
  std::vector<base::StreamConnPtr> take();
  // Some live socket samples as still holding unsent or unacknowledged bytes.
  bool holds(const xrayCarrierSampler& sample);
  size_t size();

 private:
  std::mutex mu_;
  std::vector<std::weak_ptr<base::StreamConn>> conns_;  // guarded by mu_
  std::weak_ptr<base::StreamConn> hop_;                 // guarded by mu_
};
using xrayCarrierSlotPtr = std::shared_ptr<xrayCarrierSlot>;

// The dial context's slot key (a xrayCarrierSlotPtr).
extern const base::ContextKey xrayCarrierSlotKey;
xrayCarrierSlotPtr xrayCarrierSlotOf(const base::Context& ctx);

// The engine's dialled-connection hook.
void xrayCarrierDialHook(const base::Context& ctx, const base::StreamConnPtr& c);

// A running drain of carrier sockets.
class xrayCarrierDrain {
 public:
  // True when every socket is done, `force`, or the drain stalled or ran
  // out of time (each of the last two logged once).  Does not end it.
  bool over(base::TimePoint now, bool force);
  // Once: releases its place under the cap.
  void end();

 private:
  friend std::shared_ptr<xrayCarrierDrain> xrayCarrierDrainBegin(std::vector<base::StreamConnPtr>, base::TimePoint,
                                                                  base::Duration, base::Duration,
                                                                  xrayCarrierSampler, bool);
  std::mutex mu_;
  std::vector<base::StreamConnPtr> conns_;  // an entry is reset when done
  std::vector<xrayCarrierSend> marks_;
  std::vector<bool> fin_;
  base::TimePoint start_, progAt_;
  base::Duration stall_{}, max_{};
  bool ended_ = false;
  bool counted_ = false;
  xrayCarrierSampler state_;
};
using xrayCarrierDrainPtr = std::shared_ptr<xrayCarrierDrain>;

// Samples the sockets, keeps those with something left to deliver, and
// half-closes them; none when nothing is left or (counted) the cap is
// reached, which is logged with the running refusal total.
xrayCarrierDrainPtr xrayCarrierDrainBegin(std::vector<base::StreamConnPtr> conns, base::TimePoint now,
                                          base::Duration stall, base::Duration max, xrayCarrierSampler sample,
                                          bool counted);
// Counted drains running now.
int64_t xrayCarrierDrainsRunning();

// ---- Retired Mux.Cool workers ----
//
// A Mux.Cool worker of an instance that a rebuild swapped out during its
// session may still be sending what its sessions wrote when it becomes
// empty.  The engine asks `xrayMuxRetiredHold` on each tick of such a worker
// whether to keep it; it is kept while its carrier sockets (recorded by the
// dial hook) still move, at most `xrayMuxHoldCap` workers at once, at most
// 300 s, and is let go after 30 s without movement, or after 1.5 s when its
// sockets never moved at all.

// Workers held at once (8).
extern std::atomic<int64_t> xrayMuxHoldCap;

// The drains record of the engine instance `owner` (what Mux.Cool workers
// carry as their owner); registered by every instance the runtime builds.
void xrayRegisterInstDrains(const void* owner, const xrayInstDrainsPtr& d);
xrayInstDrainsPtr xrayInstDrainsOf(const void* owner);

// The engine's retired-worker hook: keep the worker for another tick?
bool xrayMuxRetiredHold(engine::ClientWorker& w, bool busy);
// The same at a given time (tests drive the clock).
bool xrayMuxRetiredHoldAt(engine::ClientWorker& w, bool busy, base::TimePoint now);
// Workers held now.
int64_t xrayMuxWorkersHeld();
// Holds begun since the start.
int64_t xrayMuxHoldsBegun();
// Carrier sockets recorded for a worker (live ones).
size_t xrayMuxCarrierCount(const engine::ClientWorker& w);

// Installs the dial hook, the retired-worker hook and the session-drain
// operations of the core runtime (at package start).
void installXrayCarriers();

}  // namespace config
