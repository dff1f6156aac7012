/*
 * Turns an outbound's stream settings into a transport whose dials share QUIC clients.
 * buildHysteria reads the JSON once into StreamClientSettings, with ParseRate and the port and
 * interval parsers checking single values, and hands the result to a HysteriaTransport. Each Dial
 * then asks the process-wide ClientManager for the client of its owner and server address, and
 * opens a stream or a UDP session on it. The releaser registered below gives the manager the same
 * owner pointer, so clients are tied to the StreamSettings they were dialed for.
 */
#include "platform/engine/hysteria/transport.h"

#include <nlohmann/json.hpp>

#include <cmath>

#include "platform/base/text.h"
#include "platform/engine/json_read.h"
#include "platform/engine/security_tls.h"
#include "platform/engine/stream.h"

namespace engine::hysteria {

const base::ContextKey kDatagramsKey{"engine.hysteria.datagrams"};

namespace {

using nlohmann::json;
namespace jr = jsonread;

// Zero passes through unchanged, while 1 to 16383 is refused. The upper bound given to the reader
// is 2^40 bytes.
base::Result<uint64_t> readWindow(const BuildScope& scope, const json& qp, const char* key) {
  auto v = jr::Int(scope, qp, key, "streamSettings.finalmask.quicParams", 0, 0, int64_t{1} << 40);
  if (!v) return v.error();
  if (*v != 0 && *v < 16384) {
    return scope.Fail(std::string("streamSettings.finalmask.quicParams.") + key, "must be at least 16384");
  }
  return static_cast<uint64_t>(*v);
}

// The certificate pins go to the verifier in both cases; the root certificates count only when the
// chain is verified.
tls::CertificateVerifier verifierOf(const http::TLSClientConfig& t) {
  return t.verifyChain ? tls::SystemTrustVerifier(t.rootsPEM, t.pinnedCertSHA256)
                       : tls::PinnedOnlyVerifier(t.pinnedCertSHA256);
}

class HysteriaTransport : public Transport {
 public:
  explicit HysteriaTransport(StreamClientSettings s) : s_(std::move(s)) {}

  // Keeps a bare pointer without owning it. It is the identity under which ClientManager files
  // clients, so it has to be the address that the stream releaser later passes to Release.
  void Attach(StreamSettings* owner) override { owner_ = owner; }

  // Gets or makes the shared client, then opens one stream or UDP session on it. TLS is checked
  // first, so without it no client is ever made. A missing or false kDatagramsKey means a stream.
  base::Result<base::StreamConnPtr> Dial(const base::Context& ctx, const Destination& server) override {
    if (!s_.tlsOn) return base::NewError("tls config is nil");
    const bool* mark = ctx.ValueAs<bool>(&kDatagramsKey);
    const bool udp = mark && *mark;
    // A client can be retired between Get and the open call. Only that error loops, to ask the
    // manager again; success or any other error returns at once.
    for (;;) {
      // The closed state is read afresh on each pass, so a retry notices an outbound closed
      // meanwhile; a transport with no owner counts as open. An empty result from Get ends the
      // dial.
      auto c = ClientManager::Process().Get(owner_, owner_ && owner_->OwnerClosed(), server.HostPort(), [&] {
        // Works on a copy, because s_ serves later dials to other servers and must keep its empty
        // serverName for them.
        ClientConfig cfg = s_.cfg;
        cfg.server = server;
        // QUIC runs over UDP, whatever network the dialed destination carries.
        cfg.server.network = Network::kUDP;
        if (cfg.tls.serverName.empty()) cfg.tls.serverName = server.host;
        return NewClient(std::move(cfg));
      });
      if (!c) return base::NewError("hysteria: the outbound was closed");
      // A placeholder, as Result needs a value or an error; both branches below overwrite it.
      base::Result<base::StreamConnPtr> r = base::NewError("");
      if (udp) {
        auto u = c->UDP(ctx);
        r = u ? base::Result<base::StreamConnPtr>(base::StreamConnPtr(*u)) : base::Result<base::StreamConnPtr>(u.error());
      } else {
        r = c->TCP(ctx);
      }
      if (!r && r.error() == ErrClientRetired()) continue;
      return r;
    }
  }

 private:
  StreamClientSettings s_;
  StreamSettings* owner_ = nullptr;
};

// Settings errors surface here, when the outbound is built. Missing TLS does not: it is only
// recorded in tlsOn and makes each dial fail.
base::Result<std::shared_ptr<Transport>> buildHysteria(const TransportBuild& b) {
  auto s = ReadStreamClientSettings(b.scope, b.stream, b.securityName == "tls");
  if (!s) return s.error();
  // An outbound chained to another sends its datagrams through that one.
  if (b.sys && b.sys->Chained()) s->cfg.sys = b.sys;
  return std::shared_ptr<Transport>(std::make_shared<HysteriaTransport>(std::move(*s)));
}

ENGINE_REGISTER(RegisterTransport("hysteria", buildHysteria));
// Passes on the raw address that Attach stored as the owner, which is how the manager finds the
// clients to release.
ENGINE_REGISTER(RegisterStreamReleaser([](const StreamSettingsPtr& s, bool final) {
  if (s) ClientManager::Process().Release(s.get(), final);
}));

}  // namespace

namespace {

// Expects a value that is not negative, which ParseRate ensures, and drops any fraction of a byte.
base::Result<uint64_t> rateWithin(long double bytes) {
  // The test comes before the cast because converting a floating value too large for uint64_t is
  // undefined. Written as a negated <=, it refuses NaN as well.
  if (!(bytes <= static_cast<long double>(kMaxRate)))
    return base::Errorf("must be at most {} bytes per second (8 Pbps)", kMaxRate);
  return static_cast<uint64_t>(bytes);
}

}  // namespace

// Without a unit the value is bytes per second, with one it is bits. So "100 mbps" gives 100 * 1e6
// / 8 = 12500000, while 100 or "100" gives 100.
base::Result<uint64_t> ParseRate(const json& v) {
  // Must come before the signed test: nlohmann reports unsigned numbers as integers too, and one
  // above the int64_t range would read as negative there.
  if (v.is_number_unsigned()) return rateWithin(static_cast<long double>(v.get<uint64_t>()));
  if (v.is_number_integer()) {
    if (v.get<int64_t>() < 0) return base::NewError("must not be negative");
    return rateWithin(static_cast<long double>(v.get<int64_t>()));
  }
  if (v.is_number_float()) {
    double d = v.get<double>();
    // JSON numbers with an exponent arrive as floats, so 1e6 is accepted as 1000000 and 1.5 is
    // refused.
    if (d < 0 || d != std::floor(d)) return base::NewError("must be a whole number");
    return rateWithin(d);
  }
  if (!v.is_string()) return base::NewError("must be a number or a text such as \"100 mbps\"");
  std::string t = base::LowerASCII(base::TrimASCIISpace(v.get<std::string>()));
  size_t i = 0;
  while (i < t.size() && (std::isdigit(static_cast<unsigned char>(t[i])) || t[i] == '.')) i++;
  // Reached when the text is empty or starts with something other than a digit or dot, so "-5
  // mbps" ends here.
  if (i == 0) return base::Errorf("invalid rate \"{}\"", t);
  char* end = nullptr;
  const std::string number = t.substr(0, i);
  long double n = std::strtold(number.c_str(), &end);
  // The scan above lets several dots through; strtold must use up the whole number. For "1.2.3" it
  // stops after "1.2", and for "." it takes nothing, so both are refused.
  if (end != number.c_str() + number.size()) return base::Errorf("invalid rate \"{}\"", t);
  // Trimming again makes "100mbps" and "100 mbps" the same.
  std::string unit(base::TrimASCIISpace(std::string_view(t).substr(i)));
  long double bits = 0;
  if (unit.empty()) return rateWithin(n);  // bytes per second
  if (unit == "bps" || unit == "b") {
    bits = 1;
  } else if (unit == "kbps" || unit == "kb" || unit == "k") {
    bits = 1e3;
  } else if (unit == "mbps" || unit == "mb" || unit == "m") {
    bits = 1e6;
  } else if (unit == "gbps" || unit == "gb" || unit == "g") {
    bits = 1e9;
  } else if (unit == "tbps" || unit == "tb" || unit == "t") {
    bits = 1e12;
  } else {
    return base::Errorf("invalid rate unit \"{}\"", unit);
  }
  // The limit applies after the division by 8: "8000 tbps" is exactly kMaxRate and passes. A
  // fraction is cut off, so "12 bps" gives 1.
  return rateWithin(n * bits / 8);
}

// Sections that are absent leave the defaults of ClientConfig in place. The first bad value ends
// the reading with an error that names its path. The server stays unset, as Dial fills it in.
base::Result<StreamClientSettings> ReadStreamClientSettings(const BuildScope& scope, const json& stream, bool tlsOn) {
  StreamClientSettings out;
  out.tlsOn = tlsOn;
  if (const json* hs = jr::Member(stream, "hysteriaSettings")) {
    if (!hs->is_object()) return scope.Fail("streamSettings.hysteriaSettings", "must be an object");
    auto auth = jr::String(scope, *hs, "auth", "streamSettings.hysteriaSettings");
    if (!auth) return auth.error();
    out.cfg.auth = *auth;
  }
  if (tlsOn) {
    auto t = ReadTLSSettings(scope, stream);
    if (!t) return t.error();
    out.cfg.tls.serverName = t->serverName;
    // "h3" is offered only when the settings list no protocol; a given list replaces it whole.
    out.cfg.tls.alpn = t->alpn.empty() ? std::vector<std::string>{"h3"} : t->alpn;
    out.cfg.tls.verifier = verifierOf(*t);
  }
  const json* fm = jr::Member(stream, "finalmask");
  if (fm && !fm->is_null()) {
    const std::string fmPath = "streamSettings.finalmask";
    if (!fm->is_object()) return scope.Fail(fmPath, "must be an object");
    if (const json* udp = jr::Member(*fm, "udp"); udp && !udp->is_null()) {
      if (!udp->is_array()) return scope.Fail(fmPath + ".udp", "must be a list");
      for (const auto& mask : *udp) {
        // An entry that is not an object gets an empty type, which the check below then refuses.
        auto type = mask.is_object() ? jr::String(scope, mask, "type", fmPath + ".udp") : base::Result<std::string>("");
        if (!type) return type.error();
        if (base::LowerASCII(*type) != "salamander") {
          return scope.Fail(fmPath + ".udp.type", "mask \"" + *type + "\" is not supported");
        }
        const json* st = jr::Member(mask, "settings");
        // Missing or malformed settings become an empty password, so the single test for emptiness
        // covers those cases too.
        auto pw = st && st->is_object() ? jr::String(scope, *st, "password", fmPath + ".udp.settings")
                                        : base::Result<std::string>("");
        if (!pw) return pw.error();
        if (pw->empty()) return scope.Fail(fmPath + ".udp.settings.password", "must be given");
        out.cfg.salamander = *pw;
      }
    }
    if (const json* qp = jr::Member(*fm, "quicParams"); qp && !qp->is_null()) {
      const std::string qpPath = fmPath + ".quicParams";
      if (!qp->is_object()) return scope.Fail(qpPath, "must be an object");
      QuicParams& p = out.cfg.params;
      auto cc = jr::String(scope, *qp, "congestion", qpPath);
      if (!cc) return cc.error();
      // Only lowercased here; the name is not checked against a list of known controllers.
      p.congestion = base::LowerASCII(*cc);
      for (auto [key, dst] : {std::pair{"brutalUp", &p.brutalUp}, std::pair{"brutalDown", &p.brutalDown}}) {
        if (const json* v = jr::Member(*qp, key); v && !v->is_null()) {
          auto r = ParseRate(*v);
          // ParseRate knows nothing of the setting it reads, so the path is added here.
          if (!r) return scope.Fail(qpPath + "." + key, r.error().Text());
          *dst = *r;
        }
      }
      if (const json* hop = jr::Member(*qp, "udpHop"); hop && !hop->is_null()) {
        if (!hop->is_object()) return scope.Fail(qpPath + ".udpHop", "must be an object");
        if (const json* ports = jr::Member(*hop, "ports"); ports && !ports->is_null()) {
          // All accepted forms are brought to one comma-separated text for ParsePortList: [20000,
          // "30000-30010"] becomes "20000,30000-30010", and a plain 20000 becomes "20000".
          std::string text;
          if (ports->is_string()) {
            text = ports->get<std::string>();
          } else if (ports->is_number_integer()) {
            text = std::to_string(ports->get<int64_t>());
          } else if (ports->is_array()) {
            for (const auto& e : *ports) {
              if (!text.empty()) text += ",";
              text += e.is_string() ? e.get<std::string>() : e.dump();
            }
          }
          auto list = ParsePortList(text);
          if (!list) return scope.Fail(qpPath + ".udpHop.ports", list.error().Text());
          p.hopPorts = *list;
        }
        if (const json* iv = jr::Member(*hop, "interval"); iv && !iv->is_null()) {
          // A bare number is turned into its JSON text, so 10 and "10" reach the parser alike.
          auto parsed = ParseHopInterval(iv->is_string() ? iv->get<std::string>() : iv->dump());
          if (!parsed) return scope.Fail(qpPath + ".udpHop.interval", parsed.error().Text());
          p.hopInterval = *parsed;
        }
      }
      for (auto [key, dst] : {std::pair{"initStreamReceiveWindow", &p.initStreamWindow},
                              std::pair{"maxStreamReceiveWindow", &p.maxStreamWindow},
                              std::pair{"initConnectionReceiveWindow", &p.initConnWindow},
                              std::pair{"maxConnectionReceiveWindow", &p.maxConnWindow}}) {
        auto w = readWindow(scope, *qp, key);
        if (!w) return w.error();
        *dst = *w;
      }
      auto idle = jr::Int(scope, *qp, "maxIdleTimeout", qpPath, 0, 0, 120);
      if (!idle) return idle.error();
      // The reader's range has to start at 0 to let 0 through, so 1 to 3 is refused separately.
      // The keep-alive period below does the same with 1.
      if (*idle != 0 && *idle < 4) return scope.Fail(qpPath + ".maxIdleTimeout", "must be within 4..120 seconds");
      p.maxIdleTimeout = *idle;
      auto ka = jr::Int(scope, *qp, "keepAlivePeriod", qpPath, 0, 0, 60);
      if (!ka) return ka.error();
      if (*ka != 0 && *ka < 2) return scope.Fail(qpPath + ".keepAlivePeriod", "must be within 2..60 seconds");
      p.keepAlivePeriod = *ka;
      auto pmtu = jr::Bool(scope, *qp, "disablePathMTUDiscovery", qpPath, false);
      if (!pmtu) return pmtu.error();
      p.disablePathMTUDiscovery = *pmtu;
    }
  }
  return out;
}

}  // namespace engine::hysteria
