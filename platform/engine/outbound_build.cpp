/*
 * Turns one outbound's JSON into a ProxyHandler. A BuildScope carries the tag, tasks and TLS state
 * through the steps, which run in order: proxy settings, stream settings, then mux. The first step
 * that fails ends the build with its error, so no partly configured handler is returned.
 */
#include "platform/engine/outbound_build.h"

#include <nlohmann/json.hpp>

#include "platform/engine/json_read.h"
#include "platform/engine/mux_build.h"
#include "platform/engine/stream_build.h"

namespace engine {

using nlohmann::json;
namespace jr = jsonread;

base::Result<std::shared_ptr<ProxyHandler>> BuildOutbound(const json& o, std::shared_ptr<const SystemDialer> sys,
                                                          TaskSetPtr tasks, std::shared_ptr<const ForkTLSState> ownTLS) {
  if (!o.is_object()) return base::NewError("outbound: must be an object");
  BuildScope scope;
  scope.tasks = std::move(tasks);
  scope.ownTLS = std::move(ownTLS);
  // Optional: a missing or non-string tag is no error and leaves the scope's tag as it was.
  if (const json* t = jr::Member(o, "tag"); t && t->is_string()) scope.tag = t->get<std::string>();
  auto protocol = jr::String(scope, o, "protocol", "");
  if (!protocol) return protocol.error();
  if (protocol->empty()) return scope.Fail("protocol", "must be given");
  const ProxyFactory* pf = FindProxy(*protocol);
  if (!pf) return scope.Fail("protocol", "unknown protocol \"" + *protocol + "\"");
  // Stands in for absent settings, so factories can look up members without a null check.
  static const json kEmpty = json::object();
  const json* settings = jr::Member(o, "settings");
  if (settings && !settings->is_object()) return scope.Fail("settings", "must be an object");
  auto proxy = (*pf)(ProxyBuild{scope, settings ? *settings : kEmpty});
  if (!proxy) return proxy.error();
  if (jr::Member(o, "proxySettings")) return scope.Fail("proxySettings", "chained outbounds are not supported");
  auto stream = BuildStreamSettings(scope, jr::Member(o, "streamSettings"), sys);
  if (!stream) return stream.error();
  auto h = std::make_shared<ProxyHandler>(scope.tag, *protocol, *proxy, *stream, sys);
  // Runs last because it works on the handler built just above.
  if (base::Error e = BuildMux(scope, jr::Member(o, "mux"), h)) return e;
  return h;
}

}  // namespace engine
