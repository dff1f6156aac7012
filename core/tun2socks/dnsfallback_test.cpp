#include "core/tun2socks/dnsfallback.h"

#include <gtest/gtest.h>

#include <thread>

#include "core/tun2socks/testfakes.h"

namespace tun2socks::dnsfallback {
namespace {

using tun2socks::testing::FakeUDPConn;

base::AddrPort AP(const char* s) { return *base::AddrPort::Parse(s); }

// A query header: ID 0xBEEF, RD set, an RCODE-like nibble to be cleared,
// QDCOUNT 1, then a question.
std::vector<uint8_t> query() {
  return {0xBE, 0xEF, 0x01, 0x05, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
          3,    'c',  'o',  'm',  0,    0x00, 0x01, 0x00, 0x01};
}

// Walks a DNS message as a resolver's parser does: the questions, then every
// answer, authority and additional record the header counts, each of which
// must be there whole, and nothing may be left over.
bool wellFormedDNS(const std::vector<uint8_t>& m) {
  if (m.size() < 12) return false;
  size_t at = 12;
  auto name = [&]() {
    for (;;) {
      if (at >= m.size()) return false;
      const uint8_t len = m[at];
      if ((len & 0xC0) == 0xC0) {
        at += 2;
        return at <= m.size();
      }
      at += 1 + len;
      if (len == 0) return at <= m.size();
    }
  };
  auto count = [&](int i) { return (m[i] << 8) | m[i + 1]; };
  for (int q = 0; q < count(4); ++q) {
    if (!name()) return false;
    at += 4;
    if (at > m.size()) return false;
  }
  const int records = count(6) + count(8) + count(10);
  for (int r = 0; r < records; ++r) {
    if (!name() || at + 10 > m.size()) return false;
    const size_t rdlen = (m[at + 8] << 8) | m[at + 9];
    at += 10 + rdlen;
    if (at > m.size()) return false;
  }
  return at == m.size();
}

class Fallback : public ::testing::Test {
 protected:
  void SetUp() override { idleTimeMs.store(100); }
  void TearDown() override { idleTimeMs.store(5000); }
};

TEST_F(Fallback, AnswersAQueryWithAnEmptyTruncatedReply) {
  auto h = NewUDPHandlerWithActive(nullptr);
  auto flow = std::make_shared<FakeUDPConn>();
  ASSERT_FALSE(h->Connect(flow, AP("10.0.0.53:53")));
  const auto q = query();
  ASSERT_FALSE(h->ReceiveTo(flow, q, AP("10.0.0.53:53")));
  ASSERT_TRUE(flow->waitWrites(1));
  auto w = flow->taken()[0];
  EXPECT_EQ(w.src, AP("10.0.0.53:53"));
  ASSERT_EQ(w.data.size(), q.size());
  EXPECT_EQ(w.data[0], 0xBE);
  EXPECT_EQ(w.data[1], 0xEF);
  EXPECT_EQ(w.data[2], 0x83);  // QR, TC, RD kept
  EXPECT_EQ(w.data[3], 0x00);  // RCODE 0
  EXPECT_TRUE(std::equal(q.begin() + 4, q.begin() + 6, w.data.begin() + 4));  // the question is kept
  EXPECT_EQ((w.data[6] << 8) | w.data[7], 0);  // and no answer is claimed
  EXPECT_TRUE(std::equal(q.begin() + 8, q.end(), w.data.begin() + 8));
  EXPECT_TRUE(wellFormedDNS(w.data));
}

// A resolver asks with an EDNS OPT record in the additional section (dig
// and glibc with edns0 do): the reply keeps it there and still parses whole.
TEST_F(Fallback, AReplyToAnEDNSQueryParsesWhole) {
  auto h = NewUDPHandlerWithActive(nullptr);
  auto flow = std::make_shared<FakeUDPConn>();
  std::vector<uint8_t> q = query();
  q[11] = 1;  // ARCOUNT 1: an OPT record, root name, 1232-byte payload, no options
  q.insert(q.end(), {0x00, 0x00, 0x29, 0x04, 0xD0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00});
  ASSERT_TRUE(wellFormedDNS(q));
  ASSERT_FALSE(h->ReceiveTo(flow, q, AP("10.0.0.53:53")));
  ASSERT_TRUE(flow->waitWrites(1));
  auto w = flow->taken()[0];
  EXPECT_EQ(w.data[2] & 0x82, 0x82);
  EXPECT_EQ((w.data[10] << 8) | w.data[11], 1);
  EXPECT_TRUE(wellFormedDNS(w.data));
}

TEST_F(Fallback, TwelveByteQueryGetsATwelveByteReply) {
  auto h = NewUDPHandlerWithActive(nullptr);
  auto flow = std::make_shared<FakeUDPConn>();
  std::vector<uint8_t> q = {0, 7, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0};
  ASSERT_FALSE(h->ReceiveTo(flow, q, AP("9.9.9.9:53")));
  ASSERT_TRUE(flow->waitWrites(1));
  auto w = flow->taken()[0];
  ASSERT_EQ(w.data.size(), 12u);
  EXPECT_EQ(w.data[2] & 0x82, 0x82);
  EXPECT_EQ(w.data[3] & 0x0F, 0);
  EXPECT_EQ((w.data[6] << 8) | w.data[7], 0);
}

TEST_F(Fallback, RefusesNonDNSFlowsAndShortQueries) {
  auto h = NewUDPHandlerWithActive(nullptr);
  auto flow = std::make_shared<FakeUDPConn>();
  base::Error e = h->Connect(flow, AP("10.0.0.1:443"));
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Text(), "Cannot handle non-DNS packet");
  EXPECT_FALSE(h->tracks(flow));

  std::vector<uint8_t> shortQ(11, 0);
  e = h->ReceiveTo(flow, shortQ, AP("10.0.0.1:53"));
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Text(), "Received malformed DNS query");
  EXPECT_TRUE(h->tracks(flow));  // touched all the same
}

// A flow handed over by the toggle may carry any traffic: only its DNS
// queries are answered, nothing else is ever echoed back to the app.
TEST_F(Fallback, BorrowedFlowsNonDNSDatagramsAreDroppedNotEchoed) {
  auto h = NewUDPHandlerWithActive([] { return true; });
  auto flow = std::make_shared<FakeUDPConn>();
  const uint64_t dropsBefore = nonDNSDrops();
  std::vector<uint8_t> payload(64, 0x42);
  base::Error e = h->ReceiveTo(flow, payload, AP("10.0.0.1:4500"));
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Text(), "Cannot handle non-DNS packet");
  EXPECT_EQ(nonDNSDrops(), dropsBefore + 1);
  // A DNS query of the same flow is still answered; it is the only write.
  ASSERT_FALSE(h->ReceiveTo(flow, query(), AP("10.0.0.1:53")));
  ASSERT_TRUE(flow->waitWrites(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  auto writes = flow->taken();
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(writes[0].src.port, 53);
}

TEST_F(Fallback, OwnedFlowClosesWhenIdle) {
  auto h = NewUDPHandlerWithActive([] { return false; });
  auto flow = std::make_shared<FakeUDPConn>();
  ASSERT_FALSE(h->Connect(flow, AP("10.0.0.1:53")));
  EXPECT_TRUE(flow->waitClosed());
  EXPECT_FALSE(h->tracks(flow));
}

TEST_F(Fallback, BorrowedFlowIsClosedOnlyWhileTheFallbackIsActive) {
  std::atomic<bool> active{true};
  auto h = NewUDPHandlerWithActive([&] { return active.load(); });
  auto borrowed = std::make_shared<FakeUDPConn>();
  ASSERT_FALSE(h->ReceiveTo(borrowed, query(), AP("10.0.0.1:53")));
  EXPECT_TRUE(borrowed->waitClosed());

  active.store(false);  // UDP came back: the flow belongs to the proxy side
  auto back = std::make_shared<FakeUDPConn>();
  ASSERT_FALSE(h->ReceiveTo(back, query(), AP("10.0.0.1:53")));
  for (int i = 0; i < 200 && h->tracks(back); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(h->tracks(back));
  EXPECT_FALSE(back->isClosed());
}

}  // namespace
}  // namespace tun2socks::dnsfallback
