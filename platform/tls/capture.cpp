// The capture parser: text to bytes, bytes to one ClientHello record, the
// record to a spec.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <set>

#include "platform/base/base64.h"
#include "platform/base/text.h"
#include "platform/tls/bytes.h"
#include "platform/tls/custom_hello.h"

namespace tls {
namespace {

// Expects a hex digit that was checked beforehand; anything outside 0-9 and a-f is computed as if
// it were A-F.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}


base::Error parseError(std::string what) { return base::NewError("parse ClientHello: " + what); }

// Reads one length-prefixed list that must fill the body exactly. For instance 00 04 00 1d 00 17
// with two length bytes gives {0x001d, 0x0017}. The even-length check means that the loop, which
// stops at the first failed read, drops no odd byte. An empty list is accepted. With degrease,
// each GREASE value becomes the placeholder, so the captured random pick is not kept.
base::Result<std::vector<uint16_t>> u16List(Reader body, int lengthBytes, bool degrease) {
  Reader list;
  if (!body.Block(lengthBytes, list) || !body.Empty() || list.Left() % 2 != 0) {
    return base::NewError("malformed list");
  }
  std::vector<uint16_t> out;
  uint16_t v;
  while (list.U16(v)) out.push_back(degrease && IsGrease(v) ? kGreasePlaceholder : v);
  return out;
}

// A two-byte total length, then names with one length byte each: 00 03 02 68 32 gives {"h2"}. An
// empty name is an error, an empty list is not.
base::Result<std::vector<std::string>> protocolList(Reader body) {
  Reader list, p;
  if (!body.Block(2, list) || !body.Empty()) return base::NewError("malformed protocol list");
  std::vector<std::string> out;
  while (!list.Empty()) {
    if (!list.Block(1, p) || p.Empty()) return base::NewError("malformed protocol list");
    out.emplace_back(p.Rest().begin(), p.Rest().end());
  }
  return out;
}

// Decides for each extension what of the capture is kept: values that describe the client stay,
// while per-connection data is reduced to a kind or a length. Its error texts carry no common
// prefix; FingerprintClientHello adds that.
base::Result<Extension> modelExtension(uint16_t type, std::span<const uint8_t> data) {
  Reader body(data);
  // Has to come before the switch, whose default would otherwise keep a GREASE type as a fixed
  // generic extension.
  if (IsGrease(type)) return GreaseExtension({data.begin(), data.end()});
  switch (type) {
    case ext::kServerName:
      // The data is not passed on, so the captured host name does not enter the spec.
      return KindExtension(ExtKind::ServerName);
    case ext::kSupportedGroups: {
      auto v = u16List(body, 2, true);
      if (!v) return base::NewError("supported_groups: malformed");
      return ValuesExtension(ExtKind::SupportedGroups, *v);
    }
    case ext::kSupportedVersions: {
      // This list has a one-byte length on the wire, unlike the two-byte lengths of the groups and
      // signature algorithms.
      auto v = u16List(body, 1, true);
      if (!v) return base::NewError("supported_versions: malformed");
      return ValuesExtension(ExtKind::SupportedVersions, *v);
    }
    case ext::kSignatureAlgorithms: {
      auto v = u16List(body, 2, true);
      if (!v) return base::NewError("signature_algorithms: malformed");
      return ValuesExtension(ExtKind::SignatureAlgorithms, *v);
    }
    case ext::kKeyShare: {
      Reader list;
      if (!body.Block(2, list) || !body.Empty()) return base::NewError("key_share: malformed");
      std::vector<KeyShareEntry> shares;
      while (!list.Empty()) {
        uint16_t group;
        Reader key;
        if (!list.U16(group) || !list.Block(2, key)) return base::NewError("key_share: malformed");
        if (IsGrease(group)) {
          // A GREASE share has no real key to generate, so its captured bytes are kept.
          shares.push_back({kGreasePlaceholder, {key.Rest().begin(), key.Rest().end()}});
        } else {
          shares.push_back({group, {}});  // a fresh key per connection
        }
      }
      return KeyShareExtension(std::move(shares));
    }
    case ext::kALPN:
    case ext::kApplicationSettings:
    case ext::kApplicationSettingsOld: {
      auto p = protocolList(body);
      if (!p) return base::Errorf("extension {}: malformed protocol list", type);
      // Both application-settings code points map to one kind; passing type along preserves which
      // of them the client sent.
      return ProtocolsExtension(type == ext::kALPN ? ExtKind::ALPN : ExtKind::ApplicationSettings, type, *p);
    }
    case ext::kPreSharedKey:
      return KindExtension(ExtKind::PreSharedKey);
    case ext::kPadding:
      return KindExtension(ExtKind::Padding);
    case ext::kSessionTicket:
      // A resumption ticket is never replayed.
      return GenericExtension(ext::kSessionTicket);
    case ext::kEncryptedClientHello: {
      uint8_t outer, configId;
      uint16_t kdf, aead;
      Reader enc, payload;
      // The reads run in wire order and must use up the whole body. If one fails, the extension is
      // kept byte for byte below. The minimum of 16 keeps the subtraction from wrapping: a payload
      // of 144 bytes is stored as length 128.
      if (body.U8(outer) && outer == 0 && body.U16(kdf) && body.U16(aead) && body.U8(configId) &&
          body.Block(2, enc) && body.Block(2, payload) && body.Empty() && payload.Left() >= 16) {
        Extension e = KindExtension(ExtKind::GreaseECH);
        e.echSuites = {{kdf, aead}};
        e.echPayloadLengths = {static_cast<uint16_t>(payload.Left() - 16)};
        e.echEnc.assign(enc.Rest().begin(), enc.Rest().end());
        return e;
      }
      return GenericExtension(type, {data.begin(), data.end()});
    }
    default:
      return GenericExtension(type, {data.begin(), data.end()});
  }
}

}  // namespace

base::Result<std::vector<uint8_t>> DecodeClientHelloRaw(std::string_view text) {
  std::string s;
  s.reserve(text.size());
  for (char c : text) {
    // Dropping whitespace and colons lets dumps such as "16:03:01" or wrapped lines through.
    if (c != '\t' && c != '\n' && c != '\r' && c != ' ' && c != ':' && c != '\v' && c != '\f') s.push_back(c);
  }
  if (s.rfind("0x", 0) == 0) s.erase(0, 2);
  if (s.rfind("0X", 0) == 0) s.erase(0, 2);
  if (s.empty()) return base::NewError("empty client_hello_raw");
  // Hex is tried before base64, so text that fits both counts as hex: "abcd" gives the two bytes
  // ab cd, not three base64 bytes.
  if (s.size() % 2 == 0 && std::all_of(s.begin(), s.end(), base::IsHexDigit)) {
    std::vector<uint8_t> out(s.size() / 2);
    for (size_t i = 0; i < out.size(); ++i) {
      out[i] = static_cast<uint8_t>(hexValue(s[2 * i]) << 4 | hexValue(s[2 * i + 1]));
    }
    return out;
  }
  // Each pair is (url alphabet, padded). The standard alphabet goes first, and the first variant
  // that decodes wins.
  for (auto [url, padded] : std::array<std::pair<bool, bool>, 4>{{{false, true}, {false, false}, {true, true}, {true, false}}}) {
    if (auto b = base::DecodeBase64(s, url, padded)) return std::vector<uint8_t>(b->begin(), b->end());
  }
  return base::NewError("client_hello_raw is neither hex nor base64");
}

// Accepts either TLS records or a bare handshake message and returns one record holding exactly
// one ClientHello, the form FingerprintClientHello expects.
base::Result<std::vector<uint8_t>> NormalizeClientHelloRecord(std::span<const uint8_t> bytes) {
  if (bytes.size() < 4) return base::NewError("client_hello_raw too short");
  std::vector<uint8_t> hs;
  if (bytes[0] == 0x16) {
    Reader r(bytes);
    // Joins the bodies of all records, so a ClientHello split over several becomes one message
    // again.
    while (!r.Empty()) {
      uint8_t type;
      uint16_t version, len;
      std::span<const uint8_t> body;
      if (!r.U8(type) || !r.U16(version) || !r.U16(len)) return base::NewError("truncated TLS record header");
      if (type != 0x16) return base::Errorf("TLS record type {:#x} is not handshake", type);
      if (!r.Bytes(len, body)) return base::NewError("truncated TLS record body");
      hs.insert(hs.end(), body.begin(), body.end());
    }
  } else if (bytes[0] == 0x01) {
    hs.assign(bytes.begin(), bytes.end());
  } else {
    return base::Errorf("unexpected first byte {:#x} (want 0x16 TLS record or 0x01 ClientHello)", bytes[0]);
  }
  // The size has to be checked again, since records may have empty bodies: 16 03 01 00 00 passes
  // the loop and leaves hs empty. From here on hs[1] to hs[3] exist and size() - 4 cannot wrap.
  if (hs.size() <= 3 || hs[0] != 0x01) return base::NewError("not a ClientHello handshake message");
  // The three length bytes are big-endian and do not count the four header bytes: 01 00 02 00
  // announces 512, so hs must hold 516 bytes.
  size_t field = static_cast<size_t>(hs[1]) << 16 | static_cast<size_t>(hs[2]) << 8 | hs[3];
  if (field != hs.size() - 4) {
    return base::Errorf("ClientHello length field {} != body {} (truncated or concatenated capture)", field,
                        hs.size() - 4);
  }
  if (hs.size() > kMaxHandshakeMessage) return base::NewError("ClientHello larger than one TLS record");
  // Writes a new header whatever the captured one said. The length is big-endian: 516 becomes 02
  // 04.
  std::vector<uint8_t> out{0x16, 0x03, 0x01, static_cast<uint8_t>(hs.size() >> 8), static_cast<uint8_t>(hs.size())};
  out.insert(out.end(), hs.begin(), hs.end());
  return out;
}

// Maps each extension type to its data length. It reports no errors: a malformed start gives an
// empty map, and an extension that overruns the block ends the scan with the earlier entries kept.
// If a type repeats, the last length stays.
std::map<uint16_t, size_t> ScanCaptureExtensions(std::span<const uint8_t> record) {
  std::map<uint16_t, size_t> out;
  // Record header, handshake header, version and random: 5 + 4 + 2 + 32 = 43, the index of the
  // session id's length byte. The headers are skipped unchecked.
  constexpr size_t kSessionIdAt = 5 + 4 + 2 + 32;
  if (record.size() <= kSessionIdAt) return out;
  Reader r(record.subspan(kSessionIdAt));
  Reader sid, suites, comp;
  uint16_t extLen;
  if (!r.Block(1, sid) || !r.Block(2, suites) || !r.Block(1, comp) || !r.U16(extLen) || extLen > r.Left()) return out;
  std::span<const uint8_t> block;
  r.Bytes(extLen, block);
  Reader e(block);
  while (e.Left() >= 4) {
    uint16_t type, len;
    e.U16(type);
    e.U16(len);
    if (len > e.Left()) break;
    std::span<const uint8_t> skip;
    e.Bytes(len, skip);
    out[type] = len;
  }
  return out;
}

base::Result<ClientHelloSpec> FingerprintClientHello(std::span<const uint8_t> record) {
  Reader r(record);
  std::span<const uint8_t> header, random;
  Reader body, sid, suites, comp, exts;
  uint8_t type;
  uint16_t version;
  // The five header bytes are skipped unread, and the message must fill the rest exactly, so a
  // capture of several records has to be normalized first.
  if (!r.Bytes(5, header) || !r.U8(type) || type != 1 || !r.Block(3, body) || !r.Empty()) {
    return parseError("not a ClientHello");
  }
  if (!body.U16(version) || !body.Bytes(32, random) || !body.Block(1, sid) || !body.Block(2, suites) ||
      !body.Block(1, comp)) {
    return parseError("truncated ClientHello");
  }
  if (sid.Left() > 32) return parseError("session id longer than 32 bytes");
  if (suites.Empty() || suites.Left() % 2 != 0) return parseError("malformed cipher suites");
  if (comp.Empty()) return parseError("no compression methods");
  ClientHelloSpec spec;
  // Only the length is kept, not the id itself; the check against 32 above means that the cast
  // loses nothing.
  spec.sessionIdLength = static_cast<uint8_t>(sid.Left());
  uint16_t cs;
  while (suites.U16(cs)) spec.cipherSuites.push_back(IsGrease(cs) ? kGreasePlaceholder : cs);
  spec.compressionMethods.assign(comp.Rest().begin(), comp.Rest().end());
  // Covers a hello that ends after the compression methods. A present but empty block (00 00)
  // passes and gives a spec without extensions.
  if (body.Empty()) return parseError("no extensions");
  if (!body.Block(2, exts) || !body.Empty()) return parseError("malformed extensions");
  std::set<uint16_t> seen;
  while (!exts.Empty()) {
    uint16_t et;
    Reader eb;
    if (!exts.U16(et) || !exts.Block(2, eb)) return parseError("malformed extensions");
    // GREASE types may repeat and are not entered in seen; another type occurring twice is an
    // error.
    if (!IsGrease(et) && !seen.insert(et).second) return parseError(fmt::format("extension {} repeated", et));
    auto e = modelExtension(et, eb.Rest());
    if (!e) return parseError(e.error().Text());
    // Appended in wire order, so the spec keeps the client's extension order.
    spec.extensions.push_back(std::move(*e));
  }
  return spec;
}

}  // namespace tls
