// The "tcp" (also "raw") stream transport: the connection of the security
// layer itself.  Header obfuscation ("tcpSettings.header" of a type other
// than "none") is refused at build.
#include <nlohmann/json.hpp>

#include "platform/engine/json_read.h"
#include "platform/engine/registry.h"

namespace engine {
namespace {

using nlohmann::json;
namespace jr = jsonread;

class TCPTransport : public Transport {
 public:
  explicit TCPTransport(decltype(TransportBuild::lower) lower) : lower_(std::move(lower)) {}
  base::Result<base::StreamConnPtr> Dial(const base::Context& ctx, const Destination& server) override {
    return lower_(ctx, server, {});
  }

 private:
  decltype(TransportBuild::lower) lower_;
};

base::Result<std::shared_ptr<Transport>> buildTCP(const TransportBuild& b) {
  for (const char* key : {"tcpSettings", "rawSettings"}) {
    const json* s = jr::Member(b.stream, key);
    if (!s) continue;
    const json* h = jr::Member(*s, "header");
    if (!h) continue;
    std::string type = h->is_object() ? h->value("type", std::string("none")) : "";
    if (type != "none") {
      return b.scope.Fail(std::string("streamSettings.") + key + ".header", "only the \"none\" header is supported");
    }
  }
  return std::shared_ptr<Transport>(std::make_shared<TCPTransport>(b.lower));
}

ENGINE_REGISTER(RegisterTransport("tcp", buildTCP));
ENGINE_REGISTER(RegisterTransport("raw", buildTCP));

}  // namespace
}  // namespace engine
