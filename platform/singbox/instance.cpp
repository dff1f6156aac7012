#include "platform/singbox/instance.h"

#include <algorithm>

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "platform/base/log.h"
#include "platform/engine/destination.h"
#include "platform/engine/dispatcher.h"
#include "platform/engine/instance.h"
#include "platform/engine/tls_fork.h"
#include "platform/tls/custom_hello.h"
#include "platform/tls/hello_spec.h"
#include "platform/singbox/groups.h"
#include "platform/singbox/mux_client.h"
#include "platform/singbox/registry.h"

namespace singbox {

using nlohmann::json;

namespace {

// The engine's bound on a connection with no traffic, idle or half-closed
// (seconds): longer than any owner of a connection waits on its own.
constexpr int kEngineIdleBackstopSec = 600;

// An outbound of the engine instance, dialled with its tag forced.
class EngineBackedOutbound : public Outbound {
 public:
  EngineBackedOutbound(std::string type, std::string tag, std::string network, std::weak_ptr<engine::Instance> eng,
                       std::weak_ptr<Instance> owner)
      : type_(std::move(type)),
        tag_(std::move(tag)),
        network_(std::move(network)),
        eng_(std::move(eng)),
        owner_(std::move(owner)) {}
  const std::string& Type() const override { return type_; }
  std::vector<std::string> Networks() const override {
    if (network_ == "tcp" || network_ == "udp") return {network_};
    return {"tcp", "udp"};
  }
  const std::string& Tag() const override { return tag_; }

  // Returns once the outbound has reached its server (or failed to): the
  // engine starts the flow at once and connects behind it, so without this
  // wait a dead server would look like a dial that worked.  `ctx` bounds
  // the dial only; the connection lives until it is closed.
  base::Result<base::StreamConnPtr> DialContext(const base::Context& ctx, const std::string& hostport) override {
    auto r = dial(ctx, hostport);
    // A dial given up by its caller is no fault of the outbound's.
    if (!r && !ctx.Err()) {
      if (auto owner = owner_.lock()) owner->Log("error", fmt::format("outbound/{}[{}]: {}", type_, tag_, r.error().Text()));
    }
    return r;
  }

 private:
  base::Result<base::StreamConnPtr> dial(const base::Context& ctx, const std::string& hostport) {
    if (network_ == "udp") return base::Errorf("outbound/{}[{}]: TCP is not enabled (network \"udp\")", type_, tag_);
    auto eng = eng_.lock();
    if (!eng) return base::ErrClosed();
    auto dest = engine::ParseDestination(engine::Network::kTCP, hostport);
    if (!dest) return dest.error();
    if (base::Error e = ctx.Err()) return e;
    struct Outcome {
      std::mutex mu;
      base::Error err;  // guarded by mu
      base::Channel<bool> reached{1};
    };
    auto out = std::make_shared<Outcome>();
    engine::DispatchOptions opts = engine::ForcedTag(tag_);
    opts.errorSink = [w = std::weak_ptr<Outcome>(out)](const base::Error& e) {
      auto o = w.lock();
      if (!o) return;
      std::lock_guard<std::mutex> l(o->mu);
      if (!o->err) o->err = e;
    };
    opts.reachSink = [w = std::weak_ptr<Outcome>(out)](bool ok) {
      if (auto o = w.lock()) o->reached.TrySend(ok);
    };
    // One dial, as the platform makes: a group falls back to its other
    // members instead of retrying a dead one.
    auto [fctx, cancel] = base::WithCancel(base::Context::Background());
    base::Context connCtx = base::WithValue(fctx, &engine::singleDialKey, true);
    if (const auto* add = ctx.ValueAs<ConnContextFn>(&connContextKey); add && *add) connCtx = (*add)(connCtx);
    auto c = eng->DialTCP(connCtx, *dest, opts);
    if (!c) {
      cancel();
      return c.error();
    }
    // A dial given up ends its flow, which then tells it has not reached.
    auto unwatch = base::AfterFunc(ctx, cancel);
    auto ok = out->reached.RecvUntil(std::nullopt);
    unwatch();
    if (ok && *ok) return c;
    (*c)->Close();
    cancel();
    if (base::Error e = ctx.Err()) return e;
    std::lock_guard<std::mutex> l(out->mu);
    if (out->err) return out->err;
    return base::Errorf("{}: the connection ended before it reached the server", tag_);
  }

 public:
  base::Result<base::PacketConnPtr> ListenPacket(const base::Context& ctx, const std::string& hostport) override {
    if (network_ == "tcp") return base::Errorf("outbound/{}[{}]: UDP is not enabled (network \"tcp\")", type_, tag_);
    auto eng = eng_.lock();
    if (!eng) return base::ErrClosed();
    auto dest = engine::ParseDestination(engine::Network::kUDP, hostport);
    if (!dest) return dest.error();
    return eng->DialUDP(ctx, *dest, engine::ForcedTag(tag_));
  }

 private:
  std::string type_, tag_;
  std::string network_;  // "tcp" or "udp": the only one it carries; "": both
  std::weak_ptr<engine::Instance> eng_;
  std::weak_ptr<Instance> owner_;  // its log
};

// The one network an outbound carries ("tcp" or "udp"), "" for both.
const std::string& sbNetworkOf(const OutboundOptions& o) {
  static const std::string both;
  if (o.type == "vless") return o.As<VLESSOutbound>()->network;
  if (o.type == "shadowsocks") return o.As<ShadowsocksOutbound>()->network;
  if (o.type == "socks") return o.As<SocksOutbound>()->network;
  if (o.type == "hysteria2") return o.As<Hysteria2Outbound>()->network;
  return both;
}

// The dials of an outbound whose detour is `via`: through that outbound of
// the same instance.
engine::ChainDial sbChainThrough(const std::string& via, std::weak_ptr<OutboundManager> mgr) {
  auto through = [via, mgr]() -> base::Result<OutboundPtr> {
    auto m = mgr.lock();
    auto o = m ? m->Get(via) : nullptr;
    if (!o) return base::ErrClosed();
    return o;
  };
  engine::ChainDial d;
  d.tcp = [through](const base::Context& ctx, const engine::Destination& dest) -> base::Result<base::StreamConnPtr> {
    auto o = through();
    if (!o) return o.error();
    return (*o)->DialContext(ctx, dest.HostPort());
  };
  d.udp = [through](const base::Context& ctx, const engine::Destination& dest) -> base::Result<base::PacketConnPtr> {
    auto o = through();
    if (!o) return o.error();
    return (*o)->ListenPacket(ctx, dest.HostPort());
  };
  return d;
}

// The outbound's multiplexer settings, for the types that have them.
const MultiplexOptions* sbMultiplexOf(const OutboundOptions& o) {
  const std::optional<MultiplexOptions>* m = nullptr;
  if (o.type == "vless") m = &o.As<VLESSOutbound>()->multiplex;
  if (o.type == "shadowsocks") m = &o.As<ShadowsocksOutbound>()->multiplex;
  return m && *m ? &**m : nullptr;
}

// What the outbound's ClientHello choice means for how it looks on the
// wire, for the log: a capture whose ALPN the outbound overrides, a REALITY
// hello that loses its post-quantum share, a fingerprint no current client
// sends.
void sbFingerprintNotes(const OutboundOptions& o, const TLSOptions& t, const tls::CustomClientHello* capture,
                        std::vector<std::string>* notes) {
  const UTLSOptions& u = *t.utls;
  const std::string prefix = fmt::format("outbound/{}[{}]: utls: ", o.type, o.tag);
  if (capture && capture->spec && !t.alpn.empty()) {
    const auto* alpn = tls::FindExtension(*capture->spec, tls::ExtKind::ALPN);
    if (alpn && !alpn->protocols.empty() && fmt::format("{}", fmt::join(alpn->protocols, ",")) !=
                                                fmt::format("{}", fmt::join(t.alpn, ","))) {
      notes->push_back(fmt::format("{}client_hello_raw carries ALPN [{}] but the outbound forces [{}]; the emitted "
                                   "ClientHello will not match the capture",
                                   prefix, fmt::join(alpn->protocols, " "), fmt::join(t.alpn, " ")));
    }
  }
  const std::string fp = u.fingerprint.empty() ? "chrome" : u.fingerprint;
  if (u.disablePQ && t.reality && t.reality->enabled) {
    std::optional<tls::CustomClientHello> named;
    const tls::CustomClientHello* hello = capture;
    if (!hello) {
      if (auto id = engine::FingerprintFromSetting(fp); id && *id) {
        named = tls::CustomFromFingerprintID(**id);
        if (named) hello = &*named;
      }
    }
    const auto* shares = hello && hello->spec ? tls::FindExtension(*hello->spec, tls::ExtKind::KeyShare) : nullptr;
    if (shares && std::any_of(shares->shares.begin(), shares->shares.end(),
                              [](const tls::KeyShareEntry& e) { return e.group == tls::kGroupX25519MLKEM768; })) {
      notes->push_back(prefix +
                       "tls.utls.disable_pq is set, so REALITY strips the X25519MLKEM768 key share — the emitted "
                       "ClientHello matches no shipping browser. Clear it once the server runs version 25.5.16 or "
                       "later of its engine.");
    }
  }
  if (fp == "qq" || fp == "360" || fp == "ios" || fp == "edge" || fp == "android") {
    notes->push_back(fmt::format("{}fingerprint={} is a parrot frozen years ago (iOS 14 / Edge 85 / 360 / QQ / OkHttp) "
                                 "and matches no current client. Prefer firefox/chrome/safari, or client_hello_raw.",
                                 prefix, fp));
  } else if (fp == "random" || fp == "randomized") {
    notes->push_back(fmt::format(
        "{}fingerprint={} does not use a maintained browser parrot — 'randomized' emits one non-browser ClientHello "
        "per process and a different one per device, which is a per-device handle rather than camouflage. Prefer "
        "firefox/chrome/safari, or client_hello_raw.",
        prefix, fp));
  }
}

// The ClientHello choice of an outbound with TLS: its own captured hello
// (when its uTLS block carries one that parses) and, for REALITY, its
// post-quantum switch.  Never the process's: another core's capture stays
// with that core.  What the parse said goes to `notes` for the log.
std::shared_ptr<const engine::ForkTLSState> sbFingerprintTLS(const OutboundOptions& o, std::vector<std::string>* notes) {
  const std::optional<TLSOptions>* t = o.type == "vless" ? &o.As<VLESSOutbound>()->tls : nullptr;
  auto st = std::make_shared<engine::ForkTLSState>();
  if (!t || !*t || !(*t)->enabled || !(*t)->utls) return st;
  const UTLSOptions& u = *(*t)->utls;
  if (!u.clientHelloRaw.empty()) {
    std::vector<std::string> warnings;
    auto capture = engine::ParseForkCapture(u.clientHelloRaw, &warnings);
    if (capture) {
      st->capture = *capture;
      for (const auto& w : warnings) notes->push_back(fmt::format("outbound/{}[{}]: utls: client_hello_raw: {}", o.type, o.tag, w));
    } else {
      notes->push_back(fmt::format("outbound/{}[{}]: utls: client_hello_raw rejected ({}); using fingerprint {}", o.type,
                                   o.tag, capture.error().Text(), u.fingerprint.empty() ? "chrome" : u.fingerprint));
    }
  }
  st->disablePQ = u.disablePQ && (*t)->reality && (*t)->reality->enabled;
  sbFingerprintNotes(o, **t, st->capture.get(), notes);
  return st;
}

class BlockingOutbound : public Outbound {
 public:
  explicit BlockingOutbound(std::string tag) : tag_(std::move(tag)) {}
  const std::string& Type() const override {
    static const std::string t = "block";
    return t;
  }
  const std::string& Tag() const override { return tag_; }
  base::Result<base::StreamConnPtr> DialContext(const base::Context&, const std::string&) override {
    return base::NewError("blocked");
  }
  base::Result<base::PacketConnPtr> ListenPacket(const base::Context&, const std::string&) override {
    return base::NewError("blocked");
  }

 private:
  std::string tag_;
};

}  // namespace

const base::ContextKey connContextKey{"singbox.connContext"};

bool Carries(const Outbound& o, std::string_view network) {
  for (const auto& n : o.Networks())
    if (n == network) return true;
  return false;
}

bool HandshakeOnFirstWrite(const base::StreamConn& c) {
  const auto* h = dynamic_cast<const HandshakeOnWrite*>(&c);
  return h && h->HandshakePending();
}

OutboundPtr OutboundManager::Get(const std::string& tag) const {
  std::lock_guard<std::mutex> l(mu_);
  auto it = byTag_.find(tag);
  return it == byTag_.end() ? nullptr : it->second;
}

std::vector<OutboundPtr> OutboundManager::List() const {
  std::lock_guard<std::mutex> l(mu_);
  return order_;
}

OutboundPtr OutboundManager::Default() const {
  std::lock_guard<std::mutex> l(mu_);
  return default_;
}

base::Result<std::shared_ptr<Instance>> Instance::New(const Options& options, Context ctx) {
  if (!ctx.registries) ctx.registries = DefaultRegistries();
  if (!ctx.history) ctx.history = std::make_shared<HistoryStore>();
  std::shared_ptr<Instance> inst(new Instance());
  inst->ctx_ = std::move(ctx);
  inst->mgr_ = std::make_shared<OutboundManager>();
  inst->log_ = options.log;
  // Remote-control APIs are not part of this client: a document that asks
  // for one is refused rather than run without it.
  if (options.experimental.is_object()) {
    for (const char* k : {"clash_api", "v2ray_api"})
      if (options.experimental.contains(k)) return base::Errorf("experimental.{}: not supported by this client", k);
  }

  json engineOuts = json::array();
  for (size_t i = 0; i < options.outbounds.size(); ++i) {
    const auto& o = options.outbounds[i];
    const std::string path = fmt::format("outbounds[{}]", i);
    if (!inst->ctx_.registries->Outbound(o.type))
      return base::Errorf("{}.type: unknown outbound type {:?}", path, o.type);
    if (o.tag.empty()) return base::Errorf("{}.tag: missing", path);
    if (o.type == "block" || o.type == "selector" || o.type == "urltest") continue;
    if (const std::string& n = sbNetworkOf(o); !n.empty() && n != "tcp" && n != "udp")
      return base::Errorf("{}.network: want \"tcp\" or \"udp\"", path);
    auto eo = EngineOutbound(o, path);
    if (!eo) return eo.error();
    engineOuts.push_back(std::move(*eo));
  }
  if (base::Error e = CheckOutboundGraph(options)) return e;

  // The platform bounds no connection by the time one direction has been
  // quiet after the other ended: a half-closed connection lives while its
  // server sends, as its owner decides (a reply may come minutes after the
  // client finished).  The engine's own bounds stay only as a backstop.
  // Detours: an outbound reaches its server through the outbound it names
  // (the graph check above saw that it exists and leads nowhere back).
  std::map<std::string, engine::ChainDial> chains;
  for (const auto& o : options.outbounds)
    if (!o.dial.detour.empty()) chains[o.tag] = sbChainThrough(o.dial.detour, inst->mgr_);

  json cfg = {{"outbounds", engineOuts},
              {"policy",
               {{"levels",
                 {{"0",
                   {{"connIdle", kEngineIdleBackstopSec},
                    {"uplinkOnly", kEngineIdleBackstopSec},
                    {"downlinkOnly", kEngineIdleBackstopSec}}}}}}}};
  inst->engineConfig_ = cfg.dump();
  if (!engineOuts.empty()) {
    std::map<std::string, std::shared_ptr<const engine::ForkTLSState>> tlsByTag;
    for (const auto& o : options.outbounds) tlsByTag[o.tag] = sbFingerprintTLS(o, &inst->startNotes_);
    engine::InstanceOptions eopts;
    eopts.fingerprintTLS = [tlsByTag](const std::string& tag) -> std::shared_ptr<const engine::ForkTLSState> {
      auto it = tlsByTag.find(tag);
      return it == tlsByTag.end() ? nullptr : it->second;
    };
    eopts.chains = chains;
    auto eng = engine::Instance::New(inst->engineConfig_, eopts);
    if (!eng) return base::Wrap("build engine", eng.error());
    inst->engine_ = std::move(*eng);
  }

  std::weak_ptr<OutboundManager> wmgr = inst->mgr_;
  for (const auto& o : options.outbounds) {
    OutboundPtr ob;
    if (o.type == "block") {
      ob = std::make_shared<BlockingOutbound>(o.tag);
    } else if (o.type == "selector") {
      ob = NewSelector(o.tag, *o.As<SelectorOutbound>(), wmgr);
    } else if (o.type == "urltest") {
      auto g = NewURLTestGroup(o.tag, *o.As<URLTestOutbound>(), wmgr, inst->ctx_.history, inst->ctx_.tester);
      inst->urltests_.push_back(g);
      ob = g;
    } else {
      ob = std::make_shared<EngineBackedOutbound>(o.type, o.tag, sbNetworkOf(o), inst->engine_, inst);
      if (const MultiplexOptions* m = sbMultiplexOf(o); m && m->enabled) ob = NewMuxOutbound(ob, *m);
    }
    inst->mgr_->order_.push_back(ob);
    inst->mgr_->byTag_[o.tag] = ob;
  }
  if (options.route && !options.route->final.empty()) {
    inst->mgr_->default_ = inst->mgr_->byTag_.count(options.route->final) ? inst->mgr_->byTag_[options.route->final]
                                                                          : nullptr;
    if (!inst->mgr_->default_) return base::Errorf("route.final: no outbound tagged {:?}", options.route->final);
  } else if (!inst->mgr_->order_.empty()) {
    inst->mgr_->default_ = inst->mgr_->order_.front();
  }
  return inst;
}

Instance::~Instance() { Close(); }

base::Error Instance::Start() {
  std::lock_guard<std::mutex> l(mu_);
  if (closed_) return base::NewError("instance is closed");
  if (started_) return {};
  if (log_ && !log_->disabled && !log_->output.empty() && ctx_.files) {
    auto f = ctx_.files->OpenLog(log_->output);
    if (!f) return f.error();
    logFile_ = *f;
  }
  if (engine_) {
    if (auto e = engine_->Start()) return e;
  }
  auto [gctx, cancel] = base::WithCancel(base::Context::Background());
  groupsCtx_ = gctx;
  stopGroups_ = cancel;
  for (const auto& g : urltests_) StartURLTestLoop(g, groupsCtx_);
  started_ = true;
  for (const auto& n : startNotes_) Log("warn", n);
  Log("info", "started");
  return {};
}

base::Error Instance::Close() {
  if (closed_.exchange(true)) return {};
  std::lock_guard<std::mutex> l(mu_);
  if (stopGroups_) stopGroups_();
  base::Error err;
  if (engine_) err = engine_->Close();
  return err;
}

namespace {
int sbLevelRank(std::string_view l) {
  static const char* const kLevels[] = {"trace", "debug", "info", "warn", "error", "fatal", "panic"};
  for (int i = 0; i < 7; ++i)
    if (l == kLevels[i]) return i;
  return 2;  // the platform's default level is "info"
}
}  // namespace

void Instance::Log(std::string_view level, std::string_view text) {
  if (!logFile_ || !log_) return;
  if (sbLevelRank(level) < sbLevelRank(log_->level.empty() ? "info" : log_->level)) return;
  std::string line;
  if (log_->timestamp) line = fmt::format("{:%Y-%m-%d %H:%M:%S} ", std::chrono::system_clock::now());
  line += fmt::format("{}: {}", level, text);
  logFile_->Write(line);
}

}  // namespace singbox
