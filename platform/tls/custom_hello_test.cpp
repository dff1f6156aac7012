#include "platform/tls/custom_hello.h"

#include <gtest/gtest.h>

#include <set>

#include "platform/tls/hello_build.h"
#include "platform/tls/randomized.h"
#include "tests/support/text.h"

namespace tls {
namespace {

std::string base64Of(std::span<const uint8_t> b, bool url, bool pad) {
  const char* a = url ? "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"
                      : "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string s;
  size_t i = 0;
  for (; i + 2 < b.size(); i += 3) {
    uint32_t v = b[i] << 16 | b[i + 1] << 8 | b[i + 2];
    for (int k = 3; k >= 0; --k) s.push_back(a[(v >> (6 * k)) & 63]);
  }
  if (size_t rest = b.size() - i) {
    uint32_t v = b[i] << 16 | (rest == 2 ? b[i + 1] << 8 : 0);
    s.push_back(a[(v >> 18) & 63]);
    s.push_back(a[(v >> 12) & 63]);
    if (rest == 2) s.push_back(a[(v >> 6) & 63]);
    if (pad) s.append(rest == 2 ? "=" : "==");
  }
  return s;
}

// A capture made by our own hello builder: the handshake message of `spec`.
std::vector<uint8_t> captureOf(const ClientHelloSpec& spec, const std::string& host = "example.test") {
  auto st = BuildHello(spec, host, {});
  EXPECT_TRUE(st) << st.error().Text();
  return st ? (*st)->message : std::vector<uint8_t>{};
}

std::vector<uint8_t> inRecord(const std::vector<uint8_t>& msg) {
  std::vector<uint8_t> r{0x16, 0x03, 0x01, static_cast<uint8_t>(msg.size() >> 8), static_cast<uint8_t>(msg.size())};
  r.insert(r.end(), msg.begin(), msg.end());
  return r;
}

ClientHelloSpec browserLike() {
  ClientHelloSpec s;
  s.cipherSuites = {kGreasePlaceholder, kTLSAES128GCMSHA256, kTLSAES256GCMSHA384};
  s.extensions = {GreaseExtension(),
                  KindExtension(ExtKind::ServerName),
                  ValuesExtension(ExtKind::SupportedGroups, {kGreasePlaceholder, kGroupX25519, kGroupSecp256r1}),
                  GenericExtension(ext::kECPointFormats, {1, 0}),
                  ValuesExtension(ExtKind::SignatureAlgorithms, {0x0403, 0x0804}),
                  KeyShareExtension({{kGreasePlaceholder, {0}}, {kGroupX25519, {}}}),
                  ValuesExtension(ExtKind::SupportedVersions, {kGreasePlaceholder, kVersionTLS13}),
                  GreaseExtension({0})};
  return s;
}

std::vector<uint16_t> typesOf(const ClientHelloSpec& s) {
  std::vector<uint16_t> t;
  for (const auto& e : s.extensions) t.push_back(e.type);
  return t;
}

TEST(CaptureDecode, EveryTextFormGivesTheSameBytes) {
  std::vector<uint8_t> raw = inRecord(captureOf(browserLike()));
  std::string hex = testsupport::HexOf(raw);
  std::string dump;
  for (size_t i = 0; i < hex.size(); i += 2) {
    dump += hex.substr(i, 2);
    dump += (i / 2) % 16 == 15 ? "\r\n" : (i % 4 == 0 ? ":" : " ");
  }
  std::string upper = hex;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (const std::string& text : {hex, "0x" + hex, "0X" + upper, "  \t" + dump + "\n", base64Of(raw, false, true),
                                  base64Of(raw, false, false), base64Of(raw, true, true), base64Of(raw, true, false)}) {
    auto got = DecodeClientHelloRaw(text);
    ASSERT_TRUE(got) << text.substr(0, 40) << ": " << got.error().Text();
    EXPECT_EQ(*got, raw) << text.substr(0, 40);
  }
}

TEST(CaptureDecode, Refusals) {
  struct Case {
    std::string text, error;
  };
  for (const Case& c : std::vector<Case>{{" \n:\t", "empty client_hello_raw"},
                                         {"0x", "empty client_hello_raw"},
                                         {"zz!!", "client_hello_raw is neither hex nor base64"},
                                         // odd-length hex is tried as base64 (and is not valid base64)
                                         {"abcde", "client_hello_raw is neither hex nor base64"}}) {
    auto got = DecodeClientHelloRaw(c.text);
    ASSERT_FALSE(got) << c.text;
    EXPECT_EQ(got.error().Text(), c.error);
  }
  // Odd-length all-hex that is base64 decodes as base64.
  auto b = DecodeClientHelloRaw("abc");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->size(), 2u);
}

TEST(CaptureNormalize, RecordsAndMessages) {
  std::vector<uint8_t> msg = captureOf(browserLike());
  std::vector<uint8_t> one = inRecord(msg);
  // The same message split over two records with other version bytes.
  size_t half = msg.size() / 2;
  std::vector<uint8_t> two{0x16, 0x03, 0x03, static_cast<uint8_t>(half >> 8), static_cast<uint8_t>(half)};
  two.insert(two.end(), msg.begin(), msg.begin() + static_cast<std::ptrdiff_t>(half));
  size_t rest = msg.size() - half;
  two.insert(two.end(), {0x16, 0x03, 0x01, static_cast<uint8_t>(rest >> 8), static_cast<uint8_t>(rest)});
  two.insert(two.end(), msg.begin() + static_cast<std::ptrdiff_t>(half), msg.end());
  for (const auto& in : {one, two, msg}) {
    auto got = NormalizeClientHelloRecord(in);
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(*got, one);
  }

  std::vector<uint8_t> badLength = msg;
  badLength[3] ^= 1;  // the length field no longer fits the body
  std::vector<uint8_t> big{0x01, 0x01, 0x00, 0x00};
  big.resize(4 + 0x10000);
  struct Case {
    std::vector<uint8_t> in;
    std::string error;
  };
  const size_t body = msg.size() - 4;
  std::vector<Case> cases{
      {{0x16, 0x03}, "client_hello_raw too short"},
      {{0x16, 0x03, 0x01, 0x00}, "truncated TLS record header"},
      {{0x16, 0x03, 0x01, 0x00, 0x09, 0x01}, "truncated TLS record body"},
      {{0x17, 0x03, 0x01, 0x00, 0x01, 0x01}, "unexpected first byte 0x17 (want 0x16 TLS record or 0x01 ClientHello)"},
      {{0x16, 0x03, 0x01, 0x00, 0x01, 0x01, 0x15, 0x03, 0x01, 0x00, 0x00}, "TLS record type 0x15 is not handshake"},
      {{0x16, 0x03, 0x01, 0x00, 0x02, 0x02, 0x00}, "not a ClientHello handshake message"},
      {badLength, fmt::format("ClientHello length field {} != body {} (truncated or concatenated capture)",
                              body ^ 1, body)},
      {big, "ClientHello larger than one TLS record"},
  };
  for (const auto& c : cases) {
    auto got = NormalizeClientHelloRecord(c.in);
    ASSERT_FALSE(got) << c.error;
    EXPECT_EQ(got.error().Text(), c.error);
  }
}

TEST(CaptureScan, RecordsTypesAndStopsAtWhatDoesNotFit) {
  ClientHelloSpec s = browserLike();
  s.extensions.push_back(GenericExtension(ext::kSessionTicket, std::vector<uint8_t>(200, 7)));
  std::vector<uint8_t> rec = inRecord(captureOf(s));
  auto m = ScanCaptureExtensions(rec);
  EXPECT_EQ(m.at(ext::kSessionTicket), 200u);
  EXPECT_EQ(m.at(ext::kServerName), 2u + 1 + 2 + 12);
  // Cut into the last extension: the ones before it stay, no failure.
  std::vector<uint8_t> cut(rec.begin(), rec.end() - 100);
  auto partial = ScanCaptureExtensions(cut);
  EXPECT_EQ(partial.count(ext::kSessionTicket), 0u);
  EXPECT_TRUE(ScanCaptureExtensions(std::vector<uint8_t>(44, 0xFF)).empty());
}

TEST(CaptureParse, ResumptionCaptureIsCleanedWithThreeWarnings) {
  ClientHelloSpec s = browserLike();
  s.extensions.push_back(GenericExtension(ext::kSessionTicket, std::vector<uint8_t>(200, 7)));
  s.extensions.push_back(GenericExtension(ext::kEarlyData));
  s.extensions.push_back(GenericExtension(ext::kPreSharedKey, std::vector<uint8_t>(60, 1)));
  auto c = ParseClientHelloRaw(testsupport::HexOf(inRecord(captureOf(s))));
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ(c->source, "client_hello_raw");
  std::vector<std::string> want{
      "capture carried pre_shared_key (resumption ticket + binder) — removed; capture a FIRST handshake from a fresh "
      "browser profile",
      "capture carried early_data — removed; capture a FIRST handshake from a fresh browser profile",
      "capture was a resumption ClientHello (session_ticket body 200 bytes); the ticket is dropped, so the emitted "
      "hello is shorter than the capture"};
  EXPECT_EQ(c->warnings, want);
  EXPECT_FALSE(HasExtensionType(*c->spec, ext::kPreSharedKey));
  EXPECT_FALSE(HasExtensionType(*c->spec, ext::kEarlyData));
  for (const auto& e : c->spec->extensions) {
    if (e.type == ext::kSessionTicket) {
      EXPECT_TRUE(e.body.empty());
    }
  }
  // The replayed hello no longer carries the ticket.
  auto st = BuildHello(*c->spec, "example.test", {});
  ASSERT_TRUE(st);
  EXPECT_EQ(ScanCaptureExtensions(inRecord((*st)->message)).at(ext::kSessionTicket), 0u);
}

TEST(CaptureParse, MissingServerNameIsInsertedAfterLeadingGrease) {
  ClientHelloSpec s = browserLike();
  auto c = ParseClientHelloRaw(testsupport::HexOf(captureOf(s, "127.0.0.1")));  // no SNI for an IP
  ASSERT_TRUE(c) << c.error().Text();
  ASSERT_EQ(c->warnings.size(), 1u);
  EXPECT_EQ(c->warnings[0],
            "capture had no server_name extension (taken against an IP literal?) — one was inserted; re-capture "
            "against a hostname for a faithful copy");
  EXPECT_EQ(typesOf(*c->spec), typesOf(browserLike()));
  // Without a leading GREASE extension it goes first.
  s.extensions.erase(s.extensions.begin());
  c = ParseClientHelloRaw(testsupport::HexOf(captureOf(s, "127.0.0.1")));
  ASSERT_TRUE(c);
  EXPECT_EQ(c->spec->extensions[0].kind, ExtKind::ServerName);
}

TEST(CaptureParse, RefusesHelloWithoutUsableKeyShare) {
  ClientHelloSpec s = browserLike();
  FindExtension(s, ExtKind::KeyShare)->shares = {{kGroupSecp256r1, {}}};
  auto c = ParseClientHelloRaw(testsupport::HexOf(captureOf(s)));
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Text(), "ClientHello has no X25519/X25519MLKEM768 key_share (TLS 1.3 + REALITY need one)");
}

TEST(CaptureParse, SizeLimitCountsTheText) {
  std::string hex = testsupport::HexOf(inRecord(captureOf(browserLike())));
  std::string at = hex + std::string(kMaxCaptureText - hex.size(), ' ');
  EXPECT_TRUE(ParseClientHelloRaw(at));
  auto over = ParseClientHelloRaw(at + " ");
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().Text(), "client_hello_raw too large (131073 chars, max 131072)");
}

TEST(CaptureParse, MalformedExtensionsAreParseErrors) {
  std::vector<uint8_t> rec = inRecord(captureOf(browserLike()));
  // Claim more extension bytes than there are (and fix the outer lengths).
  auto c = ParseClientHelloRaw(testsupport::HexOf(std::vector<uint8_t>(rec.begin(), rec.begin() + 60)));
  ASSERT_FALSE(c);
  ClientHelloSpec dup = browserLike();
  dup.extensions.push_back(GenericExtension(ext::kECPointFormats, {1, 0}));
  c = ParseClientHelloRaw(testsupport::HexOf(captureOf(dup)));
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Text(), "parse ClientHello: extension 11 repeated");
}

TEST(FirefoxKeyShareReuse, MarksOnlyHybridBeforeClassic) {
  ClientHelloSpec s = browserLike();
  s.extensions.push_back(GenericExtension(ext::kDelegatedCredentials, {0, 2, 4, 3}));
  FindExtension(s, ExtKind::KeyShare)->shares = {
      {kGreasePlaceholder, {0}}, {kGroupX25519MLKEM768, {}}, {kGroupX25519, {}}};
  auto c = ParseClientHelloRaw(testsupport::HexOf(captureOf(s)));
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_TRUE(c->firefoxLike);
  EXPECT_FALSE(c->chromeLike);
  auto shares = FindExtension(*c->spec, ExtKind::KeyShare)->shares;
  EXPECT_EQ(shares[1].data, std::vector<uint8_t>{kReuseHybridMarker});
  EXPECT_EQ(shares[2].data, std::vector<uint8_t>{kReuseClassicMarker});

  FindExtension(s, ExtKind::KeyShare)->shares = {{kGroupX25519, {}}, {kGroupX25519MLKEM768, {}}};
  c = ParseClientHelloRaw(testsupport::HexOf(captureOf(s)));
  ASSERT_TRUE(c);
  for (const auto& sh : FindExtension(*c->spec, ExtKind::KeyShare)->shares) EXPECT_TRUE(sh.data.empty());
}

TEST(NamedFingerprints, IdentifiersWithoutSpec) {
  for (const char* name : {"", kCustomClient, kStandardClient, kRandomizedClient, "NoSuchBrowser"}) {
    EXPECT_FALSE(CustomFromFingerprintID({name, "auto"})) << name;
  }
}

TEST(NamedFingerprints, BrowsersAreAdjustedAndValid) {
  auto ch = CustomFromFingerprintID({"Chrome", "auto"});
  ASSERT_TRUE(ch);
  EXPECT_TRUE(ch->chromeLike);
  EXPECT_EQ(ch->source, "Chrome-auto");
  EXPECT_TRUE(ch->warnings.empty());

  auto ff = CustomFromFingerprintID({"Firefox", "auto"});
  ASSERT_TRUE(ff);
  EXPECT_TRUE(ff->firefoxLike);
  // Normal-window extensions right after ec_point_formats and
  // signature_algorithms.
  auto t = typesOf(*ff->spec);
  auto after = [&](uint16_t a, uint16_t b) {
    auto it = std::find(t.begin(), t.end(), a);
    return it != t.end() && it + 1 != t.end() && *(it + 1) == b;
  };
  EXPECT_TRUE(after(ext::kECPointFormats, ext::kSessionTicket));
  EXPECT_TRUE(after(ext::kSignatureAlgorithms, ext::kPSKKeyExchangeModes));
  auto shares = FindExtension(*ff->spec, ExtKind::KeyShare)->shares;
  EXPECT_EQ(shares[0].data, std::vector<uint8_t>{kReuseHybridMarker});
  EXPECT_EQ(shares[1].data, std::vector<uint8_t>{kReuseClassicMarker});
  // Adding them again changes nothing.
  ClientHelloSpec again = *ff->spec;
  AddFirefoxNormalWindowExtensions(again);
  EXPECT_EQ(again, *ff->spec);
}

TEST(NewUTLSConn, ChromeOrderIsShuffledAroundFixedPlaces) {
  auto ch = CustomFromFingerprintID({"Chrome", "auto"});
  ASSERT_TRUE(ch);
  std::set<std::vector<uint16_t>> orders;
  for (int i = 0; i < 8; ++i) {
    auto c = NewUTLSConn(nullptr, nullptr, {"Chrome", "auto"}, &*ch);
    ASSERT_TRUE(c);
    const auto& exts = (*c)->Spec().extensions;
    EXPECT_EQ(exts.front().kind, ExtKind::Grease);
    EXPECT_EQ(exts.back().kind, ExtKind::Grease);
    auto t = typesOf((*c)->Spec());
    auto sorted = t, want = typesOf(*ch->spec);
    std::sort(sorted.begin(), sorted.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(sorted, want);
    orders.insert(t);
  }
  EXPECT_GT(orders.size(), 1u);
  // The stored spec is never changed by a connection.
  EXPECT_EQ(*ch->spec, *CustomFromFingerprintID({"Chrome", "auto"})->spec);
}

TEST(NewUTLSConn, WithoutCustomUsesTheFingerprintsOwnHello) {
  auto c = NewUTLSConn(nullptr, nullptr, {"Firefox", "auto"}, nullptr);
  ASSERT_TRUE(c);
  EXPECT_EQ((*c)->Spec(), *NamedSpec({"Firefox", "auto"}));
  auto randomized = NewUTLSConn(nullptr, nullptr, {kRandomizedClient, ""}, nullptr);
  ASSERT_TRUE(randomized) << randomized.error().Text();
  EXPECT_EQ((*randomized)->Spec(), ProcessRandomizedSpec(true));
  EXPECT_FALSE(NewUTLSConn(nullptr, nullptr, {"NoSuchBrowser", ""}, nullptr));
}

TEST(NewParrotUClient, FirefoxOfTheControlPlane) {
  ClientConfig cfg;
  cfg.serverName = "api.example.test";
  auto c = NewParrotUClient(nullptr, cfg, {"Firefox", "148"});
  ASSERT_TRUE(c) << c.error().Text();
  // The adjusted hello: the normal-window extensions and the shared key.
  EXPECT_TRUE(HasExtensionType((*c)->Spec(), ext::kSessionTicket));
  EXPECT_EQ(FindExtension((*c)->Spec(), ExtKind::KeyShare)->shares[0].data, std::vector<uint8_t>{kReuseHybridMarker});
  EXPECT_FALSE((*c)->BuildHandshakeState());
  EXPECT_FALSE(NewParrotUClient(nullptr, cfg, {"Firefox", "1"}));
}

}  // namespace
}  // namespace tls
