#include "platform/tls/fingerprints.h"

#include "platform/base/text.h"
#include "platform/tls/randomized.h"

namespace tls {
namespace {

constexpr uint16_t G = kGreasePlaceholder;

Extension statusRequest() { return GenericExtension(ext::kStatusRequest, {1, 0, 0, 0, 0}); }
Extension renegotiationInfo() { return GenericExtension(ext::kRenegotiationInfo, {0}); }
Extension pointFormats() { return GenericExtension(ext::kECPointFormats, {1, 0}); }
Extension pskModes() { return GenericExtension(ext::kPSKKeyExchangeModes, {1, 1}); }
Extension compressCertificate(std::vector<uint16_t> algs) {
  std::vector<uint8_t> body{static_cast<uint8_t>(2 * algs.size())};
  for (uint16_t a : algs) {
    body.push_back(static_cast<uint8_t>(a >> 8));
    body.push_back(static_cast<uint8_t>(a));
  }
  return GenericExtension(ext::kCompressCertificate, body);
}
Extension greaseECH(std::vector<HPKESuite> suites, std::vector<uint16_t> lengths) {
  Extension e = KindExtension(ExtKind::GreaseECH);
  e.echSuites = std::move(suites);
  e.echPayloadLengths = std::move(lengths);
  return e;
}

ClientHelloSpec chrome(bool postQuantum, uint16_t alpsType, bool ech) {
  ClientHelloSpec s;
  s.cipherSuites = {G, 0x1301, 0x1302, 0x1303, 0xc02b, 0xc02f, 0xc02c, 0xc030,
                    0xcca9, 0xcca8, 0xc013, 0xc014, 0x009c, 0x009d, 0x002f, 0x0035};
  std::vector<uint16_t> groups{G, kGroupX25519, kGroupSecp256r1, kGroupSecp384r1};
  std::vector<KeyShareEntry> shares{{G, {0}}, {kGroupX25519, {}}};
  if (postQuantum) {
    groups.insert(groups.begin() + 1, kGroupX25519MLKEM768);
    shares.insert(shares.begin() + 1, {kGroupX25519MLKEM768, {}});
  }
  s.extensions = {
      GreaseExtension(),
      KindExtension(ExtKind::ServerName),
      GenericExtension(ext::kExtendedMasterSecret),
      renegotiationInfo(),
      ValuesExtension(ExtKind::SupportedGroups, groups),
      pointFormats(),
      GenericExtension(ext::kSessionTicket),
      ProtocolsExtension(ExtKind::ALPN, ext::kALPN, {"h2", "http/1.1"}),
      statusRequest(),
      ValuesExtension(ExtKind::SignatureAlgorithms, {0x0403, 0x0804, 0x0401, 0x0503, 0x0805, 0x0501, 0x0806, 0x0601}),
      GenericExtension(ext::kSCT),
      KeyShareExtension(shares),
      pskModes(),
      ValuesExtension(ExtKind::SupportedVersions, {G, kVersionTLS13, kVersionTLS12}),
      compressCertificate({2}),
      ProtocolsExtension(ExtKind::ApplicationSettings, alpsType, {"h2"}),
  };
  if (ech) s.extensions.push_back(greaseECH({{1, 1}}, {128, 160, 192, 224}));
  s.extensions.push_back(GreaseExtension({0}));
  if (!ech) s.extensions.push_back(KindExtension(ExtKind::Padding));
  return s;
}

// Firefox's private-window hello: the normal window adds session_ticket and
// psk_key_exchange_modes.
ClientHelloSpec firefox() {
  ClientHelloSpec s;
  s.cipherSuites = {0x1301, 0x1303, 0x1302, 0xc02b, 0xc02f, 0xcca9, 0xcca8, 0xc02c, 0xc030,
                    0xc00a, 0xc009, 0xc013, 0xc014, 0x009c, 0x009d, 0x002f, 0x0035};
  s.extensions = {
      KindExtension(ExtKind::ServerName),
      GenericExtension(ext::kExtendedMasterSecret),
      renegotiationInfo(),
      ValuesExtension(ExtKind::SupportedGroups, {kGroupX25519MLKEM768, kGroupX25519, kGroupSecp256r1,
                                                 kGroupSecp384r1, kGroupSecp521r1, 0x0100, 0x0101}),
      pointFormats(),
      ProtocolsExtension(ExtKind::ALPN, ext::kALPN, {"h2", "http/1.1"}),
      statusRequest(),
      GenericExtension(ext::kDelegatedCredentials, {0, 8, 4, 3, 5, 3, 6, 3, 2, 3}),
      KeyShareExtension({{kGroupX25519MLKEM768, {}}, {kGroupX25519, {}}, {kGroupSecp256r1, {}}}),
      ValuesExtension(ExtKind::SupportedVersions, {kVersionTLS13, kVersionTLS12}),
      ValuesExtension(ExtKind::SignatureAlgorithms, {0x0403, 0x0503, 0x0603, 0x0804, 0x0805, 0x0806, 0x0401, 0x0501,
                                                     0x0601, 0x0203, 0x0201}),
      GenericExtension(ext::kRecordSizeLimit, {0x40, 0x01}),
      compressCertificate({1, 2, 3}),
      greaseECH({{1, 1}, {1, 3}}, {223}),
  };
  return s;
}

ClientHelloSpec safari() {
  ClientHelloSpec s;
  s.cipherSuites = {G,      0x1301, 0x1302, 0x1303, 0xc02c, 0xc02b, 0xcca9, 0xc030, 0xc02f, 0xcca8,
                    0xc00a, 0xc009, 0xc014, 0xc013, 0x009d, 0x009c, 0x0035, 0x002f, 0xc008, 0xc012, 0x000a};
  s.extensions = {
      GreaseExtension(),
      KindExtension(ExtKind::ServerName),
      GenericExtension(ext::kExtendedMasterSecret),
      renegotiationInfo(),
      ValuesExtension(ExtKind::SupportedGroups, {G, kGroupX25519, kGroupSecp256r1, kGroupSecp384r1, kGroupSecp521r1}),
      pointFormats(),
      ProtocolsExtension(ExtKind::ALPN, ext::kALPN, {"h2", "http/1.1"}),
      statusRequest(),
      ValuesExtension(ExtKind::SignatureAlgorithms, {0x0403, 0x0804, 0x0401, 0x0503, 0x0203, 0x0805, 0x0805, 0x0501,
                                                     0x0806, 0x0601, 0x0201}),
      GenericExtension(ext::kSCT),
      KeyShareExtension({{G, {0}}, {kGroupX25519, {}}}),
      GenericExtension(ext::kPSKKeyExchangeModes, {1, 1}),
      ValuesExtension(ExtKind::SupportedVersions, {G, kVersionTLS13, kVersionTLS12, 0x0302, 0x0301}),
      compressCertificate({1}),
      GreaseExtension({0}),
      KindExtension(ExtKind::Padding),
  };
  return s;
}

ClientHelloSpec okhttp() {
  ClientHelloSpec s;
  s.cipherSuites = {0x1301, 0x1302, 0x1303, 0xc02b, 0xc02c, 0xcca9, 0xc02f, 0xc030, 0xcca8,
                    0xc013, 0xc014, 0x009c, 0x009d, 0x002f, 0x0035};
  s.extensions = {
      KindExtension(ExtKind::ServerName),
      GenericExtension(ext::kExtendedMasterSecret),
      renegotiationInfo(),
      ValuesExtension(ExtKind::SupportedGroups, {kGroupX25519, kGroupSecp256r1, kGroupSecp384r1}),
      pointFormats(),
      GenericExtension(ext::kSessionTicket),
      ProtocolsExtension(ExtKind::ALPN, ext::kALPN, {"h2", "http/1.1"}),
      statusRequest(),
      ValuesExtension(ExtKind::SignatureAlgorithms, {0x0403, 0x0804, 0x0401, 0x0503, 0x0805, 0x0501, 0x0806, 0x0601,
                                                     0x0201}),
      KeyShareExtension({{kGroupX25519, {}}}),
      pskModes(),
      ValuesExtension(ExtKind::SupportedVersions, {kVersionTLS13, kVersionTLS12}),
      KindExtension(ExtKind::Padding),
  };
  return s;
}

}  // namespace

std::vector<std::string> NamedClients() { return {"Chrome", "Firefox", "Safari", "iOS", "Edge", "Android", "360Browser", "QQBrowser"}; }

std::optional<ClientHelloSpec> NamedSpec(const FingerprintID& id) {
  const std::string c = base::LowerASCII(id.client);
  const std::string v = base::LowerASCII(id.version);
  // The Firefox hello is that of release 148 as well.
  if (c == "firefox" && (v.empty() || v == "auto" || v == "148")) return firefox();
  // The process's own random hello, with or without ALPN.
  if (c == "randomized" && v == "noalpn") return ProcessRandomizedSpec(false);
  if (c == "randomized" && (v.empty() || v == "auto")) return ProcessRandomizedSpec(true);
  if (!v.empty() && v != "auto") return std::nullopt;
  if (c == "chrome") return chrome(true, ext::kApplicationSettings, true);
  if (c == "safari" || c == "ios") return safari();
  // Older Chromium builds: no post-quantum share, the first ALPS code.
  if (c == "edge" || c == "360browser" || c == "qqbrowser") return chrome(false, ext::kApplicationSettingsOld, false);
  if (c == "android") return okhttp();
  return std::nullopt;
}

}  // namespace tls
