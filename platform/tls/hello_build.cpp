#include "platform/tls/hello_build.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>

#include "platform/tls/bytes.h"

namespace tls {
namespace {

void randomFill(std::span<uint8_t> out) {
  if (!out.empty() && RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) std::abort();
}

uint16_t randomGrease() {
  uint8_t b;
  randomFill({&b, 1});
  b = static_cast<uint8_t>((b & 0xF0) | 0x0A);
  return static_cast<uint16_t>(b << 8 | b);
}

size_t randomIndex(size_t n) {
  uint32_t v;
  randomFill({reinterpret_cast<uint8_t*>(&v), sizeof v});
  return n == 0 ? 0 : v % n;
}

// The GREASE values of one hello: one per list, two distinct extension
// types.
struct GreaseValues {
  uint16_t cipher = randomGrease();
  uint16_t group = randomGrease();
  uint16_t version = randomGrease();
  uint16_t sigalg = randomGrease();
  uint16_t ext1 = randomGrease();
  uint16_t ext2 = 0;
  int extUsed = 0;
  GreaseValues() {
    ext2 = randomGrease();
    if (ext2 == ext1) ext2 ^= 0x1010;
  }
  uint16_t NextExtension() { return extUsed++ == 0 ? ext1 : ext2; }
};

uint16_t degrease(uint16_t v, uint16_t grease) { return IsGrease(v) ? grease : v; }

base::Result<std::vector<uint8_t>> encodeKeyShares(const Extension& e, const GreaseValues& g, HelloState& st) {
  // The X25519 key of this hello: a hybrid share marked for reuse makes it,
  // a classical share marked for reuse takes it.
  std::optional<X25519KeyPair> reuse;
  std::vector<uint8_t> body;
  Writer w(body);
  w.Begin(2);
  for (const auto& s : e.shares) {
    if (IsGrease(s.group)) {
      w.U16(g.group);
      w.Begin(2);
      if (s.data.empty()) {
        w.U8(0);
      } else {
        w.Bytes(s.data);
      }
      w.End();
      continue;
    }
    const bool markerHybrid = s.data.size() == 1 && s.data[0] == kReuseHybridMarker;
    const bool markerClassic = s.data.size() == 1 && s.data[0] == kReuseClassicMarker;
    if (!s.data.empty() && !markerHybrid && !markerClassic) {
      return base::Errorf("tls: key share of group {:#06x} carries a fixed key", s.group);
    }
    const KeyShareProvider* p = FindKeyShareProvider(s.group);
    if (!p) return base::Errorf("tls: no key-share provider for group {:#06x}", s.group);
    X25519KeyPair key;
    if (markerClassic && reuse) {
      key = *reuse;
    } else {
      auto k = X25519KeyPair::Generate();
      if (!k) return k.error();
      key = *k;
      if (markerHybrid) reuse = key;
    }
    auto gen = (*p)(key);
    if (!gen) return gen.error();
    if (s.group == kGroupX25519 || (s.group == kGroupX25519MLKEM768 && !st.x25519)) st.x25519 = key;
    w.U16(s.group);
    w.Begin(2);
    w.Bytes(gen->pub);
    w.End();
    st.shares.push_back({s.group, std::move(gen->secret)});
  }
  w.End();
  return body;
}

void encodeU16List(std::vector<uint8_t>& body, int lengthBytes, const std::vector<uint16_t>& values, uint16_t grease,
                   std::vector<uint16_t>* record) {
  Writer w(body);
  w.Begin(lengthBytes);
  for (uint16_t v : values) {
    uint16_t out = degrease(v, grease);
    w.U16(out);
    if (record && !IsGrease(out)) record->push_back(out);
  }
  w.End();
}

void encodeProtocols(std::vector<uint8_t>& body, const std::vector<std::string>& protocols) {
  Writer w(body);
  w.Begin(2);
  for (const auto& p : protocols) {
    w.Begin(1);
    w.Text(p.substr(0, 255));
    w.End();
  }
  w.End();
}

std::vector<uint8_t> encodeGreaseECH(const Extension& e) {
  std::vector<uint8_t> body;
  Writer w(body);
  HPKESuite suite = e.echSuites.empty() ? HPKESuite{} : e.echSuites[randomIndex(e.echSuites.size())];
  uint16_t payload = e.echPayloadLengths.empty() ? 128 : e.echPayloadLengths[randomIndex(e.echPayloadLengths.size())];
  std::array<uint8_t, 1> configId;
  randomFill(configId);
  w.U8(0);  // outer ClientHello
  w.U16(suite.kdf);
  w.U16(suite.aead);
  w.U8(configId[0]);
  w.Begin(2);
  if (e.echEnc.empty()) {
    std::array<uint8_t, 32> enc;
    randomFill(enc);
    w.Bytes(enc);
  } else {
    w.Bytes(e.echEnc);
  }
  w.End();
  // The payload is what an encrypted inner hello of that size would be:
  // its length plus the AEAD tag.
  std::vector<uint8_t> p(static_cast<size_t>(payload) + 16);
  randomFill(p);
  w.Begin(2);
  w.Bytes(p);
  w.End();
  return body;
}

}  // namespace

bool IsIPLiteral(const std::string& host) {
  std::string h = host;
  if (h.size() > 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  in6_addr a6;
  in_addr a4;
  return inet_pton(AF_INET, h.c_str(), &a4) == 1 || inet_pton(AF_INET6, h.c_str(), &a6) == 1;
}

base::Result<std::unique_ptr<HelloState>> BuildHello(const ClientHelloSpec& spec, const std::string& serverName,
                                                     const std::vector<std::string>& alpn) {
  auto st = std::make_unique<HelloState>();
  GreaseValues g;
  randomFill(st->random);
  st->sessionId.resize(spec.sessionIdLength);
  randomFill(st->sessionId);

  struct Encoded {
    uint16_t type;
    std::vector<uint8_t> body;
    bool padding;
  };
  std::vector<Encoded> exts;
  bool haveKeyShare = false;
  for (const auto& e : spec.extensions) {
    Encoded out{e.type, {}, false};
    switch (e.kind) {
      case ExtKind::Generic:
        out.body = e.body;
        if (e.type == ext::kCompressCertificate) {
          Reader r(e.body), list;
          uint16_t alg;
          if (r.Block(1, list)) {
            while (list.U16(alg)) st->certCompression.push_back(static_cast<uint8_t>(alg));
          }
        }
        break;
      case ExtKind::Grease:
        out.type = g.NextExtension();
        out.body = e.body;
        break;
      case ExtKind::ServerName: {
        if (serverName.empty() || IsIPLiteral(serverName)) continue;
        Writer w(out.body);
        w.Begin(2);
        w.U8(0);
        w.Begin(2);
        w.Text(serverName);
        w.End();
        w.End();
        break;
      }
      case ExtKind::SupportedGroups:
        encodeU16List(out.body, 2, e.values, g.group, &st->supportedGroups);
        break;
      case ExtKind::KeyShare: {
        if (haveKeyShare) continue;  // one key_share per hello
        haveKeyShare = true;
        auto body = encodeKeyShares(e, g, *st);
        if (!body) return body.error();
        out.body = std::move(*body);
        break;
      }
      case ExtKind::SupportedVersions:
        encodeU16List(out.body, 1, e.values, g.version, nullptr);
        break;
      case ExtKind::SignatureAlgorithms:
        encodeU16List(out.body, 2, e.values, g.sigalg, &st->signatureAlgorithms);
        break;
      case ExtKind::ALPN: {
        const auto& protos = alpn.empty() ? e.protocols : alpn;
        if (protos.empty()) continue;
        encodeProtocols(out.body, protos);
        st->alpn = protos;
        break;
      }
      case ExtKind::ApplicationSettings:
        encodeProtocols(out.body, e.protocols);
        st->alpsType = e.type;
        st->alpsProtocols = e.protocols;
        break;
      case ExtKind::PreSharedKey:
        continue;
      case ExtKind::Padding:
        out.padding = true;
        break;
      case ExtKind::GreaseECH:
        out.body = encodeGreaseECH(e);
        break;
    }
    exts.push_back(std::move(out));
  }
  if (!haveKeyShare) return base::NewError("tls: the ClientHello has no key_share");

  // Everything but the padding, to size the padding.
  std::vector<uint16_t> suites;
  for (uint16_t c : spec.cipherSuites) suites.push_back(degrease(c, g.cipher));
  size_t unpadded = 4 + 2 + 32 + 1 + st->sessionId.size() + 2 + 2 * suites.size() + 1 +
                    spec.compressionMethods.size() + 2;
  bool hasPadding = false;
  for (const auto& e : exts) {
    if (e.padding) {
      hasPadding = true;
    } else {
      unpadded += 4 + e.body.size();
    }
  }
  if (hasPadding) {
    // Hellos of 256 to 511 bytes are padded to 512: some servers mishandle
    // that range.  The extension takes at least one byte when it is sent.
    std::vector<uint8_t> pad;
    if (unpadded > 0xff && unpadded < 0x200) {
      size_t padLen = 0x200 - unpadded;
      padLen = padLen >= 5 ? padLen - 4 : 1;
      pad.assign(padLen, 0);
    }
    bool keep = !pad.empty();
    std::erase_if(exts, [&](Encoded& e) {
      if (!e.padding) return false;
      if (keep) {
        e.body = pad;
        keep = false;
        return false;
      }
      return true;
    });
  }

  std::vector<uint8_t>& m = st->message;
  Writer w(m);
  w.U8(1);
  w.Begin(3);
  w.U16(kVersionTLS12);
  w.Bytes(st->random);
  w.Begin(1);
  st->sessionIdOffset = m.size();
  w.Bytes(st->sessionId);
  w.End();
  w.Begin(2);
  for (uint16_t c : suites) {
    w.U16(c);
    if (!IsGrease(c)) st->cipherSuites.push_back(c);
  }
  w.End();
  w.Begin(1);
  w.Bytes(spec.compressionMethods);
  w.End();
  w.Begin(2);
  for (const auto& e : exts) {
    w.U16(e.type);
    w.Begin(2);
    w.Bytes(e.body);
    w.End();
    if (!IsGrease(e.type)) st->extensionTypes.push_back(e.type);
  }
  w.End();
  w.End();
  if (m.size() - 4 > 0xFFFF) return base::NewError("tls: the ClientHello is larger than one TLS record");
  return st;
}

base::Error HelloState::SetSessionId(std::span<const uint8_t> id) {
  if (id.size() != sessionId.size()) {
    return base::Errorf("tls: session id must stay {} bytes long (got {})", sessionId.size(), id.size());
  }
  std::copy(id.begin(), id.end(), sessionId.begin());
  std::copy(id.begin(), id.end(), message.begin() + static_cast<std::ptrdiff_t>(sessionIdOffset));
  return {};
}

}  // namespace tls
