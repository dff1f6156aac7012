/*
 * Builds websocket endpoints from configuration: the mapping is read, its URL split and completed,
 * the inner stream endpoint parsed, and a connect function made that runs the websocket over it.
 * Stream and packet endpoints share that path and differ in the maker passed in. A stream connect
 * also catches the raw connection through a slot in the context, so that wsCloseSafeConn can close
 * it directly when the websocket is busy. That wrapper counts running calls under a mutex to
 * decide how to close.
 */
#include "core/config/transport/websocket.h"

#include "core/config/transport/url.h"
#include "core/configyaml/decode.h"
#include "core/useragent/useragent.h"
#include "platform/transport/websocket/endpoint.h"

namespace config {

namespace {

struct WebsocketEndpointConfig {
  std::string URL;
  ConfigNode Endpoint;
  // Binds the configuration keys to the members, which is how MapToAny knows where to store them.
  static auto ConfigFields() {
    return configyaml::Fields("WebsocketEndpointConfig", configyaml::Field("URL", &WebsocketEndpointConfig::URL),
                              configyaml::Field("Endpoint", &WebsocketEndpointConfig::Endpoint));
  }
};

// The slot through which the inner endpoint hands its connection back.
struct wsRawConnSlot {
  std::mutex mu;
  base::StreamConnPtr conn;  // guarded by mu
};
// Both the store and the lookup pass the address of this one object.
const base::ContextKey wsRawConnKey{"config.wsRawConn"};

// Puts the brackets back that splitURLHost took off: "::1" and "443" give "[::1]:443".
std::string joinHost(const std::string& host, const std::string& port) {
  std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  return port.empty() ? h : h + ":" + port;
}

// Splits "host[:port]" as written in a URL.
void splitURLHost(const std::string& hostport, std::string* host, std::string* port) {
  if (!hostport.empty() && hostport[0] == '[') {
    // ParseURL has already refused a '[' without a ']', so the search finds one. "[::1]:8388"
    // gives "::1" and "8388".
    size_t end = hostport.find(']');
    *host = hostport.substr(1, end - 1);
    *port = end + 1 < hostport.size() && hostport[end + 1] == ':' ? hostport.substr(end + 2) : "";
    return;
  }
  size_t colon = hostport.rfind(':');
  *host = colon == std::string::npos ? hostport : hostport.substr(0, colon);
  *port = colon == std::string::npos ? "" : hostport.substr(colon + 1);
}

// Takes the host from the argument, since the port may have been filled in after parsing;
// user-info and fragment are left out.
std::string serialise(const URL& u, const std::string& hostport) {
  std::string s = u.scheme + "://" + hostport + u.path;
  if (!u.rawQuery.empty()) s += "?" + u.rawQuery;
  return s;
}

// T is the connection type of the endpoint to be built. The maker gets the final URL, the inner
// endpoint and the options, and returns the connect function or an error.
template <typename T, typename Maker>
base::Result<std::shared_ptr<const Endpoint<T>>> parseWebsocketEndpoint(const base::Context& ctx,
                                                                          const ConfigNode& mapping,
                                                                          const ParseFunc<StreamEndpointPtr>& parseInner,
                                                                          Maker maker) {
  WebsocketEndpointConfig cfg;
  if (auto err = configyaml::MapToAny(mapping, cfg)) return base::Wrap("invalid config format", err);
  auto u = ParseURL(cfg.URL);
  if (!u) return base::Wrap("url is invalid", u.error());
  std::string host, port;
  splitURLHost(u->host, &host, &port);
  if (port.empty()) {
    if (u->scheme == "ws" || u->scheme == "http") {
      u->scheme = "ws";
      port = "80";
    } else if (u->scheme == "wss" || u->scheme == "https") {
      u->scheme = "wss";
      port = "443";
    }
  }
  ConfigNode endpoint = cfg.Endpoint;
  // Without an Endpoint in the mapping the inner endpoint defaults to the URL's own host and port,
  // for example "h:443". It goes through parseInner like a configured one.
  if (endpoint.IsNull()) endpoint = ConfigNode(host.find(':') != std::string::npos ? "[" + host + "]:" + port
                                                                                   : host + ":" + port);
  auto inner = parseInner(ctx, endpoint);
  if (!inner) return base::Wrap("failed to parse websocket endpoint", inner.error());
  websocket::EndpointOptions opts;
  opts.headers = {{"User-Agent", useragent::GetVestrelUserAgent()}};
  auto connect = maker(serialise(*u, joinHost(host, port)), *inner, std::move(opts));
  if (!connect) return connect.error();
  auto ep = std::make_shared<Endpoint<T>>();
  // The websocket runs over the inner endpoint, so the connection type and first hop are the inner
  // ones.
  ep->ConnType = (*inner)->ConnType;
  ep->FirstHop = (*inner)->FirstHop;
  ep->Connect = std::move(*connect);
  return std::shared_ptr<const Endpoint<T>>(std::move(ep));
}

base::Result<ConnectFunc<base::StreamConnPtr>> newWebsocketStreamEndpointCloseSafe(std::string url,
                                                                                   StreamEndpointPtr inner,
                                                                                   websocket::EndpointOptions opts) {
  // The inner connect hands its connection to the slot in the context.
  websocket::StreamConnect wrapped = [inner](const base::Context& ctx) -> base::Result<base::StreamConnPtr> {
    auto c = inner->Connect(ctx);
    if (!c) return c.error();
    // The slot is found only if the context given to the websocket endpoint reaches this function;
    // without it the connection is just returned.
    if (const auto* slot = ctx.ValueAs<std::shared_ptr<wsRawConnSlot>>(&wsRawConnKey)) {
      std::lock_guard lk((*slot)->mu);
      (*slot)->conn = *c;
    }
    return c;
  };
  auto ws = websocket::NewStreamEndpoint(std::move(url), std::move(wrapped), std::move(opts));
  if (!ws) return ws.error();
  return ConnectFunc<base::StreamConnPtr>(
      [ws = *ws](const base::Context& ctx) -> base::Result<base::StreamConnPtr> {
        // Made afresh for each connect, so that connects running at the same time cannot pick up
        // each other's raw connection.
        auto slot = std::make_shared<wsRawConnSlot>();
        auto c = ws(base::WithValue(ctx, &wsRawConnKey, slot));
        if (!c) return c.error();
        std::lock_guard lk(slot->mu);
        // With no raw connection caught there is nothing for the wrapper to close, so the
        // websocket connection is returned as it is.
        if (!slot->conn) return c;
        return base::StreamConnPtr(std::make_shared<wsCloseSafeConn>(*c, slot->conn));
      });
}

base::Result<ConnectFunc<base::PacketConnPtr>> newWebsocketPacketEndpoint(std::string url, StreamEndpointPtr inner,
                                                                          websocket::EndpointOptions opts) {
  // Uses no slot: packet connections are returned without the closing wrapper.
  auto p = websocket::NewPacketEndpoint(std::move(url), [inner](const base::Context& c) { return inner->Connect(c); },
                                        std::move(opts));
  if (!p) return p.error();
  return ConnectFunc<base::PacketConnPtr>(*p);
}

}  // namespace

ParseFunc<StreamEndpointPtr> NewWebsocketStreamEndpointSubParser(ParseFunc<StreamEndpointPtr> parseStreamEndpoint) {
  // The parser is moved into the closure, which keeps it for as long as the returned function
  // lives.
  return [parse = std::move(parseStreamEndpoint)](const base::Context& ctx, const ConfigNode& mapping) {
    return parseWebsocketEndpoint<base::StreamConnPtr>(ctx, mapping, parse, newWebsocketStreamEndpointCloseSafe);
  };
}

ParseFunc<PacketEndpointPtr> NewWebsocketPacketEndpointSubParser(ParseFunc<StreamEndpointPtr> parseStreamEndpoint) {
  return [parse = std::move(parseStreamEndpoint)](const base::Context& ctx, const ConfigNode& mapping) {
    return parseWebsocketEndpoint<base::PacketConnPtr>(ctx, mapping, parse, newWebsocketPacketEndpoint);
  };
}

// Checks and counts under one lock, so a call either is seen by Close or sees closed_ itself. A
// true result must be matched by leave with the same counter.
bool wsCloseSafeConn::enter(int& counter) {
  std::lock_guard lk(mu_);
  if (closed_) return false;
  ++counter;
  return true;
}

void wsCloseSafeConn::leave(int& counter) {
  std::lock_guard lk(mu_);
  --counter;
}

base::IoResult wsCloseSafeConn::Read(std::span<uint8_t> buf) {
  if (!enter(inRead_)) return {0, base::ErrClosed()};
  // The mutex is not held here; a read that blocks would otherwise keep Write and Close waiting.
  auto r = ws_->Read(buf);
  leave(inRead_);
  return r;
}

base::IoResult wsCloseSafeConn::Write(std::span<const uint8_t> data) {
  if (!enter(inWrite_)) return {0, base::ErrClosed()};
  auto r = ws_->Write(data);
  leave(inWrite_);
  return r;
}

base::Error wsCloseSafeConn::CloseRead() {
  // Counts as a read, as CloseWrite counts as a write. After Close there is nothing left to do, so
  // the answer is success, not ErrClosed.
  if (!enter(inRead_)) return {};
  base::Error e = ws_->CloseRead();
  leave(inRead_);
  return e;
}

base::Error wsCloseSafeConn::CloseWrite() {
  if (!enter(inWrite_)) return {};
  base::Error e = ws_->CloseWrite();
  leave(inWrite_);
  return e;
}

base::Error wsCloseSafeConn::Close() {
  int reading, writing;
  {
    std::lock_guard lk(mu_);
    if (closed_) return {};
    closed_ = true;
    // Copied under the lock that sets closed_. From then on enter refuses new calls, so the counts
    // can fall but not rise.
    reading = inRead_;
    writing = inWrite_;
  }
  // With nothing running, the websocket can be closed in the normal way.
  if (reading == 0 && writing == 0) return ws_->Close();
  if (writing == 0) {
    // Only reads are running, so the write side is free for CloseWrite. Its error is dropped; the
    // result is that of closing the raw connection.
    ws_->CloseWrite();
    return raw_->Close();
  }
  // A write is under way, so ws_ is left alone and the connection beneath it is closed directly.
  return raw_->Close();
}

}  // namespace config
