/*
 * Turns a Shadowsocks node, either a link or a mapping, into a stream dialer, packet dialer,
 * packet listener or a pair of them. Every route first goes through parseShadowsocksParams, which
 * normalises the accepted spellings into one config and derives the key and the optional salt
 * generator. The endpoint stays an unparsed node until a parser passed in by the caller builds it,
 * which is how one tunnel can run inside another. The results hold shared clients built on the
 * endpoint's Connect function, and nothing is dialed during parsing.
 */
#include "core/config/transport/shadowsocks.h"

#include <fmt/format.h>

#include "platform/base/base64.h"
#include "platform/transport/shadowsocks/packet_listener.h"
#include "platform/transport/shadowsocks/stream_dialer.h"

namespace config {

namespace {

// The toolkit's packet listener as a packet-socket listener.
class ShadowsocksSocketListener : public PacketSocketListener {
 public:
  // Shares ownership of the client, so the listener stays usable after the parse that made it has
  // returned.
  explicit ShadowsocksSocketListener(std::shared_ptr<const shadowsocks::PacketListener> l) : l_(std::move(l)) {}
  base::Result<base::PacketSocketPtr> ListenPacket(const base::Context& ctx) const override {
    return l_->ListenPacket(ctx);
  }

 private:
  std::shared_ptr<const shadowsocks::PacketListener> l_;
};

// Decodes one UTF-8 sequence at `s[i]`: (code point, length).  An invalid
// or truncated sequence gives (0xFFFD, 1).
std::pair<uint32_t, size_t> decodeRune(std::string_view s, size_t i) {
  // Converting to unsigned matters where char is signed: a byte such as 0xC3 would otherwise be
  // negative and fail the range tests below. The caller must pass i < s.size(), since b(0) is read
  // without a check.
  auto b = [&](size_t k) { return static_cast<uint8_t>(s[i + k]); };
  uint8_t c0 = b(0);
  if (c0 < 0x80) return {c0, 1};
  size_t left = s.size() - i;
  // The length test comes before the read, so a sequence cut off at the end of the text is
  // rejected without reading past it.
  auto cont = [&](size_t k) { return k < left && (b(k) & 0xC0) == 0x80; };
  // Lead bytes 0xC0 and 0xC1 are left out because they could only spell values below 0x80 in two
  // bytes. Example: C3 BF gives (0x03 << 6) | 0x3F = 0xFF with length 2.
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    if (cont(1)) return {(uint32_t(c0 & 0x1F) << 6) | (b(1) & 0x3F), 2};
  } else if (c0 >= 0xE0 && c0 <= 0xEF) {
    if (cont(1) && cont(2)) {
      uint8_t c1 = b(1);
      // After E0, a second byte below A0 would be an overlong form of a value under 0x800. After
      // ED, one above 9F would land in the surrogate range D800 to DFFF.
      bool ok = !(c0 == 0xE0 && c1 < 0xA0) && !(c0 == 0xED && c1 > 0x9F);
      if (ok) return {(uint32_t(c0 & 0x0F) << 12) | (uint32_t(c1 & 0x3F) << 6) | (b(2) & 0x3F), 3};
    }
  } else if (c0 >= 0xF0 && c0 <= 0xF4) {
    if (cont(1) && cont(2) && cont(3)) {
      uint8_t c1 = b(1);
      // After F0, a second byte below 90 would be an overlong form of a value under 0x10000. After
      // F4, one above 8F would exceed 0x10FFFF, the last code point.
      bool ok = !(c0 == 0xF0 && c1 < 0x90) && !(c0 == 0xF4 && c1 > 0x8F);
      if (ok) {
        return {(uint32_t(c0 & 0x07) << 18) | (uint32_t(c1 & 0x3F) << 12) | (uint32_t(b(2) & 0x3F) << 6) |
                    (b(3) & 0x3F),
                4};
      }
    }
  }
  // A length of 1 keeps the caller's loop moving. The value is above 255, so parseStringPrefix
  // reports malformed text as "character out of range: 65533".
  return {0xFFFD, 1};
}

// Splits at the first colon, so the secret may contain more of them: "aes-128-gcm:a:b" gives the
// secret "a:b". The other fields of cfg pass through unchanged. Empty halves are accepted here and
// refused later in parseShadowsocksParams.
base::Result<ShadowsocksConfig> cipherInfoFrom(std::string_view decoded, ShadowsocksConfig cfg) {
  size_t colon = decoded.find(':');
  if (colon == std::string_view::npos) return base::NewError("invalid cipher info: no ':' separator");
  cfg.Cipher = std::string(decoded.substr(0, colon));
  cfg.Secret = std::string(decoded.substr(colon + 1));
  return cfg;
}

}  // namespace

// Splits at the last separator: "a@b@c" cut at "@" gives "a@b", "c" and true. Without a match the
// whole text comes back first, with false. The results are views into text, so the caller has to
// keep that text alive.
std::tuple<std::string_view, std::string_view, bool> cutLast(std::string_view text, std::string_view sep) {
  size_t i = text.rfind(sep);
  if (i == std::string_view::npos) return {text, std::string_view(), false};
  return {text.substr(0, i), text.substr(i + sep.size()), true};
}

// Maps each character, not each UTF-8 byte, to one output byte, so a prefix of arbitrary bytes can
// be written as text. U+00FF takes two bytes in UTF-8 but yields the single byte FF, while U+20AC
// fails with "character out of range: 8364".
base::Result<std::vector<uint8_t>> parseStringPrefix(std::string_view text) {
  std::vector<uint8_t> out;
  // An upper bound, since every decoded character uses up at least one input byte.
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    auto [r, n] = decodeRune(text, i);
    if (r > 255) return base::NewError(fmt::format("character out of range: {}", r));
    out.push_back(static_cast<uint8_t>(r));
    i += n;
  }
  return out;
}

base::Result<ShadowsocksConfig> parseShadowsocksSIP002URL(const URL& url) {
  if (url.host.empty()) return base::NewError("host not specified");
  std::string userinfo = url.user ? url.user->String() : std::string();
  ShadowsocksConfig cfg;
  // Prefix and endpoint are filled in before the credentials are read, so both the base64 and the
  // plain branch return them.
  cfg.Prefix = url.QueryValue("prefix");
  cfg.Endpoint = ConfigNode(url.host);
  // Plain "cipher:secret" credentials fail both decoders, because a colon belongs to neither
  // base64 alphabet, and so reach the username and password branch. Text that does decode is
  // final: if it holds no colon, this function returns an error and does not retry it as plain
  // text.
  auto decoded = base::DecodeBase64RawURL(userinfo);
  if (!decoded) decoded = base::DecodeBase64Std(userinfo);
  if (decoded) return cipherInfoFrom(*decoded, std::move(cfg));
  if (!url.user || !url.user->hasPassword) return base::NewError("invalid cipher info: no secret");
  cfg.Cipher = url.user->username;
  cfg.Secret = url.user->password;
  return cfg;
}

base::Result<ShadowsocksConfig> parseShadowsocksLegacyBase64URL(const URL& url) {
  if (url.host.empty()) return base::NewError("host not specified");
  auto decoded = base::DecodeBase64RawURL(url.host);
  if (!decoded) return base::Wrap("failed to decode host string", decoded.error());
  // Cutting at the last "@" allows one inside the secret: the example splits into
  // "aes-128-gcm:p@ss" and "h.test:8388". Both parts are views into decoded, which has to stay
  // alive until they have been copied.
  auto [cipherInfo, configPart, found] = cutLast(*decoded, "@");
  if (!found) return base::NewError("invalid user info");
  auto cfg = cipherInfoFrom(cipherInfo, ShadowsocksConfig{});
  if (!cfg) return cfg.error();
  std::string rebuilt = url.scheme + "://" + std::string(configPart);
  if (!url.fragment.empty()) rebuilt += "#" + url.fragment;
  auto part = ParseURL(rebuilt);
  if (!part) return base::Wrap("failed to parse config part", part.error());
  cfg->Prefix = part->QueryValue("prefix");
  cfg->Endpoint = ConfigNode(part->host);
  return cfg;
}

// Order matters for the message: when both forms fail, the caller sees the error of the legacy
// attempt, and the first one is dropped.
base::Result<ShadowsocksConfig> parseShadowsocksURL(const URL& url) {
  auto cfg = parseShadowsocksSIP002URL(url);
  if (cfg) return cfg;
  return parseShadowsocksLegacyBase64URL(url);
}

base::Result<ShadowsocksConfig> parseShadowsocksConfig(const ConfigNode& node) {
  if (node.IsMap()) {
    // Checked before "server", so a mapping that has both keys is read in the "endpoint" form.
    if (node.Has("endpoint")) {
      ShadowsocksConfig cfg;
      if (auto err = configyaml::MapToAny(node, cfg)) return err;
      return cfg;
    }
    if (node.Has("server")) {
      LegacyShadowsocksConfig legacy;
      if (auto err = configyaml::MapToAny(node, legacy)) return err;
      ShadowsocksConfig cfg;
      std::string port = std::to_string(legacy.Server_Port);
      // An IPv6 address has colons of its own and needs brackets to keep the port apart. "::1"
      // becomes "[::1]:8388", while "s.test" becomes "s.test:8388".
      cfg.Endpoint = ConfigNode(legacy.Server.find(':') != std::string::npos
                                    ? "[" + legacy.Server + "]:" + port
                                    : legacy.Server + ":" + port);
      cfg.Cipher = std::move(legacy.Method);
      cfg.Secret = std::move(legacy.Password);
      cfg.Prefix = std::move(legacy.Prefix);
      return cfg;
    }
    return base::NewError("shadowsocks config missing endpoint");
  }
  if (node.IsString()) {
    auto url = ParseURL(node.AsString());
    if (!url) return base::NewError("string config is not a valid URL");
    return parseShadowsocksURL(*url);
  }
  // Also the way out for an empty node, whose type name is "nil".
  return base::NewError(fmt::format("invalid shadowsocks config type {}", node.TypeName()));
}

// Gathers the checks shared by all four builders. On success the key is set and Endpoint is still
// raw; whether that node makes sense is decided by the endpoint parser.
base::Result<shadowsocksParams> parseShadowsocksParams(const ConfigNode& node) {
  auto cfg = parseShadowsocksConfig(node);
  if (!cfg) return cfg.error();
  if (cfg->Cipher.empty()) return base::NewError("cipher must not be empty");
  if (cfg->Secret.empty()) return base::NewError("secret must not be empty");
  shadowsocksParams params;
  params.Endpoint = std::move(cfg->Endpoint);
  // Has to come before the prefix check, which needs the salt size of this key.
  auto key = shadowsocks::NewEncryptionKey(cfg->Cipher, cfg->Secret);
  if (!key) return base::Wrap("invalid cipher", key.error());
  params.Key = std::move(*key);
  if (!cfg->Prefix.empty()) {
    // The length check uses the decoded bytes, not the text, as one character can take several
    // bytes in UTF-8.
    auto prefix = parseStringPrefix(cfg->Prefix);
    if (!prefix) return base::Wrap("invalid prefix", prefix.error());
    if (auto err = shadowsocks::CheckSaltPrefix(prefix->size(), params.Key->SaltSize())) {
      return base::Wrap("invalid prefix", err);
    }
    // Without a prefix SaltGenerator stays unset, and the clients are built with that unset value.
    params.SaltGenerator = shadowsocks::NewPrefixSaltGenerator(std::move(*prefix));
  }
  return params;
}

namespace {

// Salts come in as a separate argument, not from params, so the caller decides whether the
// configured prefix applies.
StreamDialerPtr makeStreamDialer(const StreamEndpointPtr& ep, const shadowsocksParams& params,
                                 std::shared_ptr<const shadowsocks::SaltGenerator> salts) {
  shadowsocks::StreamDialerOptions opts;
  opts.saltGenerator = std::move(salts);
  auto client = std::make_shared<const shadowsocks::StreamDialer>(ep->Connect, params.Key, opts);
  auto d = std::make_shared<StreamDialer>();
  d->ConnType = ConnType::kTunneled;
  // Copied from the endpoint, so for nested tunnels it names the outermost server and not the one
  // this client speaks to through it.
  d->FirstHop = ep->FirstHop;
  // The lambda's copy of the pointer keeps the client alive for as long as the dialer exists.
  d->Dial = [client](const base::Context& ctx, std::string_view address) { return client->DialStream(ctx, address); };
  return d;
}

// Serves both the packet dialer and the packet listener, which differ only in the call they make
// on the client. salts may be null.
std::shared_ptr<const shadowsocks::PacketListener> makePacketClient(
    const PacketEndpointPtr& ep, const shadowsocksParams& params,
    std::shared_ptr<const shadowsocks::SaltGenerator> salts) {
  return std::make_shared<const shadowsocks::PacketListener>(ep->Connect, params.Key, std::move(salts));
}

PacketListenerPtr makePacketListener(const PacketEndpointPtr& ep,
                                     std::shared_ptr<const shadowsocks::PacketListener> client) {
  return std::make_shared<const PacketListener>(
      ConnectionProviderInfo{ConnType::kTunneled, ep->FirstHop},
      std::make_shared<const ShadowsocksSocketListener>(std::move(client)));
}

}  // namespace

base::Result<StreamDialerPtr> parseShadowsocksStreamDialer(const base::Context& ctx, const ConfigNode& node,
                                                           const ParseFunc<StreamEndpointPtr>& parseStreamEndpoint) {
  // Parameters are checked before the endpoint is built, so a bad cipher or secret is reported
  // ahead of any endpoint error.
  auto params = parseShadowsocksParams(node);
  if (!params) return params.error();
  auto ep = parseStreamEndpoint(ctx, params->Endpoint);
  if (!ep) return base::Wrap("failed to create StreamEndpoint", ep.error());
  return makeStreamDialer(*ep, *params, params->SaltGenerator);
}

base::Result<PacketListenerPtr> parseShadowsocksPacketListener(
    const base::Context& ctx, const ConfigNode& node, const ParseFunc<PacketEndpointPtr>& parsePacketEndpoint) {
  auto params = parseShadowsocksParams(node);
  if (!params) return params.error();
  auto ep = parsePacketEndpoint(ctx, params->Endpoint);
  if (!ep) return base::Wrap("failed to create PacketEndpoint", ep.error());
  return makePacketListener(*ep, makePacketClient(*ep, *params, params->SaltGenerator));
}

base::Result<PacketDialerPtr> parseShadowsocksPacketDialer(const base::Context& ctx, const ConfigNode& node,
                                                           const ParseFunc<PacketEndpointPtr>& parsePacketEndpoint) {
  auto params = parseShadowsocksParams(node);
  if (!params) return params.error();
  auto ep = parsePacketEndpoint(ctx, params->Endpoint);
  if (!ep) return base::Wrap("failed to create PacketEndpoint", ep.error());
  auto client = makePacketClient(*ep, *params, params->SaltGenerator);
  auto d = std::make_shared<PacketDialer>();
  d->ConnType = ConnType::kTunneled;
  d->FirstHop = (*ep)->FirstHop;
  // One client type covers both uses: DialPacket here gives a connection to one address, while the
  // listener calls ListenPacket on it.
  d->Dial = [client](const base::Context& c, std::string_view address) { return client->DialPacket(c, address); };
  return PacketDialerPtr(std::move(d));
}

base::Result<TransportPairPtr> parseShadowsocksTransport(const base::Context& ctx, const ConfigNode& node,
                                                         const ParseFunc<StreamEndpointPtr>& parseStreamEndpoint,
                                                         const ParseFunc<PacketEndpointPtr>& parsePacketEndpoint) {
  auto params = parseShadowsocksParams(node);
  if (!params) return params.error();
  // The same endpoint node is parsed twice, once as a stream and once as a packet endpoint, so it
  // has to be valid for both parsers. If either fails, no pair is returned.
  auto sep = parseStreamEndpoint(ctx, params->Endpoint);
  if (!sep) return base::Wrap("failed to create StreamEndpoint", sep.error());
  auto pep = parsePacketEndpoint(ctx, params->Endpoint);
  if (!pep) return base::Wrap("failed to create PacketEndpoint", pep.error());
  auto pair = std::make_shared<TransportPair>();
  pair->StreamDialer = makeStreamDialer(*sep, *params, params->SaltGenerator);
  // In this form the prefix shapes the TCP salts only.
  pair->PacketListener = makePacketListener(*pep, makePacketClient(*pep, *params, nullptr));
  return TransportPairPtr(std::move(pair));
}

// Stores the endpoint parser by value and runs it at each parse. The copy keeps alive only what
// that function itself owns, so anything it refers to by plain pointer must outlive this
// sub-parser.
ParseFunc<StreamDialerPtr> NewShadowsocksStreamDialerSubParser(ParseFunc<StreamEndpointPtr> parseStreamEndpoint) {
  return [p = std::move(parseStreamEndpoint)](const base::Context& ctx, const ConfigNode& mapping) {
    return parseShadowsocksStreamDialer(ctx, mapping, p);
  };
}

ParseFunc<PacketDialerPtr> NewShadowsocksPacketDialerSubParser(ParseFunc<PacketEndpointPtr> parsePacketEndpoint) {
  return [p = std::move(parsePacketEndpoint)](const base::Context& ctx, const ConfigNode& mapping) {
    return parseShadowsocksPacketDialer(ctx, mapping, p);
  };
}

ParseFunc<PacketListenerPtr> NewShadowsocksPacketListenerSubParser(ParseFunc<PacketEndpointPtr> parsePacketEndpoint) {
  return [p = std::move(parsePacketEndpoint)](const base::Context& ctx, const ConfigNode& mapping) {
    return parseShadowsocksPacketListener(ctx, mapping, p);
  };
}

}  // namespace config
