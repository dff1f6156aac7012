// The stream connection of one TCP connection through the engine.
//
// Reads take from the downlink pipe, writes queue on the uplink pipe
// (xray_conn.cpp: reads, writes, the write-stall drop and the silence
// timers).  Closing (xray_conn_close.cpp) half-closes each side, reads and
// drops the downlink while the app still sends (the downlink discard),
// flushes the uplink after an app reset within limits before it releases,
// and lets the connection's own carrier drain its send queue.
//
// Thread-safety: one Read and one Write at a time (the relay's two tasks);
// the close operations, timers, the drain registry and the error tracker's
// hook may run on any task.  Flags are atomics; `rmu_` serialises reads,
// `pmu_` the pending downlink bytes, `ddlMu_` the read deadline, `discMu_` the discard's quit signal.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

#include "core/config/xraycore/xray_carrier.h"
#include "core/config/xraycore/xray_transport.h"
#include "core/tun2socks/hooks.h"
#include "platform/base/timer.h"
#include "platform/engine/buffer.h"
#include "platform/engine/destination.h"
#include "platform/engine/link.h"

namespace config {

// ---- Settings of the close family (read at each use) ----

// Early-silence period (3 s): a connection that hears nothing this long
// after its first write is reported to the pool's leg selector; also part of
// a flush's reply window.
extern std::atomic<int64_t> xrayEarlySilenceMs;
// A discard or flush gives up when the engine took nothing from the uplink
// within this long of its start (30 s).
extern std::atomic<int64_t> xrayFlushStallMs;
// ... or when the uplink reader made no progress for this long (300 s).
extern std::atomic<int64_t> xrayFlushDrainMs;
// The band window of a flush (6 s).
extern std::atomic<int64_t> xrayFlushBandMs;
// A flow left in the stall band stays in the flow table this long after the
// flush (30 s).
extern std::atomic<int64_t> xrayFlushBandKeepMs;
// A multiplexed connection's context is cancelled this long after its
// uplink writer was closed; an uplink that is not an engine pipe counts as
// delivered this long after a flush began (250 ms).
extern std::atomic<int64_t> xrayMuxCancelDelayMs;
// A carrier drain: no movement for this long ends it (30 s); it ends after
// this long in all (300 s).
extern std::atomic<int64_t> xrayCarrierStallMs;
extern std::atomic<int64_t> xrayCarrierMaxMs;

struct xrayStreamConnArgs {
  engine::Link link;
  base::Context ctx;
  base::CancelFunc cancel;
  xrayErrTrackerPtr tracker;
  engine::Destination dest;
  bool muxed = false;
  bool shared = false;
  xrayCarrierSlotPtr carrier;  // only when neither shared nor muxed
  xrayInstDrainsPtr drains;
  bool probe = false;
  // The pool's leg selector, for an ordinary dial (no forced leg, not
  // internal) through a transport that runs one; else none.
  legSelectorPtr sel;
};

class xrayStreamConn : public base::StreamConn,
                       public tun2socks::CloseFlusher,
                       public std::enable_shared_from_this<xrayStreamConn> {
 public:
  explicit xrayStreamConn(xrayStreamConnArgs a);
  ~xrayStreamConn() override;

  base::IoResult Read(std::span<uint8_t> buf) override;
  base::IoResult Write(std::span<const uint8_t> data) override;
  base::Error CloseWrite() override;
  base::Error CloseRead() override;
  base::Error CloseFlush() override;
  base::Error Close() override { return close(true); }
  base::NetAddr LocalAddr() const override { return {"tcp", "0.0.0.0:0"}; }
  base::NetAddr RemoteAddr() const override;
  base::Error SetReadDeadline(base::Deadline d) override;
  base::Error SetWriteDeadline(base::Deadline) override { return {}; }

  // Bytes read from the downlink and not yet handed out, plus those in
  // both pipes.
  int64_t pendingBytes() const;
  // Ends the connection with `err` (later reads and writes return it).
  void abort(const base::Error& err);

  // The connection's flow-table entry; set once, before the connection is
  // handed out (only a connection with a selector has one).
  void setFlow(xrayFlowPtr f) { flow_ = std::move(f); }

  // For tests and the flow table.
  bool closedFlag() const { return closed_.load(); }
  bool appResetFlag() const { return appReset_.load(); }
  const xrayErrTrackerPtr& tracker() const { return tracker_; }
  // The connection has a carrier of its own (a slot the dial hook fills).
  bool ownCarrier() const { return carrier_ != nullptr; }

 private:
  // ---- reads, writes, silence (xray_conn.cpp) ----
  base::Error wrapErr(const base::Error& err);
  void noteEOFBeforeReply();
  void bookEOFBeforeReply();
  void noteStall();
  void armSilence();
  void armEarlySilence(base::TimePoint t);
  void cancelOnce();

  // ---- closing (xray_conn_close.cpp) ----
  base::Error close(bool abandoned);
  void closeDownlink();
  bool endDiscard();
  void discardGiveUp(const base::SignalPtr& quit);
  void discardDownlink(base::SignalPtr quit);
  void maybeRelease();
  bool finThenReset();
  bool uplinkQueued();
  bool verdictPending();
  void flushUplink(bool hold);
  bool uplinkDeliveredBy(bool done, base::TimePoint start, base::TimePoint progress, base::TimePoint now,
                         base::Duration stall, base::Duration drain);
  void noteFlushRead(const engine::MultiBuffer& mb);
  bool carrierHolds();
  xrayCarrierDrainPtr carrierDrainStart(base::TimePoint now);
  void wakeFlush();
  void stopDrain();
  void interruptBoth();
  void releasePending();
  bool uplinkReadEOF();

 public:
  // The wake-up point of one discard or flush loop: downlink batches handed
  // over one at a time (no buffering), and kicks from timers, the context,
  // the tracker's hook and the drain registry.
  struct loopSync;
  struct flushEv {
    engine::MultiBuffer mb;
    base::Error err;
  };

  // Reads the downlink and hands each batch to `ls` until its stop.
  static void flushDownlink(std::shared_ptr<engine::Reader> r, std::shared_ptr<loopSync> ls);

 private:
  engine::Link link_;
  base::Context ctx_;
  base::CancelFunc cancel_;
  xrayErrTrackerPtr tracker_;
  engine::Destination dest_;
  const bool muxed_;
  const bool shared_;
  xrayCarrierSlotPtr carrier_;
  xrayInstDrainsPtr drains_;
  const bool probe_;
  const legSelectorPtr sel_;
  xrayFlowPtr flow_;  // set before the connection is handed out

  std::mutex rmu_;               // one Read at a time
  std::mutex pmu_;               // guards pending_ (never held while waiting)
  engine::MultiBuffer pending_;  // guarded by pmu_
  std::atomic<int64_t> pendN_{0};
  std::mutex ddlMu_;
  base::Deadline readDdl_;  // guarded by ddlMu_

  std::atomic<bool> rclosed_{false}, wclosed_{false}, closed_{false};
  std::once_flag once_;
  std::atomic<bool> wrote_{false}, appReset_{false}, flushAbort_{false}, uplinked_{false};
  std::atomic<bool> e0Armed_{false}, e0Done_{false}, e1Armed_{false}, e1Done_{false};
  std::atomic<int64_t> rxAtFlush_{0};
  std::atomic<bool> bandWait_{false};
  // A flush keeps the flow in the table a while after the connection ends.
  std::atomic<bool> flowKept_{false};
  std::atomic<bool> readWoke_{false}, readEnd_{false}, downEnd_{false};

  std::mutex discMu_;
  base::SignalPtr discQuit_;  // guarded by discMu_
  bool upEnded_ = false;      // guarded by discMu_

  std::mutex wakeMu_;
  std::shared_ptr<loopSync> flushWake_;  // guarded by wakeMu_

  std::mutex abortMu_;
  base::Error abortErr_;  // guarded by abortMu_
  std::atomic<bool> aborted_{false};
  base::Error abortErr();

  std::mutex timerMu_;
  base::Timer replyTimer_;  // guarded by timerMu_
  base::Timer earlyTimer_;  // guarded by timerMu_
};

}  // namespace config
