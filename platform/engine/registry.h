// The engine's registries: outbound protocols, stream transports and
// security layers, each keyed by the name the configuration uses.
//
// Every protocol, transport and security layer lives in a file of its own
// that registers its factory at program start:
//
//   ENGINE_REGISTER(RegisterProxy("trojan", buildTrojan));
//
// so a new one is a new file, never an edit of a switch.  A name nobody
// registered is refused at build with an error naming the outbound's tag
// and the key.  Factories do no I/O: they read and check the settings and
// return objects that dial later.
//
// Build errors read `outbound "<tag>": <key>: <what>`; they never quote a
// secret (ids, passwords, keys).
//
// Thread-safety: registration happens before main; lookups from any thread.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/result.h"
#include "platform/engine/dialer.h"
#include "platform/engine/proxy.h"
#include "platform/engine/stream.h"
#include "platform/engine/task_set.h"

namespace engine {

// What every factory gets: the outbound's tag for its errors, and the
// instance's tasks, through which whatever it builds starts its own (none
// when built outside an instance).
struct ForkTLSState;

struct BuildScope {
  std::string tag;
  TaskSetPtr tasks = nullptr;
  // The outbound's own ClientHello choice (capture and post-quantum
  // switch), set by an instance that chooses per outbound; none: the
  // process's (tls_fork.h).
  std::shared_ptr<const ForkTLSState> ownTLS = nullptr;
  // `outbound "<tag>": <key>: <what>`.
  base::Error Fail(std::string_view key, std::string_view what) const;
};

struct ProxyBuild {
  BuildScope scope;
  const nlohmann::json& settings;  // the outbound's "settings" (an object, maybe empty)
};
using ProxyFactory = std::function<base::Result<std::shared_ptr<Proxy>>(const ProxyBuild&)>;

struct SecurityBuild {
  BuildScope scope;
  const nlohmann::json& stream;  // the whole "streamSettings"
};
using SecurityFactory = std::function<base::Result<std::shared_ptr<Security>>(const SecurityBuild&)>;

struct TransportBuild {
  BuildScope scope;
  const nlohmann::json& stream;  // the whole "streamSettings"
  // Dials the server and applies the security layer, offering `alpn`
  // when the security settings name none.
  std::function<base::Result<base::StreamConnPtr>(const base::Context&, const Destination&,
                                                  const std::vector<std::string>& alpn)>
      lower;
  bool secure = false;  // the security layer is TLS
  // The same two steps apart, for transports that bound the handshake on
  // its own: the system dial with the outbound's socket settings, and the
  // security layer over a raw connection.
  std::function<base::Result<base::StreamConnPtr>(const base::Context&, const Destination&)> dialRaw;
  std::function<base::Result<base::StreamConnPtr>(const base::Context&, base::StreamConnPtr raw, const Destination&,
                                                  const std::vector<std::string>& alpn)>
      handshake;
  std::string securityName;  // "none", "tls", "reality", ...
  // For transports that build nested stream settings (a download leg).
  std::shared_ptr<const SystemDialer> sys;
};
using TransportFactory = std::function<base::Result<std::shared_ptr<Transport>>(const TransportBuild&)>;

void RegisterProxy(std::string protocol, ProxyFactory f);
void RegisterSecurity(std::string name, SecurityFactory f);
void RegisterTransport(std::string name, TransportFactory f);

const ProxyFactory* FindProxy(std::string_view protocol);
const SecurityFactory* FindSecurity(std::string_view name);
const TransportFactory* FindTransport(std::string_view name);

#define ENGINE_REGISTER_CAT2(a, b) a##b
#define ENGINE_REGISTER_CAT(a, b) ENGINE_REGISTER_CAT2(a, b)
#define ENGINE_REGISTER(call) \
  static const bool ENGINE_REGISTER_CAT(engineRegistered_, __LINE__) = ((call), true)

}  // namespace engine
