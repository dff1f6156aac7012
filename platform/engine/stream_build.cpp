/*
 * Turns a JSON object into a StreamSettings by joining a security layer and a transport, each made
 * by a factory looked up by name. Socket options are read first, then security is built, then the
 * transport, which receives closures that dial and wrap. Those closures own shared pointers and a
 * copy of the options, so they stay usable after the build returns. The first failure ends the
 * build with its error.
 */
#include "platform/engine/stream_build.h"

#include <nlohmann/json.hpp>

#include "platform/engine/json_read.h"

namespace engine {

using nlohmann::json;
namespace jr = jsonread;

base::Result<StreamSettingsPtr> BuildStreamSettings(const BuildScope& scope, const json* stream,
                                                    std::shared_ptr<const SystemDialer> sys) {
  static const json kEmpty = json::object();
  if (stream && !stream->is_object()) return scope.Fail("streamSettings", "must be an object");
  const json& s = stream ? *stream : kEmpty;
  auto network = jr::String(scope, s, "network", "streamSettings", "tcp");
  if (!network) return network.error();
  auto security = jr::String(scope, s, "security", "streamSettings", "none");
  if (!security) return security.error();

  SockOpt so;
  if (const json* o = jr::Member(s, "sockopt")) {
    auto idle = jr::Int(scope, *o, "tcpKeepAliveIdle", "streamSettings.sockopt", so.keepAliveIdle, -1, 1 << 20);
    if (!idle) return idle.error();
    auto interval =
        jr::Int(scope, *o, "tcpKeepAliveInterval", "streamSettings.sockopt", so.keepAliveInterval, -1, 1 << 20);
    if (!interval) return interval.error();
    // A 0 becomes 45, while other values such as -1 or 30 pass unchanged. Without a sockopt object
    // SockOpt's own defaults stand.
    so.keepAliveIdle = static_cast<int>(*idle == 0 ? 45 : *idle);
    so.keepAliveInterval = static_cast<int>(*interval == 0 ? 45 : *interval);
    // Refused here, since ignoring the key would dial the server directly.
    if (jr::Member(*o, "dialerProxy")) {
      return scope.Fail("streamSettings.sockopt.dialerProxy", "chained outbounds are not supported");
    }
  }

  const SecurityFactory* sf = FindSecurity(*security);
  if (!sf) return scope.Fail("streamSettings.security", "security \"" + *security + "\" is not supported");
  auto sec = (*sf)(SecurityBuild{scope, s});
  if (!sec) return sec.error();

  const TransportFactory* tf = FindTransport(*network);
  if (!tf) return scope.Fail("streamSettings.network", "transport \"" + *network + "\" is not supported");
  std::shared_ptr<Security> secLayer = *sec;
  TransportBuild tb{scope, s,
                    [sys, secLayer, so](const base::Context& ctx, const Destination& server,
                                        const std::vector<std::string>& alpn) -> base::Result<base::StreamConnPtr> {
                      auto raw = sys->DialTCP(ctx, server, so);
                      if (!raw) return raw.error();
                      return secLayer->Client(ctx, *raw, server, alpn);
                    },
                    *security == "tls", {}, {}, {}, {}};
  // The dial closure above in two halves, for a transport that needs the plain TCP connection or
  // runs the security step separately.
  tb.dialRaw = [sys, so](const base::Context& ctx, const Destination& server) { return sys->DialTCP(ctx, server, so); };
  tb.handshake = [secLayer](const base::Context& ctx, base::StreamConnPtr raw, const Destination& server,
                            const std::vector<std::string>& alpn) {
    return secLayer->Client(ctx, std::move(raw), server, alpn);
  };
  tb.securityName = *security;
  tb.sys = sys;
  auto tr = (*tf)(tb);
  if (!tr) return tr.error();
  // The constructor calls Attach on the transport at once, so a factory that reports success must
  // give a non-null one.
  return std::make_shared<StreamSettings>(*network, *security, *tr);
}

}  // namespace engine
