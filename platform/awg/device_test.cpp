#include "platform/awg/device.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <algorithm>
#include <random>
#include <thread>

#include "platform/awg/awg_testing.h"
#include "platform/awg/bind.h"
#include "platform/awg/replay.h"

namespace awg {
namespace {

using namespace std::chrono_literals;
using testing::ChanTun;
using testing::MemBind;
using testing::MemNetwork;
using testing::UDPPacket;

struct KeyPair {
  Key32 priv, pub;
  std::string privHex, pubHex;
};
KeyPair newKeys() {
  KeyPair k;
  randombytes_buf(k.priv.data(), 32);
  k.pub = PublicKeyOf(k.priv);
  char h[65];
  sodium_bin2hex(h, sizeof h, k.priv.data(), 32);
  k.privHex = h;
  sodium_bin2hex(h, sizeof h, k.pub.data(), 32);
  k.pubHex = h;
  return k;
}

struct Captured {
  std::mutex mu;
  std::vector<std::string> lines;
  Logger logger() {
    auto put = [this](std::string_view f, fmt::format_args a) {
      std::lock_guard lk(mu);
      lines.push_back(fmt::vformat(f, a));
    };
    return Logger{put, put};
  }
  bool has(std::string_view s) {
    std::lock_guard lk(mu);
    for (auto& l : lines) {
      if (l.find(s) != std::string::npos) return true;
    }
    return false;
  }
};

// Two devices on an in-memory network: a (10.9.0.2) dials b (10.9.0.1).
struct Pair {
  std::shared_ptr<MemNetwork> net = std::make_shared<MemNetwork>();
  base::AddrPort addrA = *base::AddrPort::Parse("192.0.2.2:40000");
  base::AddrPort addrB = *base::AddrPort::Parse("192.0.2.1:51820");
  std::shared_ptr<ChanTun> tunA = std::make_shared<ChanTun>(), tunB = std::make_shared<ChanTun>();
  std::shared_ptr<MemBind> bindA = std::make_shared<MemBind>(net, addrA), bindB = std::make_shared<MemBind>(net, addrB);
  Captured logA, logB;
  KeyPair ka = newKeys(), kb = newKeys();
  std::shared_ptr<Device> a, b;

  explicit Pair(Timings t = {}, const std::string& obfs = "", const std::string& obfsB = "<same>") {
    a = Device::Create(tunA, bindA, logA.logger(), t);
    b = Device::Create(tunB, bindB, logB.logger(), t);
    std::string ob = obfsB == "<same>" ? obfs : obfsB;
    EXPECT_FALSE(a->IpcSet("private_key=" + ka.privHex + "\n" + obfs + "public_key=" + kb.pubHex +
                           "\nendpoint=" + addrB.String() + "\nallowed_ip=10.9.0.0/24\n"));
    EXPECT_FALSE(b->IpcSet("private_key=" + kb.privHex + "\nlisten_port=51820\n" + ob + "public_key=" + ka.pubHex +
                           "\nallowed_ip=10.9.0.2/32\n"));
    EXPECT_FALSE(a->Up());
    EXPECT_FALSE(b->Up());
  }
  ~Pair() {
    a->Close();
    b->Close();
  }
  // Sends one packet a -> b and waits for it.
  bool ping(std::vector<uint8_t> payload = {1, 2, 3}, std::chrono::milliseconds wait = 2s) {
    auto pkt = UDPPacket({10, 9, 0, 2}, {10, 9, 0, 1}, payload);
    tunA->Inject(pkt);
    auto got = tunB->Received(wait);
    return got && *got == pkt;
  }
  std::string get(Device& d, std::string_view key) {
    auto doc = d.IpcGet();
    if (!doc) return "";
    size_t p = doc->find(std::string(key) + "=");
    if (p == std::string::npos) return "";
    size_t e = doc->find('\n', p);
    return doc->substr(p + key.size() + 1, e - p - key.size() - 1);
  }
};

TEST(Device, HandshakeAndDataBothWays) {
  Pair p;
  ASSERT_TRUE(p.ping());
  // The reply goes back over the session the responder confirmed.
  auto back = UDPPacket({10, 9, 0, 1}, {10, 9, 0, 2}, {9, 9});
  p.tunB->Inject(back);
  auto got = p.tunA->Received(2s);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, back);
  EXPECT_TRUE(p.logA.has("Sending handshake initiation"));
  EXPECT_TRUE(p.logA.has("Received handshake response"));
  EXPECT_TRUE(p.logB.has("Received handshake initiation"));
  EXPECT_NE(p.get(*p.a, "last_handshake_time_sec"), "0");
  EXPECT_NE(p.get(*p.b, "rx_bytes"), "0");
  // A larger packet, padded on the wire to a multiple of 16.
  ASSERT_TRUE(p.ping(std::vector<uint8_t>(1300, 0xab)));
}

TEST(Device, DropsReplaysForgeriesAndForeignSources) {
  Pair p;
  ASSERT_TRUE(p.ping());
  // Replaying the last transport datagram a sent is dropped.
  MemNetwork::Datagram last;
  {
    std::lock_guard lk(p.net->mu);
    for (auto& d : p.net->log) {
      if (d.from == p.addrA && d.data.size() > 32 && LE32(d.data.data()) == kMsgTransport) last = d;
    }
  }
  ASSERT_FALSE(last.data.empty());
  p.net->deliver(last);
  EXPECT_FALSE(p.tunB->Received(200ms));
  // A flipped byte fails authentication.
  auto forged = last;
  forged.data.back() ^= 1;
  forged.data[8] ^= 0x40;  // a fresh counter, so only the tag can refuse it
  p.net->deliver(forged);
  EXPECT_FALSE(p.tunB->Received(200ms));
  // A source outside a's allowed IPs at b is dropped.
  p.tunA->Inject(UDPPacket({10, 9, 0, 7}, {10, 9, 0, 1}, {1}));
  EXPECT_FALSE(p.tunB->Received(300ms));
  EXPECT_TRUE(p.logB.has("unallowed source IP"));
  // A handshake initiation with a bad mac1 is refused before any key work.
  std::vector<uint8_t> junk(kInitiationSize, 0);
  PutLE32(junk.data(), kMsgInitiation);
  p.net->deliver({p.addrA, p.addrB, junk});
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(p.logB.has("Invalid MAC1"));
  ASSERT_TRUE(p.ping());
}

TEST(Device, ObfuscationOnTheWire) {
  const std::string obfs =
      "jc=4\njmin=40\njmax=70\ns1=15\ns2=25\ns3=35\ns4=45\nh1=100000-100100\nh2=200000\nh3=300000-300009\n"
      "h4=400000-400999\ni1=<b 0xfeedface><c><r 8>\ni2=<rd 6>\n";
  Pair p({}, obfs);
  ASSERT_TRUE(p.ping());
  ASSERT_TRUE(p.ping(std::vector<uint8_t>(700, 1)));
  std::vector<MemNetwork::Datagram> fromA, fromB;
  {
    std::lock_guard lk(p.net->mu);
    for (auto& d : p.net->log) (d.from == p.addrA ? fromA : fromB).push_back(d);
  }
  // a: i1, i2, four junk datagrams, then the padded initiation.
  ASSERT_GE(fromA.size(), 7u);
  EXPECT_EQ(fromA[0].data.size(), 4u + 4 + 8);
  EXPECT_EQ(std::vector<uint8_t>(fromA[0].data.begin(), fromA[0].data.begin() + 4),
            (std::vector<uint8_t>{0xfe, 0xed, 0xfa, 0xce}));
  EXPECT_EQ(fromA[1].data.size(), 6u);
  for (uint8_t c : fromA[1].data) EXPECT_TRUE(std::isdigit(c));
  for (int k = 2; k < 6; k++) {
    EXPECT_GE(fromA[k].data.size(), 40u);
    EXPECT_LE(fromA[k].data.size(), 70u);
  }
  ASSERT_EQ(fromA[6].data.size(), 15 + kInitiationSize);
  uint32_t h1 = LE32(fromA[6].data.data() + 15);
  EXPECT_GE(h1, 100000u);
  EXPECT_LE(h1, 100100u);
  // b: the padded response with its fixed header.
  ASSERT_GE(fromB.size(), 1u);
  ASSERT_EQ(fromB[0].data.size(), 25 + kResponseSize);
  EXPECT_EQ(LE32(fromB[0].data.data() + 25), 200000u);
  // Transport datagrams: 45 bytes of padding, then a header of h4's range.
  int transports = 0;
  for (auto& d : fromA) {
    if (d.data.size() < 45 + kTransportMinSize) continue;
    uint32_t h = LE32(d.data.data() + 45);
    if (h >= 400000 && h <= 400999) {
      transports++;
      EXPECT_EQ((d.data.size() - 45 - 32) % 16, 0u);
    }
  }
  EXPECT_GE(transports, 2);
  // Nothing on the wire carries a plain WireGuard type in its first bytes.
  for (auto& d : fromA) {
    if (d.data.size() >= 4) {
      EXPECT_GT(LE32(d.data.data()), 4u);
    }
  }
}

TEST(Device, MismatchedObfuscationNeverConnects) {
  Timings t;
  t.rekeyTimeout = 100ms;
  t.maxHandshakeAttempts = 2;
  t.jitter = false;
  Pair p(t, "s1=10\n", "s1=11\n");
  EXPECT_FALSE(p.ping({1}, 800ms));
  EXPECT_TRUE(p.logA.has("Handshake did not complete after 0 seconds, retrying (try 2)"));
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(p.logA.has("Handshake did not complete after 3 attempts, giving up"));
}

TEST(Device, CookieReplyUnderLoad) {
  Timings t;
  t.underLoadPerSecond = 0;  // every handshake message finds b under load
  t.rekeyTimeout = 150ms;
  t.jitter = false;
  Pair p(t, "s3=9\nh3=77\n");
  // The first initiation gets a cookie reply; the retry carries mac2 and wins.
  ASSERT_TRUE(p.ping({1}, 3s));
  bool sawCookie = false;
  std::lock_guard lk(p.net->mu);
  for (auto& d : p.net->log) {
    if (d.from == p.addrB && d.data.size() == 9 + kCookieReplySize && LE32(d.data.data() + 9) == 77) sawCookie = true;
  }
  EXPECT_TRUE(sawCookie);
}

TEST(Device, CookiesDisabledStillChecksMac1) {
  Timings t;
  t.underLoadPerSecond = 0;
  Pair p(t, "disable_cookies=true\n");
  ASSERT_TRUE(p.ping());
  std::vector<uint8_t> junk(kInitiationSize, 0);
  PutLE32(junk.data(), kMsgInitiation);
  p.net->deliver({p.addrA, p.addrB, junk});
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(p.logB.has("Invalid MAC1"));
}

TEST(Device, UAPISetRefusals) {
  auto tun = std::make_shared<ChanTun>();
  auto net = std::make_shared<MemNetwork>();
  Captured log;
  auto d = Device::Create(tun, std::make_shared<MemBind>(net, *base::AddrPort::Parse("192.0.2.9:1")), log.logger());
  KeyPair k = newKeys();
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"bogus=1\n", "invalid UAPI device key: bogus"},
      {"private_key=" + k.privHex.substr(2) + "\n", "failed to parse private_key: invalid key"},
      {"jc=x\n", "failed to parse jc: invalid value \"x\""},
      {"s1=70000\n", "failed to parse s1: invalid value \"70000\""},
      {"s4=65000\n", "s4 does not fit one datagram"},
      {"h1=5-4\n", "failed to parse h1: invalid value \"5-4\""},
      {"h1=2\n", "header values of h1 and h2 overlap"},
      {"i1=<r -1>\n", "failed to parse i1: bad tag: bad length"},
      {"header_protection_key=" + k.privHex + "\n", "failed to set header_protection_key: not supported by this device"},
      {"random_trailers=true\n", "failed to set random_trailers: not supported by this device"},
      {"public_key=" + k.pubHex + "\nendpoint=host.test:1\n", "failed to set endpoint host.test:1: not an IP address and port"},
      {"public_key=" + k.pubHex + "\nallowed_ip=\n", "failed to set allowed ip: invalid prefix \"\""},
      {"public_key=" + k.pubHex + "\nbogus=1\n", "invalid UAPI peer key: bogus"},
      {"public_key=" + k.pubHex + "\nprotocol_version=2\n", "invalid protocol version: 2"},
      {"noequals\n", "failed to parse line: no '=' in \"noequals\""},
  };
  for (const auto& [doc, want] : cases) {
    base::Error e = d->IpcSet(doc);
    ASSERT_TRUE(e) << doc;
    EXPECT_EQ(e.Text(), want);
    EXPECT_EQ(e.Text().find(k.privHex), std::string::npos);
  }
  // A refused obfuscation document leaves the earlier values in force.
  ASSERT_FALSE(d->IpcSet("jc=3\njmin=1\njmax=70000\n"));
  EXPECT_TRUE(d->IpcSet("jc=5\nh1=2\n"));
  auto doc = d->IpcGet();
  ASSERT_TRUE(doc);
  EXPECT_NE(doc->find("jc=3\njmin=1\njmax=65507\n"), std::string::npos) << *doc;
  d->Close();
}

TEST(Device, UAPIGetAndPeerSections) {
  Pair p;
  ASSERT_FALSE(p.a->IpcSet("public_key=" + p.kb.pubHex + "\nupdate_only=true\npersistent_keepalive_interval=25\n"));
  KeyPair other = newKeys();
  ASSERT_FALSE(p.a->IpcSet("public_key=" + other.pubHex + "\nupdate_only=true\nallowed_ip=10.10.0.0/16\n"));
  auto doc = p.a->IpcGet();
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->find(other.pubHex), std::string::npos) << "update_only must not create a peer";
  EXPECT_NE(doc->find("private_key=" + p.ka.privHex + "\n"), std::string::npos);
  EXPECT_NE(doc->find("public_key=" + p.kb.pubHex + "\nprotocol_version=1\nendpoint=192.0.2.1:51820\n"),
            std::string::npos);
  EXPECT_NE(doc->find("persistent_keepalive_interval=25\nallowed_ip=10.9.0.0/24\n"), std::string::npos) << *doc;
  ASSERT_FALSE(p.a->IpcSet("public_key=" + p.kb.pubHex + "\nremove=true\n"));
  doc = p.a->IpcGet();
  EXPECT_EQ(doc->find(p.kb.pubHex), std::string::npos);
}

TEST(Device, CloseWipesAndStops) {
  Pair p;
  ASSERT_TRUE(p.ping());
  p.a->SendKeepalivesToPeersWithCurrentKeypair();
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(p.logB.has("Receiving keepalive packet"));
  p.a->Close();
  EXPECT_TRUE(p.a->IsClosed());
  EXPECT_FALSE(p.a->IpcGet().ok());
  p.a->Close();  // a second close does nothing
}

TEST(Device, BurstLeavesTogetherAndInOrder) {
  Pair p;
  ASSERT_TRUE(p.ping());
  std::vector<std::vector<uint8_t>> burst;
  for (int i = 0; i < 100; i++) {
    std::vector<uint8_t> payload(40 + (i * 37) % 1200, uint8_t(i));
    burst.push_back(UDPPacket({10, 9, 0, 2}, {10, 9, 0, 1}, payload));
  }
  int before = p.bindA->sendCalls.load();
  p.tunA->InjectAll(burst);
  for (int i = 0; i < 100; i++) {
    auto got = p.tunB->Received(2s);
    ASSERT_TRUE(got) << "packet " << i;
    EXPECT_EQ(*got, burst[i]) << "packet " << i;
  }
  // Packets that wait together are sealed together and leave in few sends.
  EXPECT_LE(p.bindA->sendCalls.load() - before, 10);
}

// The index a test packet carries in its first two payload bytes.
int packetIndex(const std::vector<uint8_t>& pkt) { return pkt.size() < 30 ? -1 : (pkt[28] << 8) | pkt[29]; }

std::vector<uint8_t> indexedPacket(int i) {
  std::vector<uint8_t> payload(2 + size_t(i * 37) % 900, uint8_t(i));
  payload[0] = uint8_t(i >> 8);
  payload[1] = uint8_t(i);
  return UDPPacket({10, 9, 0, 2}, {10, 9, 0, 1}, payload);
}

// a's transport datagrams on the wire, in the order they were sent.
std::vector<MemNetwork::Datagram> transportFromA(Pair& p) {
  std::vector<MemNetwork::Datagram> out;
  std::lock_guard lk(p.net->mu);
  for (auto& d : p.net->log) {
    if (d.from == p.addrA && d.data.size() >= 32 && LE32(d.data.data()) == kMsgTransport) out.push_back(d);
  }
  return out;
}

TEST(Device, ParallelSealingSendsCountersInOrder) {
  Timings t;
  t.cryptoWorkers = 3;
  Pair p(t);
  ASSERT_TRUE(p.ping());
  const int kPackets = 1500;
  std::vector<std::vector<uint8_t>> pkts;
  for (int i = 0; i < kPackets; i++) pkts.push_back(indexedPacket(i));
  p.tunA->InjectAll(pkts);
  for (int i = 0; i < kPackets; i++) {
    auto got = p.tunB->Received(3s);
    ASSERT_TRUE(got) << "packet " << i;
    ASSERT_EQ(packetIndex(*got), i);
    ASSERT_EQ(*got, pkts[size_t(i)]);
  }
  // Sealed on several workers, sent in counter order, with no counter
  // skipped.
  auto wire = transportFromA(p);
  ASSERT_GE(wire.size(), size_t(kPackets));
  for (size_t i = 1; i < wire.size(); i++) {
    ASSERT_EQ(LE64(wire[i].data.data() + 8), LE64(wire[i - 1].data.data() + 8) + 1) << "datagram " << i;
  }
}

TEST(Device, ParallelOpeningKeepsArrivalOrderAndTheReplayWindow) {
  Timings t;
  t.cryptoWorkers = 3;
  Pair p(t);
  ASSERT_TRUE(p.ping());
  // a seals more packets than the window holds; none reaches b yet.
  const size_t before = transportFromA(p).size();
  p.net->filter = [&](const MemNetwork::Datagram& d) {
    return !(d.from == p.addrA && d.data.size() >= 32 && LE32(d.data.data()) == kMsgTransport);
  };
  const int kPackets = 2200;
  std::vector<std::vector<uint8_t>> pkts;
  for (int i = 0; i < kPackets; i++) pkts.push_back(indexedPacket(i));
  p.tunA->InjectAll(pkts);
  std::vector<MemNetwork::Datagram> sealed;
  for (int tries = 0; tries < 300 && sealed.size() < size_t(kPackets); tries++) {
    std::this_thread::sleep_for(10ms);
    auto all = transportFromA(p);
    sealed.assign(all.begin() + long(before), all.end());
  }
  ASSERT_EQ(sealed.size(), size_t(kPackets));
  {
    std::lock_guard lk(p.net->mu);
    p.net->filter = nullptr;
  }
  auto counterOf = [&](size_t k) { return LE64(sealed[k].data.data() + 8); };
  // b hands exactly these packets to its tunnel, in this order.
  auto expectDelivered = [&](const std::vector<size_t>& want, const char* extra) {
    for (size_t k : want) {
      auto got = p.tunB->Received(3s);
      ASSERT_TRUE(got) << "packet " << k;
      ASSERT_EQ(packetIndex(*got), int(k));
    }
    EXPECT_FALSE(p.tunB->Received(200ms)) << extra;
  };
  std::mt19937 rng(7);

  // The newest hundred, shuffled, each repeated a few datagrams later, all
  // waiting at once: every packet arrives once, in the order of its first
  // copy, though the copies are opened in parallel.
  std::vector<size_t> newest;
  for (size_t k = 2100; k < 2200; k++) newest.push_back(k);
  std::shuffle(newest.begin(), newest.end(), rng);
  std::vector<MemNetwork::Datagram> run;
  for (size_t j = 0; j < newest.size(); j++) {
    run.push_back(sealed[newest[j]]);
    if (j >= 3) run.push_back(sealed[newest[j - 3]]);
  }
  p.net->inject(run);
  expectDelivered(newest, "a replayed copy was delivered");

  // Older ones, shuffled: exactly those at most the window behind the
  // newest counter seen get through, in arrival order.
  const uint64_t newestCounter = counterOf(2199);
  std::vector<size_t> older;
  for (size_t k = 100; k < 200; k++) older.push_back(k);
  std::shuffle(older.begin(), older.end(), rng);
  run.clear();
  std::vector<size_t> expected;
  for (size_t k : older) {
    run.push_back(sealed[k]);
    if (newestCounter - counterOf(k) <= kReplayWindow) expected.push_back(k);
  }
  // The window's edge lies inside this range: some go through, some not.
  ASSERT_FALSE(expected.empty());
  ASSERT_LT(expected.size(), older.size());
  p.net->inject(run);
  expectDelivered(expected, "a packet beyond the window was delivered");
  ASSERT_TRUE(p.ping());
}

TEST(Bind, SegmentedSendArrivesAsDatagrams) {
  UDPBind tx, rx;
  ASSERT_TRUE(tx.Open(0).ok());
  auto port = rx.Open(0);
  ASSERT_TRUE(port.ok());
  const base::AddrPort to{*base::IPAddr::Parse("127.0.0.1"), *port};
  // Ten equal datagrams back to back and a shorter last one (one segmented
  // run), then one that lies elsewhere.
  std::vector<uint8_t> arena;
  std::vector<size_t> sizes;
  for (int i = 0; i < 11; i++) {
    size_t n = i < 10 ? 1000 : 300;
    for (size_t k = 0; k < n; k++) arena.push_back(uint8_t(i * 7 + k));
    sizes.push_back(n);
  }
  std::vector<uint8_t> apart(77, 0xee);
  std::vector<std::span<const uint8_t>> dgrams;
  size_t at = 0;
  for (size_t n : sizes) {
    dgrams.emplace_back(arena.data() + at, n);
    at += n;
  }
  dgrams.emplace_back(apart);
  base::Error e = tx.Send(dgrams, to);
  ASSERT_TRUE(!e || IsOffloadOffNotice(e)) << e.Text();
  std::vector<std::vector<uint8_t>> store(16, std::vector<uint8_t>(65536));
  std::vector<std::span<uint8_t>> bufs(store.begin(), store.end());
  std::vector<std::vector<uint8_t>> got;
  std::vector<Bind::Received> res;
  while (got.size() < dgrams.size()) {
    ASSERT_FALSE(rx.ReceiveBatch(bufs, res));
    for (const auto& r : res) got.emplace_back(r.data.begin(), r.data.end());
  }
  ASSERT_EQ(got.size(), dgrams.size());
  for (size_t i = 0; i < dgrams.size(); i++) {
    EXPECT_EQ(got[i], std::vector<uint8_t>(dgrams[i].begin(), dgrams[i].end())) << "datagram " << i;
  }
  tx.Close();
  rx.Close();
}

}  // namespace
}  // namespace awg

namespace awg {
namespace {

// A bind that keeps the size of each send and answers each with the error
// scripted for it.
class ScriptedBind : public Bind {
 public:
  base::Result<uint16_t> Open(uint16_t) override { return uint16_t(1); }
  base::ReadFromResult Receive(std::span<uint8_t>) override { return {0, {}, base::ErrClosed()}; }
  base::Error Send(std::span<const std::span<const uint8_t>> dgrams, const base::AddrPort&) override {
    size_t call = sizes.size();
    sizes.push_back(dgrams.size());
    return call < answers.size() ? answers[call] : base::Error();
  }
  base::Error Close() override { return {}; }
  std::vector<base::Error> answers;
  std::vector<size_t> sizes;
};

TEST(SendInBatches, SplitsNoticesAndFailures) {
  const base::Error notice(std::make_shared<OffloadOffError>("0.0.0.0:1", base::Error()));
  const base::Error failed = base::NewError("sendmmsg: no buffer space");
  const base::Error failedResend(std::make_shared<OffloadOffError>("0.0.0.0:1", failed));
  struct Case {
    size_t burst;
    std::vector<base::Error> answers;
    std::vector<size_t> wantSends;
    std::vector<int> counted;  // batches whose bytes count
    std::string wantErr;
  };
  const std::vector<Case> cases = {
      {1, {}, {1}, {0}, ""},
      {128, {}, {128}, {0}, ""},
      {129, {}, {128, 1}, {0, 1}, ""},
      {300, {}, {128, 128, 44}, {0, 1, 2}, ""},
      // The bind turned offload off during the second batch and resent it:
      // the third still goes, the second's bytes are not counted.
      {300, {{}, notice}, {128, 128, 44}, {0, 2}, notice.Text()},
      // Any other failure ends the burst.
      {300, {failed}, {128}, {}, failed.Text()},
      {300, {{}, failedResend}, {128, 128}, {0}, failedResend.Text()},
  };
  for (const auto& c : cases) {
    ScriptedBind bind;
    bind.answers = c.answers;
    std::vector<std::vector<uint8_t>> store;
    std::vector<std::span<const uint8_t>> dgrams;
    for (size_t i = 0; i < c.burst; i++) store.emplace_back(100 + i % 7, uint8_t(i));
    for (auto& d : store) dgrams.emplace_back(d);
    std::atomic<uint64_t> sent{0};
    base::Error e = SendInBatches(bind, dgrams, *base::AddrPort::Parse("192.0.2.1:51820"), sent);
    uint64_t want = 0;
    for (int b : c.counted) {
      for (size_t i = size_t(b) * 128; i < std::min(c.burst, size_t(b + 1) * 128); i++) want += store[i].size();
    }
    SCOPED_TRACE(::testing::Message() << c.burst << " datagrams, " << c.answers.size() << " scripted answers");
    EXPECT_EQ(bind.sizes, c.wantSends);
    EXPECT_EQ(sent.load(), want);
    EXPECT_EQ(e ? e.Text() : "", c.wantErr);
  }
}

// A peer with no endpoint yet cannot be sent to, whatever the burst.
TEST(Device, NoKnownEndpointForPeer) {
  auto tun = std::make_shared<ChanTun>();
  auto net = std::make_shared<MemNetwork>();
  Captured log;
  auto d = Device::Create(tun, std::make_shared<MemBind>(net, *base::AddrPort::Parse("192.0.2.9:1")), log.logger());
  KeyPair a = newKeys(), b = newKeys();
  ASSERT_FALSE(d->IpcSet("private_key=" + a.privHex + "\npublic_key=" + b.pubHex + "\nallowed_ip=10.9.0.0/24\n"));
  ASSERT_FALSE(d->Up());
  tun->Inject(UDPPacket({10, 9, 0, 2}, {10, 9, 0, 1}, {1, 2, 3}));
  bool said = false;
  for (int i = 0; i < 300 && !said; i++) {
    said = log.has("Failed to send handshake initiation: no known endpoint for peer");
    if (!said) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(said);
  d->Close();
}

}  // namespace
}  // namespace awg
