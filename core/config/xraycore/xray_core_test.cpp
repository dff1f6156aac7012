/*
 * Exercises the transport over the proxy engine, from parsing an address up to live traffic. The
 * first tests call the parsing, log and build functions directly and look at what they return. The
 * later ones build a transport from a JSON config, dial it with servers on loopback, and check the
 * bytes, errors and leg streaks that come back. A dial books evidence against a leg only when its
 * config has a balancer, so the health tests use pooled configs and the plain byte and datagram
 * tests do not.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <thread>

#include "core/config/legs/engine_install.h"
#include "core/config/legs/engine_ops.h"
#include "core/config/routelog/routelog.h"
#include "core/config/xraycore/xray_transport.h"
#include "core/config/xraycore/xraycore_testing.h"
#include "core/configyaml/json.h"
#include "platform/base/sysnet.h"
#include "platform/base/task.h"
#include "tests/support/support.h"

namespace config {
namespace {

using tcpServer = xrayTestServer;

// A read of zero bytes ends the loop, whether the peer half-closed or the read failed. The
// half-close check in CarriesBytesThroughTheEngine depends on this return to see the end of the
// stream.
void echo(base::StreamConn& c) {
  std::vector<uint8_t> buf(4096);
  for (;;) {
    auto r = c.Read(buf);
    if (r.n == 0) return;
    if (c.Write({buf.data(), r.n}).err) return;
  }
}

// Reads and discards, so the connection stays up and writes to it succeed while no reply ever
// comes. That is the state the reply-silence period is meant to catch.
void silent(base::StreamConn& c) {
  std::vector<uint8_t> buf(4096);
  while (c.Read(buf).n > 0) {
  }
}

// A transport over a freshly built instance, as the sub-parser makes it.
xrayTransportPtr transportFor(const std::string& json) {
  // The flag comes from a plain substring search, so a config with the word "balancers" anywhere
  // in its text counts as pooled.
  return xrayTestTransport(json, json.find("balancers") != std::string::npos);
}

// Freedom redirected to one address, behind a balancer so that dials are
// routed and carry a leg.
std::string pooledTo(const std::string& addr) {
  return fmt::format(
      R"({{"outbounds":[{{"tag":"px-a","protocol":"freedom","settings":{{"redirect":"{}"}}}},{{"tag":"direct","protocol":"freedom"}}],)"
      R"("routing":{{"rules":[{{"network":"tcp","balancerTag":"pool"}}],"balancers":[{{"tag":"pool","selector":["px-"]}}]}}}})",
      addr);
}

// The silence period is global to the process. The old value is taken at construction, so create
// the guard before storing a new one; the destructor puts it back even when an ASSERT leaves the
// test early.
struct settingGuard {
  int64_t silence = xraySilenceMs.load();
  ~settingGuard() { xraySilenceMs.store(silence); }
};

TEST(XrayTCPDestination, AddressForms) {
  // The cases sit on both sides of each limit: 65535 passes, 0 and 65536 parse as integers but
  // fail the range check, "http" is not a number, and ":80" has no host.
  struct Case {
    std::string addr;
    bool ok;
  } cases[] = {
      {"example.com:443", true}, {"10.0.0.1:65535", true}, {"[::1]:80", true},     {"example.com:0", false},
      {"example.com:65536", false}, {"example.com:http", false}, {":80", false}, {"example.com:", false},
  };
  for (const auto& c : cases) {
    auto d = xrayTCPDestination(c.addr);
    EXPECT_EQ(d.ok(), c.ok) << c.addr;
    // A port that splits off but does not qualify gives an error that quotes the whole address,
    // such as "example.com:65536". For "example.com:" only the refusal is checked, not its text.
    if (!c.ok && d.ok() == false && c.addr.find(':') != std::string::npos && c.addr != "example.com:") {
      EXPECT_TRUE(d.error().Text().starts_with("xray: invalid address \"")) << d.error().Text();
    }
  }
  // The brackets belong to the written form only; the host handed to the engine is the bare IPv6
  // address.
  auto d = xrayTCPDestination("[::1]:80");
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d->host, "::1");
  EXPECT_EQ(d->port, 80);
}

TEST(XrayEngineLog, ErrorLogIsTheClientsOwn) {
  // A log value that is not an object is replaced by one, while the rest of the config stays.
  EXPECT_EQ(xraySetErrorLog(R"({"log":"x","outbounds":[]})", "/s/core.log"),
            R"({"log":{"error":"/s/core.log"},"outbounds":[]})");
  // An existing log object keeps its other fields and gains the error path.
  EXPECT_EQ(xraySetErrorLog(R"({"log":{"loglevel":"info"}})", "/s/core.log"),
            R"({"log":{"error":"/s/core.log","loglevel":"info"}})");
  // Text that is not JSON comes back unchanged, and so does a config when there is no log path to
  // set.
  EXPECT_EQ(xraySetErrorLog("not json", "/s/core.log"), "not json");
  EXPECT_EQ(xraySetErrorLog(R"({"a":1})", ""), R"({"a":1})");

  // The second argument is the one error-log path that may be named. A returned error that tests
  // false means the config is accepted, and an access log of "none" names no file.
  EXPECT_FALSE(xrayCheckLogTargets(R"({"log":{"error":"/s/core.log"}})", "/s/core.log"));
  EXPECT_FALSE(xrayCheckLogTargets(R"({"log":{"access":"none"}})", ""));
  auto access = xrayCheckLogTargets(R"({"log":{"access":"/tmp/a.log"}})", "/s/core.log");
  ASSERT_TRUE(access);
  EXPECT_EQ(access.Text(), "xray config names an access-log file: refused, this client keeps the access log off");
  auto other = xrayCheckLogTargets(R"({"log":{"error":"/tmp/e.log"}})", "/s/core.log");
  ASSERT_TRUE(other);
  EXPECT_EQ(other.Text(), "xray config names an error-log file other than the client's own Debug log: refused");
  EXPECT_TRUE(xrayCheckLogTargets(R"({"log":{"error":"/s/core.log"}})", ""));  // no log of ours: none allowed

  // The two notes differ only in their last clause, so it is that clause which keeps a note out of
  // the log.
  EXPECT_FALSE(xrayNoteForLog("routing has 2 rules that describe outbounds[0] only"));
  EXPECT_TRUE(xrayNoteForLog("routing has 2 rules"));
}

TEST(XrayBuild, RefusedLogTargetLeavesNoInstance) {
  // A refused log target fails the whole build, so the result holds an error and there is no
  // instance to close.
  auto b = buildXrayInstanceOpts(R"({"log":{"access":"/tmp/a.log"},"outbounds":[{"tag":"d","protocol":"freedom"}]})",
                                 "", {}, {}, false);
  ASSERT_FALSE(b.ok());
  EXPECT_NE(b.error().Text().find("access-log file"), std::string::npos);
}

// One bad outbound must not fail the build. Its tag stays registered with a handler, so the
// balancer and the plan still find it, and the plan marks the leg as broken.
TEST(XrayBuild, OutboundTheEngineRefusesIsBlackholedUnderItsTag) {
  installXrayEngineOps();
  const std::string json =
      R"({"outbounds":[{"tag":"direct","protocol":"freedom"},{"tag":"px-grpc","protocol":"vless","settings":{"vnext":[{"address":"127.0.0.1","port":9,)"
      R"("users":[{"id":"6b0e2c1e-7a1d-4c55-9a3e-0d4f8f1f2a10","encryption":"none"}]}]},)"
      R"("streamSettings":{"network":"grpc"}},{"tag":"px-ok","protocol":"shadowsocks","settings":{"servers":[{"address":"127.0.0.1","port":9,"method":"chacha20-ietf-poly1305","password":"pw"}]}}],"routing":{"rules":[{"network":"tcp","balancerTag":"pool"}],)"
      R"("balancers":[{"tag":"pool","selector":["px-"]}]}})";
  auto b = buildXrayInstanceOpts(json, "", {}, {}, false);
  // Reset before the first ASSERT, since a failed one returns at once and would leave the
  // installed operations in place for later tests.
  resetXrayEngineOps();
  ASSERT_TRUE(b.ok()) << b.error().Text();
  // The ASSERT guards the next line, where at() would throw on a missing tag.
  ASSERT_TRUE(b->plan->byTag.count("px-grpc"));
  EXPECT_TRUE(b->plan->byTag.at("px-grpc")->broken);
  EXPECT_TRUE(b->inst->engine()->outbounds().GetHandler("px-grpc"));
  EXPECT_TRUE(b->hasDirect);
  std::string notes;
  for (const auto& n : b->planNotes) notes += n + "\n";
  EXPECT_NE(notes.find("px-grpc"), std::string::npos) << notes;
  // A note has to name the outbound by tag without repeating the user id from its settings.
  EXPECT_EQ(notes.find("6b0e2c1e"), std::string::npos) << notes;
  b->inst->Close();
}

// An AmneziaWG leg's device carries every connection of the leg: a
// configuration with one has a shared carrier, and its leg's shape says so.
TEST(XrayBuild, AnAWGLegSharesItsCarrier) {
  const std::string zeroKey = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";
  const std::string ss =
      R"({"tag":"px-ss","protocol":"shadowsocks","settings":{"servers":[{"address":"127.0.0.1","port":9,"method":"chacha20-ietf-poly1305","password":"pw"}]}})";
  const std::string awg = R"({"tag":"px-awg","protocol":"awg","settings":{"privateKey":")" + zeroKey +
                          R"(","address":["10.9.0.2/32"],"mtu":1420,"peers":[{"publicKey":")" + zeroKey +
                          R"(","endpoint":"127.0.0.1:9","allowedIps":["0.0.0.0/0"]}]}})";
  // Both rounds use the same pool and differ only in the extra outbound, so a change in the shared
  // flag can come from nothing else.
  for (bool withAWG : {false, true}) {
    SCOPED_TRACE(withAWG ? "with an AmneziaWG leg" : "without");
    const std::string json = R"({"outbounds":[)" + ss + (withAWG ? "," + awg : "") +
                             R"(],"routing":{"rules":[{"network":"tcp","balancerTag":"pool"}],"balancers":[{"tag":"pool","selector":["px-"]}]}})";
    auto b = buildXrayInstanceOpts(json, "", {}, {}, true);
    ASSERT_TRUE(b.ok()) << b.error().Text();
    EXPECT_EQ(b->awg.size(), withAWG ? 1u : 0u);
    // One such leg marks the whole build as shared. dialAs starts from the transport's flag and
    // lets a leg's or forced outbound's own shape override it, and a shared connection gets no
    // carrier slot of its own.
    EXPECT_EQ(b->shared, withAWG);
    if (withAWG) {
      ASSERT_TRUE(b->obShapes->count("px-awg"));
      EXPECT_TRUE(b->obShapes->at("px-awg").shared);
    }
    b->inst->Close();
  }
}

TEST(XrayDial, CarriesBytesThroughTheEngine) {
  tcpServer srv(echo);
  auto t = transportFor(R"({"outbounds":[{"tag":"direct","protocol":"freedom"}]})");
  ASSERT_TRUE(t);
  auto c = t->dialStream(base::Context::Background(), srv.addr());
  ASSERT_TRUE(c.ok()) << c.error().Text();
  std::string msg = "hello through the engine";
  ASSERT_FALSE((*c)->Write({reinterpret_cast<const uint8_t*>(msg.data()), msg.size()}).err);
  std::string got(msg.size(), '\0');
  // The echo may arrive in several pieces, so a single Read could return less than the message.
  auto r = base::ReadFull(**c, {reinterpret_cast<uint8_t*>(got.data()), got.size()});
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(got, msg);
  EXPECT_EQ((*c)->RemoteAddr().String(), srv.addr());
  // Half-close: the server's echo loop ends and the read side sees the end.
  EXPECT_FALSE((*c)->CloseWrite());
  std::vector<uint8_t> buf(16);
  auto end = (*c)->Read(buf);
  // The end of the stream shows as zero bytes together with an error.
  EXPECT_EQ(end.n, 0u);
  EXPECT_TRUE(end.err);
  (*c)->Close();
  // Writes after close fail; zero-length I/O is a no-op.
  EXPECT_TRUE((*c)->Write({reinterpret_cast<const uint8_t*>(msg.data()), 1}).err);
  EXPECT_EQ((*c)->Read({}).n, 0u);

  // A domain destination reports 0.0.0.0 with its port.
  auto d = t->dialStream(base::Context::Background(), "name.invalid:8443");
  // The dial succeeds although the name cannot resolve: dispatch hands back a link without waiting
  // for the outbound to connect, and a failure shows up later on the connection.
  ASSERT_TRUE(d.ok());
  EXPECT_EQ((*d)->RemoteAddr().String(), "0.0.0.0:8443");
  (*d)->Close();
  t->inst->Close();
  auto closed = t->dialStream(base::Context::Background(), srv.addr());
  // A closed instance refuses the dial or ends the connection at once.
  if (closed.ok()) {
    EXPECT_TRUE((*closed)->Read(buf).err);
  }
}

TEST(XrayDial, RefusesBadAddressAndDoneContext) {
  auto t = transportFor(R"({"outbounds":[{"tag":"direct","protocol":"freedom"}]})");
  ASSERT_TRUE(t);
  auto bad = t->dialStream(base::Context::Background(), "host:0");
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(bad.error().Text().starts_with("xray: invalid address ")) << bad.error().Text();
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  // dialAs checks the context before it parses the address or dispatches, so nothing is sent to
  // port 1.
  EXPECT_FALSE(t->dialStream(ctx, "127.0.0.1:1").ok());
  t->inst->Close();
}

TEST(XrayDial, OutboundErrorIsLegEvidenceOnceAndResetsTheFlow) {
  uint16_t closedPort = testsupport::FreePort(false);
  auto t = transportFor(pooledTo(fmt::format("127.0.0.1:{}", closedPort)));
  ASSERT_TRUE(t);
  auto c = t->dialStream(base::Context::Background(), "127.0.0.1:80");
  // The refused connect is not a dial error. It reaches the tracker through the dispatch error
  // sink and then the reader.
  ASSERT_TRUE(c.ok()) << c.error().Text();
  std::string msg = "GET / HTTP/1.0\r\n\r\n";
  (*c)->Write({reinterpret_cast<const uint8_t*>(msg.data()), msg.size()});
  std::vector<uint8_t> buf(64);
  auto r = (*c)->Read(buf);
  ASSERT_TRUE(r.err);
  EXPECT_TRUE(xrayFlowIsBroken(r.err)) << r.err.Text();
  EXPECT_TRUE(r.err.Text().starts_with("xray outbound: ")) << r.err.Text();
  auto streak = t->legs.streakOf("px-a");
  // The tracker lets one judgement through per connection, so the count stays at 1 even if the
  // failure is noticed in more than one place.
  EXPECT_EQ(streak.count, 1);
  EXPECT_TRUE(streak.why.starts_with("outbound error: ")) << streak.why;
  // The streak records the address that was dialed, not the one the redirect led to.
  EXPECT_EQ(streak.dests, std::vector<std::string>{"127.0.0.1:80"});
  (*c)->Close();
  t->inst->Close();
}

TEST(XrayDial, ReplySilenceBooksHelloAndAReplySettlesIt) {
  settingGuard g;
  // Set before the dial so that the connection runs with the short period.
  xraySilenceMs.store(150);
  tcpServer quiet(silent);
  auto t = transportFor(pooledTo(quiet.addr()));
  ASSERT_TRUE(t);
  auto c = t->dialStream(base::Context::Background(), "127.0.0.1:80");
  ASSERT_TRUE(c.ok());
  std::string msg = "ping";
  ASSERT_FALSE((*c)->Write({reinterpret_cast<const uint8_t*>(msg.data()), msg.size()}).err);
  // The silence is booked some time after the write, without any read by the test, hence the
  // polling.
  ASSERT_TRUE(testsupport::Eventually([&] { return t->legs.streakOf("px-a").count == 1; }, std::chrono::seconds(3)));
  EXPECT_EQ(t->legs.streakOf("px-a").why, "no reply within 150ms of the first write");
  (*c)->Close();

  // A leg that answers within the period books nothing and clears the streak.
  tcpServer loud(echo);
  auto t2 = transportFor(pooledTo(loud.addr()));
  auto c2 = t2->dialStream(base::Context::Background(), "127.0.0.1:80");
  ASSERT_TRUE(c2.ok());
  ASSERT_FALSE((*c2)->Write({reinterpret_cast<const uint8_t*>(msg.data()), msg.size()}).err);
  std::vector<uint8_t> buf(8);
  EXPECT_EQ((*c2)->Read(buf).n, msg.size());
  // Twice the 150ms period, so a silence check that the reply had not settled would have booked by
  // now.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(t2->legs.streakOf("px-a").count, 0);
  EXPECT_TRUE(t2->legs.answeredSince("px-a", base::Now() - std::chrono::seconds(2)));
  (*c2)->Close();
  t->inst->Close();
  t2->inst->Close();
}

TEST(XrayUDP, DatagramsPerDestination) {
  auto a = base::ListenUDP("127.0.0.1:0");
  auto b = base::ListenUDP("127.0.0.1:0");
  ASSERT_TRUE(a.ok() && b.ok());
  // Each task holds its socket by value and loops until a read fails. The tag put before the
  // payload tells which server answered.
  auto echoTask = [](base::PacketSocketPtr s, std::string tagText) {
    return base::spawn("udp-echo", [s, tagText] {
      std::vector<uint8_t> buf(2048);
      for (;;) {
        auto r = s->ReadFrom(buf);
        if (r.err) return;
        std::string out = tagText + std::string(buf.begin(), buf.begin() + r.n);
        s->WriteTo({reinterpret_cast<const uint8_t*>(out.data()), out.size()}, r.from);
      }
    });
  };
  auto ta = echoTask(*a, "a:");
  auto tb = echoTask(*b, "b:");
  auto t = transportFor(R"({"outbounds":[{"tag":"direct","protocol":"freedom"}]})");
  ASSERT_TRUE(t);
  auto pc = t->listenPacket(base::Context::Background());
  ASSERT_TRUE(pc.ok()) << pc.error().Text();
  auto addrA = (*a)->LocalAddr().String(), addrB = (*b)->LocalAddr().String();
  std::string x = "x";
  ASSERT_FALSE((*pc)->WriteTo({reinterpret_cast<const uint8_t*>(x.data()), 1}, *base::AddrPort::Parse(addrA)).err);
  ASSERT_FALSE((*pc)->WriteTo({reinterpret_cast<const uint8_t*>(x.data()), 1}, *base::AddrPort::Parse(addrB)).err);
  // Replies from two servers may come in either order, so they are compared as a set. Each entry
  // pairs the text with the sender, as in "a:x@" plus the address of the first server.
  std::set<std::string> got;
  (*pc)->SetReadDeadline(base::Now() + std::chrono::seconds(3));
  for (int i = 0; i < 2; i++) {
    std::vector<uint8_t> buf(64);
    auto r = (*pc)->ReadFrom(buf);
    ASSERT_FALSE(r.err) << r.err.Text();
    got.insert(std::string(buf.begin(), buf.begin() + r.n) + "@" + r.from.String());
  }
  EXPECT_EQ(got, (std::set<std::string>{"a:x@" + addrA, "b:x@" + addrB}));
  // A passed deadline times out; close ends reads.
  (*pc)->SetReadDeadline(base::Now());
  std::vector<uint8_t> buf(8);
  EXPECT_TRUE(base::IsTimeout((*pc)->ReadFrom(buf).err));
  (*pc)->Close();
  EXPECT_TRUE((*pc)->WriteTo({reinterpret_cast<const uint8_t*>(x.data()), 1}, *base::AddrPort::Parse(addrA)).err);
  (*a)->Close();
  (*b)->Close();
  // Joining works only after the sockets are closed, because the failed read is what ends each
  // task.
  ta.Join();
  tb.Join();
  t->inst->Close();
}

}  // namespace
}  // namespace config
