/*
 * Prepares ClientHello specs from a pasted capture or a named fingerprint, and builds the Client
 * that will send them. A capture is decoded, parsed and cleaned up, a named spec skips the
 * clean-up, and both must pass a trial build before they are handed out. The finished spec is
 * const and shared, so NewUTLSConn copies it and makes the changes that differ per connection on
 * the copy. NewParrotUClient falls back to the plain named spec when the prepared one cannot be
 * had.
 */
#include "platform/tls/custom_hello.h"

#include <fmt/format.h>
#include <openssl/rand.h>

#include <algorithm>
#include <exception>

#include "platform/tls/hello_build.h"

namespace tls {
namespace {

struct RemovedExtension {
  uint16_t type;
  const char* name;
};
// Extensions a replayed capture must not carry.
constexpr RemovedExtension kCaptureRemovedExtensions[] = {
    {ext::kPreSharedKey, "pre_shared_key (resumption ticket + binder)"},
    {ext::kEarlyData, "early_data"},
    {ext::kCookie, "cookie (HelloRetryRequest state)"},
    {ext::kQUICTransportParameters, "quic_transport_parameters"},
};

bool isRemovedType(uint16_t type) {
  return std::any_of(std::begin(kCaptureRemovedExtensions), std::end(kCaptureRemovedExtensions),
                     [&](const RemovedExtension& r) { return r.type == type; });
}

uint32_t randomU32() {
  uint32_t v = 0;
  // There is no error to return here, so a failing generator ends the process instead of giving a
  // predictable order.
  if (RAND_bytes(reinterpret_cast<uint8_t*>(&v), sizeof v) != 1) std::abort();
  return v;
}

// A placeholder host for building a hello that is never sent.
constexpr const char* kValidationHost = "validation.example.com";

base::Result<CustomClientHello> parseSteps(std::string_view text) {
  auto bytes = DecodeClientHelloRaw(text);
  if (!bytes) return bytes.error();
  auto record = NormalizeClientHelloRecord(*bytes);
  if (!record) return record.error();
  auto spec = FingerprintClientHello(*record);
  if (!spec) return spec.error();

  CustomClientHello c;
  c.source = "client_hello_raw";
  c.firefoxLike = IsFirefoxLike(*spec);
  c.chromeLike = IsChromeLike(*spec);
  // The warnings are drawn from the record itself, so they can name extensions that SanitizeSpec
  // removes from the spec further down.
  auto scanned = ScanCaptureExtensions(*record);
  for (const auto& r : kCaptureRemovedExtensions) {
    if (scanned.count(r.type)) {
      c.warnings.push_back(fmt::format(
          "capture carried {} — removed; capture a FIRST handshake from a fresh browser profile", r.name));
    }
  }
  // A first handshake may send session_ticket with an empty body; only a body with bytes in it
  // marks a resumption.
  if (auto it = scanned.find(ext::kSessionTicket); it != scanned.end() && it->second > 0) {
    c.warnings.push_back(fmt::format(
        "capture was a resumption ClientHello (session_ticket body {} bytes); the ticket is dropped, so the emitted "
        "hello is shorter than the capture",
        it->second));
  }
  SanitizeSpec(*spec, c.firefoxLike, c.chromeLike);
  if (c.firefoxLike) ApplyFirefoxKeyShareReuse(*spec);
  if (EnsureSNIExtension(*spec)) {
    c.warnings.push_back(
        "capture had no server_name extension (taken against an IP literal?) — one was inserted; re-capture against "
        "a hostname for a faithful copy");
  }
  c.spec = std::make_shared<const ClientHelloSpec>(std::move(*spec));
  // The check runs last, so it sees the spec exactly as it will be used, after every edit above.
  if (base::Error e = ValidateCustomClientHello(c)) return e;
  return c;
}

}  // namespace

bool IsFirefoxLike(const ClientHelloSpec& spec) { return HasExtensionType(spec, ext::kDelegatedCredentials); }

// The extension counts in its parsed form and also as a generic one under either of its two codes.
bool IsChromeLike(const ClientHelloSpec& spec) {
  return std::any_of(spec.extensions.begin(), spec.extensions.end(), [](const Extension& e) {
    return e.kind == ExtKind::ApplicationSettings ||
           (e.kind == ExtKind::Generic &&
            (e.type == ext::kApplicationSettings || e.type == ext::kApplicationSettingsOld));
  });
}

base::Result<CustomClientHello> ParseClientHelloRaw(std::string_view text) {
  // The limit applies to the text before decoding, so oversized input costs no further work.
  if (text.size() > kMaxCaptureText) {
    return base::Errorf("client_hello_raw too large ({} chars, max {})", text.size(), kMaxCaptureText);
  }
  try {
    return parseSteps(text);
  } catch (const std::exception& e) {
    return base::Errorf("panicked while applying the ClientHello spec: {}", e.what());
  }
}

void SanitizeSpec(ClientHelloSpec& spec, bool firefoxLike, bool chromeLike) {
  std::vector<Extension> kept;
  bool haveTicket = false;
  for (auto& e : spec.extensions) {
    if (e.kind == ExtKind::PreSharedKey) continue;
    if (e.kind == ExtKind::Generic && isRemovedType(e.type)) continue;
    if (e.kind == ExtKind::Generic && e.type == ext::kSessionTicket) {
      // An extension type may appear only once in a hello, so the first session_ticket is kept and
      // later ones are dropped.
      if (haveTicket) continue;
      haveTicket = true;
    }
    kept.push_back(std::move(e));
  }
  spec.extensions = std::move(kept);
  for (auto& e : spec.extensions) {
    if (e.kind != ExtKind::GreaseECH) continue;
    // The captured value must not be replayed on every connection; for Firefox-like specs
    // NewUTLSConn puts fresh random bytes in its place.
    e.echEnc.clear();
    if (firefoxLike) e.echSuites = {{1, 1}, {1, 3}};
    if (chromeLike) e.echPayloadLengths = {128, 160, 192, 224};
  }
}

void ApplyFirefoxKeyShareReuse(ClientHelloSpec& spec) {
  Extension* ks = FindExtension(spec, ExtKind::KeyShare);
  if (!ks) return;
  auto firstEmpty = [&](uint16_t group) {
    return std::find_if(ks->shares.begin(), ks->shares.end(),
                        [&](const KeyShareEntry& s) { return s.group == group && s.data.empty(); });
  };
  auto hybrid = firstEmpty(kGroupX25519MLKEM768);
  auto classic = firstEmpty(kGroupX25519);
  // The pair is marked only when both shares are present without data and the hybrid one comes
  // first; otherwise the spec stays as it is. With one share per group, a second call finds the
  // data filled and changes nothing.
  if (hybrid == ks->shares.end() || classic == ks->shares.end() || classic < hybrid) return;
  hybrid->data = {kReuseHybridMarker};
  classic->data = {kReuseClassicMarker};
}

bool EnsureSNIExtension(ClientHelloSpec& spec) {
  if (FindExtension(spec, ExtKind::ServerName)) return false;
  auto& exts = spec.extensions;
  // A leading GREASE extension keeps its place: [GREASE, A] becomes [GREASE, server_name, A],
  // while [A] becomes [server_name, A].
  size_t at = !exts.empty() && exts[0].kind == ExtKind::Grease ? 1 : 0;
  exts.insert(exts.begin() + static_cast<std::ptrdiff_t>(at), KindExtension(ExtKind::ServerName));
  return true;
}

void AddFirefoxNormalWindowExtensions(ClientHelloSpec& spec) {
  const bool needTicket = !HasExtensionType(spec, ext::kSessionTicket);
  const bool needModes = !HasExtensionType(spec, ext::kPSKKeyExchangeModes);
  if (!needTicket && !needModes) return;
  std::vector<Extension> out;
  for (auto& e : spec.extensions) {
    // The type and kind are read before the extension is moved into out, since e must not be
    // relied on after that.
    const uint16_t type = e.type;
    const bool isPointFormats = e.kind == ExtKind::Generic && type == ext::kECPointFormats;
    const bool isSigAlgs = e.kind == ExtKind::SignatureAlgorithms;
    out.push_back(std::move(e));
    // The position hangs on the neighbour: a spec without ec_point_formats gets no session_ticket,
    // and one without signature_algorithms gets no key exchange modes.
    if (needTicket && isPointFormats) out.push_back(GenericExtension(ext::kSessionTicket));
    // The body is a one-byte list length followed by mode 1, a pre-shared key combined with a
    // Diffie-Hellman exchange.
    if (needModes && isSigAlgs) out.push_back(GenericExtension(ext::kPSKKeyExchangeModes, {1, 1}));
  }
  spec.extensions = std::move(out);
}

std::optional<CustomClientHello> CustomFromFingerprintID(const FingerprintID& id) {
  // These names have no fixed hello to prepare, so the caller gets nothing and must take another
  // route, as NewParrotUClient does.
  if (id.client.empty() || id.client == kCustomClient || id.client == kStandardClient ||
      id.client == kRandomizedClient) {
    return std::nullopt;
  }
  try {
    auto spec = NamedSpec(id);
    if (!spec) return std::nullopt;
    CustomClientHello c;
    c.source = id.client + "-" + id.version;
    c.firefoxLike = IsFirefoxLike(*spec);
    c.chromeLike = IsChromeLike(*spec);
    if (c.firefoxLike) {
      AddFirefoxNormalWindowExtensions(*spec);
      ApplyFirefoxKeyShareReuse(*spec);
    }
    c.spec = std::make_shared<const ClientHelloSpec>(std::move(*spec));
    // An error counts as true here, so a spec that fails the trial build is not handed out.
    if (ValidateCustomClientHello(c)) return std::nullopt;
    return c;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

void ShuffleChromeExtensions(ClientHelloSpec& spec) {
  auto& exts = spec.extensions;
  auto fixed = [](const Extension& e) {
    return e.kind == ExtKind::Grease || e.kind == ExtKind::Padding || e.kind == ExtKind::PreSharedKey;
  };
  std::vector<size_t> movable;
  for (size_t i = 0; i < exts.size(); ++i) {
    if (!fixed(exts[i])) movable.push_back(i);
  }
  // Fisher-Yates over the movable places.
  for (size_t i = movable.size(); i > 1; --i) {
    size_t j = randomU32() % i;
    std::swap(exts[movable[i - 1]], exts[movable[j]]);
  }
}

base::Result<std::unique_ptr<Client>> NewUTLSConn(base::StreamConnPtr raw, const ClientConfig* cfg,
                                                  const FingerprintID& id, const CustomClientHello* custom) {
  ClientConfig config = cfg ? *cfg : ClientConfig{};
  if (!custom || !custom->spec) {
    auto spec = NamedSpec(id);
    if (!spec) return base::Errorf("tls: no ClientHello for fingerprint \"{}\"", id.client);
    return std::make_unique<Client>(std::move(raw), std::move(*spec), std::move(config));
  }
  try {
    // The shared spec is const and may serve other connections, so the random bytes and the
    // shuffle go into a copy.
    ClientHelloSpec spec = *custom->spec;
    if (custom->firefoxLike) {
      for (auto& e : spec.extensions) {
        if (e.kind == ExtKind::GreaseECH && e.echEnc.empty()) {
          e.echEnc.resize(kGreaseECHEncLength);
          if (RAND_bytes(e.echEnc.data(), static_cast<int>(e.echEnc.size())) != 1) e.echEnc.clear();
        }
      }
    }
    // Shuffling here, not when the spec is prepared, gives each connection its own extension
    // order.
    if (custom->chromeLike) ShuffleChromeExtensions(spec);
    return std::make_unique<Client>(std::move(raw), std::move(spec), std::move(config));
  } catch (const std::exception& e) {
    return base::Errorf("applying the ClientHello spec ({}) panicked: {}", custom->source, e.what());
  }
}

base::Result<std::unique_ptr<Client>> NewParrotUClient(base::StreamConnPtr raw, const ClientConfig& cfg,
                                                       const FingerprintID& id) {
  auto custom = CustomFromFingerprintID(id);
  if (custom) {
    // raw is passed as a copy so that the fallback below still has a connection if this attempt
    // fails.
    auto c = NewUTLSConn(raw, &cfg, id, &*custom);
    if (c) return c;
  }
  return NewUTLSConn(std::move(raw), &cfg, id, nullptr);
}

base::Error ValidateCustomClientHello(const CustomClientHello& custom) {
  if (!custom.spec) return base::NewError("ClientHello has no X25519/X25519MLKEM768 key_share (TLS 1.3 + REALITY need one)");
  bool hasShare = false;
  for (const auto& e : custom.spec->extensions) {
    if (e.kind != ExtKind::KeyShare) continue;
    for (const auto& s : e.shares) hasShare |= s.group == kGroupX25519 || s.group == kGroupX25519MLKEM768;
  }
  if (!hasShare) {
    return base::NewError("ClientHello has no X25519/X25519MLKEM768 key_share (TLS 1.3 + REALITY need one)");
  }
  try {
    ClientConfig cfg;
    cfg.serverName = kValidationHost;
    // The trial client gets no connection and no verifier; that is enough because only
    // BuildHandshakeState is called, which sends nothing.
    auto c = NewUTLSConn(nullptr, &cfg, FingerprintID{kCustomClient, ""}, &custom);
    if (!c) return c.error();
    if (base::Error e = (*c)->BuildHandshakeState()) return base::Wrap("build handshake state", e);
    return {};
  } catch (const std::exception& e) {
    return base::Errorf("validating the ClientHello spec panicked: {}", e.what());
  }
}

}  // namespace tls
