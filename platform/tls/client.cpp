#include "platform/tls/client.h"

#include "platform/tls/hello_build.h"

namespace tls {

Client::Client(base::StreamConnPtr raw, ClientHelloSpec spec, ClientConfig cfg)
    : raw_(std::move(raw)), spec_(std::move(spec)), cfg_(std::move(cfg)) {}

Client::~Client() = default;

base::Error Client::BuildHandshakeState() {
  auto st = BuildHello(spec_, cfg_.serverName, cfg_.alpn);
  if (!st) return st.error();
  state_ = std::move(*st);
  return {};
}

base::Result<std::shared_ptr<Conn>> Client::Handshake(const base::Context&) {
  if (raw_) raw_->Close();
  return base::NewError("tls: handshake not available yet");
}

base::Result<std::shared_ptr<Conn>> Handshake(const base::Context& ctx, base::StreamConnPtr raw,
                                              const ClientHelloSpec& spec, const ClientConfig& cfg) {
  Client c(std::move(raw), spec, cfg);
  return c.Handshake(ctx);
}

}  // namespace tls
