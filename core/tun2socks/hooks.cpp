#include "core/tun2socks/hooks.h"

#include <mutex>

namespace tun2socks {

bool RelayResetsFlow(const base::Error& err) {
  for (auto cur = err.impl(); cur; cur = cur->Cause()) {
    if (auto* m = dynamic_cast<const FlowResetMarker*>(cur.get()); m != nullptr && m->ResetsFlow()) return true;
  }
  return false;
}

namespace {

std::mutex hooksMu;
SplitHooks splitHooksValue;
PolicyHooks policyHooksValue;
std::atomic<SplitDirectPacketFn> splitDirectPacketFn{nullptr};

}  // namespace

void SetSplitHooks(SplitHooks hooks) {
  std::lock_guard lk(hooksMu);
  splitHooksValue = std::move(hooks);
}

SplitHooks splitHooks() {
  std::lock_guard lk(hooksMu);
  return splitHooksValue;
}

void SetSplitDirectPacket(SplitDirectPacketFn fn) { splitDirectPacketFn.store(fn); }

bool appleSplitDirectPacket(std::span<const uint8_t> packet, bool uplink) {
  SplitDirectPacketFn fn = splitDirectPacketFn.load(std::memory_order_acquire);
  return fn != nullptr && fn(packet, uplink);
}

void SetPolicyHooks(PolicyHooks hooks) {
  std::lock_guard lk(hooksMu);
  policyHooksValue = std::move(hooks);
}

void setUDPRouteSink(UDPRouteSink sink) {
  std::function<void(UDPRouteSink)> f;
  {
    std::lock_guard lk(hooksMu);
    f = policyHooksValue.setUDPRouteSink;
  }
  if (f) f(std::move(sink));
}

config::RelayCopySizes RelayCopyBuffers() {
  std::function<config::RelayCopySizes()> f;
  {
    std::lock_guard lk(hooksMu);
    f = policyHooksValue.relayCopyBuffers;
  }
  if (f) return f();
  return config::routerRelayCopy(32768, 32768);
}

void setTunnelActivitySource(std::function<uint64_t()> source) {
  std::function<void(std::function<uint64_t()>)> f;
  {
    std::lock_guard lk(hooksMu);
    f = policyHooksValue.setTunnelActivitySource;
  }
  if (f) f(std::move(source));
}

}  // namespace tun2socks
