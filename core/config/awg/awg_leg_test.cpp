/*
 * Drives legs end to end against a real server device, with both sides joined by an in-memory wire
 * instead of sockets. LegBed swaps the global awgBuildDevice for one that builds client devices on
 * that wire, counts the builds, and can fail them or drop datagrams. LegFlow plays the engine for
 * one connection: it runs Dispatch on a thread and keeps the errors the leg reports. Other tests
 * call enter and leave directly to step through cooldowns, claims and idle closing. Timings and
 * the builder are process-wide, so these tests must not run side by side in one process. The last
 * tests check the stall oracle, the buffer caps and the benign-error rule without a device.
 */
#include "core/config/awg/awg_leg.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <thread>

#include "core/config/awg/awg_core.h"
#include "core/config/routelog/routelog.h"
#include "core/configyaml/json.h"
#include "platform/awg/awg_testing.h"
#include "platform/engine/flow.h"
#include "platform/engine/pipe.h"
#include "tests/support/support.h"

namespace config {
namespace {

using namespace std::chrono_literals;
using testsupport::Eventually;

// Sets a millisecond setting for a test's scope.
class ScopedMs {
 public:
  // The exchange reads the old value and sets the new one in a single step. The destructor puts
  // the old value back even when an ASSERT leaves the test early, so later tests in the process
  // see the normal timing.
  ScopedMs(std::atomic<int64_t>& v, int64_t ms) : v_(v), old_(v.exchange(ms)) {}
  ~ScopedMs() { v_.store(old_); }

 private:
  std::atomic<int64_t>& v_;
  int64_t old_;
};

// A server device (10.9.0.1, with a UDP echo on port 7) on an in-memory
// wire; the leg's device builds are made on the same wire.
class LegBed {
 public:
  // Server and client binds share this one wire, so the filter set in the constructor sees the
  // traffic of both directions.
  std::shared_ptr<awg::testing::MemNetwork> wire = std::make_shared<awg::testing::MemNetwork>();
  awg::testing::TestKeys server = awg::testing::NewTestKeys(), client = awg::testing::NewTestKeys();
  std::atomic<bool> dropAll{false}, dropToClient{false};
  std::atomic<int> builds{0};
  std::atomic<bool> failBuild{false};

  LegBed() {
    // Returning false drops a datagram. The server listens on 51820 and client binds use 40001 and
    // up, so dropToClient silences the replies while the client's packets still reach the server.
    wire->filter = [this](const awg::testing::MemNetwork::Datagram& d) {
      if (dropAll.load()) return false;
      return !(dropToClient.load() && d.to.port != 51820);
    };
    srvNet_ = *awg::Net::CreateNetTUNTuned({ip("10.9.0.1")}, {}, 1420, {4, 512, 512, 128});
    srvDev_ = awg::Device::Create(srvNet_, std::make_shared<awg::testing::MemBind>(wire, ap("10.99.0.1:51820")),
                                  awg::Logger{[](std::string_view, fmt::format_args) {},
                                              [](std::string_view, fmt::format_args) {}});
    EXPECT_FALSE(srvDev_->IpcSet("private_key=" + server.privHex + "\nlisten_port=51820\npublic_key=" +
                                 client.pubHex + "\nallowed_ip=10.9.0.2/32\n"));
    EXPECT_FALSE(srvDev_->Up());
    echo_ = *srvNet_->ListenUDPAddrPort(ap("10.9.0.1:7"));
    // The thread keeps its own reference to the socket and stops at the first read error, which is
    // what the Close in the destructor provokes.
    echoTask_ = std::thread([s = echo_] {
      std::vector<uint8_t> buf(2048);
      while (true) {
        auto r = s->ReadFrom(buf);
        if (r.err) return;
        s->WriteTo({buf.data(), r.n}, r.from);
      }
    });
    // The builder is a process-wide hook; the original is kept so that the destructor can put it
    // back.
    saved_ = awgBuildDevice;
    awgBuildDevice = [this](const awgConfig& c, int64_t flows, std::string_view) -> base::Result<awgBuild> {
      // Failed attempts count too, because the increment comes before the failure check. The
      // number also picks the bind's port: the first build sits at 40001, the second at 40002, so
      // a rebuilt device never shares its predecessor's address.
      int n = ++builds;
      if (failBuild.load()) return base::NewError("bind failed jc=7");
      auto net = awg::Net::CreateNetTUNTuned({ip("10.9.0.2")}, {ip("10.9.0.1")}, 1420, capOptions(flows));
      if (!net) return net.error();
      // One note is shared by the device's logger and the returned build, so what the logger
      // records there can be read through the build.
      auto note = std::make_shared<awgUplinkNote>();
      auto bind = std::make_shared<awg::testing::MemBind>(wire, ap("10.99.0.2:" + std::to_string(40000 + n)));
      auto dev = awg::Device::Create(*net, bind, awgLoggerNoted(c.logLeg, note));
      if (base::Error e = dev->IpcSet("private_key=" + client.privHex + "\npublic_key=" + server.pubHex +
                                      "\nendpoint=10.99.0.1:51820\nallowed_ip=0.0.0.0/0\n")) {
        return e;
      }
      if (base::Error e = dev->Up()) return e;
      awgBuild b;
      b.dev = dev;
      b.tnet = *net;
      b.closer = std::make_shared<awgCloser>(dev, *net);
      b.firstHop = "10.99.0.1:51820";
      b.summary = awgSummarize(c);
      b.uplink = note;
      return b;
    };
    // Lines left by an earlier test are thrown away, otherwise the log searches could match them.
    drainRouteLog();
  }
  // The echo socket must close before the join, as its thread sits in ReadFrom until then. Tests
  // declare the bed first, so their legs and flows are destroyed before it.
  ~LegBed() {
    awgBuildDevice = saved_;
    echo_->Close();
    echoTask_.join();
    srvDev_->Close();
    srvNet_->Close();
  }

  // The leg's configuration; `extra` changes it (and so its reuse key).
  std::shared_ptr<const awgConfig> cfg(const std::string& extra = "") {
    // `extra` is pasted right before the closing brace, so a non-empty one must start with a
    // comma, as `,"mtu":1300` does.
    auto n = configyaml::ParseJSON(R"({"privateKey":")" + client.privB64 +
                                   R"(","address":["10.9.0.2/32"],"dns":["10.9.0.1"],"peers":[{"publicKey":")" +
                                   server.pubB64 + R"(","endpoint":"10.99.0.1:51820","allowedIps":["0.0.0.0/0"]}])" +
                                   extra + "}");
    EXPECT_TRUE(n.ok());
    auto c = parseAWGConfig(*n);
    EXPECT_TRUE(c.ok()) << c.error().Text();
    return std::make_shared<const awgConfig>(*c);
  }

  static base::IPAddr ip(const char* s) { return *base::IPAddr::Parse(s); }
  static base::AddrPort ap(const std::string& s) { return *base::AddrPort::Parse(s); }

 private:
  std::shared_ptr<awg::Net> srvNet_;
  std::shared_ptr<awg::Device> srvDev_;
  base::PacketSocketPtr echo_;
  std::thread echoTask_;
  std::function<base::Result<awgBuild>(const awgConfig&, int64_t, std::string_view)> saved_;
};

// One engine connection into a leg: the user's ends of the link, and what
// the leg reported to the engine.
class LegFlow {
 public:
  // Two pipes make the link: the leg reads what the user writes to `up`, and the user reads what
  // the leg writes to `down`. The flow info travels in the context under kFlowKey, with an error
  // sink that stands in for the engine's.
  LegFlow(xrayAWGLegPtr leg, engine::Destination dest) {
    auto up = engine::NewPipe();
    auto down = engine::NewPipe();
    auto fi = std::make_shared<engine::FlowInfo>();
    fi->target = dest;
    fi->chain.push_back({leg->Tag(), dest});
    // The sink may run on the dispatch thread while the test reads the list, hence the mutex.
    fi->errorSink = [this](const base::Error& e) {
      std::lock_guard lk(mu_);
      reported_.push_back(e);
    };
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    cancel_ = cancel;
    base::Context fctx = base::WithValue(ctx, &engine::kFlowKey, fi);
    user = {down.reader, up.writer};
    // Dispatch is expected to block for the life of the connection, so it gets its own thread;
    // ended_ fires only after it has returned.
    task_ = std::thread([leg, fctx, l = engine::Link{up.reader, down.writer}, this] {
      leg->Dispatch(fctx, l);
      ended_.Fire();
    });
  }
  // Cancel comes before the join, because a Dispatch that is still serving would otherwise never
  // return. The join also keeps the thread from touching members that are being destroyed.
  ~LegFlow() {
    cancel_();
    task_.join();
  }
  void send(const std::string& s, std::optional<engine::Destination> to = std::nullopt) {
    // The destination is set on the first buffer alone, so a text sent with `to` should fit into
    // one buffer.
    auto mb = engine::CopyToMultiBuffer({reinterpret_cast<const uint8_t*>(s.data()), s.size()});
    if (to) mb[0]->udp = to;
    user.writer->WriteMultiBuffer(std::move(mb));
  }
  // The next downlink buffer (its text and UDP source), or nothing.
  std::optional<std::pair<std::string, std::optional<engine::Destination>>> recv(base::Duration wait = 3s) {
    engine::MultiBuffer mb;
    // A timeout, an ended pipe and an empty read all come back as nothing; a caller cannot tell
    // them apart. Just the first buffer of a read is returned.
    if (user.reader->ReadMultiBufferTimeout(mb, wait) || mb.empty()) return std::nullopt;
    std::string s(reinterpret_cast<const char*>(mb[0]->Data()), mb[0]->Len());
    return std::make_pair(s, mb[0]->udp);
  }
  bool ended(base::Duration wait) { return ended_.WaitFor(wait); }
  std::vector<base::Error> reported() {
    std::lock_guard lk(mu_);
    return reported_;
  }
  void end() { cancel_(); }
  engine::Link user;

 private:
  std::mutex mu_;
  std::vector<base::Error> reported_;
  base::CancelFunc cancel_;
  base::Signal ended_;
  std::thread task_;
};

const engine::Destination kEcho{engine::Network::kUDP, "10.9.0.1", 7};

// Null when the error holds no leg error, so tests assert the pointer before they read Kind where
// that is in doubt.
const xrayAWGLegError* legErr(const base::Error& e) { return base::errors::As<xrayAWGLegError>(e); }

TEST(AWGLeg, UDPThroughASharedDevice) {
  LegBed bed;
  auto a = xrayAWGLeg::newXrayAWGLeg("awg-a", bed.cfg(), false, nullptr);
  auto b = xrayAWGLeg::newXrayAWGLeg("awg-b", bed.cfg(), false, nullptr);
  EXPECT_EQ(a->Protocol(), "awg");
  {
    LegFlow f(a, kEcho);
    f.send("ping-1");
    auto got = f.recv();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->first, "ping-1");
    ASSERT_TRUE(got->second);
    EXPECT_EQ(*got->second, kEcho);  // the reply names its source
    // A datagram that names its own destination goes there.
    f.send("ping-2", engine::Destination{engine::Network::kUDP, "10.9.0.1", 7});
    EXPECT_EQ(f.recv()->first, "ping-2");
    // "ping-1" and "ping-2" are 6 bytes each, which makes 12; counting the two echoes as well
    // would give 24.
    EXPECT_EQ(a->userTx.load(), 12);  // the user's bytes, never the replies
    EXPECT_EQ(a->status().state, awgLegState::up);
    EXPECT_EQ(a->status().flows, 1);
    // A second leg of the same key and configuration rides the same device.
    LegFlow g(b, kEcho);
    g.send("ping-3");
    EXPECT_EQ(g.recv()->first, "ping-3");
    EXPECT_EQ(bed.builds.load(), 1);
    EXPECT_EQ(b->nAttached.load(), 1);
    // The registry lets one claim per device start the handshake. Leg a built the device and
    // kicked it, so b, which attached to it, must not kick again.
    EXPECT_EQ(a->nKicks.load(), 1);
    EXPECT_EQ(b->nKicks.load(), 0);
  }
  // Leaving the block joined both dispatch threads, so the count can be checked at once without
  // polling.
  EXPECT_EQ(a->status().flows, 0);
  std::string log = drainRouteLog();
  EXPECT_NE(log.find("[xray] awg leg awg-a: up in "), std::string::npos) << log;
  EXPECT_NE(log.find(" → 10.99.0.1:51820 (AmneziaWG plain WireGuard)"), std::string::npos) << log;
  // The private key must not show up in the log in either of its forms, base64 or hex.
  EXPECT_EQ(log.find(bed.client.privB64), std::string::npos);
  EXPECT_EQ(log.find(bed.client.privHex), std::string::npos);
  a->Close();
  b->Close();
  // A closed leg refuses with its own abort, which the engine is not told.
  LegFlow late(a, kEcho);
  ASSERT_TRUE(late.ended(3s));
  EXPECT_TRUE(late.reported().empty());
  auto e = a->enter(base::Context::Background());
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.error().Text(), "awg leg awg-a: closed");
  EXPECT_TRUE(awgLegOwnAbort(e.error()));
}

TEST(AWGLeg, RefusalsReachTheEngine) {
  LegBed bed;
  struct Case {
    const char* name;
    std::shared_ptr<const awgConfig> cfg;
    engine::Destination dest;
    std::string text, kind;
  };
  // A changed copy of a good config: the key text fails to parse, and its "jc=5" part is a marker
  // that must not survive into the reported error.
  auto noKey = std::make_shared<awgConfig>(*bed.cfg());
  noKey->PrivateKey = "not a key jc=5";
  std::vector<Case> cases = {
      {"no target", bed.cfg(), engine::Destination{engine::Network::kTCP, "", 80}, "awg leg t: no target", "dial"},
      {"no config", nullptr, kEcho, "awg leg t: unusable config: no config", "build"},
      {"bad key", noKey, kEcho, "awg leg t: unusable config: privateKey: ", "build"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto leg = xrayAWGLeg::newXrayAWGLeg("t", c.cfg, false, nullptr);
    LegFlow f(leg, c.dest);
    // Waiting for the end first makes the report list final, so the check for exactly one entry
    // cannot race with a late report.
    ASSERT_TRUE(f.ended(3s));
    auto rep = f.reported();
    ASSERT_EQ(rep.size(), 1u);
    EXPECT_TRUE(rep[0].Text().starts_with(c.text)) << rep[0].Text();
    EXPECT_EQ(rep[0].Text().find("jc=5"), std::string::npos) << rep[0].Text();
    ASSERT_TRUE(legErr(rep[0]));
    EXPECT_EQ(legErr(rep[0])->Kind, c.kind);
    // Each refusal happens before the builder is called, even those whose Kind is "build"; the
    // count therefore stays 0 through all the cases.
    EXPECT_EQ(bed.builds.load(), 0);
  }
}

TEST(AWGLeg, HandshakeGateCooldownsAndSecondChance) {
  LegBed bed;
  // Short timings give exact numbers to look for: a 100ms gate, 250ms on a second chance, and
  // cooldowns of 300ms, then 600ms, where the cap holds them.
  ScopedMs gate(awgLegGateMs, 100), second(awgLegSecondGateMs, 250), base(awgLegCoolBaseMs, 300),
      cap(awgLegCoolCapMs, 600);
  bed.dropAll = true;
  auto leg = xrayAWGLeg::newXrayAWGLeg("t", bed.cfg(), false, nullptr);
  // The local variable named `base` does not get in the way here: a name before `::` is looked up
  // among namespaces and types only.
  auto ctx = base::Context::Background();
  auto e = leg->enter(ctx);
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.error().Text(), "awg leg t: no handshake in 100ms");
  EXPECT_TRUE(xrayAWGLegDown(e.error()));
  EXPECT_EQ(leg->status().state, awgLegState::cooldown);
  // While cooling down, a connection fails at once and says why.
  auto c = leg->enter(ctx);
  ASSERT_FALSE(c.ok());
  ASSERT_TRUE(legErr(c.error()));
  EXPECT_EQ(legErr(c.error())->Kind, "cooldown");
  EXPECT_TRUE(c.error().Text().starts_with("awg leg t: cooling down for ")) << c.error().Text();
  EXPECT_TRUE(c.error().Text().ends_with("ms after: no handshake in 100ms")) << c.error().Text();
  // The next failures double the cooldown up to its cap; the failed device
  // was killed, so each bring-up builds afresh.
  for (int i = 0; i < 2; i++) {
    // Attempts made during a cooldown fail with Kind "cooldown" and are polled past; a round ends
    // when a real bring-up misses the gate. The second miss sets 600ms, and the third would set
    // 1200ms but is capped at 600ms.
    ASSERT_TRUE(Eventually(
        [&] {
          auto r = leg->enter(ctx);
          return !r.ok() && legErr(r.error()) && legErr(r.error())->Kind == "handshake";
        },
        3s));
  }
  std::string log = drainRouteLog();
  EXPECT_NE(log.find("awg leg t: no handshake in 100ms — cooling down 300ms"), std::string::npos) << log;
  EXPECT_NE(log.find("awg leg t: no handshake in 100ms — cooling down 600ms"), std::string::npos) << log;
  // One direct miss plus two in the loop make 3. The many polls during the cooldowns neither built
  // a device nor counted as a gate miss.
  EXPECT_EQ(bed.builds.load(), 3);
  EXPECT_EQ(leg->nGateMiss.load(), 3);
  // A second chance waits longer.
  leg->cooldownReset();
  EXPECT_EQ(leg->status().state, awgLegState::down);
  leg->secondChance(true);
  auto s = leg->enter(ctx);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().Text(), "awg leg t: no handshake in 250ms");
  // After a reset of the counters the ladder starts again at its first step.
  EXPECT_NE(drainRouteLog().find("— cooling down 300ms"), std::string::npos);
  // The server answers again: the leg comes up once the cooldown is over,
  // and the line that says so is written although the gate saw it before.
  bed.dropAll = false;
  // The second chance's miss started another cooldown; without this reset the next enter would be
  // refused at once, although the server answers again.
  leg->cooldownReset();
  auto ok = leg->enter(ctx);
  ASSERT_TRUE(ok.ok()) << ok.error().Text();
  // A successful enter needs its matching leave; the refused ones above have none.
  leg->leave();
  EXPECT_NE(drainRouteLog().find("[xray] awg leg t: up in "), std::string::npos);
  leg->Close();
}

TEST(AWGLeg, BuildFailureAndMaskedText) {
  LegBed bed;
  ScopedMs base(awgLegCoolBaseMs, 200);
  // The fake builder's error is "bind failed jc=7": the readable part has to reach the caller,
  // while the parameter has to be masked.
  bed.failBuild = true;
  auto leg = xrayAWGLeg::newXrayAWGLeg("t", bed.cfg(), false, nullptr);
  auto e = leg->enter(base::Context::Background());
  ASSERT_FALSE(e.ok());
  EXPECT_TRUE(e.error().Text().starts_with("awg leg t: the device could not be built: bind failed")) << e.error().Text();
  EXPECT_EQ(e.error().Text().find("jc=7"), std::string::npos) << e.error().Text();
  EXPECT_EQ(legErr(e.error())->Kind, "build");
  leg->Close();
}

TEST(AWGLeg, ResetAndReplacementBetweenHolders) {
  LegBed bed;
  auto a = xrayAWGLeg::newXrayAWGLeg("a", bed.cfg(), false, nullptr);
  auto b = xrayAWGLeg::newXrayAWGLeg("b", bed.cfg(), false, nullptr);
  auto ctx = base::Context::Background();
  ASSERT_TRUE(a->enter(ctx).ok());
  ASSERT_TRUE(b->enter(ctx).ok());
  a->leave();
  b->leave();
  // Leaving ends a connection but does not give up the claim at once, so both legs still hold the
  // single device here.
  EXPECT_EQ(bed.builds.load(), 1);
  // A reset of one holder kills the device under the other, which stands
  // down at its next connection and brings a new device up.
  a->reset();
  EXPECT_EQ(a->status().state, awgLegState::down);
  ASSERT_TRUE(b->enter(ctx).ok());
  b->leave();
  EXPECT_EQ(bed.builds.load(), 2);
  // Another configuration of the same key replaces the device; the earlier
  // holder stands down and refuses until that device is gone.
  auto c = xrayAWGLeg::newXrayAWGLeg("c", bed.cfg(R"(,"mtu":1300)"), false, nullptr);
  // The changed mtu gives another reuse key, so the registry marks b's device as replaced, closes
  // it and only then builds the third one.
  ASSERT_TRUE(c->enter(ctx).ok());
  EXPECT_EQ(bed.builds.load(), 3);
  auto r = b->enter(ctx);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "awg leg b: its key is in use with another config");
  EXPECT_EQ(legErr(r.error())->Kind, "superseded");
  std::string log = drainRouteLog();
  EXPECT_NE(log.find("[xray] awg leg b: its key was claimed with another config — this leg stands down while that "
                     "config holds the key"),
            std::string::npos)
      << log;
  c->leave();
  c->Close();  // its last claim: the device closes in the background
  // Polling is needed because the entry keeps its key until the close has finished, and a
  // handshaken device first sends keepalives and waits 100ms.
  ASSERT_TRUE(Eventually([&] { return b->enter(ctx).ok(); }, 5s));
  b->leave();
  EXPECT_NE(drainRouteLog().find("[xray] awg leg b: the other config's device for its key is gone — the leg may build "
                                 "again"),
            std::string::npos);
  a->Close();
  b->Close();
}

TEST(AWGLeg, IdleLingerHoldAndStart) {
  LegBed bed;
  ScopedMs first(awgLegLingerFirstMs, 80), every(awgLegLingerEveryMs, 120);
  auto leg = xrayAWGLeg::newXrayAWGLeg("t", bed.cfg(), false, nullptr);
  auto ctx = base::Context::Background();
  ASSERT_TRUE(leg->enter(ctx).ok());
  // Held: never idle-closes.
  leg->hold(true);
  leg->leave();
  // With ticks at 80ms and then every 120ms, 400ms leaves room for those at 80, 200 and 320ms,
  // enough to have closed a leg that was not held.
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(leg->status().state, awgLegState::up);
  EXPECT_TRUE(leg->status().held);
  // Released by the selector: the first tick records, a later one that finds
  // nothing received gives the claim up.
  leg->hold(false);
  ASSERT_TRUE(Eventually([&] { return leg->status().state == awgLegState::down; }, 3s));
  // The line follows the device's release, on the linger timer's thread.
  std::string log;
  // Each drain takes the lines away, so they are gathered in `log` across the polls.
  EXPECT_TRUE(Eventually([&] {
    log += drainRouteLog();
    return log.find("[xray] awg leg t: idle — device closed") != std::string::npos;
  }))
      << log;
  // A new leg of the same configuration started while another holds a
  // handshaken device adopts it without building.
  auto other = xrayAWGLeg::newXrayAWGLeg("o", bed.cfg(), false, nullptr);
  ASSERT_TRUE(other->enter(ctx).ok());
  // The test has built devices before this point, so the check compares with the count taken here
  // and not with a fixed number.
  int before = bed.builds.load();
  auto late = xrayAWGLeg::newXrayAWGLeg("late", bed.cfg(), false, nullptr);
  late->Start();
  EXPECT_EQ(late->status().state, awgLegState::up);
  EXPECT_EQ(late->nAttached.load(), 1);
  EXPECT_EQ(bed.builds.load(), before);
  other->leave();
  other->Close();
  late->Close();
}

TEST(AWGLeg, StallOracleReportsASilentServer) {
  LegBed bed;
  // The 60s first linger keeps idle closing out of this test, which runs for about a second.
  ScopedMs tick(awgLegOracleEveryMs, 50), window(awgLegOracleWindowMs, 200), first(awgLegLingerFirstMs, 60000);
  std::mutex mu;
  std::vector<std::string> stalls;
  // The callback runs outside the test's thread, so the list needs the mutex. Both are declared
  // before the leg and therefore outlive it.
  auto leg = xrayAWGLeg::newXrayAWGLeg("t", bed.cfg(), false, [&](const std::string& tag, const std::string& why) {
    std::lock_guard lk(mu);
    stalls.push_back(tag + "|" + why);
  });
  LegFlow f(leg, kEcho);
  f.send("hello");
  // One reply must arrive first: it proves the device is up, so the silence that follows is a
  // stall and not a failed handshake.
  ASSERT_TRUE(f.recv());
  // Replies stop; the user keeps sending.
  bed.dropToClient = true;
  // 30 sends 20ms apart last about 600ms, three times the 200ms window, and still must yield a
  // single report.
  for (int i = 0; i < 30; i++) {
    f.send("more");
    std::this_thread::sleep_for(20ms);
  }
  std::lock_guard lk(mu);
  ASSERT_EQ(stalls.size(), 1u);  // one report per silent window
  EXPECT_TRUE(stalls[0].starts_with("t|awg: ")) << stalls[0];
  EXPECT_NE(stalls[0].find(" bytes sent and nothing received for "), std::string::npos) << stalls[0];
  // 600ms at one tick per 50ms is about 12 ticks; asking for more than 5 leaves room for a slow
  // machine.
  EXPECT_GT(leg->nOracleTicks.load(), 5);
}

TEST(AWGStallOracle, Windows) {
  using base::TimePoint;
  const TimePoint t0 = base::Now();
  // Sample times are handed to the oracle, so 15 seconds of history are checked without sleeping.
  auto at = [&](int s) { return t0 + std::chrono::seconds(s); };
  struct Step {
    int sec;
    // Running totals as the oracle receives them, not amounts per step.
    int64_t rx, tx, user;
    bool fire;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::string text;  // of the firing step
  };
  // In the first case the user's total first grows at 3s, so the window is full at 9s: 9 - 3 = 6s,
  // and 49000 - 1000 = 48000 bytes since the last sample before it. In the third, the byte
  // received at 6s starts over from tx 3000; growth at 9s opens a new window, which fires at 15s
  // with 6000 - 3000 = 3000 bytes.
  std::vector<Case> cases = {
      {"the user sends, nothing comes back",
       {{0, 100, 1000, 10, false}, {3, 100, 25000, 20, false}, {6, 100, 40000, 30, false}, {9, 100, 49000, 40, true},
        {12, 100, 60000, 50, false}},
       "awg: 48000 bytes sent and nothing received for 6s"},
      {"keepalives alone never fire",
       {{0, 100, 1000, 10, false}, {3, 100, 1032, 10, false}, {6, 100, 1064, 10, false}, {9, 100, 1096, 10, false},
        {12, 100, 1128, 10, false}},
       ""},
      {"one received byte ends the window",
       {{0, 100, 1000, 10, false}, {3, 100, 2000, 20, false}, {6, 101, 3000, 30, false}, {9, 101, 4000, 40, false},
        {12, 101, 5000, 50, false}, {15, 101, 6000, 60, true}},
       "awg: 3000 bytes sent and nothing received for 6s"},
      {"the user grew at one sample only",
       {{0, 100, 1000, 10, false}, {3, 100, 2000, 10, false}, {6, 100, 3000, 11, false}, {9, 100, 4000, 11, false}},
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The oracle remembers earlier samples, so each case needs a new one.
    awgStallOracle o;
    for (const auto& s : c.steps) {
      auto [fire, text] = o.sample(at(s.sec), s.rx, s.tx, s.user);
      EXPECT_EQ(fire, s.fire) << "at " << s.sec << "s";
      if (fire) {
        EXPECT_EQ(text, c.text);
      }
    }
  }
}

TEST(AWGLegCaps, ByFlowCount) {
  struct Case {
    int64_t flows;
    int kb;
  };
  // 16 and 17 sit on either side of the border: up to 16 flows get 512 KB each way, more get 128
  // KB. The minimum and the queue length do not change with the count.
  for (const Case& c : std::vector<Case>{{0, 512}, {16, 512}, {17, 128}, {400, 128}}) {
    auto o = capOptions(c.flows);
    EXPECT_EQ(o.TCPMinKB, 4);
    EXPECT_EQ(o.TCPDefaultKB, c.kb) << c.flows;
    EXPECT_EQ(o.TCPMaxKB, c.kb) << c.flows;
    EXPECT_EQ(o.ChannelQueue, 128);
  }
}

TEST(AWGLeg, BenignEnds) {
  EXPECT_TRUE(awgLegBenign(base::ErrEOF()));
  // A cancellation must be recognised through a wrapper, as copy errors arrive with context added.
  EXPECT_TRUE(awgLegBenign(base::Wrap("copy", base::ErrCanceled())));
  EXPECT_TRUE(awgLegBenign(engine::ErrClosedPipe()));
  EXPECT_FALSE(awgLegBenign(base::ErrTimeout()));
  // An empty error means that nothing failed, and it does not count as a benign end either.
  EXPECT_FALSE(awgLegBenign(base::Error()));
}

}  // namespace
}  // namespace config
