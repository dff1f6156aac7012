/*
 * Builds the graph of parsers behind the transport node. One registry object owns the five lower
 * parsers, and each reaches the others through small functions that look the target up in the
 * registry when they run, so a dialer can hold an endpoint that holds another dialer. The
 * transport-pair parser sits on top and shares ownership of the registry, which ties the life of
 * the whole graph to the returned pointer. Proxy cores are reached through a process-wide table of
 * hooks that must be filled before a node naming that core is parsed.
 */
#include "core/config/transport/provider.h"

#include <fmt/format.h>

#include "core/config/transport/dial_endpoint.h"
#include "core/config/transport/shadowsocks.h"
#include "core/config/transport/websocket.h"
#include "platform/base/sysnet.h"

namespace config {

// The function-local static is built on first call, so the table exists whenever a core asks for
// it. It is handed out as a mutable reference without a lock: finish installing or clearing hooks
// before other threads parse.
CoreSubParserHooks& coreSubParserHooks() {
  static CoreSubParserHooks hooks;
  return hooks;
}

namespace {

// The five parsers below the transport pair.  Their sub-parsers refer to the
// registry by plain pointer: the registry owns them, so it outlives them.
struct Registry {
  // Null until NewDefaultTransportProvider assigns them. The functions below dereference these
  // pointers without a check, so they may be run only after all five are set.
  std::shared_ptr<TypeParser<StreamDialerPtr>> streamDialers;
  std::shared_ptr<TypeParser<PacketDialerPtr>> packetDialers;
  std::shared_ptr<TypeParser<PacketListenerPtr>> packetListeners;
  std::shared_ptr<TypeParser<StreamEndpointPtr>> streamEndpoints;
  std::shared_ptr<TypeParser<PacketEndpointPtr>> packetEndpoints;

  // Captures the registry, not the parser, and reads the member at call time. The returned
  // function must therefore not be run after the registry is gone; copying it does not extend the
  // registry's life.
  ParseFunc<StreamDialerPtr> parseStreamDialer() const {
    return [this](const base::Context& c, const ConfigNode& n) { return streamDialers->Parse(c, n); };
  }
  ParseFunc<PacketDialerPtr> parsePacketDialer() const {
    return [this](const base::Context& c, const ConfigNode& n) { return packetDialers->Parse(c, n); };
  }
  ParseFunc<PacketListenerPtr> parsePacketListener() const {
    return [this](const base::Context& c, const ConfigNode& n) { return packetListeners->Parse(c, n); };
  }
  ParseFunc<StreamEndpointPtr> parseStreamEndpoint() const {
    return [this](const base::Context& c, const ConfigNode& n) { return streamEndpoints->Parse(c, n); };
  }
  ParseFunc<PacketEndpointPtr> parsePacketEndpoint() const {
    return [this](const base::Context& c, const ConfigNode& n) { return packetEndpoints->Parse(c, n); };
  }
};

base::Error parserNotSpecified() { return base::NewError("parser not specified"); }

// Takes a pointer to member instead of the hook's current value, so a core installed after the
// provider was built still takes effect. The name is copied into the lambda because a string_view
// does not own its text.
ParseFunc<TransportPairPtr> coreHook(ParseFunc<TransportPairPtr> CoreSubParserHooks::*hook, std::string_view name) {
  return [hook, name = std::string(name)](const base::Context& ctx, const ConfigNode& mapping)
             -> base::Result<TransportPairPtr> {
    const auto& fn = coreSubParserHooks().*hook;
    // Keeping ErrUnsupported in the chain is what lets "first-supported" move on to its next
    // option when a core is absent.
    if (!fn) return base::Wrap(fmt::format("{} core is not available", name), base::ErrUnsupported());
    return fn(ctx, mapping);
  };
}

// The context is ignored, so cancelling it does not stop the socket from being opened.
class SystemUDPListener : public PacketSocketListener {
 public:
  base::Result<base::PacketSocketPtr> ListenPacket(const base::Context&) const override {
    return base::ListenUDP("");
  }
};

}  // namespace

TransportParserPtr NewDefaultTransportProvider(DialFunc<base::StreamConnPtr> directStreamDial,
                                               DialFunc<base::PacketConnPtr> directPacketDial) {
  auto reg = std::make_shared<Registry>();
  // Lambdas stored inside the registry's parsers capture this plain pointer. Capturing reg there
  // would form a cycle, registry to parser to lambda to registry, and the graph would never be
  // freed.
  const Registry* r = reg.get();

  reg->streamDialers = newTypeParser<StreamDialerPtr>(
      [r, directStreamDial](const base::Context& ctx, const ConfigNode& node) -> base::Result<StreamDialerPtr> {
        // Calls no other parser, so a nested chain of dialers and endpoints can end here. ConnType
        // and FirstHop keep their defaults, which mark the dialer as direct.
        if (node.IsNull()) {
          auto d = std::make_shared<StreamDialer>();
          d->Dial = directStreamDial;
          return StreamDialerPtr(std::move(d));
        }
        // Only text gets the short form. A mapping without "$type" falls through to the error
        // below, although parseShadowsocksStreamDialer itself could read one.
        if (node.IsString()) return parseShadowsocksStreamDialer(ctx, node, r->parseStreamEndpoint());
        return parserNotSpecified();
      },
      "StreamDialer");
  reg->packetDialers = newTypeParser<PacketDialerPtr>(
      [r, directPacketDial](const base::Context& ctx, const ConfigNode& node) -> base::Result<PacketDialerPtr> {
        if (node.IsNull()) {
          auto d = std::make_shared<PacketDialer>();
          d->Dial = directPacketDial;
          return PacketDialerPtr(std::move(d));
        }
        if (node.IsString()) return parseShadowsocksPacketDialer(ctx, node, r->parsePacketEndpoint());
        return parserNotSpecified();
      },
      "PacketDialer");
  reg->packetListeners = newTypeParser<PacketListenerPtr>(
      [](const base::Context&, const ConfigNode& node) -> base::Result<PacketListenerPtr> {
        if (node.IsNull()) {
          return PacketListenerPtr(
              std::make_shared<const PacketListener>(ConnectionProviderInfo{}, std::make_shared<SystemUDPListener>()));
        }
        return parserNotSpecified();
      },
      "PacketListener");
  reg->streamEndpoints = newTypeParser<StreamEndpointPtr>(
      [r](const base::Context& ctx, const ConfigNode& node) {
        return parseDirectDialerEndpoint<base::StreamConnPtr>(ctx, node, r->parseStreamDialer());
      },
      "StreamEndpoint");
  reg->packetEndpoints = newTypeParser<PacketEndpointPtr>(
      [r](const base::Context& ctx, const ConfigNode& node) {
        return parseDirectDialerEndpoint<base::PacketConnPtr>(ctx, node, r->parsePacketDialer());
      },
      "PacketEndpoint");

  // Registration comes after all five parsers exist. The names are looked up per result type:
  // "websocket" is known to the endpoint parsers but not to the dialers or to TransportPair.
  reg->streamDialers->RegisterSubParser("shadowsocks", NewShadowsocksStreamDialerSubParser(r->parseStreamEndpoint()));
  reg->packetDialers->RegisterSubParser("shadowsocks", NewShadowsocksPacketDialerSubParser(r->parsePacketEndpoint()));
  reg->packetListeners->RegisterSubParser("shadowsocks",
                                          NewShadowsocksPacketListenerSubParser(r->parsePacketEndpoint()));
  reg->streamEndpoints->RegisterSubParser("dial", NewDialEndpointSubParser<base::StreamConnPtr>(r->parseStreamDialer()));
  reg->packetEndpoints->RegisterSubParser("dial", NewDialEndpointSubParser<base::PacketConnPtr>(r->parsePacketDialer()));
  reg->streamEndpoints->RegisterSubParser("websocket", NewWebsocketStreamEndpointSubParser(r->parseStreamEndpoint()));
  // Takes the stream endpoint parser even though the result carries packets, because a websocket
  // connection itself runs over a stream.
  reg->packetEndpoints->RegisterSubParser("websocket", NewWebsocketPacketEndpointSubParser(r->parseStreamEndpoint()));

  // The transport-pair parser holds the registry; nothing in the registry
  // refers back to it.
  auto pairs = newTypeParser<TransportPairPtr>(
      [reg](const base::Context& ctx, const ConfigNode& node) {
        return parseShadowsocksTransport(ctx, node, reg->parseStreamEndpoint(), reg->parsePacketEndpoint());
      },
      "TransportPair");
  // Each half is parsed on its own, so a mapping may tunnel TCP while UDP stays direct, or the
  // reverse.
  pairs->RegisterSubParser("tcpudp", [reg](const base::Context& ctx, const ConfigNode& mapping) {
    return parseTCPUDPTransportPair(ctx, mapping, reg->parseStreamDialer(), reg->parsePacketListener());
  });
  pairs->RegisterSubParser("vless", coreHook(&CoreSubParserHooks::vless, "vless"));
  pairs->RegisterSubParser("hysteria2", coreHook(&CoreSubParserHooks::hysteria2, "hysteria2"));
  pairs->RegisterSubParser("singbox", coreHook(&CoreSubParserHooks::singbox, "singbox"));
  pairs->RegisterSubParser("xray", coreHook(&CoreSubParserHooks::xray, "xray"));
  pairs->RegisterSubParser("awg", coreHook(&CoreSubParserHooks::awg, "awg"));
  // Converts to a pointer to const, so no further sub-parser can be registered through what the
  // caller receives.
  return pairs;
}

DialFunc<base::StreamConnPtr> SystemStreamDial() {
  return [](const base::Context& ctx, std::string_view address) {
    base::DialOptions opts;
    opts.keepAlive = false;
    return base::DialTCP(ctx, address, opts);
  };
}

DialFunc<base::PacketConnPtr> SystemPacketDial() {
  return [](const base::Context& ctx, std::string_view address) { return base::DialUDP(ctx, address); };
}

}  // namespace config
