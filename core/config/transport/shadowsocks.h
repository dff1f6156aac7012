// Shadowsocks servers in the configuration model.
//
// A Shadowsocks server is written as
//   - an ss:// link: SIP002 "ss://<userinfo>@host:port[/][?prefix=...][#tag]",
//     where the user-info is base64 of "cipher:secret" (URL-safe unpadded or
//     standard padded) or plain "cipher:secret" (percent-encoded); or the
//     legacy "ss://<base64 of cipher:secret@host:port>[#tag]";
//   - {"endpoint": <endpoint node>, "cipher", "secret", "prefix"}, where the
//     endpoint is a host:port text, a dial mapping or a websocket node;
//   - {"server", "server_port", "method", "password", "prefix"}.
// Without "$type" at the top of a transport it serves both TCP and UDP; under
// "$type" "shadowsocks" it is a stream dialer, packet dialer or packet
// listener, and an ss:// text is accepted wherever a dialer is expected.
//
// The prefix is text whose characters (code points 0..255) become the first
// bytes of every salt the client sends.  At the top level it applies to TCP
// only; under "$type" "shadowsocks" to the socket kind the node builds.
//
// Errors carry the texts below and never the link, the secret or the key.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/config/model/type_parser.h"
#include "core/config/transport/transport.h"
#include "core/config/transport/url.h"
#include "core/configyaml/decode.h"
#include "platform/base/context.h"
#include "platform/base/result.h"
#include "platform/transport/shadowsocks/cipher.h"
#include "platform/transport/shadowsocks/salt.h"

namespace config {

struct ShadowsocksConfig {
  ConfigNode Endpoint;
  std::string Cipher;
  std::string Secret;
  std::string Prefix;
  static auto ConfigFields() {
    return configyaml::Fields("ShadowsocksConfig", configyaml::Field("Endpoint", &ShadowsocksConfig::Endpoint),
                              configyaml::Field("Cipher", &ShadowsocksConfig::Cipher),
                              configyaml::Field("Secret", &ShadowsocksConfig::Secret),
                              configyaml::Field("Prefix", &ShadowsocksConfig::Prefix));
  }
};

struct LegacyShadowsocksConfig {
  std::string Server;
  uint16_t Server_Port = 0;
  std::string Method;
  std::string Password;
  std::string Prefix;
  static auto ConfigFields() {
    return configyaml::Fields("LegacyShadowsocksConfig",
                              configyaml::Field("Server", &LegacyShadowsocksConfig::Server),
                              configyaml::Field("Server_Port", &LegacyShadowsocksConfig::Server_Port),
                              configyaml::Field("Method", &LegacyShadowsocksConfig::Method),
                              configyaml::Field("Password", &LegacyShadowsocksConfig::Password),
                              configyaml::Field("Prefix", &LegacyShadowsocksConfig::Prefix));
  }
};

struct shadowsocksParams {
  ConfigNode Endpoint;
  std::shared_ptr<const shadowsocks::EncryptionKey> Key;
  // nullptr = random salts.
  std::shared_ptr<const shadowsocks::SaltGenerator> SaltGenerator;
};

base::Result<ShadowsocksConfig> parseShadowsocksConfig(const ConfigNode& node);
base::Result<ShadowsocksConfig> parseShadowsocksURL(const URL& url);
base::Result<ShadowsocksConfig> parseShadowsocksSIP002URL(const URL& url);
base::Result<ShadowsocksConfig> parseShadowsocksLegacyBase64URL(const URL& url);
base::Result<shadowsocksParams> parseShadowsocksParams(const ConfigNode& node);

// One byte per character; a character above U+00FF fails with
// "character out of range: <code point>" (an invalid UTF-8 byte counts as
// U+FFFD, 65533).
base::Result<std::vector<uint8_t>> parseStringPrefix(std::string_view text);

// Splits at the last `sep`: (before, after, true), or (text, "", false).
std::tuple<std::string_view, std::string_view, bool> cutLast(std::string_view text, std::string_view sep);

base::Result<StreamDialerPtr> parseShadowsocksStreamDialer(const base::Context& ctx, const ConfigNode& node,
                                                           const ParseFunc<StreamEndpointPtr>& parseStreamEndpoint);
base::Result<PacketListenerPtr> parseShadowsocksPacketListener(const base::Context& ctx, const ConfigNode& node,
                                                               const ParseFunc<PacketEndpointPtr>& parsePacketEndpoint);
base::Result<PacketDialerPtr> parseShadowsocksPacketDialer(const base::Context& ctx, const ConfigNode& node,
                                                           const ParseFunc<PacketEndpointPtr>& parsePacketEndpoint);
base::Result<TransportPairPtr> parseShadowsocksTransport(const base::Context& ctx, const ConfigNode& node,
                                                         const ParseFunc<StreamEndpointPtr>& parseStreamEndpoint,
                                                         const ParseFunc<PacketEndpointPtr>& parsePacketEndpoint);

ParseFunc<StreamDialerPtr> NewShadowsocksStreamDialerSubParser(ParseFunc<StreamEndpointPtr> parseStreamEndpoint);
ParseFunc<PacketDialerPtr> NewShadowsocksPacketDialerSubParser(ParseFunc<PacketEndpointPtr> parsePacketEndpoint);
ParseFunc<PacketListenerPtr> NewShadowsocksPacketListenerSubParser(ParseFunc<PacketEndpointPtr> parsePacketEndpoint);

}  // namespace config
