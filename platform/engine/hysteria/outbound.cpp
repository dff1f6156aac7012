// "hysteria": relays a flow to a Hysteria 2 server through the "hysteria"
// transport.  A TCP target becomes a request stream (the server's refusal
// ends the flow with an error that is no evidence against the path); a UDP
// target a UDP session whose datagrams carry their address.
#include <nlohmann/json.hpp>

#include "platform/base/log.h"
#include "platform/base/task.h"
#include "platform/engine/flow.h"
#include "platform/engine/hysteria/client.h"
#include "platform/engine/hysteria/protocol.h"
#include "platform/engine/hysteria/transport.h"
#include "platform/engine/json_read.h"
#include "platform/engine/proto_util.h"
#include "platform/engine/registry.h"
#include "platform/engine/relay.h"

namespace engine::hysteria {
namespace {

namespace jr = jsonread;

// Hands out the server's response check before the first byte read: a
// refusal is the read's error.
class ResponseFirstConn : public base::WrappedConn {
 public:
  using base::WrappedConn::WrappedConn;
  // checked_ is set before the response is parsed, so the parse runs at most once; a second one
  // would take payload bytes for a response. What follows the response goes to buf unchanged.
  base::IoResult Read(std::span<uint8_t> buf) override {
    if (!checked_) {
      checked_ = true;
      auto resp = ReadTCPResponse(*Inner());
      if (!resp) return {0, resp.error()};
      if (!resp->ok) return {0, base::WithCause(resp->message, ErrServerCouldNotReach())};
    }
    return Inner()->Read(buf);
  }

 private:
  bool checked_ = false;  // the downlink's task alone reads
};

// Walks down the wrappers: each layer is tested for the session first and only then unwrapped. The
// result is null when c is null or the innermost layer is reached without a match. The pointer is
// borrowed, so c must outlive it.
InterUdpConn* udpSessionOf(const base::StreamConnPtr& c) {
  base::StreamConn* cur = c.get();
  while (cur) {
    if (auto* u = dynamic_cast<InterUdpConn*>(cur)) return u;
    auto* w = dynamic_cast<base::WrappedConn*>(cur);
    cur = w ? w->Inner().get() : nullptr;
  }
  return nullptr;
}

// Two loops share the session: a spawned task carries link.reader to the server, while the calling
// thread carries replies to link.writer. The reply loop decides when the flow ends. udp must be a
// layer inside conn, since holding conn is what keeps it alive.
base::Error relayUDP(const base::Context& ctx, const Link& link, const base::StreamConnPtr& conn, InterUdpConn& udp,
                     const Destination& target) {
  auto flow = FlowFromContext(ctx);
  // The session is owned by `conn`; this view only frames its messages.
  auto session = std::make_shared<UDPSession>(std::shared_ptr<InterUdpConn>(conn, &udp));
  // Neither loop looks at ctx, so cancellation reaches them through the closed connection.
  auto stop = base::AfterFunc(ctx, [conn] { conn->Close(); });
  auto reader = link.reader;
  const std::string fallback = target.HostPort();
  base::Error upErr;
  // The task writes upErr by reference, so it must be joined before upErr is read or this function
  // returns.
  base::Task up = base::spawn(
      "hy2-udp-up",
      [reader, session, flow, fallback, conn, &upErr] {
        for (;;) {
          MultiBuffer mb;
          base::Error err = reader->ReadMultiBuffer(mb);
          // Buffers that arrive together with an error are still sent; err is examined only after
          // them.
          for (auto& b : mb) {
            if (!b || b->Empty()) continue;
            if (base::Error e = session->WriteTo(b->Bytes(), b->udp ? b->udp->HostPort() : fallback)) {
              upErr = base::Wrap("failed to transport all UDP request", e);
              // The reply loop reads from the same connection, so closing it ends that loop too
              // and lets upErr be reported.
              conn->Close();
              return;
            }
            if (flow && flow->timer) flow->timer->Update();
          }
          // The end of the uplink leaves the connection open, so replies can still come in.
          if (err) return;
        }
      },
      SmallStack(64 * 1024));
  base::Error err;
  for (;;) {
    auto d = session->ReadFrom();
    if (!d) {
      // End of stream and a closed connection are ordinary ends. They leave err empty, which lets
      // an uplink failure take its place below.
      if (!base::errors::Is(d.error(), base::ErrEOF()) && !base::errors::Is(d.error(), base::ErrClosed())) {
        err = base::Wrap("failed to transport all UDP response", d.error());
      }
      break;
    }
    // A reply has to fit one buffer; a larger one is dropped whole and the loop goes on.
    if (d->payload.size() > kBufferSize) continue;
    auto from = ParseDestination(Network::kUDP, d->address);
    BufferPtr b = NewBuffer();
    b->Append(d->payload);
    // A source address that does not parse leaves udp unset, but the payload is still delivered.
    if (from) b->udp = *from;
    MultiBuffer mb;
    mb.push_back(std::move(b));
    if (link.writer->WriteMultiBuffer(std::move(mb))) break;
    if (flow && flow->timer) flow->timer->Update();
  }
  // Interrupting the reader and closing the connection come before Join, because the uplink may be
  // waiting on either one.
  reader->Interrupt();
  conn->Close();
  up.Join();
  stop();
  if (!err) err = upErr;
  return err ? ConnectionEnds(err) : base::Error();
}

class Hysteria : public Proxy {
 public:
  explicit Hysteria(Destination server) : server_(std::move(server)) {}

  base::Error Process(const base::Context& ctx, const Link& link, OutboundDialer& dialer) override {
    auto target = FlowTarget(ctx);
    if (!target || !target->Valid()) return base::NewError("target not specified");
    const bool udp = target->network == Network::kUDP;
    // The datagram mark is meant for the dialer alone; the relay below runs with the original ctx.
    base::Context dctx = udp ? base::WithValue(ctx, &kDatagramsKey, true) : ctx;
    auto c = dialer.DialStream(dctx, server_);
    if (!c) return base::Wrap("failed to find an available destination", c.error());
    ConnCloser closeAtEnd(*c);
    slog::Info("tunneling request to " + target->String() + " via " + (udp ? "udp" : "tcp") + ":" +
               server_.HostPort());
    if (udp) {
      InterUdpConn* session = udpSessionOf(*c);
      if (!session) return base::NewError("udp requires hysteria udp transport");
      return relayUDP(ctx, link, *c, *session, *target);
    }
    auto req = EncodeTCPRequestBody(target->HostPort(), RandomPadding(64, 512));
    // The request goes out before the relay starts and no answer is awaited here. The first
    // downlink read checks it, so uplink data may leave before the server has accepted the target.
    if (auto r = (*c)->Write(req); r.err) return base::Wrap("failed to write request", r.err);
    RelayOptions opts;
    opts.compactUplink = true;
    return RelayStream(ctx, link, std::make_shared<ResponseFirstConn>(*c), opts);
  }

 private:
  Destination server_;
};

base::Result<std::shared_ptr<Proxy>> buildHysteriaProxy(const ProxyBuild& b) {
  std::string path;
  auto srv = jr::FirstServer(b.scope, b.settings, &path);
  if (!srv) return srv.error();
  auto dest = jr::ServerDestination(b.scope, **srv, path);
  if (!dest) return dest.error();
  auto version = jr::Int(b.scope, **srv, "version", path, 2, 2, 2);
  if (!version) return version.error();
  return std::shared_ptr<Proxy>(std::make_shared<Hysteria>(*dest));
}

ENGINE_REGISTER(RegisterProxy("hysteria", buildHysteriaProxy));

}  // namespace
}  // namespace engine::hysteria
