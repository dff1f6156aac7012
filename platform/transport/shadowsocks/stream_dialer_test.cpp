#include "platform/transport/shadowsocks/stream_dialer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <future>
#include <string>
#include <thread>

#include "platform/base/scratch.h"
#include "platform/base/sysnet.h"
#include "platform/transport/shadowsocks/address.h"
#include "platform/transport/shadowsocks/stream.h"
#include "tests/support/text.h"

namespace shadowsocks {
namespace {

using testsupport::Bytes;

using base::StreamConnPtr;

std::shared_ptr<const EncryptionKey> testKey() {
  auto key = NewEncryptionKey("aes-128-gcm", "stream dialer test");
  EXPECT_TRUE(key);
  return *key;
}

// The server side of one Shadowsocks stream, spoken over an accepted
// loopback connection with the codec of this package.
class Peer {
 public:
  explicit Peer(StreamConnPtr conn, std::shared_ptr<const EncryptionKey> key)
      : conn_(std::move(conn)), key_(key), opener_(key) {
    conn_->SetDeadline(base::Now() + base::seconds(10));  // no test hangs forever
  }

  // Receives until at least `n` plaintext bytes have arrived, or the end.
  // Returns the error that stopped it early.
  base::Error Receive(size_t n, std::string& out) {
    while (out.size() < n) {
      auto next = opener_.Next();
      if (!next) return next.error();
      if (!next->empty()) {
        out.append(reinterpret_cast<const char*>(next->data()), next->size());
        opener_.Consume(next->size());
        continue;
      }
      auto r = conn_->Read(opener_.Space());
      if (r.err) return r.err;
      opener_.Received(r.n);
    }
    return {};
  }

  // The payload of the first record alone.
  base::Error FirstRecord(std::string& out) {
    for (;;) {
      auto next = opener_.Next();
      if (!next) return next.error();
      if (!next->empty()) {
        out.assign(reinterpret_cast<const char*>(next->data()), next->size());
        opener_.Consume(next->size());
        return {};
      }
      auto r = conn_->Read(opener_.Space());
      if (r.err) return r.err;
      opener_.Received(r.n);
    }
  }

  void Send(const std::string& s) {
    if (!sealer_) {
      auto s2 = StreamSealer::New(key_, *RandomSaltGenerator());
      ASSERT_TRUE(s2);
      sealer_ = std::move(*s2);
    }
    std::vector<uint8_t> wire;
    ASSERT_FALSE(sealer_->Seal(Bytes(s), wire));
    ASSERT_FALSE(conn_->Write(wire).err);
  }
  void SendRaw(std::span<const uint8_t> wire) { ASSERT_FALSE(conn_->Write(wire).err); }
  base::StreamConn& Conn() { return *conn_; }

 private:
  StreamConnPtr conn_;
  std::shared_ptr<const EncryptionKey> key_;
  StreamOpener opener_;
  std::unique_ptr<StreamSealer> sealer_;
};

class StreamDialerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto l = base::ListenTCP("127.0.0.1:0");
    ASSERT_TRUE(l) << l.error().Text();
    listener_ = std::move(*l);
    addr_ = listener_->Addr().String();
  }
  void TearDown() override { listener_->Close(); }

  StreamDialer dialer(base::Duration wait) {
    StreamDialerOptions opts;
    opts.clientDataWait = wait;
    std::string addr = addr_;
    return StreamDialer(
        [this, addr](const base::Context& ctx) {
          ++connects_;
          return base::DialTCP(ctx, addr);
        },
        key_, opts);
  }

  std::unique_ptr<Peer> accept() {
    auto c = listener_->Accept();
    EXPECT_TRUE(c) << c.error().Text();
    return std::make_unique<Peer>(*c, key_);
  }

  static std::string header(const std::string& target) {
    auto a = SocksAddress::FromHostPort(target);
    EXPECT_TRUE(a);
    return std::string(reinterpret_cast<const char*>(a->Bytes().data()), a->Size());
  }

  // A reply stream of these records, as the server's sealer writes it; `ends`
  // gets the offset where each record ends.
  std::vector<uint8_t> replyStream(std::initializer_list<const char*> records, std::vector<size_t>& ends) {
    auto sealer = StreamSealer::New(key_, *RandomSaltGenerator());
    EXPECT_TRUE(sealer);
    std::vector<uint8_t> wire;
    for (const char* r : records) {
      EXPECT_FALSE((*sealer)->Seal(Bytes(r), wire));
      ends.push_back(wire.size());
    }
    return wire;
  }

  std::shared_ptr<const EncryptionKey> key_ = testKey();
  std::unique_ptr<base::TCPListener> listener_;
  std::string addr_;
  std::atomic<int> connects_{0};
};

TEST_F(StreamDialerTest, HeaderAndFirstDataShareTheFirstRecord) {
  // A long wait: the first write always comes before the header gives up.
  auto conn = dialer(base::seconds(30)).DialStream({}, "example.test:443");
  ASSERT_TRUE(conn) << conn.error().Text();
  auto peer = accept();
  ASSERT_FALSE((*conn)->Write(Bytes("hello")).err);
  std::string first;
  ASSERT_FALSE(peer->FirstRecord(first));
  EXPECT_EQ(first, header("example.test:443") + "hello");

  peer->Send("world");
  uint8_t buf[64];
  auto r = (*conn)->Read(buf);
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), r.n), "world");
  (*conn)->Close();
}

// A large gathered write arrives whole and in order, and the connection
// keeps no staging area once it is sent.
TEST_F(StreamDialerTest, LargeGatheredWriteLeavesNoStagingBehind) {
  auto conn = dialer(base::seconds(30)).DialStream({}, "example.test:443");
  ASSERT_TRUE(conn) << conn.error().Text();
  auto* g = dynamic_cast<base::GatherWriter*>(conn->get());
  ASSERT_NE(g, nullptr);
  std::string data(300000, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 13 + i / 509);
  std::string got;
  base::Error peerErr;
  std::thread srv([&] {
    auto peer = accept();
    peerErr = peer->Receive(header("example.test:443").size() + data.size(), got);
  });
  const auto* d = reinterpret_cast<const uint8_t*>(data.data());
  std::span<const uint8_t> parts[] = {{d, 5}, {d + 5, 0}, {d + 5, 100000}, {d + 100005, data.size() - 100005}};
  auto r = g->WriteGather(parts);
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(r.n, data.size());
  srv.join();
  ASSERT_FALSE(peerErr) << peerErr.Text();
  EXPECT_TRUE(got == header("example.test:443") + data);
  EXPECT_EQ(base::ScratchPool::Shared().Lent(), 0u) << "the quiet connection still holds its staging area";
  (*conn)->Close();
}

TEST_F(StreamDialerTest, HeaderGoesAloneWhenTheClientStaysSilent) {
  auto conn = dialer(base::milliseconds(1)).DialStream({}, "10.1.2.3:25");
  ASSERT_TRUE(conn);
  auto peer = accept();
  std::string first;
  ASSERT_FALSE(peer->FirstRecord(first));
  EXPECT_EQ(first, header("10.1.2.3:25"));
  // The server speaks first; the client answers afterwards.
  peer->Send("220 ready\r\n");
  uint8_t buf[64];
  auto r = (*conn)->Read(buf);
  ASSERT_FALSE(r.err);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), r.n), "220 ready\r\n");
  ASSERT_FALSE((*conn)->Write(Bytes("EHLO")).err);
  std::string rest;
  ASSERT_FALSE(peer->Receive(4, rest));
  EXPECT_EQ(rest, "EHLO");
}

TEST_F(StreamDialerTest, CloseWriteSendsPendingHeaderThenEnd) {
  auto conn = dialer(base::seconds(30)).DialStream({}, "[::1]:8080");
  ASSERT_TRUE(conn);
  auto peer = accept();
  ASSERT_FALSE((*conn)->CloseWrite());
  std::string got;
  base::Error err = peer->Receive(1 << 20, got);
  EXPECT_TRUE(base::errors::Is(err, base::ErrEOF())) << err.Text();
  EXPECT_EQ(got, header("[::1]:8080"));
}

TEST_F(StreamDialerTest, HalfCloseKeepsTheReadSideOpen) {
  auto conn = dialer(base::seconds(30)).DialStream({}, "example.test:80");
  ASSERT_TRUE(conn);
  auto peer = accept();
  // Several write batches, written while the server reads.
  std::string body(300000, 'q');
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + i % 26);
  base::Error writeErr, closeErr;
  std::thread writer([&] {
    writeErr = (*conn)->Write(Bytes(body)).err;
    closeErr = (*conn)->CloseWrite();
  });
  std::string got;
  base::Error end = peer->Receive(1 << 30, got);
  writer.join();
  ASSERT_FALSE(writeErr);
  ASSERT_FALSE(closeErr);
  EXPECT_TRUE(base::errors::Is(end, base::ErrEOF())) << end.Text();
  EXPECT_EQ(got, header("example.test:80") + body);
  // Only now does the server answer, then it ends its side.
  peer->Send("reply after end of request");
  ASSERT_FALSE(peer->Conn().CloseWrite());
  std::string reply;
  uint8_t buf[7];
  for (;;) {
    auto r = (*conn)->Read(buf);
    if (r.err) {
      EXPECT_TRUE(base::errors::Is(r.err, base::ErrEOF())) << r.err.Text();
      break;
    }
    reply.append(reinterpret_cast<char*>(buf), r.n);
  }
  EXPECT_EQ(reply, "reply after end of request");
}

TEST_F(StreamDialerTest, StreamCutInsideARecordIsUnexpectedEOF) {
  auto conn = dialer(base::Duration::zero()).DialStream({}, "example.test:80");
  ASSERT_TRUE(conn);
  auto peer = accept();
  // A complete record, then half of the next one.
  std::vector<size_t> ends;
  std::vector<uint8_t> wire = replyStream({"whole", "cut short"}, ends);
  peer->SendRaw(std::span(wire).first(ends[0] + 10));
  ASSERT_FALSE(peer->Conn().CloseWrite());
  uint8_t buf[64];
  auto r = (*conn)->Read(buf);
  ASSERT_FALSE(r.err);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), r.n), "whole");
  r = (*conn)->Read(buf);
  EXPECT_TRUE(base::errors::Is(r.err, base::ErrUnexpectedEOF())) << r.err.Text();
}

// A read takes every record already received whole, and waits for nothing
// beyond them.
TEST_F(StreamDialerTest, ReadTakesTheRecordsAlreadyReceived) {
  auto conn = dialer(base::Duration::zero()).DialStream({}, "example.test:80");
  ASSERT_TRUE(conn);
  auto peer = accept();
  std::vector<size_t> ends;
  std::vector<uint8_t> wire = replyStream({"first ", "second", "third, later"}, ends);
  const size_t whole = ends[1];
  peer->SendRaw(std::span(wire).first(whole + 10));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // both records arrive
  uint8_t buf[64];
  auto r = (*conn)->Read(buf);
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), r.n), "first second");
  // A short buffer takes what fits; the rest comes next.
  peer->SendRaw(std::span(wire).subspan(whole + 10));
  uint8_t small[5];
  r = (*conn)->Read(small);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(small), r.n), "third");
  r = (*conn)->Read(buf);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), r.n), ", later");
}

// A scattered read fills its buffers with every record received whole, in
// one call, and does not wait for a record still short of its end.
TEST_F(StreamDialerTest, ScatteredReadTakesTheRecordsAtHandAndNoMore) {
  auto conn = dialer(base::Duration::zero()).DialStream({}, "example.test:80");
  ASSERT_TRUE(conn);
  auto* scatter = dynamic_cast<base::ScatterReader*>(conn->get());
  ASSERT_NE(scatter, nullptr);
  auto peer = accept();
  std::vector<size_t> ends;
  std::vector<uint8_t> wire = replyStream({"first ", "second ", "third", " and late"}, ends);
  peer->SendRaw(std::span(wire).first(ends[2] + 5));  // three records whole, the fourth begun
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::vector<std::vector<uint8_t>> bufs{std::vector<uint8_t>(4), std::vector<uint8_t>(4), std::vector<uint8_t>(64)};
  std::vector<std::span<uint8_t>> spans(bufs.begin(), bufs.end());
  auto f = std::async(std::launch::async, [&] { return scatter->ReadScatter(spans); });
  if (f.wait_for(std::chrono::seconds(10)) == std::future_status::timeout) {
    ADD_FAILURE() << "the scattered read waited for the record still short of its end";
    (*conn)->Close();
  }
  auto r = f.get();
  ASSERT_FALSE(r.err) << r.err.Text();
  std::string got;
  for (const auto& b : bufs) got.append(reinterpret_cast<const char*>(b.data()), b.size());
  EXPECT_EQ(got.substr(0, r.n), "first second third");
  peer->SendRaw(std::span(wire).subspan(ends[2] + 5));
  r = scatter->ReadScatter(spans);
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(bufs[0].data()), 4), " and");
  EXPECT_EQ(r.n, 9u);
}

// A copy loop waits for input before it takes a buffer: records already
// received whole count as input, bytes still short of a record need the
// server, and the end or a broken stream answer at once.
TEST_F(StreamDialerTest, WaitReadableSeesRecordsAlreadyReceived) {
  auto conn = dialer(base::Duration::zero()).DialStream({}, "example.test:80");
  ASSERT_TRUE(conn);
  auto peer = accept();
  ASSERT_NE(dynamic_cast<base::ReadWaiter*>(conn->get()), nullptr);
  auto waitAsync = [&] { return std::async(std::launch::async, [&] { base::WaitReadable(**conn); }); };
  const auto settle = std::chrono::milliseconds(30);
  const auto bound = std::chrono::seconds(5);

  // Nothing sent: it waits.
  auto w = waitAsync();
  EXPECT_EQ(w.wait_for(settle), std::future_status::timeout);
  std::vector<size_t> ends;
  std::vector<uint8_t> wire = replyStream({"first record", "second"}, ends);
  peer->SendRaw(wire);  // both records in one go
  ASSERT_EQ(w.wait_for(bound), std::future_status::ready);
  uint8_t small[5];
  auto r = (*conn)->Read(small);
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(std::string(reinterpret_cast<char*>(small), r.n), "first");
  // The rest is opened already: no wait, though the server sends nothing.
  w = waitAsync();
  ASSERT_EQ(w.wait_for(bound), std::future_status::ready);
  uint8_t buf[64];
  r = (*conn)->Read(buf);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), r.n), " recordsecond");
  // All taken: it waits again; the server's end releases it and the read
  // reports the end.
  w = waitAsync();
  EXPECT_EQ(w.wait_for(settle), std::future_status::timeout);
  peer->Conn().CloseWrite();
  ASSERT_EQ(w.wait_for(bound), std::future_status::ready);
  r = (*conn)->Read(buf);
  EXPECT_TRUE(base::errors::Is(r.err, base::ErrEOF())) << r.err.Text();
  // At the end it never waits.
  w = waitAsync();
  EXPECT_EQ(w.wait_for(bound), std::future_status::ready);
}

TEST_F(StreamDialerTest, ForgedReplyFailsTheRead) {
  auto conn = dialer(base::Duration::zero()).DialStream({}, "example.test:80");
  ASSERT_TRUE(conn);
  auto peer = accept();
  auto other = NewEncryptionKey("aes-128-gcm", "not the secret");
  ASSERT_TRUE(other);
  auto sealer = StreamSealer::New(*other, *RandomSaltGenerator());
  ASSERT_TRUE(sealer);
  std::vector<uint8_t> wire;
  ASSERT_FALSE((*sealer)->Seal(Bytes("forged"), wire));
  peer->SendRaw(wire);
  uint8_t buf[64];
  auto r = (*conn)->Read(buf);
  EXPECT_EQ(r.n, 0u);
  EXPECT_TRUE(base::errors::Is(r.err, ErrCipherFailure())) << r.err.Text();
}

TEST_F(StreamDialerTest, ReflectedStreamIsRefused) {
  // Both directions share the master key: a server (or a middlebox) that
  // sends the client's own bytes back must not be taken for a reply.
  auto conn = dialer(base::seconds(30)).DialStream({}, "example.test:80");
  ASSERT_TRUE(conn);
  auto c = listener_->Accept();
  ASSERT_TRUE(c);
  (*c)->SetDeadline(base::Now() + base::seconds(10));
  ASSERT_FALSE((*conn)->Write(Bytes("GET / HTTP/1.1")).err);
  std::vector<uint8_t> echo(16 + SealedStreamSize(header("example.test:80").size() + 14));
  ASSERT_FALSE(base::ReadFull(**c, echo).err);
  ASSERT_FALSE((*c)->Write(echo).err);
  uint8_t buf[64];
  auto r = (*conn)->Read(buf);
  EXPECT_EQ(r.n, 0u);
  EXPECT_TRUE(base::errors::Is(r.err, ErrReflectedSalt())) << r.err.Text();
}

TEST_F(StreamDialerTest, BadTargetFailsBeforeDialling) {
  auto d = dialer(base::seconds(1));
  for (const char* target : {"no-port", "[::1:80", "host:99999"}) {
    EXPECT_FALSE(d.DialStream({}, target)) << target;
  }
  EXPECT_EQ(connects_.load(), 0);
}

TEST_F(StreamDialerTest, EndpointFailureIsReturnedUnchanged) {
  base::Error refused = base::NewError("connect: connection refused");
  StreamDialer d([refused](const base::Context&) -> base::Result<StreamConnPtr> { return refused; },
                 key_);
  auto conn = d.DialStream({}, "example.test:80");
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error(), refused);
}

TEST_F(StreamDialerTest, PrefixedSaltStartsTheStream) {
  StreamDialerOptions opts;
  opts.saltGenerator = NewPrefixSaltGenerator({0x16, 0x03, 0x01});
  opts.clientDataWait = base::Duration::zero();
  std::string addr = addr_;
  StreamDialer d([addr](const base::Context& ctx) { return base::DialTCP(ctx, addr); }, key_, opts);
  auto conn = d.DialStream({}, "example.test:443");
  ASSERT_TRUE(conn);
  auto c = listener_->Accept();
  ASSERT_TRUE(c);
  uint8_t first[3];
  ASSERT_FALSE(base::ReadFull(**c, first).err);
  EXPECT_EQ(first[0], 0x16);
  EXPECT_EQ(first[1], 0x03);
  EXPECT_EQ(first[2], 0x01);
}

}  // namespace
}  // namespace shadowsocks
