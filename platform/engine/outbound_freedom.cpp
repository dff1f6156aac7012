// "freedom": connects to the flow's own target from this machine.
// Settings: "redirect" ("host:port", either part may be empty) sends every
// flow there instead.
#include <nlohmann/json.hpp>

#include "platform/engine/flow.h"
#include "platform/engine/json_read.h"
#include "platform/engine/proto_util.h"
#include "platform/engine/registry.h"
#include "platform/engine/relay.h"
#include "platform/engine/relay_packet.h"

namespace engine {
namespace {

namespace jr = jsonread;

// Dials the flow's target after applying the redirect. An empty host_ or a zero port_ means that
// part of the target is kept.
class Freedom : public Proxy {
 public:
  Freedom(std::string host, uint16_t port) : host_(std::move(host)), port_(port) {}

  base::Error Process(const base::Context& ctx, const Link& link, OutboundDialer& dialer) override {
    auto flow = FlowFromContext(ctx);
    if (!flow) return base::NewError("freedom: no target");
    // Works on a copy, so the redirect leaves the target stored in the flow untouched.
    Destination d = flow->target;
    if (!host_.empty()) d.host = host_;
    // Host and port are replaced independently: a redirect with only port 53 turns example.com:80
    // into example.com:53. The network is never changed, so a redirected UDP flow still takes the
    // packet path below.
    if (port_) d.port = port_;
    if (d.network == Network::kUDP) {
      auto pc = dialer.DialPacket(ctx, d);
      if (!pc) return base::Wrap("failed to open connection to " + d.String(), pc.error());
      return RelayPacketConn(ctx, link, *pc, d);
    }
    auto c = dialer.DialStream(ctx, d);
    if (!c) return base::Wrap("failed to open connection to " + d.String(), c.error());
    ConnCloser closeAtEnd(*c);
    return RelayStream(ctx, link, *c);
  }

 private:
  std::string host_;
  uint16_t port_;
};

base::Result<std::shared_ptr<Proxy>> buildFreedom(const ProxyBuild& b) {
  auto redirect = jr::String(b.scope, b.settings, "redirect", "settings");
  if (!redirect) return redirect.error();
  std::string host;
  uint16_t port = 0;
  if (!redirect->empty()) {
    // An empty redirect skips this block and leaves both parts unset, which makes every flow go to
    // its own target.
    auto hp = base::SplitHostPort(*redirect);
    if (!hp) return b.scope.Fail("settings.redirect", "must be host:port");
    host = hp->first;
    if (!hp->second.empty()) {
      // Borrows the destination parser for the port alone, with "x" as a placeholder host: "8080"
      // is parsed as "x:8080" and just the port is taken from the result.
      auto d = ParseDestination(Network::kTCP, "x:" + hp->second);
      if (!d) return b.scope.Fail("settings.redirect", "bad port");
      port = d->port;
    }
  }
  return std::shared_ptr<Proxy>(std::make_shared<Freedom>(host, port));
}

// "blackhole": takes the flow and ends it at once.  With
// "response": {"type": "http"} it first answers an HTTP 403.
class Blackhole : public Proxy {
 public:
  explicit Blackhole(bool http) : http_(http) {}
  base::Error Process(const base::Context&, const Link& link, OutboundDialer&) override {
    if (http_) {
      static const std::string k403 =
          "HTTP/1.1 403 Forbidden\r\nConnection: close\r\nCache-Control: max-age=3600, public\r\n"
          "Content-Length: 0\r\n\r\n";
      // The write's result is not looked at, because the flow ends with the same error whether or
      // not the client got the answer.
      link.writer->WriteMultiBuffer(CopyToMultiBuffer({reinterpret_cast<const uint8_t*>(k403.data()), k403.size()}));
      // Ends the downlink here, after the answer, since the error returned below counts as a
      // failure and a failed flow has its downlink interrupted.
      link.writer->Close();
    }
    return ErrBlackholed();
  }

 private:
  bool http_;
};

base::Result<std::shared_ptr<Proxy>> buildBlackhole(const ProxyBuild& b) {
  // Without "response", or with a response that has no type, the flow is dropped with no answer.
  bool http = false;
  if (const jr::json* r = jr::Member(b.settings, "response")) {
    auto t = jr::String(b.scope, *r, "type", "settings.response", "none");
    if (!t) return t.error();
    if (*t != "none" && *t != "http") return b.scope.Fail("settings.response.type", "must be \"none\" or \"http\"");
    http = *t == "http";
  }
  return std::shared_ptr<Proxy>(std::make_shared<Blackhole>(http));
}

ENGINE_REGISTER(RegisterProxy("freedom", buildFreedom));
// An alias: both names share one builder and accept the same settings.
ENGINE_REGISTER(RegisterProxy("direct", buildFreedom));
ENGINE_REGISTER(RegisterProxy("blackhole", buildBlackhole));
ENGINE_REGISTER(RegisterProxy("block", buildBlackhole));

}  // namespace

const base::Error& ErrBlackholed() {
  // Allocated once and never freed, so the returned reference stays valid even while other static
  // objects are being destroyed at exit.
  static const base::Error* e = new base::Error(base::errors::Sentinel("blocked by a blackhole outbound"));
  return *e;
}

}  // namespace engine
