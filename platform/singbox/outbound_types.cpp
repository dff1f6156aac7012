// The outbound types this client registers: their own keys, read and
// written.  The shared keys (type, tag, dial settings) are the document
// decoder's.
#include <nlohmann/json.hpp>

#include "platform/engine/hysteria/packet.h"
#include "platform/singbox/groups.h"
#include "platform/singbox/registry.h"

namespace singbox {

using nlohmann::json;

namespace {

// Neither key is required here: an absent one leaves its field as it was. Hysteria2 relies on this
// when a document gives only server_ports.
base::Error sbReadServer(ObjectReader& r, ServerOptions* s) {
  if (auto e = r.Str("server", &s->server)) return e;
  return r.U16("server_port", &s->serverPort);
}

// Both keys are written even when empty or zero, unlike most optional keys in the encoders below.
void sbWriteServer(const ServerOptions& s, json& o) {
  o["server"] = s.server;
  o["server_port"] = s.serverPort;
}

// An absent or null block leaves the optional empty, while a present one fills it even when its
// enabled is false. The full path is handed down so that errors inside the block name the key from
// the document's root.
base::Error sbReadTLS(ObjectReader& r, std::optional<TLSOptions>* out) {
  if (const json* v = r.Take("tls")) {
    auto t = DecodeTLS(*v, r.Path("tls"));
    if (!t) return t.error();
    *out = std::move(*t);
  }
  return {};
}

// The multiplexer block; what this client does not carry is refused
// rather than run without it.
base::Error sbReadMultiplex(ObjectReader& r, std::optional<MultiplexOptions>* out) {
  const json* v = r.Take("multiplex");
  if (!v) return {};
  auto mr = ObjectReader::Of(*v, r.Path("multiplex"));
  if (!mr) return mr.error();
  MultiplexOptions m;
  // Kept outside MultiplexOptions because it only serves the refusal below. A disabled brutal
  // block is therefore accepted and then missing from the encoded document.
  bool brutal = false;
  base::Error e;
  // Each step assigns e and the chain stops at the first error, so the order of the reads decides
  // which of several mistakes is reported. The other decoders use the same pattern.
  if ((e = mr->Bool("enabled", &m.enabled)) || (e = mr->Str("protocol", &m.protocol)) ||
      (e = mr->Int("max_connections", &m.maxConnections)) || (e = mr->Int("min_streams", &m.minStreams)) ||
      (e = mr->Int("max_streams", &m.maxStreams)) || (e = mr->Bool("padding", &m.padding)))
    return e;
  if (const json* b = mr->Take("brutal")) {
    auto br = ObjectReader::Of(*b, mr->Path("brutal"));
    if (!br) return br.error();
    // The two rates are read so that their types are checked and Finish knows the keys; the values
    // are then dropped.
    int up = 0, down = 0;
    if ((e = br->Bool("enabled", &brutal)) || (e = br->Int("up_mbps", &up)) || (e = br->Int("down_mbps", &down)) ||
        (e = br->Finish()))
      return e;
  }
  // Has to follow the last Take on this reader, brutal included, or a known key would be reported
  // as unknown.
  if ((e = mr->Finish())) return e;
  // Only an enabled block has to be one this client can carry. With enabled false, another
  // protocol name or padding decodes without error and is written back by sbWriteMultiplex.
  if (m.enabled) {
    // An empty protocol passes, so the key may be left out.
    if (!m.protocol.empty() && m.protocol != "h2mux")
      return base::Errorf("{}: only \"h2mux\" is carried", mr->Path("protocol"));
    if (m.padding) return base::Errorf("{}: not supported", mr->Path("padding"));
    if (brutal) return base::Errorf("{}: not supported", mr->Path("brutal"));
    if (m.maxConnections < 0 || m.minStreams < 0 || m.maxStreams < 0)
      return base::Errorf("{}: a stream or connection count is negative", r.Path("multiplex"));
    // Zero counts as not set. For example, max_streams 8 alone is accepted, but max_streams 8 with
    // max_connections 4 is refused, since the two ways of limiting cannot be combined.
    if (m.maxStreams > 0 && (m.maxConnections > 0 || m.minStreams > 0))
      return base::Errorf("{}: conflicts with max_connections and min_streams", mr->Path("max_streams"));
  }
  *out = m;
  return {};
}

// An empty optional writes no key at all, so a document without the block stays without it. Inside
// the block enabled is written even when false, and zero or empty values are left out.
void sbWriteMultiplex(const std::optional<MultiplexOptions>& m, json& o) {
  if (!m) return;
  json j = {{"enabled", m->enabled}};
  if (!m->protocol.empty()) j["protocol"] = m->protocol;
  if (m->maxConnections) j["max_connections"] = m->maxConnections;
  if (m->minStreams) j["min_streams"] = m->minStreams;
  if (m->maxStreams) j["max_streams"] = m->maxStreams;
  if (m->padding) j["padding"] = true;
  o["multiplex"] = std::move(j);
}

// Erases the settings type for the registry. The shared_ptr<void> still destroys the value as a T,
// because make_shared fixed the deleter, but nothing lets a reader ask for the type: the encoder
// registered beside the decoder must cast back to the same T.
template <typename T>
std::shared_ptr<void> sbBox(T v) {
  return std::make_shared<T>(std::move(v));
}

// Finish is not called on r in this or the other outbound decoders, because the same object also
// holds the shared keys, which the document decoder reads. Only readers opened here for nested
// blocks are finished here.
base::Result<std::shared_ptr<void>> sbDecodeVLESS(ObjectReader& r) {
  VLESSOutbound o;
  base::Error e;
  if ((e = sbReadServer(r, &o.server)) || (e = r.Str("uuid", &o.uuid)) || (e = r.Str("flow", &o.flow)) ||
      (e = r.Str("network", &o.network)) || (e = r.Str("packet_encoding", &o.packetEncoding)) ||
      (e = sbReadTLS(r, &o.tls)) || (e = sbReadMultiplex(r, &o.multiplex)))
    return e;
  // Tests for presence only. A text that is not a UUID, such as "x", passes this decoder.
  if (o.uuid.empty()) return base::Errorf("{}: missing", r.Path("uuid"));
  // A multiplex block with enabled false may stand beside a flow; only an active one conflicts.
  if (!o.flow.empty() && o.multiplex && o.multiplex->enabled)
    return base::Errorf("{}: a flow cannot be multiplexed", r.Path("multiplex"));
  return sbBox(std::move(o));
}

// p must point to a VLESSOutbound, as made by sbDecodeVLESS. The cast is unchecked, so pairing
// this encoder with another decoder would be undefined behaviour. The same holds for each encoder
// below that casts its settings.
void sbEncodeVLESS(const void* p, json& out) {
  const auto& o = *static_cast<const VLESSOutbound*>(p);
  sbWriteServer(o.server, out);
  out["uuid"] = o.uuid;
  if (!o.flow.empty()) out["flow"] = o.flow;
  if (!o.network.empty()) out["network"] = o.network;
  if (!o.packetEncoding.empty()) out["packet_encoding"] = o.packetEncoding;
  if (o.tls) out["tls"] = EncodeTLS(*o.tls);
  sbWriteMultiplex(o.multiplex, out);
}

base::Result<std::shared_ptr<void>> sbDecodeShadowsocks(ObjectReader& r) {
  ShadowsocksOutbound o;
  base::Error e;
  if ((e = sbReadServer(r, &o.server)) || (e = r.Str("method", &o.method)) || (e = r.Str("password", &o.password)) ||
      (e = r.Str("network", &o.network)) || (e = sbReadMultiplex(r, &o.multiplex)))
    return e;
  // Runs after the whole chain, so a key of the wrong type is reported before a missing method. An
  // empty password is not refused here.
  if (o.method.empty()) return base::Errorf("{}: missing", r.Path("method"));
  return sbBox(std::move(o));
}

void sbEncodeShadowsocks(const void* p, json& out) {
  const auto& o = *static_cast<const ShadowsocksOutbound*>(p);
  sbWriteServer(o.server, out);
  // Written without a test for empty, so the output shows both keys even when the password is
  // blank.
  out["method"] = o.method;
  out["password"] = o.password;
  if (!o.network.empty()) out["network"] = o.network;
  sbWriteMultiplex(o.multiplex, out);
}

base::Result<std::shared_ptr<void>> sbDecodeSocks(ObjectReader& r) {
  SocksOutbound o;
  base::Error e;
  if ((e = sbReadServer(r, &o.server)) || (e = r.Str("version", &o.version)) ||
      (e = r.Str("username", &o.username)) || (e = r.Str("password", &o.password)) ||
      (e = r.Str("network", &o.network)))
    return e;
  // An absent version is accepted and stays absent when encoded. The number 5 without quotes is
  // refused earlier, because Str takes only texts.
  if (!o.version.empty() && o.version != "5") return base::Errorf("{}: only SOCKS version 5", r.Path("version"));
  return sbBox(std::move(o));
}

void sbEncodeSocks(const void* p, json& out) {
  const auto& o = *static_cast<const SocksOutbound*>(p);
  sbWriteServer(o.server, out);
  if (!o.version.empty()) out["version"] = o.version;
  if (!o.username.empty()) out["username"] = o.username;
  if (!o.password.empty()) out["password"] = o.password;
  if (!o.network.empty()) out["network"] = o.network;
}

// The hop intervals are checked as durations but kept as text, so encoding gives back the
// document's own spelling: "1m30s" does not turn into "90s".
base::Result<std::shared_ptr<void>> sbDecodeHysteria2(ObjectReader& r) {
  Hysteria2Outbound o;
  base::Error e;
  if ((e = sbReadServer(r, &o.server)) || (e = r.Strs("server_ports", &o.serverPorts)) ||
      (e = r.Duration("hop_interval", &o.hopInterval)) || (e = r.Duration("hop_interval_max", &o.hopIntervalMax)) ||
      (e = r.Str("password", &o.password)) || (e = r.Int("up_mbps", &o.upMbps)) ||
      (e = r.Int("down_mbps", &o.downMbps)) || (e = r.Bool("disable_chrome_parrot", &o.disableChromeParrot)) ||
      (e = r.U64("stream_receive_window", &o.streamReceiveWindow)) ||
      (e = r.U64("connection_receive_window", &o.connectionReceiveWindow)) || (e = r.Str("network", &o.network)) ||
      (e = sbReadTLS(r, &o.tls)))
    return e;
  // Both texts already read as durations by this point, so only the length limit can still fail.
  // The first entry spells out std::pair because the element type is deduced from it, and the
  // second is converted to that type.
  for (const auto& [key, text] : {std::pair{"hop_interval", &o.hopInterval}, {"hop_interval_max", &o.hopIntervalMax}})
    if ((e = CheckHopIntervalText(*text))) return base::Wrap(r.Path(key), e);
  if (const json* v = r.Take("obfs")) {
    // The trailing underscore is needed: or is an operator token in C++ and cannot be a name.
    auto or_ = ObjectReader::Of(*v, r.Path("obfs"));
    if (!or_) return or_.error();
    Hysteria2Obfs ob;
    if ((e = or_->Str("type", &ob.type)) || (e = or_->Str("password", &ob.password)) || (e = or_->Finish())) return e;
    o.obfs = ob;
  }
  return sbBox(std::move(o));
}

void sbEncodeHysteria2(const void* p, json& out) {
  const auto& o = *static_cast<const Hysteria2Outbound*>(p);
  sbWriteServer(o.server, out);
  if (!o.serverPorts.empty()) out["server_ports"] = o.serverPorts;
  if (!o.hopInterval.empty()) out["hop_interval"] = o.hopInterval;
  if (!o.hopIntervalMax.empty()) out["hop_interval_max"] = o.hopIntervalMax;
  out["password"] = o.password;
  // Zero rates and windows are left out, so a document that never set them does not gain the keys.
  if (o.upMbps) out["up_mbps"] = o.upMbps;
  if (o.downMbps) out["down_mbps"] = o.downMbps;
  if (o.disableChromeParrot) out["disable_chrome_parrot"] = true;
  if (o.streamReceiveWindow) out["stream_receive_window"] = o.streamReceiveWindow;
  if (o.connectionReceiveWindow) out["connection_receive_window"] = o.connectionReceiveWindow;
  if (!o.network.empty()) out["network"] = o.network;
  if (o.obfs) out["obfs"] = {{"type", o.obfs->type}, {"password", o.obfs->password}};
  if (o.tls) out["tls"] = EncodeTLS(*o.tls);
}

base::Result<std::shared_ptr<void>> sbDecodeSelector(ObjectReader& r) {
  SelectorOutbound o;
  base::Error e;
  if ((e = r.Strs("outbounds", &o.outbounds)) || (e = r.Str("default", &o.defaultTag)) ||
      (e = r.Bool("interrupt_exist_connections", &o.interruptExistConnections)))
    return e;
  // An absent list and an empty one get the same error. Whether the members and their tags exist
  // cannot be seen from here, as this decoder has only its own object; CheckOutboundGraph looks
  // the members up.
  if (o.outbounds.empty()) return base::Errorf("{}: missing", r.Path("outbounds"));
  return sbBox(std::move(o));
}

void sbEncodeSelector(const void* p, json& out) {
  const auto& o = *static_cast<const SelectorOutbound*>(p);
  out["outbounds"] = o.outbounds;
  if (!o.defaultTag.empty()) out["default"] = o.defaultTag;
  if (o.interruptExistConnections) out["interrupt_exist_connections"] = true;
}

// url, interval and idle_timeout may all be absent and then stay empty, and the encoder leaves
// them out again. No default is filled in here.
base::Result<std::shared_ptr<void>> sbDecodeURLTest(ObjectReader& r) {
  URLTestOutbound o;
  base::Error e;
  if ((e = r.Strs("outbounds", &o.outbounds)) || (e = r.Str("url", &o.url)) ||
      (e = r.Duration("interval", &o.interval)) || (e = r.U32("tolerance", &o.tolerance)) ||
      (e = r.Duration("idle_timeout", &o.idleTimeout)) ||
      (e = r.Bool("interrupt_exist_connections", &o.interruptExistConnections)))
    return e;
  if (o.outbounds.empty()) return base::Errorf("{}: missing", r.Path("outbounds"));
  return sbBox(std::move(o));
}

void sbEncodeURLTest(const void* p, json& out) {
  const auto& o = *static_cast<const URLTestOutbound*>(p);
  out["outbounds"] = o.outbounds;
  if (!o.url.empty()) out["url"] = o.url;
  if (!o.interval.empty()) out["interval"] = o.interval;
  if (o.tolerance) out["tolerance"] = o.tolerance;
  if (!o.idleTimeout.empty()) out["idle_timeout"] = o.idleTimeout;
  if (o.interruptExistConnections) out["interrupt_exist_connections"] = true;
}

// Reads nothing, so any key that is not a shared one stays unread for the unknown-key check. It
// still returns a real DirectOutbound, which keeps the settings pointer from being null.
base::Result<std::shared_ptr<void>> sbDecodeNothing(ObjectReader&) { return std::make_shared<DirectOutbound>(); }
void sbEncodeNothing(const void*, json&) {}

}  // namespace

// An empty text means the key was not set and passes. The limit is inclusive: an interval of
// exactly kMaxHopIntervalSeconds is accepted and anything longer is refused.
base::Error CheckHopIntervalText(std::string_view text) {
  if (text.empty()) return {};
  auto d = ReadDurationText(text);
  // The two failures are told apart by the exact error text, so rewording that message in
  // ReadDurationText would make an overlong interval pass here. "99999999999999999999s" returns an
  // error, while "5x" returns none.
  if (!d) {
    // Unreadable texts are the caller's to judge; too long is never usable.
    if (d.error().Text() == "duration out of range") return d.error();
    return {};
  }
  if (*d > std::chrono::seconds(engine::hysteria::kMaxHopIntervalSeconds))
    return base::Errorf("longer than the longest port-hop interval ({}s)", engine::hysteria::kMaxHopIntervalSeconds);
  return {};
}

std::shared_ptr<const Registries> DefaultRegistries() {
  // Built on the first call, under the once-only initialisation C++ gives local statics, and
  // shared by later callers. The registry is filled through a non-const pointer inside the lambda
  // and is const from then on, so it can be read from several threads without a lock.
  static const std::shared_ptr<const Registries> reg = [] {
    auto r = std::make_shared<Registries>();
    r->RegisterInbound("socks");
    r->RegisterOutbound("direct", {sbDecodeNothing, sbEncodeNothing, true});
    // Block needs its own decoder because sbDecodeNothing makes a DirectOutbound, and the stored
    // settings must match the type's struct. The final false keeps the dial keys unknown to it.
    r->RegisterOutbound("block", {[](ObjectReader&) -> base::Result<std::shared_ptr<void>> {
                                    return std::shared_ptr<void>(std::make_shared<BlockOutbound>());
                                  },
                                  sbEncodeNothing, false});
    r->RegisterOutbound("vless", {sbDecodeVLESS, sbEncodeVLESS, true});
    r->RegisterOutbound("hysteria2", {sbDecodeHysteria2, sbEncodeHysteria2, true});
    r->RegisterOutbound("shadowsocks", {sbDecodeShadowsocks, sbEncodeShadowsocks, true});
    r->RegisterOutbound("socks", {sbDecodeSocks, sbEncodeSocks, true});
    // Groups pass the dial on to a member instead of dialling themselves, so they are registered
    // without the shared dial keys.
    r->RegisterOutbound("selector", {sbDecodeSelector, sbEncodeSelector, false});
    r->RegisterOutbound("urltest", {sbDecodeURLTest, sbEncodeURLTest, false});
    for (const char* t : {"hosts", "udp", "tcp"}) r->RegisterDNSTransport(t);
    return r;
  }();
  return reg;
}

}  // namespace singbox
