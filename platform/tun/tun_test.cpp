#include "platform/tun/tun.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <poll.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/tun/byteorder.h"
#include "tests/support/support.h"
#include "platform/base/sync.h"

namespace tun {
namespace {

using namespace std::chrono_literals;

std::string python() { return ::access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3"; }

// A device moved into a namespace of its own, 10.79.0.2/24 with the
// namespace's default route into it.
class TunInNamespace : public ::testing::Test {
 protected:
  // Virtual so that a derived fixture can choose the mode. SetUp runs after construction, so it
  // already sees the override.
  virtual Options options() const { return {}; }
  // The order matters: the device is opened in the test's own namespace and then moved. Addresses
  // come after the move, because changing namespace drops them, and the route comes after "up",
  // because the kernel refuses a route through a link that is down.
  void SetUp() override {
    if (std::string why = testsupport::NamespaceSupportMissing(); !why.empty()) {
      GTEST_SKIP() << "TUN test needs " << why;
    }
    ns_ = std::make_unique<testsupport::Netns>("zttun");
    ASSERT_TRUE(ns_->ok());
    // At most 8 characters, within Linux's limit of 15 for interface names: process 1234567 gives
    // "ztt34567".
    name_ = "ztt" + std::to_string(::getpid() % 100000);
    auto d = Device::Open(name_, 1400, options());
    ASSERT_TRUE(d) << d.error().Text();
    dev_ = std::move(*d);
    EXPECT_EQ(dev_->Name(), name_);
    const std::string ipn = "ip -n " + ns_->name() + " ";
    ASSERT_TRUE(testsupport::Run("ip link set " + name_ + " netns " + ns_->name()).ok());
    ASSERT_TRUE(testsupport::Run(ipn + "addr add 10.79.0.2/24 dev " + name_).ok());
    ASSERT_TRUE(testsupport::Run(ipn + "link set " + name_ + " up").ok());
    ASSERT_TRUE(testsupport::Run(ipn + "route add default dev " + name_).ok());
  }
  // Also runs after a skip or a failed assertion in SetUp, when `dev_` may still be null. The
  // device goes before the namespace that holds its link.
  void TearDown() override {
    if (dev_) dev_->Close();
    dev_.reset();
    ns_.reset();
  }

  std::unique_ptr<testsupport::Netns> ns_;
  std::string name_;
  DevicePtr dev_;
};

// The Internet checksum: the complement of the sum of big-endian 16-bit words, with carries folded
// back in. An odd last byte would be left out; the caller passes a 20-byte header.
uint16_t ipChecksum(const uint8_t* p, size_t n) {
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < n; i += 2) sum += (p[i] << 8) | p[i + 1];
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

// IPv4/UDP from 10.79.0.9:7777 to 10.79.0.2:`port` (UDP checksum 0 = none).
std::vector<uint8_t> udpTo(uint16_t port, const std::string& payload) {
  // 20 bytes of IPv4 header and 8 of UDP. Fields not set below stay 0, the UDP checksum among
  // them.
  std::vector<uint8_t> p(28 + payload.size(), 0);
  p[0] = 0x45;
  p[2] = uint8_t(p.size() >> 8);
  p[3] = uint8_t(p.size());
  p[8] = 64;
  p[9] = 17;
  const uint8_t src[4] = {10, 79, 0, 9}, dst[4] = {10, 79, 0, 2};
  std::copy(src, src + 4, p.begin() + 12);
  std::copy(dst, dst + 4, p.begin() + 16);
  // Computed while bytes 10 and 11 are still 0 and the rest of the header is final. For an 18-byte
  // payload the length is 46 (0x2E), the words add up to 0x99E8 and the checksum is 0x6617.
  const uint16_t c = ipChecksum(p.data(), 20);
  p[10] = uint8_t(c >> 8);
  p[11] = uint8_t(c);
  p[20] = 7777 >> 8;
  p[21] = 7777 & 0xFF;
  p[22] = uint8_t(port >> 8);
  p[23] = uint8_t(port);
  // The UDP length counts its own header: 26 for 18 bytes of payload.
  p[24] = uint8_t((8 + payload.size()) >> 8);
  p[25] = uint8_t(8 + payload.size());
  std::copy(payload.begin(), payload.end(), p.begin() + 28);
  return p;
}

TEST_F(TunInNamespace, ReadsWhatTheNamespaceRoutesIntoIt) {
  auto link = ns_->Exec("ip link show dev " + name_);
  EXPECT_NE(link.output.find("mtu 1400"), std::string::npos) << link.output;
  // The queue toward the reader: the kernel's 500 packets overran in a
  // burst of new connections.
  EXPECT_NE(link.output.find("qlen " + std::to_string(kQueuePackets)), std::string::npos) << link.output;
  // The sender has finished before the first Read: the datagram waits in the device's queue
  // meanwhile.
  auto send = ns_->Exec(python() +
                        " -c \"import socket; socket.socket(socket.AF_INET, socket.SOCK_DGRAM).sendto(b'hello tun', "
                        "('10.79.0.9', 7777))\"");
  ASSERT_TRUE(send.ok()) << send.output;
  std::vector<uint8_t> buf(2048);
  // The kernel may emit other packets first; find the datagram.
  for (int i = 0; i < 20; ++i) {
    base::IoResult r = dev_->Read(buf);
    ASSERT_FALSE(r.err) << r.err.Text();
    // Skips what is too short, not IPv4 or not UDP, such as the kernel's own IPv6 messages. The
    // offsets below assume an IP header without options.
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
  // A datagram for a port nobody has bound is lost, so one write could come too early. 100 rounds
  // of 100 ms give the listener about 10 s to start.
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
  // Gives the reader time to start waiting. Should Close come first all the same, Read must still
  // answer ErrClosed, so the outcome does not hang on this delay.
  std::this_thread::sleep_for(50ms);
  dev->Close();
  // `r` belongs to the reader thread until this join; only then may it be read here.
  reader.join();
  EXPECT_TRUE(base::errors::Is(r.err, base::ErrClosed())) << r.err.Text();
  EXPECT_TRUE(base::errors::Is(dev->Write(std::vector<uint8_t>(20, 0)).err, base::ErrClosed()));
}

TEST(TunDevice, RefusesAnOverlongName) {
  // 30 characters, twice what Linux takes.
  auto d = Device::Open("a-name-much-too-long-for-linux", 0);
  ASSERT_FALSE(d);
}

// ---- Offload mode, with the namespace's kernel as a TCP peer ----

class TunOffloadInNamespace : public TunInNamespace {
 protected:
  Options options() const override { return {.offload = true}; }
};

using Bytes = std::vector<uint8_t>;


// Whether the TCP checksum of an IPv4 packet verifies (computed here, not
// with the code under test).
bool tcpChecksumOK(std::span<const uint8_t> p) {
  // The sum starts with the pudding of the pseudo-header: protocol 6, the TCP length and both
  // addresses (bytes 12 to 19). As the stored checksum is summed too, a valid packet folds to
  // 0xffff.
  const size_t ihl = (p[0] & 15) * 4, l4 = p.size() - ihl;
  uint32_t acc = 6 + static_cast<uint32_t>(l4);
  for (size_t i = 12; i < 20; i += 2) acc += be16(&p[i]);
  for (size_t i = ihl; i + 1 < p.size(); i += 2) acc += be16(&p[i]);
  // An odd last byte counts as the high half of a word padded with 0: 0x41 adds 0x4100.
  if (l4 % 2) acc += p[p.size() - 1] << 8;
  while (acc >> 16) acc = (acc & 0xffff) + (acc >> 16);
  return acc == 0xffff;
}

constexpr uint8_t kFIN = 0x01, kSYN = 0x02, kRST = 0x04, kPSH = 0x08, kACK = 0x10;

// A TCP segment from the namespace's kernel to 10.79.0.9:`port`.
struct Seen {
  uint16_t from = 0;
  uint32_t seq = 0, ack = 0;
  uint8_t flags = 0;
  uint16_t window = 0;
  // A view into the packet given to seenTo, usable only until the batch holding that packet is
  // cleared.
  std::span<const uint8_t> payload;
};
std::optional<Seen> seenTo(std::span<const uint8_t> p, uint16_t port) {
  if (p.size() < 40 || (p[0] >> 4) != 4 || p[9] != 6 || p[16] != 10 || p[17] != 79 || p[18] != 0 || p[19] != 9) {
    return std::nullopt;
  }
  // Both header lengths are read from the packet, since the kernel adds TCP options: a data offset
  // byte of 0x80 means 8 words, 32 bytes.
  const size_t ihl = (p[0] & 15) * 4;
  const uint8_t* t = &p[ihl];
  if (be16(t + 2) != port) return std::nullopt;
  const size_t doff = (t[12] >> 4) * 4;
  return Seen{be16(t), be32(t + 4), be32(t + 8), t[13], be16(t + 14), p.subspan(ihl + doff)};
}

// Our end of one connection with the namespace's kernel, crafted by hand:
// 10.79.0.9:`port` to 10.79.0.2:`peer`, window 65535, no window scaling.
struct Crafted {
  uint16_t port = 0, peer = 0;
  // The next sequence number expected from the peer. The tests advance it; packet only copies it
  // into segments that carry ACK.
  uint32_t rcv = 0;  // what we acknowledge
  uint16_t id = 1;
  // Builds a complete IPv4/TCP segment and uses up one IP id. A non-zero `mss` adds the 4-byte
  // option, which makes the TCP header 24 bytes and the offset byte 0x60 instead of 0x50.
  Bytes packet(uint8_t flags, uint32_t seq, std::span<const uint8_t> payload = {}, uint16_t mss = 0) {
    const size_t th = mss ? 24 : 20;
    Bytes p(20 + th + payload.size(), 0);
    p[0] = 0x45;
    putBe16(&p[2], uint32_t(p.size()));
    putBe16(&p[4], id++);
    p[6] = 0x40;
    p[8] = 64;
    p[9] = 6;
    const uint8_t addrs[8] = {10, 79, 0, 9, 10, 79, 0, 2};
    std::copy(addrs, addrs + 8, &p[12]);
    uint8_t* t = &p[20];
    putBe16(t, port);
    putBe16(t + 2, peer);
    putBe32(t + 4, seq);
    if (flags & kACK) putBe32(t + 8, rcv);
    t[12] = uint8_t((th / 4) << 4);
    t[13] = flags;
    // With no scaling option in our SYN or SYN-ACK, TCP leaves scaling off in both directions, so
    // this field and the peer's are plain byte counts.
    putBe16(t + 14, 65535);
    if (mss) {
      t[20] = 2;
      t[21] = 4;
      putBe16(t + 22, mss);
    }
    std::copy(payload.begin(), payload.end(), p.begin() + 20 + long(th));
    // Last, because the checksums cover the finished header fields and payload.
    SetIPv4HeaderChecksum(p);
    SetTcpChecksum(p);
    return p;
  }
};

// Closes the device after `limit` unless cancelled first, so that a test
// whose peer went quiet ends instead of waiting in ReadBatch.
class Watchdog {
 public:
  // `dev` must outlive this object. The predicate also catches a cancellation that came before the
  // wait began; after a timeout, Close makes a waiting ReadBatch return ErrClosed and the test
  // fails there.
  Watchdog(Device* dev, std::chrono::seconds limit)
      : th_([this, dev, limit] {
          std::unique_lock lk(mu_);
          if (!cv_.wait_for(lk, limit, [this] { return done_; })) dev->Close();
        }) {}
  ~Watchdog() {
    {
      std::lock_guard lk(mu_);
      done_ = true;
    }
    cv_.notify_all();
    th_.join();
  }

 private:
  std::mutex mu_;
  base::CondVar cv_;
  bool done_ = false;
  // Declared last: the thread starts in the constructor and uses the three members above at once.
  std::thread th_;
};

// Byte i is i * mul mod 251, so the data repeats only every 251 bytes and a lost or shifted
// segment shows. With `mul` 3, byte 100 is 300 - 251 = 49.
Bytes pattern(size_t n, unsigned mul) {
  Bytes d(n);
  for (size_t i = 0; i < n; ++i) d[i] = uint8_t((i * mul) % 251);
  return d;
}

TEST_F(TunOffloadInNamespace, AKernelSendersSuperPacketsArriveWholeWithValidChecksums) {
  constexpr size_t kBytes = 10'000'000;
  // Sends the same bytes as pattern(kBytes, 3): one period of 251 bytes repeated 40000 times is
  // 10,040,000 bytes, cut to 10,000,000.
  testsupport::Process sender(
      {python(), "-c",
       "import socket\n"
       "d = (bytes(i * 3 % 251 for i in range(251)) * 40000)[:10000000]\n"
       "s = socket.create_connection(('10.79.0.9', 5000), timeout=30)\n"
       "s.sendall(d)\n"
       "s.close()\n"},
      ns_->name());
  Watchdog watchdog(dev_.get(), std::chrono::seconds(60));
  Crafted c{.port = 5000};
  constexpr uint32_t kISS = 0x7000;
  PacketBatch in, out;
  Bytes got;
  size_t largest = 0, badSums = 0;
  bool fin = false;
  while (!fin) {
    in.Clear();
    base::Error e = dev_->ReadBatch(in);
    ASSERT_FALSE(e) << e.Text() << " after " << got.size() << " bytes; " << sender.Log();
    bool ack = false;
    for (size_t i = 0; i < in.Size(); ++i) {
      auto s = seenTo(in[i], 5000);
      if (!s) continue;
      largest = std::max(largest, in[i].size());
      if (!tcpChecksumOK(in[i])) ++badSums;
      if (s->flags & kSYN) {
        // The peer's port is known only from its SYN. A SYN takes one sequence number, hence the +
        // 1. The MSS of 1360 offered in answer is the MTU of 1400 less 40 bytes of headers.
        c.peer = s->from;
        c.rcv = s->seq + 1;
        out.Append(c.packet(kSYN | kACK, kISS, {}, 1360));
        continue;
      }
      // Only the segment that comes next is taken. Others are dropped but still lead to an
      // acknowledgement of `rcv`, which tells the kernel where to resume.
      if (!s->payload.empty() && s->seq == c.rcv) {
        got.insert(got.end(), s->payload.begin(), s->payload.end());
        c.rcv += static_cast<uint32_t>(s->payload.size());
      }
      // The FIN counts only when all data before it has arrived, and takes one sequence number
      // itself. It may share a packet with the last data, so this check follows the one above.
      if ((s->flags & kFIN) && s->seq + s->payload.size() == c.rcv) {
        c.rcv += 1;
        fin = true;
      }
      ack = ack || !s->payload.empty() || fin;
    }
    // One cumulative acknowledgement per batch covers all its segments. Our own SYN used kISS, so
    // we stay at kISS + 1.
    if (ack) out.Append(c.packet(kACK, kISS + 1));
    if (!out.Empty()) {
      ASSERT_FALSE(dev_->WriteBatch(out));
    }
    out.Clear();
  }
  // The MTU is 1400, so a packet above 1500 bytes can only be a super-packet.
  EXPECT_GT(largest, 1500u) << "no super-packet came out of the device";
  EXPECT_EQ(badSums, 0u);
  ASSERT_EQ(got.size(), kBytes);
  EXPECT_TRUE(got == pattern(kBytes, 3));
  EXPECT_EQ(dev_->Dropped(), 0u);
}

TEST_F(TunOffloadInNamespace, AKernelReceiverGetsCoalescedWritesByteExact) {
  constexpr size_t kBytes = 4'000'000, kSeg = 1300;
  testsupport::TempDir dir;
  const std::string file = dir.File("got");
  testsupport::Process receiver(
      {python(), "-c",
       "import os, socket, sys\n"
       "ls = socket.socket(); ls.bind(('10.79.0.2', 6000)); ls.listen(1); ls.settimeout(30)\n"
       "c, _ = ls.accept(); c.settimeout(30)\n"
       "with open(sys.argv[1] + '.tmp', 'wb') as f:\n"
       "    while True:\n"
       "        b = c.recv(1 << 20)\n"
       "        if not b: break\n"
       "        f.write(b)\n"
       "os.rename(sys.argv[1] + '.tmp', sys.argv[1])\n",
       file},
      ns_->name());
  Watchdog watchdog(dev_.get(), std::chrono::seconds(60));
  const Bytes data = pattern(kBytes, 7);
  Crafted c{.port = 6001, .peer = 6000};
  constexpr uint32_t kISS = 0x9000;
  PacketBatch in, out;
  // Polls first, because ReadBatch alone would wait without limit and this sender has to get back
  // to its resends. False means that nothing came in time or the read failed.
  auto readFor = [&](int ms) {
    in.Clear();
    pollfd p{dev_->Fd(), POLLIN, 0};
    if (::poll(&p, 1, ms) <= 0) return false;
    base::Error e = dev_->ReadBatch(in);
    EXPECT_FALSE(e) << e.Text();
    return !e;
  };
  // Connect: repeat the SYN until the listener is up and answers.
  bool connected = false;
  uint32_t window = 0;
  const auto connectBy = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!connected && std::chrono::steady_clock::now() < connectBy) {
    out.Clear();
    out.Append(c.packet(kSYN, kISS, {}, 1360));
    ASSERT_FALSE(dev_->WriteBatch(out));
    if (!readFor(200)) continue;
    for (size_t k = 0; k < in.Size(); ++k) {
      auto s = seenTo(in[k], 6001);
      if (s && (s->flags & (kSYN | kACK)) == (kSYN | kACK) && s->ack == kISS + 1) {
        c.rcv = s->seq + 1;
        window = s->window;
        connected = true;
      }
    }
    // A refusal arrives at once, so without this pause the loop would flood the namespace with
    // SYNs.
    if (!connected) std::this_thread::sleep_for(100ms);  // refused: not listening yet
  }
  ASSERT_TRUE(connected) << receiver.Log();
  // Send a window's worth of segments per batch; go back to the first
  // unacknowledged byte when nothing moves for a while.
  const uint32_t base = kISS + 1;
  // Offsets into `data`, not sequence numbers: the first unacknowledged byte and the next to send.
  // Adding `base` gives the number on the wire.
  size_t una = 0, nxt = 0;
  auto lastMove = std::chrono::steady_clock::now();
  out.Clear();
  out.Append(c.packet(kACK, base));
  ASSERT_FALSE(dev_->WriteBatch(out));
  while (una <= kBytes) {
    out.Clear();
    while (nxt < kBytes && nxt - una < window) {
      // The loop condition keeps the last term above 0. A window of 64240 with nothing outstanding
      // is filled by 49 segments of 1300 bytes and one of 540.
      const size_t len = std::min({kSeg, kBytes - nxt, window - (nxt - una)});
      const bool lastOfBatch = nxt + len == kBytes || nxt + len - una >= window;
      out.Append(c.packet(kACK | (lastOfBatch ? kPSH : 0), base + uint32_t(nxt),
                          std::span<const uint8_t>(data).subspan(nxt, len)));
      nxt += len;
    }
    // Sent once all data is acknowledged, and again in each round until the FIN is acknowledged
    // too, which moves `una` to kBytes + 1 and ends the loop.
    if (nxt == kBytes && una == kBytes) out.Append(c.packet(kFIN | kACK, base + uint32_t(kBytes)));
    if (!out.Empty()) {
      ASSERT_FALSE(dev_->WriteBatch(out));
    }
    if (readFor(100)) {
      for (size_t k = 0; k < in.Size(); ++k) {
        auto s = seenTo(in[k], 6001);
        if (!s || !(s->flags & kACK)) continue;
        ASSERT_FALSE(s->flags & kRST) << "the receiver reset the connection";
        // Unsigned: an acknowledgement below `base` wraps to a huge value, which the upper bound
        // below rejects.
        const size_t acked = s->ack - base;
        if (acked > una && acked <= kBytes + 1) {
          una = acked;
          lastMove = std::chrono::steady_clock::now();
        }
        // Taken from repeated acknowledgements too: a full receiver reopens its window without
        // acknowledging anything new.
        window = s->window;
      }
    }
    // `lastMove` is reset as well, so a stall causes one resend per 300 ms and not one per round.
    if (std::chrono::steady_clock::now() - lastMove > std::chrono::milliseconds(300)) {
      nxt = std::min(una, kBytes);  // resend what is outstanding
      lastMove = std::chrono::steady_clock::now();
    }
  }
  EXPECT_GT(dev_->SuperPacketsWritten(), 0u);
  std::string got;
  // The receiver renames its file into place only after the end of the stream, so once the name
  // exists the content is complete.
  for (int i = 0; i < 100 && got.size() != kBytes; ++i) {
    std::ifstream f(file, std::ios::binary);
    if (f) got.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    if (got.size() != kBytes) std::this_thread::sleep_for(100ms);
  }
  ASSERT_EQ(got.size(), kBytes) << receiver.Log();
  // Compared as uint8_t because char may be signed: the byte 250 would read as -6.
  EXPECT_TRUE(std::equal(got.begin(), got.end(), data.begin(), [](char a, uint8_t b) { return uint8_t(a) == b; }));
}

TEST(TunDevice, OffloadModeReadsOnlyInBatches) {
  if (std::string why = testsupport::NamespaceSupportMissing(); !why.empty()) {
    GTEST_SKIP() << "TUN test needs " << why;
  }
  auto d = Device::Open("", 0, {.offload = true});
  ASSERT_TRUE(d) << d.error().Text();
  EXPECT_TRUE((*d)->Offload());
  std::vector<uint8_t> buf(1500);
  // Must fail at once: nothing would wake it, as the closer starts only later.
  EXPECT_TRUE((*d)->Read(buf).err);
  PacketBatch b;
  std::thread closer([&] {
    std::this_thread::sleep_for(50ms);
    (*d)->Close();
  });
  EXPECT_TRUE(base::errors::Is((*d)->ReadBatch(b), base::ErrClosed()));
  closer.join();
}

}  // namespace
}  // namespace tun
