// The silence timers of stream connections and their flow-table entries,
// with a recording leg selector on the transport.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <mutex>
#include <thread>

#include "core/config/xraycore/xray_stream_conn.h"
#include "core/config/xraycore/xray_transport.h"
#include "core/config/xraycore/xraycore_testing.h"
#include "tests/support/support.h"

namespace config {
namespace {

using namespace std::chrono_literals;

// The first bytes decide: "ping" is echoed at once, "late" after 450 ms,
// anything else gets no answer at all (the connection stays open).
void silenceServe(base::StreamConn& c) {
  std::vector<uint8_t> buf(4096);
  auto r = c.Read(buf);
  if (r.n == 0) return;
  const std::string first(reinterpret_cast<const char*>(buf.data()), r.n);
  if (first.starts_with("late")) std::this_thread::sleep_for(450ms);
  if (first.starts_with("ping") || first.starts_with("late")) {
    for (;;) {
      if (c.Write({buf.data(), r.n}).err) return;
      r = c.Read(buf);
      if (r.n == 0) return;
    }
  }
  while (c.Read(buf).n > 0) {
  }
}

// One freedom leg redirected to `addr` behind a balancer, so dials carry a
// leg; the transport runs `sel`.
xrayTransportPtr silenceTransport(const std::string& addr, const legSelectorPtr& sel) {
  auto t = xrayTestTransport(
      fmt::format(
          R"({{"outbounds":[{{"tag":"px-a","protocol":"freedom","settings":{{"redirect":"{}"}}}},{{"tag":"direct","protocol":"freedom"}}],)"
          R"("routing":{{"rules":[{{"network":"tcp","balancerTag":"pool"}}],"balancers":[{{"tag":"pool","selector":["px-"]}}]}}}})",
          addr),
      true);
  if (t) t->sel = sel;
  return t;
}

struct silenceSettings {
  int64_t early = xrayEarlySilenceMs.load(), silence = xraySilenceMs.load();
  silenceSettings(int64_t e, int64_t s) {
    xrayEarlySilenceMs.store(e);
    xraySilenceMs.store(s);
  }
  ~silenceSettings() {
    xrayEarlySilenceMs.store(early);
    xraySilenceMs.store(silence);
  }
};

bool silenceWrite(const base::StreamConnPtr& c, std::string_view s) {
  return !c->Write({reinterpret_cast<const uint8_t*>(s.data()), s.size()}).err;
}

TEST(XraySilence, EarlyAndReplySilenceTable) {
  silenceSettings st(250, 700);
  xrayTestServer srv(silenceServe);
  struct tc {
    const char* name;
    const char* first;   // what the connection writes first
    bool probe;          // a liveness-probe dial (internal)
    bool closeEarly;     // the app closes before the early period ends
    bool otherAnswers;   // another connection of the leg is answered meanwhile
    size_t early;        // early-silence reports to the selector
    int streak;          // reply-silence failures booked on the leg
  } cases[] = {
      {"silent", "hush", false, false, false, 1, 1},
      {"answered at once", "ping", false, false, false, 0, 0},
      {"answered between the two periods", "late", false, false, false, 1, 0},
      {"liveness probe", "hush", true, false, false, 0, 0},
      {"closed by the app", "hush", false, true, false, 0, 0},
      {"the leg answered another connection", "hush", false, false, true, 0, 0},
  };
  // Each case has a transport (and so a leg record) of its own; they run at
  // once.
  std::vector<std::shared_ptr<xrayRecordingSelector>> sels;
  std::vector<xrayTransportPtr> ts;
  for (size_t i = 0; i < std::size(cases); ++i) {
    sels.push_back(std::make_shared<xrayRecordingSelector>());
    ts.push_back(silenceTransport(srv.addr(), sels.back()));
    ASSERT_TRUE(ts.back());
  }
  std::vector<std::thread> runs;
  for (size_t i = 0; i < std::size(cases); ++i) {
    runs.emplace_back([&, i] {
      const tc& c = cases[i];
      SCOPED_TRACE(c.name);
      const auto& t = ts[i];
      auto conn = c.probe ? t->dialStreamNoSpread(base::Context::Background(), "127.0.0.1:80")
                          : t->dialStream(base::Context::Background(), "127.0.0.1:80");
      ASSERT_TRUE(conn.ok()) << conn.error().Text();
      ASSERT_TRUE(silenceWrite(*conn, c.first));
      if (c.closeEarly) (*conn)->Close();
      if (c.otherAnswers) {
        auto other = t->dialStream(base::Context::Background(), "127.0.0.1:81");
        ASSERT_TRUE(other.ok());
        ASSERT_TRUE(silenceWrite(*other, "ping"));
        std::vector<uint8_t> buf(8);
        EXPECT_EQ((*other)->Read(buf).n, 4u);
        (*other)->Close();
      }
      std::thread reader;
      if (std::string_view(c.first) != "hush") {
        reader = std::thread([r = *conn] {
          std::vector<uint8_t> buf(8);
          r->Read(buf);
        });
      }
      std::this_thread::sleep_for(1000ms);
      EXPECT_EQ(sels[i]->early().size(), c.early);
      for (const auto& tag : sels[i]->early()) EXPECT_EQ(tag, "px-a");
      const auto streak = t->legs.streakOf("px-a");
      EXPECT_EQ(streak.count, c.streak);
      if (c.streak > 0) {
        EXPECT_EQ(streak.why, "no reply within 700ms of the first write");
      }
      (*conn)->Close();
      if (reader.joinable()) reader.join();
    });
  }
  for (auto& r : runs) r.join();
  for (auto& t : ts) t->inst->Close();
}

// A connection no rule routes goes to the plan's default outbound; that
// outbound is the connection's leg only for the client's own selector.
// Without one the engine's routing carries it and its silence books
// nothing against any leg.
TEST(XraySilence, TheDefaultOutboundIsALegOnlyForTheSelector) {
  silenceSettings st(50, 200);
  // A VLESS server that takes the request and never answers.
  xrayTestServer srv(silenceServe);
  const auto hp = base::SplitHostPort(srv.addr());
  ASSERT_TRUE(hp.ok());
  for (bool withSel : {true, false}) {
    SCOPED_TRACE(withSel ? "with a selector" : "without a selector");
    auto t = xrayTestTransport(
        fmt::format(
            R"({{"outbounds":[{{"tag":"px-a","protocol":"vless","settings":{{"vnext":[{{"address":"127.0.0.1","port":{},"users":[{{"id":"0c8e1f52-3b7a-4d9e-a1c6-5f2b8d4e7a90","encryption":"none"}}]}}]}}}},)"
            R"({{"tag":"px-b","protocol":"vless","settings":{{"vnext":[{{"address":"127.0.0.1","port":{},"users":[{{"id":"0c8e1f52-3b7a-4d9e-a1c6-5f2b8d4e7a90","encryption":"none"}}]}}]}}}}],)"
            R"("routing":{{"rules":[{{"network":"tcp","port":"443","balancerTag":"pool"}}],"balancers":[{{"tag":"pool","selector":["px-"]}}]}}}})",
            hp->second, hp->second),
        true);
    ASSERT_TRUE(t);
    ASSERT_TRUE(t->plan && t->plan->defaultTag == "px-a");
    if (withSel) t->sel = std::make_shared<xrayRecordingSelector>();
    auto conn = t->dialStream(base::Context::Background(), "127.0.0.1:80");
    ASSERT_TRUE(conn.ok()) << conn.error().Text();
    ASSERT_TRUE(silenceWrite(*conn, "hush"));
    std::this_thread::sleep_for(600ms);
    EXPECT_EQ(t->legs.streakOf("px-a").count, withSel ? 1 : 0);
    (*conn)->Close();
    t->inst->Close();
  }
}

TEST(XraySilence, AFiringStreakIsTheSelectorsEvidence) {
  silenceSettings st(50, 150);
  xrayTestServer srv(silenceServe);
  auto sel = std::make_shared<xrayRecordingSelector>();
  auto t = silenceTransport(srv.addr(), sel);
  ASSERT_TRUE(t);
  // Three silent connections to three destinations make a streak that fires;
  // with a selector the evidence is its to judge (no failover of our own).
  std::vector<base::StreamConnPtr> conns;
  for (const char* dest : {"127.0.0.1:80", "127.0.0.1:81", "127.0.0.1:82"}) {
    auto c = t->dialStream(base::Context::Background(), dest);
    ASSERT_TRUE(c.ok());
    ASSERT_TRUE(silenceWrite(*c, "hush"));
    conns.push_back(*c);
  }
  ASSERT_TRUE(testsupport::Eventually([&] { return !sel->got().empty(); }, 3s));
  const auto got = sel->got();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].tag, "px-a");
  EXPECT_EQ(got[0].kind, "hello");
  EXPECT_EQ(got[0].why,
            "3 connections in a row died before their first byte, last: no reply within 150ms of the first write");
  EXPECT_LE(got[0].at, base::Now() - std::chrono::milliseconds(150)) << "the streak began at the first write";
  EXPECT_EQ(sel->early().size(), 3u);
  EXPECT_EQ(t->avoided(), "") << "no pin of our own while a selector runs";
  for (auto& c : conns) c->Close();
  t->inst->Close();
}

TEST(XraySilence, ARoutedConnectionReportsToItsFlow) {
  silenceSettings st(3000, 6000);
  xrayTestServer srv(silenceServe);
  auto sel = std::make_shared<xrayRecordingSelector>();
  auto t = silenceTransport(srv.addr(), sel);
  ASSERT_TRUE(t);
  auto ft = t->flowTable();

  auto c = t->dialStream(base::Context::Background(), "127.0.0.1:80");
  ASSERT_TRUE(c.ok());
  auto flows = ft->snapshot({});
  ASSERT_EQ(flows.size(), 1u);
  const auto f = flows[0];
  EXPECT_EQ(f->leg(), "px-a");
  EXPECT_EQ(f->dest(), "127.0.0.1:80");
  const std::string msg = "ping" + std::string(150, 'x');
  ASSERT_TRUE(silenceWrite(*c, msg));
  std::string got;
  std::vector<uint8_t> buf(4096);
  while (got.size() < msg.size()) {
    auto r = (*c)->Read(buf);
    ASSERT_FALSE(r.err) << r.err.Text();
    got.append(reinterpret_cast<char*>(buf.data()), r.n);
  }
  EXPECT_EQ(f->tx(), static_cast<int64_t>(msg.size()));
  EXPECT_EQ(f->rx(), static_cast<int64_t>(msg.size()));
  // A probe dial and a dial with a forced leg are not the selector's.
  auto probe = t->dialStreamNoSpread(base::Context::Background(), "127.0.0.1:80");
  auto forced = t->dialAs(base::Context::Background(), "127.0.0.1:80", "px-a", false);
  ASSERT_TRUE(probe.ok() && forced.ok());
  EXPECT_EQ(ft->count(), 1);
  (*probe)->Close();
  (*forced)->Close();
  (*c)->Close();
  EXPECT_TRUE(testsupport::Eventually([&] { return ft->count() == 0; }, 2s)) << "the release ends the flow";

  // The table's abort ends the connection with its error, and a connection
  // the table aborted is no early evidence.
  xrayEarlySilenceMs.store(150);
  auto c2 = t->dialStream(base::Context::Background(), "127.0.0.1:80");
  ASSERT_TRUE(c2.ok());
  ASSERT_TRUE(silenceWrite(*c2, "hush"));
  EXPECT_EQ(ft->abortWaiting("px-a", base::TimePoint{}), 1);
  auto r = (*c2)->Read(buf);
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err.Text(), "xray: connection closed: its route stopped answering and traffic moved to another one");
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(sel->early().empty());
  EXPECT_EQ(ft->count(), 0);
  (*c2)->Close();
  t->inst->Close();
}

TEST(XraySilence, WithoutASelectorNoFlowIsKept) {
  silenceSettings st(50, 150);
  xrayTestServer srv(silenceServe);
  auto t = silenceTransport(srv.addr(), nullptr);
  ASSERT_TRUE(t);
  auto c = t->dialStream(base::Context::Background(), "127.0.0.1:80");
  ASSERT_TRUE(c.ok());
  ASSERT_TRUE(silenceWrite(*c, "hush"));
  EXPECT_EQ(t->flowTable()->count(), 0);
  // The reply silence still reaches leg health.
  EXPECT_TRUE(testsupport::Eventually([&] { return t->legs.streakOf("px-a").count == 1; }, 2s));
  (*c)->Close();
  t->inst->Close();
}

}  // namespace
}  // namespace config
