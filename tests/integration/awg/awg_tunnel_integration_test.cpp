// An "awg" tunnel configuration through the whole packet path: the app
// namespace's curl and dig go into the TUN, through the tunnel object and
// the standalone awg core's device, to wireguard-go in the server namespace.
#include <gtest/gtest.h>

#include "core/startup/startup.h"
#include "tests/integration/awg/awg_testbed.h"
#include "tests/integration/tun2socks/testbed.h"

namespace awgtest {
namespace {

using namespace std::chrono_literals;

TEST(AWGTunnel, CurlAndDNSThroughWireguardGo) {
  if (std::string why = testsupport::NamespaceSupportMissing(); !why.empty()) GTEST_SKIP() << why;
  if (testsupport::FindBinary("wireguard-go").empty() || testsupport::FindBinary("wg").empty() ||
      testsupport::FindBinary("dig").empty()) {
    GTEST_SKIP() << "wireguard-go, wg or dig missing";
  }
  ASSERT_GE(sodium_init(), 0);
  vestrel::StartCore();
  Keys sk = NewKeys(), ck = NewKeys();
  testsupport::TempDir dir;
  std::unique_ptr<testsupport::Process> wg;
  t2stest::BedOptions o;
  o.dns = true;
  o.transport = [&](const t2stest::Testbed& bed) {
    wg = startWireguardGoIn(bed.srvNs(), "wgt" + std::to_string(::getpid() % 100000), sk, ck, dir);
    return "{\"$type\": \"awg\", \"private_key\": \"" + ck.privB64 +
           "\", \"address\": [\"10.9.0.2/32\"], \"peers\": [{\"public_key\": \"" + sk.pubB64 +
           "\", \"endpoint\": \"" + bed.serverIP() + ":51820\", \"allowed_ips\": [\"0.0.0.0/0\"]}]}";
  };
  t2stest::Testbed bed(o);
  ASSERT_TRUE(bed.error().empty()) << bed.error();
  ASSERT_TRUE(wg);
  auto got = bed.App("curl -s -m 10 http://" + bed.serverIP() + ":8080/small.txt");
  EXPECT_EQ(got.output, "hello through the tunnel\n");
  auto dns = bed.App("dig +short +time=2 +tries=2 @" + bed.serverIP() + " example.test");
  EXPECT_NE(dns.output.find("10.1.2.3"), std::string::npos) << dns.output;
  bed.Stop();
}

}  // namespace
}  // namespace awgtest
