/*
 * Answers the connectivity check's questions about a route by finding the Client behind the dialer
 * or listener it is handed, then asking a replaceable set of hooks about that client's packet
 * listener. CheckTCPAndUDPConnectivity wraps the client in a dialer type that the lambdas
 * registered by InstallCoreHooks recognise by dynamic_cast; a dialer of another type gets no
 * verdict from them. The hook set is one atomically swapped snapshot, read afresh for each
 * question.
 */
#include "core/methods/check.h"

#include <atomic>
#include <memory>
#include <typeindex>

#include "core/config/liveness/core_switch.h"
#include "core/config/policy/traffic_policy.h"
#include "core/config/routelog/routelog.h"
#include "core/config/supervision/route_report.h"

namespace vestrel {

namespace {

// A null pointer in the slot means SetClientRouteHooks was never called, which is different from a
// stored set of empty functions. The slot is never freed, so calls during static destruction still
// find it.
std::atomic<std::shared_ptr<const ClientRouteHooks>>& routeHooks() {
  static auto* slot = new std::atomic<std::shared_ptr<const ClientRouteHooks>>();
  return *slot;
}

// The traffic policy, the leg selector and the core switch behind a
// client's packet listener.
ClientRouteHooks builtInRouteHooks() {
  ClientRouteHooks h;
  h.knownUDPUnsupported = [](const config::PacketListenerPtr& l) { return config::KnownUDPUnsupported(l); };
  h.connectVerdict = [](const config::PacketListenerPtr& l, base::Duration limit) {
    return config::ConnectVerdict(l, limit);
  };
  h.legUDPVerdict = [](const config::PacketListenerPtr& l) { return config::LegUDPVerdict(l); };
  h.udpPath = [](const config::PacketListenerPtr& l) -> std::optional<connectivity::UDPPathIdentity> {
    if (!l) return std::nullopt;
    // The identity is the switch's type plus its address, so two records that send through one
    // switch compare equal. It does not own the switch.
    if (auto* sw = dynamic_cast<const config::coreSwitch*>(l->Listener.get())) {
      return connectivity::UDPPathIdentity{std::type_index(typeid(config::coreSwitch)), sw};
    }
    return std::nullopt;
  };
  return h;
}

// Returns a copy, so a function taken from it stays valid if another thread swaps the set
// meanwhile.
ClientRouteHooks hooks() {
  auto h = routeHooks().load();
  if (h) return *h;
  static const auto* builtIn = new ClientRouteHooks(builtInRouteHooks());
  return *builtIn;
}

// The packet listener record behind a listener the check was given: a
// client's own, or the record itself.
config::PacketListenerPtr recordOf(const connectivity::PacketListenerPtr& l);

// The client in its stream-dialer role, so that the verdict source can
// find the client again.
class clientStreamDialer : public connectivity::StreamDialer {
 public:
  explicit clientStreamDialer(ClientPtr c) : client(std::move(c)) {}
  base::Result<base::StreamConnPtr> DialStream(const base::Context& ctx, std::string_view address) const override {
    return client->DialStream(ctx, address);
  }
  ClientPtr client;
};

const Client* clientOfDialer(const connectivity::StreamDialerPtr& d) {
  auto* c = dynamic_cast<const clientStreamDialer*>(d.get());
  return c ? c->client.get() : nullptr;
}

const Client* clientOfListener(const connectivity::PacketListenerPtr& l) {
  return dynamic_cast<const Client*>(l.get());
}

config::PacketListenerPtr recordOf(const connectivity::PacketListenerPtr& l) {
  if (const Client* c = clientOfListener(l)) return c->PacketListener();
  // The aliasing constructor shares ownership with l while pointing at the record, so the result
  // keeps the object alive.
  if (auto* rec = dynamic_cast<const config::PacketListener*>(l.get())) return config::PacketListenerPtr(l, rec);
  return nullptr;
}

}  // namespace

// Storing even an empty set makes the slot non-null, so the built-in hooks cannot be reached again
// after this call.
void SetClientRouteHooks(ClientRouteHooks h) {
  routeHooks().store(std::make_shared<const ClientRouteHooks>(std::move(h)));
}

TCPAndUDPConnectivityResult CheckTCPAndUDPConnectivity(const ClientPtr& client) {
  if (!client) {
    return {platerrors::NewPlatformError(platerrors::InternalError, "the connectivity check needs a client"),
            nullptr};
  }
  std::string known;
  if (auto fn = hooks().knownUDPUnsupported) {
    try {
      // An exception here counts as no known reason, so the policy question cannot fail the check
      // itself.
      known = fn(client->PacketListener());
    } catch (...) {
      known.clear();
    }
  }
  // The same client goes in twice: wrapped for streams, and as itself for packets.
  auto dialer = std::make_shared<clientStreamDialer>(client);
  connectivity::CheckResult r = connectivity::CheckTCPAndUDP(dialer, client, known);
  return {platerrors::ToPlatformError(r.TCPError), platerrors::ToPlatformError(r.UDPError)};
}

void InstallCoreHooks() {
  connectivity::SetTCPVerdictSource(
      [](const connectivity::StreamDialerPtr& d, base::Duration budget) -> std::pair<base::Error, bool> {
        const Client* c = clientOfDialer(d);
        auto fn = hooks().connectVerdict;
        // The false tells the check that there is no verdict, which is distinct from an empty
        // error with true.
        if (!c || !fn) return {base::Error(), false};
        return fn(c->PacketListener(), budget);
      });
  connectivity::SetUDPVerdictSource(
      [](const connectivity::PacketListenerPtr& l) -> std::pair<connectivity::UDPVerdictChan, bool> {
        const Client* c = clientOfListener(l);
        auto fn = hooks().legUDPVerdict;
        if (!c || !fn) return {nullptr, false};
        return fn(c->PacketListener());
      });
  connectivity::SetUDPPathIdentity(
      [](const connectivity::PacketListenerPtr& l) -> std::optional<connectivity::UDPPathIdentity> {
        auto fn = hooks().udpPath;
        config::PacketListenerPtr rec = recordOf(l);
        if (!rec || !fn) return std::nullopt;
        return fn(rec);
      });
  connectivity::SetLocalNetRetryNote([](std::string_view note) { config::localNetRetryNote(note); });
  config::setSingleServerRouteHook([](bool single) { connectivity::singleServerRoute = single; });
}

}  // namespace vestrel
