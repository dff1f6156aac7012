#include "platform/tun/tun.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "tests/support/support.h"

namespace tun {
namespace {

using namespace std::chrono_literals;

std::string python() { return ::access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3"; }

// A device moved into a namespace of its own, 10.79.0.2/24 with the
// namespace's default route into it.
class TunInNamespace : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string why = testsupport::NamespaceSupportMissing(); !why.empty()) {
      GTEST_SKIP() << "TUN test needs " << why;
    }
    ns_ = std::make_unique<testsupport::Netns>("zttun");
    ASSERT_TRUE(ns_->ok());
    name_ = "ztt" + std::to_string(::getpid() % 100000);
    auto d = Device::Open(name_, 1400);
    ASSERT_TRUE(d) << d.error().Text();
    dev_ = std::move(*d);
    EXPECT_EQ(dev_->Name(), name_);
    const std::string ipn = "ip -n " + ns_->name() + " ";
    ASSERT_TRUE(testsupport::Run("ip link set " + name_ + " netns " + ns_->name()).ok());
    ASSERT_TRUE(testsupport::Run(ipn + "addr add 10.79.0.2/24 dev " + name_).ok());
    ASSERT_TRUE(testsupport::Run(ipn + "link set " + name_ + " up").ok());
    ASSERT_TRUE(testsupport::Run(ipn + "route add default dev " + name_).ok());
  }
  void TearDown() override {
    if (dev_) dev_->Close();
    dev_.reset();
    ns_.reset();
  }

  std::unique_ptr<testsupport::Netns> ns_;
  std::string name_;
  DevicePtr dev_;
};

uint16_t ipChecksum(const uint8_t* p, size_t n) {
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < n; i += 2) sum += (p[i] << 8) | p[i + 1];
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

// IPv4/UDP from 10.79.0.9:7777 to 10.79.0.2:`port` (UDP checksum 0 = none).
std::vector<uint8_t> udpTo(uint16_t port, const std::string& payload) {
  std::vector<uint8_t> p(28 + payload.size(), 0);
  p[0] = 0x45;
  p[2] = uint8_t(p.size() >> 8);
  p[3] = uint8_t(p.size());
  p[8] = 64;
  p[9] = 17;
  const uint8_t src[4] = {10, 79, 0, 9}, dst[4] = {10, 79, 0, 2};
  std::copy(src, src + 4, p.begin() + 12);
  std::copy(dst, dst + 4, p.begin() + 16);
  const uint16_t c = ipChecksum(p.data(), 20);
  p[10] = uint8_t(c >> 8);
  p[11] = uint8_t(c);
  p[20] = 7777 >> 8;
  p[21] = 7777 & 0xFF;
  p[22] = uint8_t(port >> 8);
  p[23] = uint8_t(port);
  p[24] = uint8_t((8 + payload.size()) >> 8);
  p[25] = uint8_t(8 + payload.size());
  std::copy(payload.begin(), payload.end(), p.begin() + 28);
  return p;
}

TEST_F(TunInNamespace, ReadsWhatTheNamespaceRoutesIntoIt) {
  auto link = ns_->Exec("ip link show dev " + name_);
  EXPECT_NE(link.output.find("mtu 1400"), std::string::npos) << link.output;
  auto send = ns_->Exec(python() +
                        " -c \"import socket; socket.socket(socket.AF_INET, socket.SOCK_DGRAM).sendto(b'hello tun', "
                        "('10.79.0.9', 7777))\"");
  ASSERT_TRUE(send.ok()) << send.output;
  std::vector<uint8_t> buf(2048);
  // The kernel may emit other packets first; find the datagram.
  for (int i = 0; i < 20; ++i) {
    base::IoResult r = dev_->Read(buf);
    ASSERT_FALSE(r.err) << r.err.Text();
    if (r.n < 28 || (buf[0] >> 4) != 4 || buf[9] != 17) continue;
    EXPECT_EQ(buf[16], 10);
    EXPECT_EQ(buf[19], 9);
    EXPECT_EQ((buf[22] << 8) | buf[23], 7777);
    EXPECT_EQ(std::string(buf.begin() + 28, buf.begin() + static_cast<ptrdiff_t>(r.n)), "hello tun");
    return;
  }
  FAIL() << "no UDP datagram came out of the TUN";
}

TEST_F(TunInNamespace, WrittenPacketsReachTheNamespace) {
  testsupport::TempDir dir;
  const std::string out = dir.File("got");
  testsupport::Process listener(
      {python(), "-c",
       "import socket, sys\n"
       "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(('10.79.0.2', 9000)); s.settimeout(20)\n"
       "d, a = s.recvfrom(100)\n"
       "open(sys.argv[1], 'w').write(d.decode() + ' from ' + a[0])\n",
       out},
      ns_->name());
  std::string got;
  for (int i = 0; i < 100 && got.empty(); ++i) {
    // Keep writing until the listener has bound and caught one.
    auto w = dev_->Write(udpTo(9000, "into the namespace"));
    ASSERT_FALSE(w.err) << w.err.Text();
    std::this_thread::sleep_for(100ms);
    got = testsupport::Run("cat " + out + " 2>/dev/null").output;
  }
  EXPECT_EQ(got, "into the namespace from 10.79.0.9") << listener.Log();
}

TEST(TunDevice, CloseWakesAWaitingRead) {
  if (std::string why = testsupport::NamespaceSupportMissing(); !why.empty()) {
    GTEST_SKIP() << "TUN test needs " << why;
  }
  auto d = Device::Open("", 0);  // a name the kernel picks; link down, nothing arrives
  ASSERT_TRUE(d) << d.error().Text();
  DevicePtr dev = std::move(*d);
  EXPECT_FALSE(dev->Name().empty());
  base::IoResult r;
  std::thread reader([&] {
    std::vector<uint8_t> buf(1500);
    r = dev->Read(buf);
  });
  std::this_thread::sleep_for(50ms);
  dev->Close();
  reader.join();
  EXPECT_TRUE(base::errors::Is(r.err, base::ErrClosed())) << r.err.Text();
  EXPECT_TRUE(base::errors::Is(dev->Write(std::vector<uint8_t>(20, 0)).err, base::ErrClosed()));
}

TEST(TunDevice, RefusesAnOverlongName) {
  auto d = Device::Open("a-name-much-too-long-for-linux", 0);
  ASSERT_FALSE(d);
}

}  // namespace
}  // namespace tun
