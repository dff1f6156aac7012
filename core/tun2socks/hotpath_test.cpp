// The tunnel's per-packet work allocates nothing: Write of an IPv4 packet
// of an established flow, the stack's output through writeTunOutput, and an
// IPv6 refusal with its answer.
#include <gtest/gtest.h>

#include <thread>

#include "core/tun2socks/tunnel.h"
#include "packetstack/testpkt.h"
#include "tests/support/alloc_counter.h"
#include "platform/base/sync.h"

namespace tun2socks {
namespace {

using namespace std::chrono_literals;
using core::testpkt::AP;
using core::testpkt::Bytes;

// Counts what it is given; keeps nothing.
class CountingWriter : public TunWriter {
 public:
  base::Error Close() override { return {}; }
  base::IoResult Write(std::span<const uint8_t> p) override {
    packets.fetch_add(1);
    return {p.size(), {}};
  }
  std::atomic<size_t> packets{0};
};

// A proxy socket that swallows datagrams and never answers.
class SinkSocket : public base::PacketSocket {
 public:
  explicit SinkSocket(std::atomic<size_t>* sent) : sent_(sent) {}
  base::ReadFromResult ReadFrom(std::span<uint8_t>) override {
    std::unique_lock lk(mu_);
    for (;;) {
      if (closed_) return {0, {}, base::ErrClosed()};
      if (deadline_ && base::Now() >= *deadline_) return {0, {}, base::ErrTimeout()};
      if (deadline_) {
        cv_.wait_until(lk, *deadline_);
      } else {
        cv_.wait(lk);
      }
    }
  }
  base::IoResult WriteTo(std::span<const uint8_t> data, const base::AddrPort&) override {
    sent_->fetch_add(1);
    return {data.size(), {}};
  }
  base::Error Close() override {
    std::lock_guard lk(mu_);
    closed_ = true;
    cv_.notify_all();
    return {};
  }
  base::NetAddr LocalAddr() const override { return {"udp", "127.0.0.1:1"}; }
  base::Error SetReadDeadline(base::Deadline d) override {
    std::lock_guard lk(mu_);
    deadline_ = d;
    cv_.notify_all();
    return {};
  }
  base::Error SetWriteDeadline(base::Deadline) override { return {}; }

 private:
  std::atomic<size_t>* sent_;
  std::mutex mu_;
  base::CondVar cv_;
  bool closed_ = false;
  base::Deadline deadline_;
};

TEST(HotPath, PacketsThroughTheTunnelAllocateNothing) {
  std::atomic<size_t> sent{0};
  auto sd = std::make_shared<config::StreamDialer>();
  sd->Dial = [](const base::Context&, std::string_view) -> base::Result<base::StreamConnPtr> {
    return base::NewError("no streams");
  };
  auto pl = std::make_shared<config::PacketListener>(
      config::ConnectionProviderInfo{config::ConnType::kTunneled, "proxy.test:1"},
      std::make_shared<config::FuncPacketSocketListener>(
          [&sent](const base::Context&) -> base::Result<base::PacketSocketPtr> {
            return base::PacketSocketPtr(std::make_shared<SinkSocket>(&sent));
          }));
  auto client = std::make_shared<vestrel::Client>(sd, pl);
  auto writer = std::make_shared<CountingWriter>();
  auto r = ConnectVestrelTunnel(writer, client, true);
  ASSERT_FALSE(r.Error) << r.Error->Error();
  TunnelPtr t = r.Tunnel;

  const base::AddrPort app = AP("10.0.0.2:7000"), dst = AP("10.0.0.99:9999");
  const Bytes datagram = core::testpkt::udpPacket(app, dst, Bytes(100, 'd'));
  ASSERT_FALSE(t->Write(datagram).err);
  for (int i = 0; i < 5000 && sent.load() == 0; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_GT(sent.load(), 0u);

  const Bytes echo = core::testpkt::icmpEcho(AP("10.0.0.2:0"), AP("10.0.0.1:0"), 7, 1);
  const Bytes v6syn =
      core::testpkt::tcpPacket(AP("[fd00::2]:5000"), AP("[2001:db8::1]:443"), core::testpkt::SYN, 1, 0);
  // The first round warms every pool; the second is counted.
  base::IoResult a, b, c;
  size_t before = 0;
  for (int round = 0; round < 2; ++round) {
    before = writer->packets.load();
    testsupport::CountAllocs(round == 1);
    a = t->Write(datagram);
    b = t->Write(echo);
    c = t->Write(v6syn);
    testsupport::CountAllocs(false);
  }
  EXPECT_EQ(testsupport::CountedAllocs(), 0u);
  EXPECT_FALSE(a.err);
  EXPECT_FALSE(b.err);
  EXPECT_FALSE(c.err);
  EXPECT_GE(writer->packets.load() - before, 2u);  // the echo reply and the reset
  t->Disconnect();
}

}  // namespace
}  // namespace tun2socks
