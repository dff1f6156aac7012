// AmneziaWG legs of an engine pool: an "awg" outbound of the pool is served
// by an xrayAWGLeg, the engine's outbound handler under the outbound's tag.
// The leg owns no device: the first connection that needs it claims the
// device of its private key from the registry (sharing it with every other
// holder of the same key and configuration), waits for a handshake, and
// relays TCP and UDP through the device's user-space network.  An idle leg
// gives its claim up after a linger; a leg that keeps sending without
// hearing back reports a stall; failed bring-ups cool down.
//
//   auto legs = config::xrayAttachAWGLegs(*inst, plan, onStall);   // before Start
//   ...  engine connections routed to the tag run through leg->Dispatch
//
// Thread-safety: every operation may be called from any thread.  Lock
// order: a leg's `mu_` may be held while the registry's lock is taken,
// never the reverse; `capMu_` is never taken while `mu_` is held; no lock
// is held while a device is built, closed or asked for its counters.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "core/config/awg/awg_config.h"
#include "core/config/awg/awg_device.h"
#include "core/config/awg/awg_registry.h"
#include "platform/base/context.h"
#include "platform/base/sync.h"
#include "platform/base/time.h"
#include "platform/base/timer.h"
#include "platform/engine/destination.h"
#include "platform/engine/outbound.h"

namespace engine {
class Instance;
}

namespace config {

struct xrayLegPlan;

// ---- Settings (milliseconds, read at each use; tests run them short) ----

extern std::atomic<int64_t> awgLegGateMs;          // handshake gate (3 s)
extern std::atomic<int64_t> awgLegSecondGateMs;    // with a second chance (7.5 s)
extern std::atomic<int64_t> awgLegPollMs;          // handshake poll (10 ms)
extern std::atomic<int64_t> awgLegCoolBaseMs;      // first cooldown (10 s), doubled per failure
extern std::atomic<int64_t> awgLegCoolCapMs;       // longest cooldown (300 s)
extern std::atomic<int64_t> awgLegCoolFloorMs;     // a cooldown ends no sooner than this from now (1 s)
extern std::atomic<int64_t> awgLegLocalUnitMs;     // local-route ladder unit: 1, 2, 5, 10 of it (1 s)
extern std::atomic<int64_t> awgLegLingerFirstMs;   // first idle check (8 s)
extern std::atomic<int64_t> awgLegLingerEveryMs;   // later idle checks (12 s)
extern std::atomic<int64_t> awgLegOracleEveryMs;   // stall-oracle tick (3 s)
extern std::atomic<int64_t> awgLegOracleWindowMs;  // silence before a stall report (6 s)
extern std::atomic<int64_t> awgLegFreshMs;         // a handshake this recent is fresh (150 s)
extern std::atomic<int64_t> awgLegDialMs;          // TCP resolve-and-dial bound (15 s)
extern std::atomic<int64_t> awgLegCloseWaitMs;     // closing step's wait for the uplink (1 s)
extern std::atomic<int64_t> awgLegUDPMs;           // UDP name resolution and write deadline (5 s)

enum class awgLegState { down = 0, building = 1, up = 2, cooldown = 3 };
std::string awgLegStateText(awgLegState s);

// The stall oracle's record: a window of samples in which the device sent
// and received nothing.
struct awgStallOracle {
  bool have = false;
  int64_t rx = 0, tx = 0, user = 0;
  base::TimePoint since{};  // zero: no window open
  int64_t txAt0 = 0;
  int userSteps = 0;
  bool fired = false;

  // (fire, text)
  std::pair<bool, std::string> sample(base::TimePoint now, int64_t rx, int64_t tx, int64_t user);
  void clear() { *this = awgStallOracle{}; }
};

// The device's received and sent byte counts: (rx, tx, ok).
std::tuple<int64_t, int64_t, bool> awgLegCounters(awg::Device* dev);
// TCP buffers for `flows` TCP connections: 512 KiB up to 16, 128 KiB above.
awg::BufferOptions capOptions(int64_t flows);
// A handshake completed no longer ago than the freshness window.
bool awgLegHandshakeFresh(awg::Device* dev);
// End of stream, a closed pipe or a cancelled context (or one of them as
// the innermost cause).
bool awgLegBenign(const base::Error& err);

struct awgLegAttempt {
  base::SignalPtr done = base::Signal::Make();
  base::SignalPtr abort = base::Signal::Make();
  base::Error err;  // written before `done` fires
  void cancel() { abort->Fire(); }
};
using awgLegAttemptPtr = std::shared_ptr<awgLegAttempt>;

using awgStallFn = std::function<void(const std::string& tag, const std::string& why)>;

class xrayAWGLeg : public engine::OutboundHandler, public std::enable_shared_from_this<xrayAWGLeg> {
 public:
  static std::shared_ptr<xrayAWGLeg> newXrayAWGLeg(const std::string& tag, std::shared_ptr<const awgConfig> cfg,
                                                    bool iosCaps, awgStallFn onStall);
  ~xrayAWGLeg() override;

  // ---- the engine's outbound handler ----
  const std::string& Tag() const override { return tag_; }
  const std::string& Protocol() const override;
  void Dispatch(const base::Context& ctx, const engine::Link& link) override;
  base::Error Close() override;
  // Adopts an up, handshaken device of its key and configuration; never
  // builds one.
  base::Error Start();

  // ---- the leg selector's controls ----
  void hold(bool on);
  void secondChance(bool on);
  void reset();
  void cooldownReset();
  // The drains record of the engine instance the leg belongs to, handed to
  // its stream connections (set once the instance is made).
  void setDrains(std::shared_ptr<const void> d);

  // ---- for the engine runtime ----
  bool vetoResolveFail();
  struct Status {
    awgLegState state = awgLegState::down;
    int flows = 0;
    bool held = false;
  };
  Status status();

  // ---- for the relay ----
  base::Result<awgBuild> enter(const base::Context& ctx);
  void leave();

  // Atomics used without the lock.
  std::atomic<int64_t> tcpFlows{0};
  std::atomic<int32_t> bucket{0};
  std::atomic<int64_t> userTx{0};
  std::atomic<bool> resolveFail{false};
  std::atomic<int64_t> nBuilds{0}, nAttached{0}, nKicks{0}, nGateMiss{0}, nOracleTicks{0};
  uint64_t logOwner = 0;

 private:
  xrayAWGLeg() = default;

  std::pair<awgKeyRefPtr, awgLegAttemptPtr> downLocked();
  void upLocked(awgKeyRefPtr claim);
  void bringUp(awgLegAttemptPtr at);
  enum class Outcome { ok, timedOut, aborted, gone, local };
  Outcome waitHandshake(const awgKeyRefPtr& claim, const awgLegAttemptPtr& at,
                        std::chrono::system_clock::time_point attemptWall, std::string* localWhy);
  std::string gateText();
  void attemptFailed(const awgLegAttemptPtr& at, const awgKeyRefPtr& claim, base::TimePoint start,
                     const base::Error& rec);
  void attemptFailedLocal(const awgLegAttemptPtr& at, const awgKeyRefPtr& claim, const base::Error& rec);
  base::Error abortErrLocked();
  // With `lk` holding `mu_`: a bring-up whose attempt is no longer the
  // leg's (or whose leg closed) ends as abandoned; true when it did.
  bool endIfAbandoned(const awgLegAttemptPtr& at, std::unique_lock<std::mutex>& lk);
  base::Error legError(std::string kind, std::string msg, base::Error err = {}) const;

  // Idle linger, stall oracle and buffer caps (awg_leg_idle.cpp).
  void armLingerLocked();
  void stopLingerLocked();
  void lingerTick(uint64_t seq, int64_t lastRx);
  void armOracleLocked();
  void oracleTick(uint64_t gen);
  void applyCaps(awg::Net& net);
  void recap();

  // Relay (awg_leg_relay.cpp).
  base::Error process(const base::Context& ctx, const engine::Link& link, const engine::Destination& dest);
  base::Error processTCP(const base::Context& ctx, const engine::Link& link, const awgBuild& b,
                         const engine::Destination& dest);
  base::Error processUDP(const base::Context& ctx, const engine::Link& link, const awgBuild& b,
                         const engine::Destination& dest);
  std::optional<base::AddrPort> udpAddr(const base::Context& ctx, const awgBuild& b, const std::string& host,
                                        uint16_t port);

  std::string tag_;
  std::shared_ptr<const awgConfig> cfg_;
  bool iosCaps_ = false;
  awgStallFn onStall_;
  std::string keyHex_;  // the digest of the key's hex form
  std::string reuseKey_;
  std::vector<base::IPAddr> locals_;
  base::Error cfgErr_;

  std::mutex mu_;
  std::shared_ptr<const void> drains_;  // guarded by mu_
  awgLegState state_ = awgLegState::down;
  awgKeyRefPtr claim_;
  awgLegAttemptPtr attempt_;
  uint64_t gen_ = 0;
  bool closed_ = false, started_ = false, superseded_ = false, held_ = false, second_ = false;
  int flows_ = 0;
  base::TimePoint coolUntil_{};
  int coolStep_ = 0, localStep_ = 0;
  base::Error coolErr_;
  base::Timer linger_;
  bool lingerOn_ = false;
  uint64_t lingerSeq_ = 0;
  bool oracleOn_ = false;
  awgStallOracle oracle_;
  bool failedSinceUp_ = false;

  std::mutex capMu_;
};
using xrayAWGLegPtr = std::shared_ptr<xrayAWGLeg>;
using xrayAWGLegMap = std::map<std::string, xrayAWGLegPtr>;

// Makes a leg for every AmneziaWG leg of the plan that built and carries a
// configuration, and adds it to the instance's outbound manager under its
// tag.  Call before the instance starts; start the legs after it.
base::Result<xrayAWGLegMap> xrayAttachAWGLegs(engine::Instance* inst, const xrayLegPlan* plan, awgStallFn onStall);

}  // namespace config
