// The flow table of an engine pool: every connection the leg selector routes
// enters it as one flow and reports each write and read.  From those
// reports the table knows, per flow and per leg, when bytes last went up and
// came back, and answers the selector's questions about a leg: is it still
// answering, are its connections stuck half-way through a reply (the stall
// band), which connections wait for a reply that does not come.  On the
// selector's request it aborts the connections of a leg it has left, and it
// closes connections that keep waiting on a leg marked dead.
//
//   auto ft = xrayFlowTable::make();
//   auto f = ft->add("proxy-a", "example.com:443", false, pendingFn, abortFn);
//   f->noteTx(n); f->noteRxData(bytes); ... f->done();
//   ft->abortWaiting("proxy-a", since);
//
// Table time: stamps are nanoseconds since the table's start (at least 1);
// 0 means "never".  Instants handed out are t0 plus the stamp.
//
// Thread-safety: flows are updated from their connections' relay tasks and
// from timers without the table lock (every counter is atomic; per-leg
// maxima are raised by compare-and-swap).  `mu_` guards the flow set, the
// leg map and `markGen`; every operation that may call back into a
// connection (pending, abort) takes a snapshot under `mu_` and calls out
// after releasing it.  A flow's `tmu` guards its reply timer.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/config/liveness/memvalve.h"
#include "platform/base/errors.h"
#include "platform/base/time.h"
#include "platform/base/timer.h"

namespace config {

// How long a flow carrying a dead mark may write without hearing anything
// before it is closed (6 s).  Read at each arming.
extern std::atomic<int64_t> xrayFlowReplyMs;

inline constexpr std::string_view kFlowStoppedAnswering =
    "xray: connection closed: its route stopped answering and traffic moved to another one";
inline constexpr std::string_view kFlowRouteUnused = "xray: connection closed: its route is no longer in use";
inline constexpr std::string_view kFlowStalledCarrier =
    "xray: connection closed: it waited on a carrier that stopped answering; a new connection gets a fresh one";

// Close codes of a flow the table aborted.
enum : uint32_t { kFlowKillValve = 1, kFlowKillDeadLeg = 2, kFlowKillUnpin = 3, kFlowKillStall = 4 };

// The reply-head parser: tells a reply that ended at a message boundary
// (a TLS record run or an HTTP/1.x response) from one cut in the middle.
class flowResp {
 public:
  // Feeds the next reply bytes; true when the reply so far is complete.
  bool feed(std::span<const uint8_t> b);
  int kind() const { return kind_; }  // 0 not yet seen, 1 TLS, 2 HTTP, 3 gave up
  void dropBuffer() {
    buf_.clear();
    buf_.shrink_to_fit();
  }

 private:
  bool giveUp();
  bool feedTLS(std::span<const uint8_t> b);
  bool feedHTTP(std::span<const uint8_t> b);
  bool parseHead(std::string_view head);

  int kind_ = 0;
  uint8_t hdr_[5] = {};
  int hdrN_ = 0;
  int64_t left_ = 0;
  int64_t rec_[2] = {-1, -1};  // lengths of the last two TLS records (previous, last)
  int st_ = 0;                 // HTTP: 0 head, 1 body, 2 chunk size, 3 chunk data, 4 after chunk, 5 trailer
  std::string buf_;
  int64_t body_ = 0;
  bool info_ = false;
};

class xrayFlowTable;

struct flowLegSince {
  int64_t at = 0;
};
struct flowLegMark {
  uint64_t gen = 0;
  int64_t at = 0;
};

// Per-leg record; made on first use, never removed.
struct xrayFlowLeg {
  std::atomic<int64_t> clearAt{0};
  std::atomic<std::shared_ptr<const flowLegSince>> since;
  std::atomic<std::shared_ptr<const flowLegMark>> mark;
  uint64_t markGen = 0;  // guarded by the table's mu_
  std::atomic<uint64_t> healGen{0};
  std::atomic<int64_t> tcpRxAt{0}, tcpDeepRxAt{0}, tcpUpAt{0}, tcpDrainAt{0}, udpRxAt{0};
};

// One routed connection.
class xrayFlow : public valveFlow, public std::enable_shared_from_this<xrayFlow> {
 public:
  ~xrayFlow() override;
  using PendingFn = std::function<int64_t()>;
  using AbortFn = std::function<void(const base::Error&)>;

  void noteTx(int64_t n);
  void noteRx(int64_t n);
  void noteRxData(std::span<const uint8_t> b);
  void done();
  // Aborts the connection with `code` (kFlowKill*); false when it is done
  // or aborted.
  bool close(int code, const base::Error& err) override;

  uint32_t kill() const { return kill_.load(); }
  bool gone() const { return gone_.load(); }
  int64_t rx() const { return rx_.load(); }
  int64_t tx() const { return tx_.load(); }
  int64_t lastRx() const { return lastRx_.load(); }
  bool wclosed() const { return wclosed_.load(); }
  void setWClosed() { wclosed_.store(true); }
  void setBandOff() { bandOff_.store(true); }
  bool bandOff() const { return bandOff_.load(); }
  // The flow's received bytes lie in the stall band (4096 up to the
  // table's band top); and its last reception is at most `recent` old.
  bool inBand() const;
  bool inRecentBand(base::Duration recent) const;
  uint64_t mark() const { return mark_.load(); }
  const std::string& leg() const { return leg_; }
  const std::string& dest() const { return dest_; }
  bool udp() const { return udp_; }

 private:
  friend class xrayFlowTable;
  int64_t pendingBytes() const;
  void armReply(int64_t t);
  void stopReply();
  void replyTimeout();
  bool upActive(int64_t now) const;

  std::shared_ptr<xrayFlowTable> ft_;
  std::string leg_, dest_;
  bool udp_ = false;
  PendingFn pending_;
  AbortFn abort_;
  std::shared_ptr<xrayFlowLeg> legStat_;
  int64_t openedAt_ = 0;
  std::atomic<int64_t> firstTx_{0}, lastTx_{0}, lastRx_{0}, rx_{0}, tx_{0}, lastProgress_{0};
  std::atomic<uint32_t> kill_{0};
  std::atomic<bool> gone_{false};
  std::atomic<uint64_t> mark_{0};
  std::mutex tmu_;
  base::Timer replyTmr_;  // guarded by tmu_
  bool replyArmed_ = false;  // guarded by tmu_
  int64_t armedAt_ = 0;      // guarded by tmu_
  std::atomic<int64_t> waitAt_{0}, txAtRx_{0}, stallSaid_{0};
  std::atomic<bool> wclosed_{false};
  std::atomic<int64_t> upCross_{0}, upAt_{0};
  std::mutex respMu_;  // the read path is one task; the lock only orders it with dropBuffer
  flowResp resp_;      // guarded by respMu_
  std::atomic<bool> respIdle_{false}, respRead_{false}, bandOff_{false};
};
using xrayFlowPtr = std::shared_ptr<xrayFlow>;

// The stalled-reply report of one leg.
struct legStall {
  int flows = 0;
  int deep = 0;
  bool freeze = false;
  base::TimePoint since{};
  base::TimePoint due{};
  std::function<void()> commit;
  base::TimePoint upAt{};
};

// The table is also the memory valve's view of the session's flows
// (valveFlowTable): adding a flow kicks the valve when one is armed.
class xrayFlowTable : public valveFlowTable, public std::enable_shared_from_this<xrayFlowTable> {
 public:
  static std::shared_ptr<xrayFlowTable> make(std::function<base::TimePoint()> clock = base::Now);
  ~xrayFlowTable() override;

  std::function<base::TimePoint()> clock;
  base::TimePoint t0;
  base::TimePoint now() override { return clock(); }
  int64_t bandClear = 32768;
  int64_t bandHi = 24576;
  int64_t rxGrain = 50'000'000;
  int64_t minTx = 100;
  int64_t upChunk = 24576;
  int64_t upWin = 6'000'000'000;
  int64_t drainRT = 3'000'000'000;

  xrayFlowPtr add(const std::string& leg, const std::string& dest, bool udp, xrayFlow::PendingFn pending,
                  xrayFlow::AbortFn abort);
  bool active() const { return n_.load() > 0; }
  int64_t count() const { return n_.load(); }

  int abortWaiting(const std::string& tag, base::TimePoint since);
  void markDead(const std::string& tag);
  void unmark(const std::string& tag);
  int closeUDP(const std::string& tag);
  int abortStalled(const std::string& tag);
  std::pair<int, int> abortFrozen(const std::string& tag);
  std::pair<int, int> abortFrozenFresh(const std::string& tag, base::TimePoint from, base::TimePoint to);

  std::pair<int, int> stallBand(const std::string& tag, base::TimePoint now);
  int stallBandOne(const std::string& tag, base::TimePoint now, base::TimePoint since);
  legStall stalledReply(const std::string& tag, base::TimePoint now, bool wholeLeg, bool deep);

  base::TimePoint uplinkAt(const std::string& tag);
  base::TimePoint tcpRxAt(const std::string& tag);
  base::TimePoint udpRxAt(const std::string& tag);

  // ---- valveFlowTable ----
  int64_t openFlows() override { return n_.load(); }
  // Flows neither closed nor closing, idle for `minIdle` before `now`,
  // holding at least `minPending` (at least 1) undelivered bytes.
  void candidates(std::vector<flowCand>& out, int minPending, base::Duration minIdle, base::TimePoint now) override;

  int64_t stampNow() const { return stampOf(clock()); }
  std::vector<xrayFlowPtr> snapshot(std::vector<xrayFlowPtr> list);

  // Stamp of an instant (at least 1); instants before t0 count as 1.
  int64_t stampOf(base::TimePoint t) const {
    int64_t d = std::chrono::duration_cast<std::chrono::nanoseconds>(t - t0).count();
    return d < 1 ? 1 : d;
  }
  base::TimePoint instantOf(int64_t stamp) const {
    return stamp == 0 ? base::TimePoint{} : t0 + std::chrono::nanoseconds(stamp);
  }

 private:
  friend class xrayFlow;
  explicit xrayFlowTable(std::function<base::TimePoint()> clock);
  std::shared_ptr<xrayFlowLeg> legLocked(const std::string& tag);
  std::shared_ptr<xrayFlowLeg> legFind(const std::string& tag);
  std::vector<xrayFlowPtr> flowsOf(const std::string& tag, bool tcpOnly);
  void remove(xrayFlow* f);
  int64_t legUpAt(const xrayFlowLeg& l, int64_t now) const;
  // A TCP flow of the leg, not aborted, with 4096 to bandHi-1 bytes received.
  bool inStallBand(const xrayFlow& f, const std::string& tag) const;

  mutable std::mutex mu_;
  std::set<xrayFlow*> flows_;  // guarded by mu_; a flow leaves it in done() (at the latest when destroyed)
  std::map<std::string, std::shared_ptr<xrayFlowLeg>> legs_;  // guarded by mu_
  std::atomic<int64_t> n_{0};
};
using xrayFlowTablePtr = std::shared_ptr<xrayFlowTable>;

}  // namespace config
