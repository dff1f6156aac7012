/*
 * Checks the randomized hello as a property over many fixed seeds rather than against stored
 * output. For each seed the spec is inspected, built into a real message, parsed back and
 * compared, while a tally records which choices were made. Further tests cover repeatability,
 * variety between seeds, and the process-wide specs as reached by name. Apart from the
 * process-wide case, seeds come from small integers, so a failure can be reproduced from its
 * index.
 */
#include "platform/tls/randomized.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

#include "platform/tls/custom_hello.h"
#include "platform/tls/fingerprints.h"
#include "platform/tls/hello_build.h"
#include "tests/support/text.h"

namespace tls {
namespace {

// Spreads i over the first four bytes, low byte first, so different indexes give different seeds:
// 258 sets s[0] = 2 and s[1] = 1.
RandomizedSeed seedOf(uint32_t i) {
  RandomizedSeed s{};
  for (int b = 0; b < 4; ++b) s[static_cast<size_t>(b)] = static_cast<uint8_t>(i >> (8 * b));
  s[31] = 0x5A;
  return s;
}

// Keeps the order of what remains, which the position checks below rely on.
std::vector<uint16_t> withoutGrease(const std::vector<uint16_t>& v) {
  std::vector<uint16_t> out;
  for (uint16_t x : v) {
    if (!IsGrease(x)) out.push_back(x);
  }
  return out;
}

// Takes its argument by value because sorting would otherwise disturb the caller's order; after
// sorting, duplicates stand next to each other.
bool unique(std::vector<uint16_t> v) {
  std::sort(v.begin(), v.end());
  return std::adjacent_find(v.begin(), v.end()) == v.end();
}

// The choices a hello made, as names (for the coverage check).
std::set<std::string> choicesOf(const ClientHelloSpec& s) {
  // Expects a non-empty suite list and the four extensions looked up below. The big test asserts
  // that they are present before calling this.
  std::set<std::string> c;
  if (IsGrease(s.cipherSuites.front())) c.insert("grease");
  // Three TLS 1.3 suites and one GREASE placeholder make four, so a fifth entry must be a TLS 1.2
  // suite.
  if (s.cipherSuites.size() > 4) c.insert("tls12 suites");
  for (uint16_t g : FindExtension(s, ExtKind::SupportedGroups)->values) c.insert("group " + std::to_string(g));
  for (const auto& sh : FindExtension(s, ExtKind::KeyShare)->shares) c.insert("share " + std::to_string(sh.group));
  for (uint16_t v : FindExtension(s, ExtKind::SupportedVersions)->values) c.insert("version " + std::to_string(v));
  for (uint16_t v : FindExtension(s, ExtKind::SignatureAlgorithms)->values) c.insert("scheme " + std::to_string(v));
  for (const auto& e : s.extensions) {
    if (e.kind == ExtKind::Generic) c.insert("ext " + std::to_string(e.type));
    if (e.kind == ExtKind::Padding) c.insert("padding");
  }
  return c;
}

TEST(RandomizedHello, EverySeedGivesAValidHello) {
  // The full pools that the generator may draw from; a value outside these sets is an error.
  const std::set<uint16_t> suitesKnown{0x1301, 0x1302, 0x1303, 0xc02b, 0xc02f, 0xc02c, 0xc030,
                                       0xcca9, 0xcca8, 0xc013, 0xc014, 0x009c, 0x009d, 0x002f, 0x0035};
  const std::set<uint16_t> groupsKnown{kGroupSecp256r1, kGroupSecp384r1, kGroupSecp521r1, kGroupX25519,
                                       kGroupX25519MLKEM768};
  const std::set<uint16_t> schemesVerified{0x0403, 0x0503, 0x0603, 0x0804, 0x0805, 0x0806,
                                           0x0401, 0x0501, 0x0601, 0x0807, 0x0808};
  std::map<std::string, int> seen;
  constexpr int kSeeds = 300;
  for (uint32_t i = 0; i < kSeeds; ++i) {
    SCOPED_TRACE(i);
    // Even indexes ask for ALPN and odd ones do not, so each mode gets 150 seeds.
    const bool alpn = i % 2 == 0;
    const ClientHelloSpec s = RandomizedSpec(seedOf(i), alpn);

    const auto suites = withoutGrease(s.cipherSuites);
    EXPECT_TRUE(unique(suites));
    for (uint16_t v : {kTLSAES128GCMSHA256, kTLSAES256GCMSHA384, kTLSChaCha20Poly1305SHA256}) {
      // Only the first three places are searched, so this checks position as well as presence, in
      // whatever order the three stand.
      EXPECT_NE(std::find(suites.begin(), suites.begin() + 3, v), suites.begin() + 3) << "TLS 1.3 suites first";
    }
    for (uint16_t v : suites) EXPECT_TRUE(suitesKnown.count(v)) << v;

    const auto* groups = FindExtension(s, ExtKind::SupportedGroups);
    const auto* shares = FindExtension(s, ExtKind::KeyShare);
    const auto* versions = FindExtension(s, ExtKind::SupportedVersions);
    const auto* schemes = FindExtension(s, ExtKind::SignatureAlgorithms);
    // A fatal check, because the pointers are dereferenced from here on.
    ASSERT_TRUE(groups && shares && versions && schemes && FindExtension(s, ExtKind::ServerName));
    const auto g = withoutGrease(groups->values);
    EXPECT_TRUE(unique(g));
    for (uint16_t v : g) EXPECT_TRUE(groupsKnown.count(v)) << v;
    // Shares: X25519 always, each for an offered group, in the groups' order.
    size_t at = 0;
    bool x25519 = false;
    for (const auto& sh : shares->shares) {
      if (IsGrease(sh.group)) continue;
      auto pos = std::find(g.begin(), g.end(), sh.group);
      ASSERT_NE(pos, g.end()) << "share for a group not offered: " << sh.group;
      // The position in the group list may not go backwards. With groups 23, 29, 4588, shares for
      // 29 and 4588 sit at positions 1 and 2 and pass; the reverse order would fail at the second
      // share.
      EXPECT_GE(static_cast<size_t>(pos - g.begin()), at);
      at = static_cast<size_t>(pos - g.begin());
      x25519 |= sh.group == kGroupX25519;
      EXPECT_TRUE(sh.data.empty()) << "a fresh key per connection";
    }
    EXPECT_TRUE(x25519);
    EXPECT_NE(std::find(versions->values.begin(), versions->values.end(), kVersionTLS13), versions->values.end());
    const auto sch = schemes->values;
    EXPECT_TRUE(unique(sch));
    for (uint16_t v : {0x0403, 0x0804, 0x0401}) EXPECT_NE(std::find(sch.begin(), sch.end(), v), sch.end()) << v;
    for (uint16_t v : sch) EXPECT_TRUE(schemesVerified.count(v)) << v;

    // Extensions: each type once, ALPN as asked, padding at the end.
    std::vector<uint16_t> types;
    // GREASE extensions are left out because one hello can hold two of them. Generic entries carry
    // their own type number, while the other kinds map to a default one.
    for (const auto& e : s.extensions) {
      if (e.kind != ExtKind::Grease) types.push_back(e.kind == ExtKind::Generic ? e.type : DefaultTypeOf(e.kind));
    }
    EXPECT_TRUE(unique(types));
    EXPECT_EQ(FindExtension(s, ExtKind::ALPN) != nullptr, alpn);
    // Stops before the last extension, the one place where padding is allowed.
    for (size_t k = 0; k + 1 < s.extensions.size(); ++k) EXPECT_NE(s.extensions[k].kind, ExtKind::Padding);
    const bool grease = IsGrease(s.cipherSuites.front());
    // GREASE in the suites, at the front of the extensions and at the front of the groups must
    // come together or not at all.
    EXPECT_EQ(grease, s.extensions.front().kind == ExtKind::Grease);
    EXPECT_EQ(grease, IsGrease(groups->values.front()));

    // A hello built from it parses as a ClientHello with the same shape.
    auto st = BuildHello(s, "random.example", {});
    ASSERT_TRUE(st) << st.error().Text();
    // The built message goes through the parser as hex, so builder and parser are checked against
    // each other as well as against the spec.
    auto parsed = ParseClientHelloRaw(testsupport::HexOf((*st)->message));
    ASSERT_TRUE(parsed) << parsed.error().Text();
    EXPECT_TRUE(parsed->warnings.empty());
    EXPECT_EQ(withoutGrease(parsed->spec->cipherSuites), suites);
    std::vector<uint16_t> parsedTypes;
    for (const auto& e : parsed->spec->extensions) {
      if (e.kind != ExtKind::Grease) parsedTypes.push_back(e.kind == ExtKind::Generic ? e.type : DefaultTypeOf(e.kind));
    }
    // The builder may leave padding out, so the list it really sent decides whether padding is
    // still expected.
    const auto& sent = (*st)->extensionTypes;
    if (std::find(sent.begin(), sent.end(), ext::kPadding) == sent.end()) {
      std::erase(types, ext::kPadding);  // a hello outside 256..511 bytes is not padded
    }
    // Compares order as well as content.
    EXPECT_EQ(parsedTypes, types);
    // Each choice counts at most once per seed, because choicesOf returns a set.
    for (const auto& c : choicesOf(s)) ++seen[c];
  }
  // Every choice is made both ways across the seeds.
  for (const char* c : {"grease", "tls12 suites", "group 23", "group 24", "group 25", "group 4588", "share 23",
                        "share 4588", "version 771", "scheme 1283", "scheme 2055", "ext 23", "ext 65281", "ext 11",
                        "ext 35", "ext 5", "ext 18", "ext 45", "ext 28", "ext 27", "padding"}) {
    // Integer division gives 37 and 262, so a count must lie from 38 to 261. An even choice lands
    // near 150, and a share needing both its group and a coin near 75. Names hold decimal values:
    // scheme 1283 is 0x0503 and version 771 is 0x0303. A choice that did not occur reads as 0 and
    // fails the lower bound.
    EXPECT_GT(seen[c], kSeeds / 8) << c;
    EXPECT_LT(seen[c], kSeeds * 7 / 8) << c;
  }
}

TEST(RandomizedHello, OneHelloPerSeed) {
  // Two separate calls must agree in every field, since nothing but the seed and the flag feeds
  // the draws.
  EXPECT_EQ(RandomizedSpec(seedOf(7), true), RandomizedSpec(seedOf(7), true));
  std::set<std::vector<uint8_t>> distinct;
  for (uint32_t i = 0; i < 100; ++i) {
    auto st = BuildHello(RandomizedSpec(seedOf(i), true), "random.example", {});
    ASSERT_TRUE(st);
    // The hello's shape: everything but what each connection makes fresh.
    std::vector<uint8_t> shape;
    // Each value is stored as two bytes, low byte first, so 0xc02b becomes 2b c0. The set then
    // counts distinct byte strings.
    for (uint16_t v : (*st)->cipherSuites) shape.push_back(static_cast<uint8_t>(v)), shape.push_back(v >> 8);
    for (uint16_t v : (*st)->extensionTypes) shape.push_back(static_cast<uint8_t>(v)), shape.push_back(v >> 8);
    for (uint16_t v : (*st)->supportedGroups) shape.push_back(static_cast<uint8_t>(v)), shape.push_back(v >> 8);
    distinct.insert(shape);
  }
  // Leaves room for up to five repeats among the 100 hellos.
  EXPECT_GE(distinct.size(), 95u);
}

TEST(RandomizedHello, TheProcessHasOneOfEachKind) {
  const ClientHelloSpec& a = ProcessRandomizedSpec(true);
  // Comparing addresses shows that the second call returns the stored object and not an equal
  // copy.
  EXPECT_EQ(&a, &ProcessRandomizedSpec(true));
  // The version "auto" and the empty version must both lead to the spec with ALPN.
  EXPECT_EQ(NamedSpec({kRandomizedClient, "auto"}), a);
  EXPECT_EQ(NamedSpec({"randomized", ""}), a);
  auto noALPN = NamedSpec({kRandomizedClient, kRandomizedNoALPN});
  ASSERT_TRUE(noALPN);
  EXPECT_EQ(*noALPN, ProcessRandomizedSpec(false));
  EXPECT_EQ(FindExtension(*noALPN, ExtKind::ALPN), nullptr);
  // A version name that the randomized client does not define must give no spec.
  EXPECT_FALSE(NamedSpec({kRandomizedClient, "2023"}));
  // Not a browser: no named-fingerprint spec is derived from it.
  EXPECT_FALSE(CustomFromFingerprintID({kRandomizedClient, "auto"}));
}

}  // namespace
}  // namespace tls
