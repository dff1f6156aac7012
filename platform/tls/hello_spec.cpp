#include "platform/tls/hello_spec.h"

#include <algorithm>

namespace tls {

uint16_t DefaultTypeOf(ExtKind kind) {
  switch (kind) {
    case ExtKind::ServerName: return ext::kServerName;
    case ExtKind::SupportedGroups: return ext::kSupportedGroups;
    case ExtKind::KeyShare: return ext::kKeyShare;
    case ExtKind::SupportedVersions: return ext::kSupportedVersions;
    case ExtKind::SignatureAlgorithms: return ext::kSignatureAlgorithms;
    case ExtKind::ALPN: return ext::kALPN;
    case ExtKind::PreSharedKey: return ext::kPreSharedKey;
    case ExtKind::Padding: return ext::kPadding;
    case ExtKind::GreaseECH: return ext::kEncryptedClientHello;
    case ExtKind::Grease: return kGreasePlaceholder;
    case ExtKind::ApplicationSettings: return ext::kApplicationSettings;
    case ExtKind::Generic: break;
  }
  return 0;
}

Extension GenericExtension(uint16_t type, std::vector<uint8_t> body) {
  Extension e;
  e.kind = ExtKind::Generic;
  e.type = type;
  e.body = std::move(body);
  return e;
}

Extension GreaseExtension(std::vector<uint8_t> body) {
  Extension e;
  e.kind = ExtKind::Grease;
  e.type = kGreasePlaceholder;
  e.body = std::move(body);
  return e;
}

Extension ValuesExtension(ExtKind kind, std::vector<uint16_t> values) {
  Extension e = KindExtension(kind);
  e.values = std::move(values);
  return e;
}

Extension KeyShareExtension(std::vector<KeyShareEntry> shares) {
  Extension e = KindExtension(ExtKind::KeyShare);
  e.shares = std::move(shares);
  return e;
}

Extension ProtocolsExtension(ExtKind kind, uint16_t type, std::vector<std::string> protocols) {
  Extension e = KindExtension(kind);
  e.type = type;
  e.protocols = std::move(protocols);
  return e;
}

Extension KindExtension(ExtKind kind) {
  Extension e;
  e.kind = kind;
  e.type = DefaultTypeOf(kind);
  return e;
}

const Extension* FindExtension(const ClientHelloSpec& spec, ExtKind kind) {
  for (const auto& e : spec.extensions) {
    if (e.kind == kind) return &e;
  }
  return nullptr;
}

Extension* FindExtension(ClientHelloSpec& spec, ExtKind kind) {
  for (auto& e : spec.extensions) {
    if (e.kind == kind) return &e;
  }
  return nullptr;
}

bool HasExtensionType(const ClientHelloSpec& spec, uint16_t type) {
  return std::any_of(spec.extensions.begin(), spec.extensions.end(),
                     [&](const Extension& e) { return e.kind != ExtKind::Grease && e.type == type; });
}

void StripPostQuantum(ClientHelloSpec& spec) {
  for (auto& e : spec.extensions) {
    if (e.kind == ExtKind::SupportedGroups) {
      std::erase(e.values, kGroupX25519MLKEM768);
    } else if (e.kind == ExtKind::KeyShare) {
      std::erase_if(e.shares, [](const KeyShareEntry& s) { return s.group == kGroupX25519MLKEM768; });
      for (auto& s : e.shares) {
        if (s.group == kGroupX25519 && s.data.size() == 1 && s.data[0] == kReuseClassicMarker) s.data.clear();
      }
    }
  }
}

}  // namespace tls
