/*
 * Runs networks end to end inside one process, with threads carrying packets between them in place
 * of a tunnel. What a socket of one network sends comes out of that network's Read and is written
 * into the other, so UDP, refused TCP and DNS lookups cross the packet path of both. Two tests use
 * a lone network instead, one that nobody reads and one that is read slowly, to reach the dial
 * timeout and the sender's wait for queue room. A pump ends when the network it reads is closed,
 * so networks are closed before their threads are joined.
 */
#include "platform/awg/netstack/net.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/awg/netstack/dns.h"

namespace awg {
namespace {

using namespace std::chrono_literals;

// Two networks whose packets are carried to each other.
struct Wire {
  std::shared_ptr<Net> a, b;
  std::thread ab, ba;
  Wire() {
    a = *Net::CreateNetTUNTuned({*base::IPAddr::Parse("10.0.0.1"), *base::IPAddr::Parse("fd00::1")},
                                {*base::IPAddr::Parse("10.0.0.2")}, 1280, {4, 64, 64, 128});
    b = *Net::CreateNetTUNTuned({*base::IPAddr::Parse("10.0.0.2"), *base::IPAddr::Parse("fd00::2")}, {}, 1280, {});
    ab = std::thread([this] { pump(*a, *b); });
    ba = std::thread([this] { pump(*b, *a); });
  }
  ~Wire() {
    // A pump leaves its loop only when Read fails, so both networks are closed before either join;
    // joining first would hang.
    a->Close();
    b->Close();
    ab.join();
    ba.join();
  }
  static void pump(Net& from, Net& to) {
    std::vector<uint8_t> buf(65536);
    while (true) {
      auto r = from.Read(buf);
      if (r.err) return;
      // The result of Write is ignored: a pump whose target has already closed keeps draining its
      // source until that closes too.
      to.Write({buf.data(), r.n});
    }
  }
};

TEST(Net, UDPBothFamilies) {
  Wire w;
  for (const char* pair : {"10.0.0.1|10.0.0.2", "fd00::1|fd00::2"}) {
    std::string s(pair);
    auto la = *base::IPAddr::Parse(s.substr(0, s.find('|')));
    auto lb = *base::IPAddr::Parse(s.substr(s.find('|') + 1));
    auto sa = w.a->ListenUDPAddrPort({la, 0});
    auto sb = w.b->ListenUDPAddrPort({lb, 5353});
    ASSERT_TRUE(sa.ok() && sb.ok());
    std::vector<uint8_t> msg = {1, 2, 3, 4};
    ASSERT_FALSE((*sa)->WriteTo(msg, {lb, 5353}).err);
    std::vector<uint8_t> buf(100);
    (*sb)->SetReadDeadline(base::Clock::now() + 2s);
    auto r = (*sb)->ReadFrom(buf);
    ASSERT_FALSE(r.err) << r.err.Text();
    EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + r.n), msg);
    // Only the address is compared, because the sender bound port 0 and its port is whatever the
    // network picked. The answer below goes to r.from, which proves that the picked port was
    // reported correctly.
    EXPECT_EQ(r.from.ip, la);
    // And the answer back to the sender's port.
    ASSERT_FALSE((*sb)->WriteTo(msg, r.from).err);
    (*sa)->SetReadDeadline(base::Clock::now() + 2s);
    auto back = (*sa)->ReadFrom(buf);
    ASSERT_FALSE(back.err) << back.err.Text() << " to " << r.from.String();
    (*sa)->Close();
    (*sb)->Close();
  }
}

TEST(Net, TCPRefusedAndTimedOut) {
  Wire w;
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 2s);
  // Nothing listens on port 80 of b, so its stack answers with a reset, which onErr turns into
  // "connection refused" because the connection was not yet established.
  auto c = w.a->DialContextTCPAddrPort(ctx, *base::AddrPort::Parse("10.0.0.2:80"));
  ASSERT_FALSE(c.ok());
  EXPECT_NE(c.error().Text().find("connection refused"), std::string::npos) << c.error().Text();
  cancel();
  // A destination nobody carries packets to times out with the context.
  auto lone = *Net::CreateNetTUNTuned({*base::IPAddr::Parse("10.1.0.1")}, {}, 1280, {});
  auto [ctx2, cancel2] = base::WithTimeout(base::Context::Background(), 200ms);
  // No pump reads this network, so the SYN goes nowhere and the 200 ms context ends the dial. The
  // error must count as a timeout, not as a cancellation.
  auto t = lone->DialContextTCPAddrPort(ctx2, *base::AddrPort::Parse("10.1.0.2:80"));
  ASSERT_FALSE(t.ok());
  EXPECT_TRUE(base::IsTimeout(t.error())) << t.error().Text();
  cancel2();
  EXPECT_FALSE(lone->TCPSendState(*base::AddrPort::Parse("10.1.0.1:1"), *base::AddrPort::Parse("10.1.0.2:80")).found);
  lone->Close();
  std::vector<uint8_t> buf(10);
  EXPECT_TRUE(base::errors::Is(lone->Read(buf).err, base::ErrClosed()));
}

TEST(Net, LookupThroughTheTunnel) {
  Wire w;
  // A small DNS server on b answers A queries for one name.
  auto srv = w.b->ListenUDPAddrPort({*base::IPAddr::Parse("10.0.0.2"), 53});
  ASSERT_TRUE(srv.ok());
  std::thread t([s = *srv] {
    std::vector<uint8_t> buf(512);
    // The lookup asks for A and AAAA, so two rounds are expected; the bound of four leaves room
    // for more, and closing the socket ends the loop earlier.
    for (int i = 0; i < 4; i++) {
      auto r = s->ReadFrom(buf);
      if (r.err) return;
      std::vector<uint8_t> m(buf.begin(), buf.begin() + r.n);
      m[2] |= 0x80;
      // The type is read from the end of the query, where the last four bytes are type and class,
      // so this relies on nothing following the question.
      uint16_t qtype = uint16_t((m[m.size() - 4] << 8) | m[m.size() - 3]);
      if (qtype == dns::kTypeA) {
        m[7] = 1;
        std::vector<uint8_t> rr = {0xC0, 12, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 10, 9, 0, 77};
        m.insert(m.end(), rr.begin(), rr.end());
      }
      // An AAAA query goes back with no record added, so the expected list holds the single IPv4
      // address.
      s->WriteTo(m, r.from);
    }
  });
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 5s);
  auto got = w.a->LookupContextHost(ctx, "tunnel.test");
  ASSERT_TRUE(got.ok()) << got.error().Text();
  EXPECT_EQ(*got, std::vector<std::string>{"10.9.0.77"});
  cancel();
  (*srv)->Close();
  t.join();
}

}  // namespace
}  // namespace awg

namespace awg {
namespace {

// A device that reads its network's packets slower than a socket writes
// them: the writer waits for room instead of losing datagrams past the
// queue.
TEST(Net, UDPSendersWaitForASlowDevice) {
  auto n = *Net::CreateNetTUNTuned({*base::IPAddr::Parse("10.0.0.1")}, {}, 1280, {4, 64, 64, 16});
  auto s = n->ListenUDPAddrPort({*base::IPAddr::Parse("10.0.0.1"), 0});
  ASSERT_TRUE(s.ok());
  // A 512-byte payload makes a 540-byte IPv4 packet, well under the MTU of 1280, so one datagram
  // is one Read and the two counts can be compared.
  constexpr int kDatagrams = 200;
  std::atomic<int> got{0};
  std::thread device([&] {
    std::vector<uint8_t> buf(2048);
    while (got < kDatagrams) {
      if (n->Read(buf).err) return;
      got++;
      if (got % 8 == 0) std::this_thread::sleep_for(1ms);
    }
  });
  std::vector<uint8_t> msg(512, 7);
  for (int i = 0; i < kDatagrams; i++) {
    ASSERT_FALSE((*s)->WriteTo(msg, *base::AddrPort::Parse("10.0.0.2:9")).err);
  }
  // The last WriteTo can return while packets are still queued, so the reader gets up to 200 times
  // 10 ms, two seconds, to drain them before the count is checked.
  for (int i = 0; i < 200 && got < kDatagrams; i++) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(got.load(), kDatagrams);
  n->Close();
  device.join();
}

// A network may have several IPv4 addresses: it builds, dials from the
// first, and takes packets to every one.
TEST(Net, SeveralIPv4Addresses) {
  auto a = Net::CreateNetTUNTuned({*base::IPAddr::Parse("10.0.0.1"), *base::IPAddr::Parse("10.0.0.3"),
                                   *base::IPAddr::Parse("fd00::1")},
                                  {}, 1280, {});
  ASSERT_TRUE(a.ok()) << a.error().Text();
  auto b = *Net::CreateNetTUNTuned({*base::IPAddr::Parse("10.0.0.2")}, {}, 1280, {});
  std::thread ab([&] { Wire::pump(**a, *b); }), ba([&] { Wire::pump(*b, **a); });
  auto second = *base::IPAddr::Parse("10.0.0.3");
  auto sa = (*a)->ListenUDPAddrPort({second, 5353});
  auto sb = b->ListenUDPAddrPort({*base::IPAddr::Parse("10.0.0.2"), 0});
  ASSERT_TRUE(sa.ok() && sb.ok());
  std::vector<uint8_t> msg = {9, 8, 7};
  ASSERT_FALSE((*sb)->WriteTo(msg, {second, 5353}).err);
  std::vector<uint8_t> buf(100);
  (*sa)->SetReadDeadline(base::Clock::now() + 2s);
  auto r = (*sa)->ReadFrom(buf);
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(r.n, msg.size());
  // The answer leaves from the second address.
  ASSERT_FALSE((*sa)->WriteTo(msg, r.from).err);
  (*sb)->SetReadDeadline(base::Clock::now() + 2s);
  auto back = (*sb)->ReadFrom(buf);
  ASSERT_FALSE(back.err) << back.err.Text();
  EXPECT_EQ(back.from.ip, second);
  (*sa)->Close();
  (*sb)->Close();
  (*a)->Close();
  b->Close();
  ab.join();
  ba.join();
}

}  // namespace
}  // namespace awg
