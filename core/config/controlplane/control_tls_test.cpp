// The control plane's built-in distrust: a chain through a key of the
// eMudhra CAs, as Debian's ca-certificates bundle ships them, is refused with
// nothing set by the test.
#include "core/config/controlplane/control_tls.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>

namespace config {
namespace {

const char* const kBundleDir = "/usr/share/ca-certificates/mozilla/";

// The DER form of a certificate of the bundle, or "" when it is missing.
std::string bundleCertDER(const std::string& name) {
  FILE* f = std::fopen((kBundleDir + name).c_str(), "r");
  if (!f) return "";
  X509* cert = PEM_read_X509(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  if (!cert) return "";
  unsigned char* der = nullptr;
  int n = i2d_X509(cert, &der);
  std::string out = n > 0 ? std::string(reinterpret_cast<char*>(der), static_cast<size_t>(n)) : "";
  OPENSSL_free(der);
  X509_free(cert);
  return out;
}

TEST(ControlTLSDistrust, ChainsThroughAnEMudhraKeyAreRefusedByDefault) {
  const std::string clean = bundleCertDER("ISRG_Root_X1.crt");
  if (clean.empty()) GTEST_SKIP() << "no ca-certificates bundle in " << kBundleDir << "; apt-get install ca-certificates";
  struct Case {
    const char* root;
    const char* digestHead;
  };
  const Case cases[] = {
      {"emSign_Root_CA_-_G1.crt", "376a1a7082a593dc"},
      {"emSign_ECC_Root_CA_-_G3.crt", "8d417db2dd8bf5e3"},
      {"emSign_Root_CA_-_C1.crt", "b7408b4d2be0238b"},
      {"emSign_ECC_Root_CA_-_C3.crt", "eabc185c4e82d942"},
  };
  for (const auto& c : cases) {
    const std::string root = bundleCertDER(c.root);
    ASSERT_FALSE(root.empty()) << c.root;
    // A chain that ends in the eMudhra root: refused, naming the key.
    base::Error e = controlTLSCheckChains({{clean, root}}, {clean});
    ASSERT_TRUE(e) << c.root;
    EXPECT_NE(e.Text().find("every chain goes through a distrusted eMudhra intermediate key (SPKI SHA-256 " +
                            std::string(c.digestHead) + "..."),
              std::string::npos)
        << e.Text();
    // Another, clean chain for the same peer: accepted.
    EXPECT_FALSE(controlTLSCheckChains({{clean, root}, {clean}}, {clean})) << c.root;
  }
  EXPECT_FALSE(controlTLSCheckChains({{clean}}, {clean}));
}

}  // namespace
}  // namespace config
