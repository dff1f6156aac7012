#include "platform/singbox/h2mux.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <thread>

#include "platform/base/sync.h"
#include "platform/base/sysnet.h"
#include "platform/engine/nghttp2_library.h"
#include "tests/support/support.h"

namespace singbox {
namespace {

using namespace std::chrono_literals;

// A scripted HTTP/2 server, frame by frame: it answers the client's
// SETTINGS and (unless muted) PINGs, records each stream's upload, END_STREAM
// and RST_STREAM, and sends what the test tells it.  HEADERS are answered
// with ":status 200" (one indexed field), the request's header block is not
// decoded.
class H2Script {
 public:
  bool mutePing = false;   // never acknowledge a PING
  bool respond = true;     // answer every new stream with 200
  bool grantUpload = true; // give back the window of every DATA frame

  H2Script() {
    auto ln = base::ListenTCP("127.0.0.1:0");
    EXPECT_TRUE(ln) << ln.error().Text();
    ln_ = std::move(*ln);
  }
  ~H2Script() {
    if (conn_) conn_->Close();
    ln_->Close();
    if (th_.joinable()) th_.join();
  }

  // The client's side of a new connection; the server runs behind it.
  base::StreamConnPtr Connect() {
    auto c = base::DialTCP(base::Context::Background(), ln_->Addr().String());
    EXPECT_TRUE(c);
    auto s = ln_->Accept();
    EXPECT_TRUE(s);
    conn_ = *s;
    th_ = std::thread([this] { serve(); });
    return *c;
  }

  void Send(uint8_t type, uint8_t flags, uint32_t stream, const std::vector<uint8_t>& payload) {
    std::vector<uint8_t> f = {uint8_t(payload.size() >> 16), uint8_t(payload.size() >> 8), uint8_t(payload.size()),
                              type, flags, uint8_t(stream >> 24), uint8_t(stream >> 16), uint8_t(stream >> 8),
                              uint8_t(stream)};
    f.insert(f.end(), payload.begin(), payload.end());
    std::lock_guard l(writeMu_);
    (void)conn_->Write(f);
  }
  void Data(uint32_t stream, const std::string& text, bool end) {
    Send(0, end ? 1 : 0, stream, std::vector<uint8_t>(text.begin(), text.end()));
  }
  void WindowUpdate(uint32_t stream, uint32_t inc) {
    Send(8, 0, stream, {uint8_t(inc >> 24), uint8_t(inc >> 16), uint8_t(inc >> 8), uint8_t(inc)});
  }

  // Waits (bounded) for `pred` over the recorded state.
  bool Await(const std::function<bool()>& pred, base::Duration limit = 5s) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, limit, pred);
  }
  size_t uploaded(uint32_t id) { return upload_[id]; }
  bool uploadEnded(uint32_t id) { return ended_.count(id) > 0; }
  bool reset(uint32_t id) { return resets_.count(id) > 0; }
  uint32_t lastStream() { return lastStream_; }
  std::mutex& mu() { return mu_; }

 private:
  bool readFull(uint8_t* p, size_t n) {
    size_t got = 0;
    while (got < n) {
      auto r = conn_->Read({p + got, n - got});
      if (r.n == 0 && r.err) return false;
      got += r.n;
    }
    return true;
  }

  void serve() {
    uint8_t preface[24];
    if (!readFull(preface, sizeof preface)) return;
    Send(4, 0, 0, {});
    for (;;) {
      uint8_t h[9];
      if (!readFull(h, 9)) return;
      const uint32_t len = (uint32_t(h[0]) << 16) | (uint32_t(h[1]) << 8) | h[2];
      const uint8_t type = h[3], flags = h[4];
      const uint32_t id = ((uint32_t(h[5]) << 24) | (uint32_t(h[6]) << 16) | (uint32_t(h[7]) << 8) | h[8]) & 0x7fffffff;
      std::vector<uint8_t> p(len);
      if (len && !readFull(p.data(), len)) return;
      if (type == 4 && !(flags & 1)) Send(4, 1, 0, {});
      if (type == 6 && !(flags & 1) && !mutePing) Send(6, 1, 0, p);
      if (type == 1 && respond) Send(1, 4, id, {0x88});
      if (type == 0 && len && grantUpload) {
        WindowUpdate(0, len);
        WindowUpdate(id, len);
      }
      std::lock_guard l(mu_);
      if (type == 1) lastStream_ = id;
      if (type == 0) upload_[id] += len;
      if ((type == 0 || type == 1) && (flags & 1)) ended_[id] = true;
      if (type == 3) resets_[id] = true;
      cv_.notify_all();
    }
  }

  std::unique_ptr<base::TCPListener> ln_;
  base::StreamConnPtr conn_;
  std::thread th_;
  std::mutex writeMu_, mu_;
  std::condition_variable cv_;
  std::map<uint32_t, size_t> upload_;
  std::map<uint32_t, bool> ended_, resets_;
  uint32_t lastStream_ = 0;
};

// Short timings and a report of every outcome, for the test's life.
class H2MuxClose : public ::testing::Test {
 protected:
  void SetUp() override {
    auto t = std::make_shared<H2MuxCloseTuning>();
    t->uploadWait = 300ms;
    t->confirmTimeout = 300ms;
    t->idleWindow = 200ms;
    t->lingerCap = 600ms;
    t->tick = 20ms;
    t->report = [out = outcomes_](const std::string& o, base::Duration) { out->TrySend(o); };
    SetH2MuxCloseTuning(t);
  }
  void TearDown() override { SetH2MuxCloseTuning(nullptr); }

  std::string nextOutcome(base::Duration limit = 3s) {
    auto o = outcomes_->RecvUntil(base::Now() + limit);
    return o ? *o : "(none)";
  }
  bool anyOutcome() { return outcomes_->RecvUntil(base::Now()).has_value(); }

  std::shared_ptr<base::Channel<std::string>> outcomes_ = std::make_shared<base::Channel<std::string>>(8);
};

base::IoResult h2mtWrite(const base::StreamConnPtr& c, const std::string& s) {
  return c->Write({reinterpret_cast<const uint8_t*>(s.data()), s.size()});
}

TEST_F(H2MuxClose, EachOutcome) {
  struct Case {
    const char* want;
    std::function<void(H2Script&)> before;                      // server set-up
    std::function<void(H2Script&, const base::StreamConnPtr&)> scene;  // before the close
    std::function<void(H2Script&, uint32_t)> during;             // the server while the client closes
  };
  const Case cases[] = {
    // The response had ended for a reader: at once.
    {"server-ended", nullptr,
     [](H2Script& srv, const base::StreamConnPtr& c) {
       ASSERT_TRUE(srv.Await([&] { return srv.lastStream() != 0; }));
       srv.Data(srv.lastStream(), "bye", true);
       uint8_t buf[16];
       std::string got;
       for (auto r = c->Read(buf); !r.err; r = c->Read(buf)) got.append(reinterpret_cast<char*>(buf), r.n);
       EXPECT_EQ(got, "bye");
     },
     nullptr},
    // The server stopped taking the upload (flow control) and never ends.
    {"upload-reset", [](H2Script& srv) { srv.grantUpload = false; },
     [](H2Script&, const base::StreamConnPtr& c) {
       std::thread([c] { (void)h2mtWrite(c, std::string(100000, 'u')); }).detach();
       std::this_thread::sleep_for(50ms);
     },
     nullptr},
    // A PING that is never acknowledged.
    {"confirm-failed", [](H2Script& srv) { srv.mutePing = true; },
     [](H2Script&, const base::StreamConnPtr& c) { ASSERT_FALSE(h2mtWrite(c, "up").err); }, nullptr},
    // Upload last taken long before the confirmation, no credit since.
    {"linger-reset", nullptr,
     [](H2Script& srv, const base::StreamConnPtr& c) {
       ASSERT_FALSE(h2mtWrite(c, "up").err);
       ASSERT_TRUE(srv.Await([&] { return srv.uploaded(srv.lastStream()) == 2; }));
       std::this_thread::sleep_for(300ms);
     },
     nullptr},
    // Credit keeps coming, then the server ends its response.
    {"linger-ended", nullptr, [](H2Script&, const base::StreamConnPtr& c) { ASSERT_FALSE(h2mtWrite(c, "up").err); },
     [](H2Script& srv, uint32_t id) {
       ASSERT_TRUE(srv.Await([&] { return srv.uploadEnded(id); }));
       for (int i = 0; i < 5; ++i) {
         srv.WindowUpdate(0, 1000);
         std::this_thread::sleep_for(50ms);
       }
       srv.Data(id, "", true);
     }},
    // Credit keeps coming and the server never ends.
    {"linger-cap", nullptr, [](H2Script&, const base::StreamConnPtr& c) { ASSERT_FALSE(h2mtWrite(c, "up").err); },
     [](H2Script& srv, uint32_t id) {
       ASSERT_TRUE(srv.Await([&] { return srv.uploadEnded(id); }));
       for (int i = 0; i < 20 && !srv.reset(id); ++i) {
         srv.WindowUpdate(0, 1000);
         std::this_thread::sleep_for(50ms);
       }
     }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    H2Script srv;
    if (c.before) c.before(srv);
    auto s = H2MuxSession::New(srv.Connect());
    ASSERT_TRUE(s) << s.error().Text();
    auto conn = (*s)->Open(true);
    ASSERT_TRUE(conn) << conn.error().Text();
    ASSERT_TRUE(srv.Await([&] { return srv.lastStream() != 0; }));
    const uint32_t id = srv.lastStream();
    c.scene(srv, *conn);
    std::thread during;
    if (c.during) during = std::thread([&] { c.during(srv, id); });
    EXPECT_FALSE((*conn)->Close());
    // The close returned before an outcome that takes its time.
    const std::string want = c.want;
    if (want == "upload-reset" || want == "confirm-failed" || want == "linger-cap") {
      EXPECT_FALSE(anyOutcome());
    }
    EXPECT_EQ(nextOutcome(), c.want);
    // Every outcome ends in the reset, unless both sides had ended the
    // stream already.
    const bool closedBothWays = want == "linger-ended" || want == "server-ended";
    EXPECT_TRUE(srv.Await([&] { return srv.reset(id) || (closedBothWays && srv.uploadEnded(id)); }));
    if (during.joinable()) during.join();
    (*s)->Close();
  }
}

TEST_F(H2MuxClose, ReadsOfAClosedStreamFailAtOnce) {
  H2Script srv;
  srv.respond = false;
  auto s = H2MuxSession::New(srv.Connect());
  ASSERT_TRUE(s) << s.error().Text();
  auto conn = (*s)->Open(true);
  ASSERT_TRUE(conn);
  // A read blocked before the stream's setup completed.
  auto got = std::make_shared<base::Channel<base::Error>>(1);
  std::thread reader([c = *conn, got] {
    uint8_t buf[8];
    got->TrySend(c->Read(buf).err);
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE((*conn)->Close());
  auto err = got->RecvUntil(base::Now() + 2s);
  reader.join();
  ASSERT_TRUE(err);
  EXPECT_TRUE(base::errors::Is(*err, base::ErrClosed())) << err->Text();

  // Data that arrived before the close is not handed out after it.
  H2Script srv2;
  auto s2 = H2MuxSession::New(srv2.Connect());
  ASSERT_TRUE(s2);
  auto c2 = (*s2)->Open(true);
  ASSERT_TRUE(c2);
  ASSERT_TRUE(srv2.Await([&] { return srv2.lastStream() != 0; }));
  srv2.Data(srv2.lastStream(), "pending", false);
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE((*c2)->Close());
  EXPECT_FALSE((*c2)->Close());  // a second close does nothing
  uint8_t buf[16];
  auto r = (*c2)->Read(buf);
  EXPECT_EQ(r.n, 0u);
  EXPECT_TRUE(base::errors::Is(r.err, base::ErrClosed()));
  EXPECT_TRUE(base::errors::Is((*c2)->Write({buf, 1}).err, base::ErrClosed()));
}

TEST_F(H2MuxClose, UDPStreamResetsWithoutThePhases) {
  H2Script srv;
  srv.mutePing = true;
  auto s = H2MuxSession::New(srv.Connect());
  ASSERT_TRUE(s);
  auto conn = (*s)->Open(false);
  ASSERT_TRUE(conn);
  ASSERT_TRUE(srv.Await([&] { return srv.lastStream() != 0; }));
  ASSERT_FALSE(h2mtWrite(*conn, "dgram").err);
  EXPECT_FALSE((*conn)->Close());
  EXPECT_TRUE(srv.Await([&] { return srv.reset(srv.lastStream()); }));
  EXPECT_FALSE(anyOutcome());
}

// The product's own timings: a stream whose response ended closes without
// waiting on any of them and is reset.
TEST(H2MuxCloseDefaults, EndedStreamResetsAtOnce) {
  SetH2MuxCloseTuning(nullptr);
  const auto t = H2MuxCloseTuningNow();
  EXPECT_EQ(t->uploadWait, std::chrono::seconds(30));
  EXPECT_EQ(t->lingerCap, std::chrono::seconds(10));
  EXPECT_FALSE(t->report);
  H2Script srv;
  auto s = H2MuxSession::New(srv.Connect());
  ASSERT_TRUE(s);
  auto conn = (*s)->Open(true);
  ASSERT_TRUE(conn);
  ASSERT_TRUE(srv.Await([&] { return srv.lastStream() != 0; }));
  const uint32_t id = srv.lastStream();
  srv.Data(id, "", true);
  uint8_t buf[4];
  EXPECT_TRUE(base::errors::Is((*conn)->Read(buf).err, base::ErrEOF()));
  EXPECT_FALSE((*conn)->Close());
  EXPECT_TRUE(srv.Await([&] { return srv.reset(id) || srv.uploadEnded(id); }, 2s));
}

TEST(H2MuxCredit, ConnectionLevelWindowUpdatesOnly) {
  struct Case {
    const char* name;
    std::vector<std::vector<uint8_t>> reads;
    bool credit;
  };
  const std::vector<uint8_t> wu0 = {0, 0, 4, 8, 0, 0, 0, 0, 0, 0, 0, 0x10, 0};
  const std::vector<uint8_t> wu3 = {0, 0, 4, 8, 0, 0, 0, 0, 3, 0, 0, 0x10, 0};
  const std::vector<uint8_t> data0 = {0, 0, 4, 0, 0, 0, 0, 0, 1, 8, 0, 0, 0};  // DATA whose payload looks like a header
  const Case cases[] = {
    {"whole", {wu0}, true},
    {"split in the header", {{wu0.begin(), wu0.begin() + 5}, {wu0.begin() + 5, wu0.end()}}, true},
    {"split in the payload", {{wu0.begin(), wu0.begin() + 11}, {wu0.begin() + 11, wu0.end()}}, true},
    {"incomplete", {{wu0.begin(), wu0.begin() + 12}}, false},
    {"another stream", {wu3}, false},
    {"a DATA frame first", {data0}, false},
    {"after a DATA frame", {data0, wu0}, true},
    {"an empty SETTINGS first", {{0, 0, 0, 4, 0, 0, 0, 0, 0}, wu0}, true},
  };
  for (const auto& c : cases) {
    H2MuxCreditConn cc(nullptr);
    const auto before = cc.CreditAt();
    std::this_thread::sleep_for(2ms);
    for (const auto& r : c.reads) cc.Observe(r);
    EXPECT_EQ(cc.CreditAt() > before, c.credit) << c.name;
  }
}

}  // namespace
}  // namespace singbox

namespace singbox {
namespace {

// The HTTP/2 read loop the multiplexer and XHTTP share: reads go to the
// feed; a quiet connection is asked a PING, and a PING left unanswered,
// a feed error, the peer's end or a gone connection end the loop.
TEST(H2ReadLoop, FeedsPingsAndEnds) {
  using namespace std::chrono_literals;
  struct Case {
    const char* name;
    std::function<void(const base::StreamConnPtr& peer)> peer;  // what the server side does
    bool pingAlive;                                              // ping() answers
    bool failFeed;                                               // feed() fails on data
    int wantPings;
    std::string wantFed;
    std::string wantErr;  // "" = ended quietly
  };
  const base::Error noAnswer = base::NewError("no answer to the PING");
  const Case cases[] = {
    {"quiet: one PING, then no answer", nullptr, true, false, 1, "", "no answer to the PING"},
    {"a gone connection stops at the PING", nullptr, false, false, 1, "", ""},
    {"data, then the peer's end",
     [](const base::StreamConnPtr& p) {
       (void)p->Write({reinterpret_cast<const uint8_t*>("frames"), 6});
       std::this_thread::sleep_for(20ms);
       p->Close();
     },
     true, false, 0, "frames", "unexpected EOF"},
    {"a feed error",
     [](const base::StreamConnPtr& p) { (void)p->Write({reinterpret_cast<const uint8_t*>("x"), 1}); }, true, true, 0,
     "x", "bad frame"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ln = base::ListenTCP("127.0.0.1:0");
    ASSERT_TRUE(ln);
    auto client = base::DialTCP(base::Context::Background(), (*ln)->Addr().String());
    ASSERT_TRUE(client);
    auto server = (*ln)->Accept();
    ASSERT_TRUE(server);
    std::thread peer;
    if (c.peer) peer = std::thread([&] { c.peer(*server); });
    int pings = 0;
    std::string fed;
    // The cases that end on the peer's data wait long before a PING, so that
    // a loaded machine's late peer is not taken for a quiet connection.
    base::Error err = engine::RunH2ReadLoop(
        **client, c.wantPings > 0 ? 100ms : 10s, 100ms,
        [&] {
          ++pings;
          return c.pingAlive;
        },
        [&](std::span<const uint8_t> d) -> base::Error {
          fed.append(reinterpret_cast<const char*>(d.data()), d.size());
          return c.failFeed ? base::NewError("bad frame") : base::Error{};
        },
        noAnswer);
    if (peer.joinable()) peer.join();
    EXPECT_EQ(pings, c.wantPings);
    EXPECT_EQ(fed, c.wantFed);
    EXPECT_EQ(err ? err.Text() : "", c.wantErr);
    (*client)->Close();
    (*server)->Close();
  }
}

}  // namespace
}  // namespace singbox
