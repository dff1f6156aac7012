/*
 * Fetches a fresh config for the current location from a mirror and decides what the reply means
 * for the running tunnel. reconnectBuildURL makes the address, reconnectFetchResultWith seals and
 * sends the request, then reads and opens the body, and reconnectJudgeReply sorts the parsed
 * document into a verdict, a config for another core, or a converted config. The request uses the
 * client handed in: tunnelHTTPClient dials inside the live tunnel, refetchHTTPClient through
 * reconnectFetchDialContext. Callbacks installed by the set functions sit in one table behind a
 * mutex and are copied out before being called. Failures are logged and leave cfg empty.
 */
#include "core/config/controlplane/refetch.h"

#include <algorithm>
#include <mutex>

#include "core/config/controlplane/apienc.h"
#include "core/config/controlplane/control_tls.h"
#include "core/config/controlplane/doh.h"
#include "core/config/controlplane/redact.h"
#include "core/config/controlplane/text.h"
#include "core/config/liveness/live_transport.h"
#include "core/config/supervision/reconnect_policy.h"
#include "core/configyaml/yaml.h"
#include "core/useragent/useragent.h"
#include "platform/base/quote.h"
#include "platform/base/sysnet.h"
#include "platform/http/transport.h"

namespace config {
namespace {

using configyaml::ConfigNode;

// 1048576 bytes are 1024 KiB; refetchReadErrClass writes that number out by itself, so both must
// change together.
constexpr size_t kBodyCap = 1048576;
constexpr auto kRequestLimit = base::seconds(10);
constexpr auto kRefetchDialLimit = base::seconds(10);

// mu guards every field below. Readers copy the callback under the lock and call it after release,
// so a callback may itself install another one without locking mu twice.
struct refetchHooks {
  std::mutex mu;
  std::function<legRefetchValues()> leg;
  std::function<base::Error(const ConfigNode&, std::string_view)> refuseRequired;
  std::vector<std::pair<std::string, refetchConverter>> converters;
  http::DialFunc direct;
};
// Created on first use and never deleted, so it is still there for code that runs during process
// exit.
refetchHooks& hooks() {
  static auto* h = new refetchHooks();
  return *h;
}

std::string trimmed(std::string_view s) { return std::string(trimSpace(s)); }

// An empty value adds nothing, so callers pass optional fields without testing them. The value is
// escaped but the key is not, so keys must be plain URL text.
void appendParam(std::string& url, std::string_view key, std::string_view value) {
  if (value.empty()) return;
  url += url.find('?') == std::string::npos ? '?' : '&';
  url += key;
  url += '=';
  url += queryEscape(value);
}

bool nonBlankText(const ConfigNode& n) { return n.IsString() && !trimmed(n.AsString()).empty(); }

bool hasKey(const ConfigNode& m, std::string_view k) {
  if (!m.IsMap()) return false;
  for (const auto& [key, v] : m.AsMap()) {
    if (key == k) return true;
  }
  return false;
}

std::string typeOf(const ConfigNode& n) { return n.IsMap() && n["$type"].IsString() ? n["$type"].AsString() : ""; }

std::string headOf(std::string_view body) {
  std::string h(body.substr(0, 48));
  for (auto& c : h) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) c = ' ';
  }
  return h;
}

bool validUTF8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    // The high bits of the first byte give the length: 0xE2 shifted right by four is 0xe, so three
    // bytes. A stray continuation byte such as 0x80 matches no case and gives 0.
    size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : (c >> 3) == 0x1e ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    for (size_t k = 1; k < n; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) & 0xc0) != 0x80) return false;
    }
    i += n;
  }
  return true;
}

std::optional<refetchConverter> converterFor(std::string_view kind) {
  std::lock_guard lk(hooks().mu);
  for (const auto& [k, fn] : hooks().converters) {
    if (k == kind) return fn;
  }
  return std::nullopt;
}

// The default conversion: the node of the live core's own "$type" goes on
// as JSON.
refetchConversion defaultConversion(std::string_view kind, const ConfigNode& node) {
  refetchConversion out;
  std::string t = typeOf(node);
  // A singbox core takes the same three types that refetchKindOf maps to it; for other kinds the
  // type must equal the kind.
  bool ok = kind == "singbox" ? (t == "singbox" || t == "vless" || t == "hysteria2") : t == kind;
  if (!ok) {
    out.notType = true;
    return out;
  }
  out.cfg = configNodeJSON(node);
  if (out.cfg.empty()) out.err = base::NewError("the node has no JSON form");
  return out;
}

}  // namespace

void fetchLogText(const fetchLogSinkPtr& sink, std::string_view text) {
  if (sink) {
    sink->add(text);
  } else {
    logReconnectText(text);
  }
}

std::string queryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : s) {
    // Through unsigned char a byte above 0x7F stays positive, which std::isalnum and the table
    // index below both need. For example, "/" is 0x2F and becomes "%2F".
    auto c = static_cast<unsigned char>(ch);
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += ch;
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

void setLegRefetchQuery(std::function<legRefetchValues()> fn) {
  std::lock_guard lk(hooks().mu);
  hooks().leg = std::move(fn);
}

void setRefetchConverter(std::string kind, refetchConverter fn) {
  std::lock_guard lk(hooks().mu);
  // Dropping the old entry first keeps one converter per kind. An empty fn therefore just removes
  // it, and defaultConversion takes over.
  auto& c = hooks().converters;
  c.erase(std::remove_if(c.begin(), c.end(), [&](const auto& e) { return e.first == kind; }), c.end());
  if (fn) c.emplace_back(std::move(kind), std::move(fn));
}

void setLegRefuseRequired(std::function<base::Error(const ConfigNode&, std::string_view)> fn) {
  std::lock_guard lk(hooks().mu);
  hooks().refuseRequired = std::move(fn);
}

std::string appendLegParams(std::string url, const legRefetchValues& leg) {
  if (leg.core.empty()) return url;
  appendParam(url, "core", leg.core);
  appendParam(url, "sel", leg.sel);
  appendParam(url, "dead", leg.dead);
  appendParam(url, "req", leg.req);
  return url;
}

std::string reconnectBuildURL(std::string_view mirror, std::string_view token, std::string_view brand,
                              std::string_view location, std::string_view type) {
  std::string url;
  // With a location the token goes into the query; without one it is the second path segment,
  // after the brand, which is the form withPathTokenHidden looks for.
  if (!location.empty()) {
    url = "https://" + std::string(mirror) + "/app/v1/user/location/change/and/get?token=" + queryEscape(token) +
          "&location=" + queryEscape(location);
  } else {
    std::string b = lowerASCII(trimmed(brand));
    if (b.empty()) b = "roska";
    url = "https://" + std::string(mirror) + "/" + b + "/" + std::string(token);
  }
  reconnectPolicy p = reconnectPolicySnapshot();
  appendParam(url, "ver", p.clientMetric);
  appendParam(url, "cid", p.clientId);
  appendParam(url, "rev", p.clientRev);
  appendParam(url, "it", p.clientIt);
  appendParam(url, "bc", p.clientBc);
  appendParam(url, "uuid", p.deviceUUID);
  appendParam(url, "env", p.clientEnv);
  appendParam(url, "chk", p.clientChk);
  appendParam(url, "sys", p.clientSys);
  appendParam(url, "sn", p.clientSn);
  appendParam(url, "up", p.clientUp);
  appendParam(url, "ld", p.clientLd);
  appendParam(url, "proof", p.proof);
  // The error is reported in place of a missing proof, never beside one.
  if (p.proof.empty()) appendParam(url, "proof_error", p.proofError);
  appendParam(url, "type", type);
  std::function<legRefetchValues()> leg;
  {
    std::lock_guard lk(hooks().mu);
    leg = hooks().leg;
  }
  legRefetchValues lv;
  // An installed callback has the final say: if it returns an empty core, no leg parameter is
  // added and the live transport is not asked.
  if (leg) {
    lv = leg();
  } else if (auto t = liveTransportNow()) {
    lv.core = t->coreKind();
  }
  url = appendLegParams(std::move(url), lv);
  appendParam(url, "sessionId", p.sessionID);
  return url;
}

std::string effectiveHostPort(const http::URL& u) {
  std::string port = u.Port();
  if (port.empty()) {
    std::string scheme = lowerASCII(u.scheme);
    if (scheme == "http") port = "80";
    if (scheme == "https") port = "443";
  }
  return u.Hostname() + ":" + port;
}

// Compares each hop with the first request, not the previous one, so a chain of redirects cannot
// drift to another host step by step. An empty error lets the hop go ahead.
base::Error reconnectNoCrossHostRedirect(const http::Request& next,
                                         const std::vector<std::shared_ptr<const http::Request>>& via) {
  if (via.empty()) return {};
  if (via.size() >= 5) return http::ErrUseLastResponse();
  const http::URL& first = via.front()->url;
  if (lowerASCII(effectiveHostPort(next.url)) != lowerASCII(effectiveHostPort(first))) {
    http::URL up = first;
    up.scheme = "https";
    if (up.Port() == "80") up.host = up.host.substr(0, up.host.size() - 3);
    if (lowerASCII(effectiveHostPort(up)) != lowerASCII(effectiveHostPort(next.url))) {
      logReconnect("mirror redirected off-host ({} -> {}) — REFUSED: the config URL carries the access token",
                   sbRedactHost(first.Hostname()), sbRedactHost(next.url.Hostname()));
      return http::ErrUseLastResponse();
    }
  }
  if (lowerASCII(first.scheme) == "https" && lowerASCII(next.url.scheme) != "https") {
    logReconnect("mirror redirected https -> {} — REFUSED: the config URL carries the access token", next.url.scheme);
    return http::ErrUseLastResponse();
  }
  return {};
}

void setReconnectDirectDialer(http::DialFunc fn) {
  std::lock_guard lk(hooks().mu);
  hooks().direct = std::move(fn);
}

http::DialFunc reconnectDirectDialerLoad() {
  std::lock_guard lk(hooks().mu);
  return hooks().direct;
}

base::Result<base::StreamConnPtr> reconnectFetchDialContext(const base::Context& ctx, std::string_view address) {
  if (auto direct = reconnectDirectDialerLoad()) {
    std::string addr(address);
    // A name is resolved over DoH before the direct dial; an address skips this. That matters
    // because reconnectResolveHost passes this same function on as its dialer, and dialing a name
    // there would start another lookup. If the lookup fails, the name itself is dialed.
    if (auto hp = base::SplitHostPort(address); hp && !base::IPAddr::Parse(hp->first)) {
      std::string ip = reconnectResolveHost({ctx, nullptr}, hp->first);
      if (!ip.empty()) addr = base::JoinHostPort(ip, hp->second);
    }
    return direct(ctx, addr);
  }
  auto [c, cancel] = base::WithTimeout(ctx, kRefetchDialLimit);
  auto conn = base::DialTCP(c, address);
  cancel();
  return conn;
}

// Tries the resolvers in order and takes the first answer. An empty host or an address comes back
// unchanged, while "" for a real name means that none of them answered and the caller must fall
// back to the name.
std::string reconnectResolveHost(const refetchCtx& rc, std::string_view host) {
  if (host.empty() || base::IPAddr::Parse(host)) return std::string(host);
  for (const auto& r : dohResolvers()) {
    std::string ip = dohLookupAVia(rc.ctx, r.ip, r.host, host, reconnectFetchDialContext);
    if (!ip.empty()) {
      fetchLog(rc.sink, "out-of-band DoH resolved mirror host to a physical-NIC-reachable IP (via {})", r.host);
      return ip;
    }
  }
  fetchLog(rc.sink, "out-of-band DoH resolve of mirror host FAILED → in-band fallback (may ride the dead tunnel)");
  return "";
}

http::Client tunnelHTTPClient(const liveTransportPtr& t) {
  http::TransportOptions o;
  // The lambda holds its own copy of t, so the client goes on dialing through this transport even
  // if another one becomes live.
  o.dial = [t](const base::Context& c, std::string_view addr) { return t->dialStreamNoSpread(c, addr); };
  o.tlsRootsPEM = controlPlaneRootsPEM();
  http::ClientOptions co;
  co.transport = std::make_shared<http::Transport>(o);
  co.checkRedirect = reconnectNoCrossHostRedirect;
  co.timeout = kRequestLimit;
  return http::Client(co);
}

std::shared_ptr<const http::Client> refetchHTTPClient() {
  // Built once and shared by all callers. The direct dialer is looked up on every dial, so one set
  // later by setReconnectDirectDialer also takes effect here.
  static const auto client = [] {
    http::TransportOptions plain;
    plain.dial = reconnectFetchDialContext;
    http::ClientOptions o;
    o.transport = newControlPlaneTransport(reconnectFetchDialContext, std::make_shared<http::Transport>(plain));
    o.checkRedirect = reconnectNoCrossHostRedirect;
    o.timeout = kRequestLimit;
    return std::make_shared<const http::Client>(o);
  }();
  return client;
}

// Accepts three shapes: {"error":{"message":"x"}}, {"error":"x"} and {"message":"x"}. Blank text
// does not count.
bool reconnectBackendVerdict(const ConfigNode& doc) {
  const ConfigNode& e = doc["error"];
  if (e.IsMap() && nonBlankText(e["message"])) return true;
  if (nonBlankText(e)) return true;
  return nonBlankText(doc["message"]);
}

// The bool carries the verdict and the string just names the leg; the tag may be empty while the
// verdict is true. A document with a transport key or a known $type is taken as a config, so an
// error code in it is ignored.
std::pair<std::string, bool> reconnectRequiredVerdict(const ConfigNode& doc) {
  if (!doc.IsMap() || hasKey(doc, "transport") || !refetchKindOf(typeOf(doc)).empty()) return {"", false};
  const ConfigNode& e = doc["error"];
  if (!e.IsMap() || !e["code"].IsString() || trimmed(e["code"].AsString()) != "required_leg_unavailable") {
    return {"", false};
  }
  return {e["tag"].IsString() ? trimmed(e["tag"].AsString()) : "", true};
}

// Returns 402 or 0. Status 200 with {"error":{"message":"x"}} gives 402, but the same body with
// status 500 gives 0, because outside 2xx a message alone is not taken as an account verdict.
int reconnectAccountVerdict(int status, const ConfigNode& doc) {
  if (hasKey(doc, "transport") || !refetchKindOf(typeOf(doc)).empty() || reconnectRequiredVerdict(doc).second) return 0;
  if (status == 402) return 402;
  if (status < 200 || status > 299) return 0;
  const ConfigNode& e = doc["error"];
  return e.IsMap() && nonBlankText(e["message"]) ? 402 : 0;
}

std::string sbMapKeys(const ConfigNode& m) {
  if (!m.IsMap()) return "";
  std::string out;
  for (const auto& [k, v] : m.AsMap()) {
    if (!out.empty()) out += ",";
    out += k;
  }
  return out;
}

std::string refetchBodySize(size_t got, int64_t announced) {
  if (announced <= 0 || static_cast<size_t>(announced) == got) return fmt::format("{}B", got);
  return fmt::format("{}B of {}B", got, announced);
}

std::string refetchReadErrClass(const base::Error& err, bool overCap) {
  // Tested first because the caller clears the read error when the cap is exceeded, and "no error"
  // would hide the reason.
  if (overCap) return fmt::format("over the {} KiB cap", 1024);
  if (!err) return "no error";
  if (base::errors::Is(err, base::ErrDeadlineExceeded()) || base::IsTimeout(err)) return "timed out while reading the body";
  if (base::errors::Is(err, base::ErrCanceled())) return "cancelled";
  if (base::errors::Is(err, base::ErrUnexpectedEOF())) return "the connection ended before the body did";
  std::string t = err.Text();
  if (t.find("connection reset") != std::string::npos) return "reset";
  if (base::errors::Is(err, base::ErrClosed()) || t.find("closed pipe") != std::string::npos) return "closed";
  return "read error";
}

std::string refetchBodyClass(std::string_view body) {
  std::string_view t = trimSpace(body);
  // Base64 is tried first, as it would otherwise pass for plain text. The size test also guards
  // the read of the first byte.
  if (auto d = apiEncB64Dec(t); d && d->size() >= 42) {
    return static_cast<uint8_t>((*d)[0]) == 0x01 ? "an envelope that does not open" : "base64, not an envelope";
  }
  if (!validUTF8(t)) return "binary";
  if (!t.empty() && t.front() == '<') return "an HTML / XML page";
  if (!t.empty() && (t.front() == '{' || t.front() == '[')) return "JSON";
  for (size_t i = 0; i < t.size() && i < 256; ++i) {
    auto c = static_cast<unsigned char>(t[i]);
    if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') return "binary";
  }
  return "text";
}

std::string refetchKindOf(std::string_view type) {
  if (type == "awg") return "awg";
  if (type == "xray") return "xray";
  if (type == "vless" || type == "singbox" || type == "hysteria2") return "singbox";
  return "";
}

// The checks run from verdict to config. An unreadable reply, an unavailable leg, an account
// verdict, another core and a refusal each end the judgement with cfg empty; what is left goes to
// the conversion.
freshFetchResult reconnectJudgeReply(const refetchCtx& rc, int status, std::string_view body, bool answered,
                                     std::string_view liveKind) {
  freshFetchResult res;
  auto parsed = configyaml::ParseConfigYAML(body);
  if (!parsed || !parsed->IsMap()) {
    fetchLog(rc.sink, "fresh config parse failed (HTTP {}, {}B, head={}) → SAME config", status, body.size(),
             base::Quote(headOf(body)));
    res.answered = answered || status == 401 || status == 402;
    if (status == 402) res.acct = 402;
    return res;
  }
  const ConfigNode& doc = *parsed;
  const ConfigNode node = doc["transport"].IsMap() ? doc["transport"] : doc;
  const std::string type = typeOf(node);
  const std::string kind = refetchKindOf(type);
  res.answered = answered || !kind.empty() || status == 401 || status == 402 || reconnectBackendVerdict(doc);

  if (auto [tag, req] = reconnectRequiredVerdict(doc); req) {
    res.answered = true;
    res.reqUnavailable = true;
    res.reqTag = tag;
    std::string token;
    for (char c : tag) {
      if (!std::isspace(static_cast<unsigned char>(c))) token += c;
    }
    fetchLog(rc.sink,
             "fresh config: the control plane says the required leg {} of this location is unavailable (HTTP {}) → "
             "SAME config, no other route",
             base::Quote(token), status);
    return res;
  }
  if (reconnectAccountVerdict(status, doc) == 402) {
    res.answered = true;
    res.acct = 402;
    fetchLog(rc.sink,
             "fresh config: the control plane says this account has no active subscription (HTTP {}) → SAME config, "
             "published with the verdict",
             status);
    return res;
  }
  // With liveKind "awg" and $type "vless" the kind is "singbox", so the node is handed back
  // unconverted with its kind. An unknown type has an empty kind and goes on to the conversion,
  // which can report notType.
  if (!kind.empty() && kind != liveKind) {
    fetchLog(rc.sink, "fresh config targets the {} core but the live tunnel is {} (HTTP {}, tm.$type={})", kind,
             liveKind, status, base::Quote(type));
    res.otherCore = true;
    res.otherNode = node;
    res.otherKind = kind;
    return res;
  }
  if (liveKind != "xray") {
    std::function<base::Error(const ConfigNode&, std::string_view)> refuse;
    {
      std::lock_guard lk(hooks().mu);
      refuse = hooks().refuseRequired;
    }
    if (refuse) {
      if (auto err = refuse(node, type)) {
        fetchLog(rc.sink, "fresh config REFUSED ({}) → SAME config", err.Text());
        return res;
      }
    }
  }
  const std::string live(liveKind);
  refetchConversion conv;
  if (auto fn = converterFor(live)) {
    conv = (*fn)(node, rc);
  } else {
    conv = defaultConversion(live, node);
  }
  if (conv.notType) {
    fetchLog(rc.sink, "fresh config not $type:{} (HTTP {}, docKeys=[{}] tmKeys=[{}] tm.$type={} err={}) → SAME config",
             live, status, sbMapKeys(doc), sbMapKeys(node), base::Quote(type), conv.firstHopErr.Text());
    return res;
  }
  // The branches differ in log wording alone; a conversion error returns without a config in each.
  if (live == "awg") {
    if (conv.err) {
      fetchLog(rc.sink, "fresh awg config re-encode failed ({}) → SAME config", conv.err.Text());
      return res;
    }
    fetchLog(rc.sink, "fresh awg config fetched OK ({} bytes)", conv.cfg.size());
  } else if (live == "xray") {
    if (conv.err) {
      fetchLog(rc.sink, "fresh xray config convert failed ({}) → SAME config", conv.err.Text());
      return res;
    }
    fetchLog(rc.sink, "fresh xray config fetched OK ({} bytes)", conv.cfg.size());
  } else if (type == "vless" || type == "hysteria2") {
    if (conv.err) {
      fetchLog(rc.sink, "fresh {} config convert failed ({}) → SAME config", type, conv.err.Text());
      return res;
    }
    fetchLog(rc.sink, "fresh {} config fetched OK ({} bytes)", type, conv.cfg.size());
  } else {
    if (conv.err) {
      fetchLog(rc.sink, "fresh config convert failed ({}) → SAME config", conv.err.Text());
      return res;
    }
    fetchLog(rc.sink, "fresh config fetched OK ({} bytes)", conv.cfg.size());
  }
  res.cfg = std::move(conv.cfg);
  return res;
}

freshFetchResult reconnectFetchResultWith(const refetchCtx& rc, std::string url, std::string_view productCode,
                                          const http::Client& client, std::string_view liveKind, bool singboxForm) {
  const bool sbForm = singboxForm || liveKind == "singbox";
  // Must come before sealing, because the sealed URL is made from this one.
  if (sbForm) url += url.find('?') == std::string::npos ? "?format=singbox" : "&format=singbox";
  auto sealed = apiEncSealGETMode(url, 0);
  // Going out unsealed is accepted where no key is configured or APIEncIsOurAPI does not claim the
  // URL; otherwise a failed seal ends the fetch before anything is sent.
  if (!sealed.sealed && apiEncKeyConfigured() && APIEncIsOurAPI(url)) {
    fetchLog(rc.sink, "fresh config fetch: sealing failed - not sent in the clear → re-dialing SAME config");
    return {};
  }
  auto req = http::NewRequest(rc.ctx, "GET", sealed.url);
  if (!req) return {};
  auto identity = useragent::currentClientIdentity(productCode);
  req->header.Set("Product-Code", identity.productCode);
  req->header.Set("User-Agent", identity.userAgent);
  if (sbForm) req->header.Set("X-Client-Features", "no-xray");
  fetchLog(rc.sink, "fetching fresh config for current location: {}", sbRedactFetchURL(url, sealed.sealed));
  auto resp = client.Do(std::move(*req));
  if (!resp) {
    fetchLog(rc.sink, "fresh config fetch FAILED ({}) → re-dialing SAME config", sbFetchErr(resp.error()));
    return {};
  }
  auto& r = **resp;
  const int status = r.statusCode;
  // One byte more than the cap tells a full body from an oversized one: 1048576 bytes pass,
  // 1048577 set overCap. The extra byte is then cut off and any read error cleared, so that the
  // cap is the reported reason.
  auto read = r.ReadBody(kBodyCap + 1);
  r.body->Close();
  bool overCap = read.data.size() > kBodyCap;
  if (overCap) {
    read.data.resize(kBodyCap);
    read.err = {};
  }
  std::string body = std::move(read.data);
  bool answered = false;
  if (sealed.sealed && !body.empty()) {
    base::Error readErr = read.err;
    if (!readErr && overCap) readErr = base::NewError("the body is over the refetch's cap");
    auto opened = APIEncReadReply(sealed.key, status, body, readErr);
    if (!opened.ok) {
      if (read.err || overCap) {
        fetchLog(rc.sink, "fresh config body read FAILED after {} (HTTP {}: {}) → SAME config",
                 refetchBodySize(body.size(), r.contentLength), status, refetchReadErrClass(read.err, overCap));
      } else {
        fetchLog(rc.sink, "fresh config could not be unsealed (HTTP {}, {}B, {}) → SAME config", status, body.size(),
                 refetchBodyClass(body));
      }
      // A sealed reply that does not open counts as no answer, even with status 401 or 402; in the
      // read-failure branch below, the status by itself counts just for unsealed requests.
      return {};
    }
    answered = true;
    body = std::move(opened.plain);
  } else if (read.err || overCap) {
    fetchLog(rc.sink, "fresh config body read FAILED after {} (HTTP {}: {}) → SAME config",
             refetchBodySize(body.size(), r.contentLength), status, refetchReadErrClass(read.err, overCap));
    freshFetchResult res;
    if (!sealed.sealed) {
      res.answered = status == 401 || status == 402;
      if (status == 402) res.acct = 402;
    }
    return res;
  }
  if (body.empty()) {
    fetchLog(rc.sink, "fresh config empty (HTTP {}) → SAME config", status);
    return {};
  }
  return reconnectJudgeReply(rc, status, body, answered, liveKind);
}

std::string reconnectFetchWith(const refetchCtx& rc, std::string url, std::string_view productCode,
                               const http::Client& client, std::string_view liveKind) {
  // Keeps just the config text: verdicts, a config for another core and every kind of failure all
  // come back as an empty string.
  return reconnectFetchResultWith(rc, std::move(url), productCode, client, liveKind, false).cfg;
}

}  // namespace config
