// The core switch and the build protocol every proxy core follows.
//
// Every ordinary core build wraps its TransportPair in the armed core switch:
// the client and the tunnel dial through the switch, and the switch forwards
// each dial to the pair of the core currently behind it.  The supervisor can
// then build another core in-process and swap it in while the tunnel and its
// routes stay up (crossCoreRebuildEx).
//
//   base::Result<TransportPairPtr> NewMyCoreSubParser(ctx, node) {
//     coreBuildSteps s;
//     s.reuseKey = keyOf(node);
//     s.build = [&] { ... return builtCore{t, inst, firstHop, makePair, directFn}; };
//     s.wrapPair = [policy](TransportPairPtr p, auto directFn) { return applyTrafficPolicy(p, policy, directFn); };
//     return runCoreBuild(ctx, s);
//   }
//
// runCoreBuild takes the reuse entry if it fits; otherwise rotates the core
// log and resets the route log, builds, retains the instance and starts the
// memory guard, stores the reuse entry, publishes the live transport, takes
// a new connection epoch, starts the liveness supervisor and arms the
// switch.  A build for a cross-core swap only records its transport and
// instance; a parse-only build publishes nothing.
//
// Thread-safety: the armed-switch pointer is swapped atomically; a switch's
// fields are guarded by its read-write lock, held only to copy or replace
// them (dials never wait for a build or a close).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "core/config/liveness/live_transport.h"
#include "core/configyaml/node.h"
#include "core/configyaml/type_parser.h"
#include "core/config/transport/transport.h"

namespace config {

inline constexpr std::string_view kNoTransportInstalled = "tunnel core: no transport installed";

class coreSwitch : public PacketSocketListener {
 public:
  coreSwitch(int64_t epoch, liveTransportPtr t, coreInstancePtr inst, TransportPairPtr pair);

  const int64_t epoch;

  liveTransportPtr current() const;
  TransportPairPtr innerPair() const;
  coreInstancePtr instance() const;

  base::Result<base::StreamConnPtr> dialStream(const base::Context& ctx, std::string_view address) const;
  base::Result<base::PacketSocketPtr> ListenPacket(const base::Context& ctx) const override;

  // Under the write lock: when the switch still holds `expectedOld`, runs
  // `commit` (which may refuse by answering false) and then installs the
  // three values.  Answers whether it swapped.
  bool swapIf(const liveTransportPtr& expectedOld, const std::function<bool()>& commit, liveTransportPtr t,
              coreInstancePtr inst, TransportPairPtr pair);
  // Under the write lock: when the switch's instance is `inst`, its pair
  // becomes `pair`.
  bool repointIf(const coreInstancePtr& inst, TransportPairPtr pair);

 private:
  mutable std::shared_mutex mu;
  liveTransportPtr t;
  coreInstancePtr inst;
  TransportPairPtr pair;
};
using coreSwitchPtr = std::shared_ptr<coreSwitch>;

// The armed switch, or none.
coreSwitchPtr armedCoreSwitch();
// A pair over `sw` with the provider information of `like` (a half `like`
// lacks stays absent).
TransportPairPtr coreSwitchPair(const coreSwitchPtr& sw, const TransportPairPtr& like);

TransportPairPtr armCoreSwitch(int64_t epoch, liveTransportPtr t, coreInstancePtr inst, TransportPairPtr pair);
TransportPairPtr coreSwitchOnReuse(const coreInstancePtr& inst, TransportPairPtr pair);
// Session end: closes every leg selector ("session over") and clears a
// switch armed for an older epoch.
void dropCoreSwitch();

// ---- Cross-core builds ----

class crossCoreBuild {
 public:
  void record(liveTransportPtr t, coreInstancePtr inst);
  liveTransportPtr transport() const;
  coreInstancePtr instance() const;

 private:
  mutable std::mutex mu;
  liveTransportPtr t_;
  coreInstancePtr inst_;
};

// The record a cross-core build carries in its context, or none.
std::shared_ptr<crossCoreBuild> crossCoreBuildFrom(const base::Context& ctx);
base::Context withCrossCoreBuild(const base::Context& parent, std::shared_ptr<crossCoreBuild> rec);

// The core sub-parser for a "$type" ("awg", "xray", "vless", "singbox",
// "hysteria2"), or none.
configyaml::ParseFunc<TransportPairPtr> crossCoreSubParserFor(std::string_view type);
// "awg", "xray", or "singbox" for the three singbox-platform types; "" else.
std::string coreNameOfType(std::string_view type);

struct crossCoreResult {
  liveTransportPtr t;
  bool swapped = false;
  bool reinstalled = false;
};
crossCoreResult crossCoreRebuildEx(const liveTransportPtr& old, const configyaml::ConfigNode& node, int64_t epoch);

void closeCrossCoreInstance(const coreInstancePtr& inst, const liveTransportPtr& t);
void crossCoreAfterClose(const liveTransportPtr& t);

// ---- Configuration digests ----

// 64-bit FNV-1a; 0 becomes 1.
uint64_t configHash(std::string_view bytes);
// configHash of the transport's redial seed; 0 when it has none.
uint64_t redialSeedSum(const liveTransportPtr& t);

// ---- The build protocol ----

struct builtCore {
  liveTransportPtr t;
  coreInstancePtr inst;
  std::string firstHop;
  std::function<TransportPairPtr()> makePair;
  std::function<streamDialFn()> directFn;
  // The core offers one route only: the connectivity check then takes its
  // first unreachable answer as final.
  bool singleRoute = true;
};

struct coreBuildSteps {
  std::string reuseKey;
  // The core's own work.
  std::function<base::Result<builtCore>()> build;
  // Applies the traffic policy to a pair (identity when empty).
  std::function<TransportPairPtr(TransportPairPtr, std::function<streamDialFn()>)> wrapPair;
  // The core's per-epoch bindings.
  std::function<void(const builtCore&, int64_t epoch)> bindEpoch;
  // A parse-only build hands its instance back here (the core disposes of it).
  std::function<void(const builtCore&, bool exact)> parseOnlyDone;
};

base::Result<TransportPairPtr> runCoreBuild(const base::Context& ctx, const coreBuildSteps& steps);

}  // namespace config
