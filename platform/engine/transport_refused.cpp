// Transports this engine does not run yet.  They are
// refused at build with a reason, so an outbound that names one is
// blackholed with it instead of half-working.  A transport that lands gets
// a file of its own and leaves this list.
#include "platform/engine/registry.h"

namespace engine {
namespace {

base::Result<std::shared_ptr<Transport>> refuseTransport(const TransportBuild& b, const char* name) {
  return b.scope.Fail("streamSettings.network", std::string("transport \"") + name + "\" is not supported");
}

#define REFUSE_TRANSPORT(name) \
  ENGINE_REGISTER(RegisterTransport(name, [](const TransportBuild& b) { return refuseTransport(b, name); }))

REFUSE_TRANSPORT("grpc");
REFUSE_TRANSPORT("gun");
REFUSE_TRANSPORT("kcp");
REFUSE_TRANSPORT("mkcp");
REFUSE_TRANSPORT("httpupgrade");
REFUSE_TRANSPORT("quic");
REFUSE_TRANSPORT("domainsocket");

}  // namespace
}  // namespace engine
