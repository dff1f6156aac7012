#include "core/config/singbox/sb_stream.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/config/singbox/sb_core.h"
#include "core/config/xraycore/xray_carrier.h"
#include "platform/base/sync.h"
#include "platform/base/sysnet.h"
#include "platform/singbox/instance.h"
#include "tests/support/stub_conn.h"
#include "tests/support/support.h"

namespace config {
namespace {

using namespace std::chrono_literals;

// A platform connection: writes are recorded (an empty one as "<hs>"),
// reads take what the test feeds; with `deferred` its handshake waits for
// the first write, as a protocol that sends it with the client's bytes.
class SbsConn : public testsupport::StubStreamConn, public singbox::HandshakeOnWrite {
 public:
  explicit SbsConn(bool deferred) : pending_(deferred) {}
  bool HandshakePending() const override { return pending_.load(); }

  base::IoResult Write(std::span<const uint8_t> data) override {
    std::lock_guard l(mu_);
    if (closed_) return {0, base::ErrClosed()};
    writes_.push_back(data.empty() ? "<hs>" : std::string(data.begin(), data.end()));
    pending_.store(false);
    return {data.size(), {}};
  }
  base::IoResult Read(std::span<uint8_t> buf) override {
    base::Deadline dl;
    {
      std::lock_guard l(mu_);
      dl = readDeadline_;
    }
    auto s = in_.RecvUntil(dl);
    if (!s) return {0, in_.Closed() ? base::ErrEOF() : base::ErrTimeout()};
    std::copy(s->begin(), s->end(), buf.begin());
    return {s->size(), {}};
  }
  base::Error Close() override {
    std::lock_guard l(mu_);
    if (!closed_) ++closes_;
    closed_ = true;
    in_.Close();
    return {};
  }
  base::Error CloseWrite() override {
    std::lock_guard l(mu_);
    writes_.push_back("<fin>");
    return {};
  }
  base::Error SetReadDeadline(base::Deadline d) override {
    std::lock_guard l(mu_);
    readDeadline_ = d;
    return {};
  }

  void feed(std::string s) { in_.TrySend(std::move(s)); }
  // The server's end of the stream.
  void end() { in_.Close(); }
  std::vector<std::string> writes() {
    std::lock_guard l(mu_);
    return writes_;
  }
  bool closed() {
    std::lock_guard l(mu_);
    return closed_;
  }
  int closes() {
    std::lock_guard l(mu_);
    return closes_;
  }

 private:
  std::atomic<bool> pending_;
  std::mutex mu_;
  std::vector<std::string> writes_;  // guarded by mu_
  bool closed_ = false;              // guarded by mu_
  int closes_ = 0;                   // guarded by mu_
  base::Deadline readDeadline_;      // guarded by mu_
  base::Channel<std::string> in_{16};
};

// Shortens a setting for one test.
class SbsSetting {
 public:
  SbsSetting(std::atomic<int64_t>& s, int64_t v) : s_(s), old_(s.exchange(v)) {}
  ~SbsSetting() { s_.store(old_); }

 private:
  std::atomic<int64_t>& s_;
  int64_t old_;
};

std::span<const uint8_t> sbsBytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// The early write, by port, client silence and what the client does
// within the kick's delay.
TEST(SingBoxStreamConn, EarlyWriteSendsTheHandshakeOnceAndInTime) {
  struct Case {
    const char* name;
    bool deferred;
    uint16_t port;
    bool clientSilent;
    int clientWriteAtMs;  // -1: the client never writes
    std::vector<std::string> atDial;
    std::vector<std::string> after;  // writes once the kick's time passed
  };
  const std::vector<Case> cases = {
    {"mail server speaks first: at the dial", true, 25, false, -1, {"<hs>"}, {"<hs>"}},
    {"imaps", true, 993, false, -1, {"<hs>"}, {"<hs>"}},
    {"client silent by the traffic policy", true, 443, true, -1, {"<hs>"}, {"<hs>"}},
    {"https, client silent: the kick", true, 443, false, -1, {}, {"<hs>"}},
    {"https, client writes first: its bytes carry it", true, 443, false, 20, {}, {"hello"}},
    {"handshake not deferred: nothing armed", false, 25, false, -1, {}, {}},
  };
  SbsSetting kick(sbEarlyKickMs, 150);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto raw = std::make_shared<SbsConn>(c.deferred);
    auto sc = std::make_shared<singBoxStreamConn>(raw);
    ASSERT_FALSE(sc->armEarlyWrite(c.port, c.clientSilent));
    EXPECT_EQ(raw->writes(), c.atDial);
    if (c.clientWriteAtMs >= 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(c.clientWriteAtMs));
      ASSERT_FALSE(sc->Write(sbsBytes("hello")).err);
    }
    std::this_thread::sleep_for(400ms);
    EXPECT_EQ(raw->writes(), c.after);
    sc->Close();
  }
}

// A read started before the handshake waits until it is out; a write-side
// close sends the handshake before the end.
TEST(SingBoxStreamConn, ReadsWaitForTheHandshakeAndTheEndFollowsIt) {
  SbsSetting kick(sbEarlyKickMs, 200);
  auto raw = std::make_shared<SbsConn>(true);
  auto sc = std::make_shared<singBoxStreamConn>(raw);
  ASSERT_FALSE(sc->armEarlyWrite(443, false));
  raw->feed("greeting");
  const auto start = base::Now();
  std::vector<uint8_t> buf(64);
  auto r = sc->Read(buf);
  EXPECT_EQ(r.n, 8u);
  EXPECT_GE(base::Now() - start, 150ms) << "the read went ahead of the handshake";
  EXPECT_EQ(raw->writes(), std::vector<std::string>{"<hs>"});
  sc->Close();

  auto raw2 = std::make_shared<SbsConn>(true);
  auto sc2 = std::make_shared<singBoxStreamConn>(raw2);
  ASSERT_FALSE(sc2->armEarlyWrite(443, false));
  sc2->CloseWrite();
  EXPECT_EQ(raw2->writes(), (std::vector<std::string>{"<hs>", "<fin>"}));
  sc2->Close();
}

// The client finished sending; the server stays silent for the reap
// period and the connection closes, unless the server's bytes move that on.
TEST(SingBoxStreamConn, AHalfClosedConnectionLivesWhileTheServerSends) {
  SbsSetting reap(sbIdleReapMs, 600);
  {
    auto raw = std::make_shared<SbsConn>(false);
    auto sc = std::make_shared<singBoxStreamConn>(raw);
    sc->CloseWrite();
    std::this_thread::sleep_for(350ms);
    EXPECT_FALSE(raw->closed());
    EXPECT_TRUE(testsupport::Eventually([&] { return raw->closed(); }, 2s)) << "silent server: reaped";
  }
  {
    auto raw = std::make_shared<SbsConn>(false);
    auto sc = std::make_shared<singBoxStreamConn>(raw);
    sc->CloseWrite();
    std::vector<uint8_t> buf(64);
    // A byte every 300 ms for 1.5 s keeps it open past twice the period.
    for (int i = 0; i < 5; ++i) {
      std::this_thread::sleep_for(300ms);
      raw->feed("x");
      ASSERT_EQ(sc->Read(buf).n, 1u) << i;
      EXPECT_FALSE(raw->closed()) << i;
    }
    EXPECT_TRUE(testsupport::Eventually([&] { return raw->closed(); }, 2s)) << "reaped once the server went quiet";
  }
  {
    // The read side closed first: no reaper, the connection is released.
    auto raw = std::make_shared<SbsConn>(false);
    auto sc = std::make_shared<singBoxStreamConn>(raw);
    raw->end();
    std::vector<uint8_t> buf(64);
    EXPECT_TRUE(sc->Read(buf).err);
    sc->CloseRead();
    EXPECT_FALSE(raw->closed());
    sc->CloseWrite();
    EXPECT_TRUE(raw->closed()) << "both halves closed after the server's end: closed at once";
    EXPECT_EQ(raw->closes(), 1);
    EXPECT_FALSE(sc->draining());
  }
}

// Both halves closed while the server's side is open, and a graceful close
// twice: without a carrier of its own the connection closes at once, once.
TEST(SingBoxStreamConn, ReleaseWithoutACarrierClosesOnce) {
  auto raw = std::make_shared<SbsConn>(false);
  auto sc = std::make_shared<singBoxStreamConn>(raw);
  sc->CloseRead();
  EXPECT_FALSE(raw->closed());
  sc->CloseWrite();
  EXPECT_TRUE(raw->closed());
  EXPECT_FALSE(sc->CloseFlush());
  EXPECT_FALSE(sc->Close());
  EXPECT_EQ(raw->closes(), 1);
}

}  // namespace
}  // namespace config

namespace config {
namespace {

// A transport over a running instance whose one outbound is direct, as the
// core installs it; null (and a failure) when the instance does not start.
std::shared_ptr<singBoxTransport> directTransport() {
  auto s = singboxStart(R"({"outbounds":[{"type":"direct","tag":"direct"}]})");
  if (!s) {
    ADD_FAILURE() << s.error().Text();
    return nullptr;
  }
  auto t = std::make_shared<singBoxTransport>();
  t->install(*s);
  return t;
}

// Through a running instance's direct outbound, as the core dials: the
// server answers 2.5 s after the client finished sending, and the answer
// arrives (the engine under the platform bounds no half-closed connection).
TEST(SingBoxStreamConn, ALateReplyAfterTheWriteSideCloseArrives) {
  auto ln = base::ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(ln) << ln.error().Text();
  base::TCPListener* l = ln->get();
  std::thread server([l] {
    auto c = l->Accept();
    if (!c) return;
    std::vector<uint8_t> buf(64);
    while (!(*c)->Read(buf).err) {
    }
    std::this_thread::sleep_for(2500ms);
    const std::string answer = "late";
    (void)(*c)->Write({reinterpret_cast<const uint8_t*>(answer.data()), answer.size()});
    (*c)->Close();
  });
  auto t = directTransport();
  ASSERT_TRUE(t);
  auto c = t->dialStream(base::Context::Background(), l->Addr().String());
  ASSERT_TRUE(c) << c.error().Text();
  const std::string q = "question";
  ASSERT_FALSE((*c)->Write({reinterpret_cast<const uint8_t*>(q.data()), q.size()}).err);
  ASSERT_FALSE((*c)->CloseWrite());
  (*c)->SetReadDeadline(base::Now() + 10s);
  std::vector<uint8_t> buf(64);
  auto r = (*c)->Read(buf);
  EXPECT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(std::string(buf.begin(), buf.begin() + static_cast<long>(r.n)), "late");
  (*c)->Close();
  l->Close();
  server.join();
  t->closeAll();
}

// An app reset while its last bytes still wait in the tunnel (the server
// reads nothing for a second): the graceful close finds the dial's own
// carrier socket, sends everything, and closes once the server has it all.
TEST(SingBoxStreamConn, AGracefulCloseDeliversWhatTheAppSent) {
  installXrayCarriers();  // the engine's dial hook, as the product installs it
  auto ln = base::ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(ln) << ln.error().Text();
  base::TCPListener* l = ln->get();
  std::atomic<size_t> got{0};
  std::atomic<bool> ended{false};
  std::thread server([l, &got, &ended] {
    auto c = l->Accept();
    if (!c) return;
    std::this_thread::sleep_for(1s);
    std::vector<uint8_t> buf(65536);
    for (;;) {
      auto r = (*c)->Read(buf);
      got += r.n;
      if (r.err) break;
    }
    ended = true;
    (*c)->Close();
  });
  auto t = directTransport();
  ASSERT_TRUE(t);
  auto c = t->dialStream(base::Context::Background(), l->Addr().String());
  ASSERT_TRUE(c) << c.error().Text();
  auto sc = std::dynamic_pointer_cast<singBoxStreamConn>(*c);
  ASSERT_TRUE(sc);
  const std::vector<uint8_t> body(1 << 20, 0x5a);
  ASSERT_FALSE(sc->Write(body).err);
  EXPECT_FALSE(sc->CloseFlush());
  EXPECT_TRUE(sc->draining()) << "the dial's carrier socket was found";
  EXPECT_FALSE(sc->CloseFlush()) << "a second graceful close returns at once";
  EXPECT_TRUE(testsupport::Eventually([&] { return ended.load(); }, 15s));
  EXPECT_EQ(got.load(), body.size());
  EXPECT_TRUE(testsupport::Eventually([&] { return sc->released() && !sc->draining(); }, 15s));
  l->Close();
  server.join();
  t->closeAll();
}

}  // namespace
}  // namespace config
