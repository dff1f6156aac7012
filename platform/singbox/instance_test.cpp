/*
 * Builds platform instances from small JSON documents and checks what their outbounds, groups and
 * logs do, largely against servers on loopback. A typical test lets sbtStart decode the options,
 * build and start an instance, fetches an outbound by its tag, and has sbtEcho send a message
 * through it to an echo server. Checks of refused or translated options stop earlier, at
 * Instance::New or EngineOutbound, and contact no server. Where selection or timing is tested, a
 * MemberTester made by the test supplies the delays; it shares locals with the test, which
 * therefore sit behind a mutex or an atomic and are declared before the instance.
 */
#include "platform/singbox/instance.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "platform/base/sysnet.h"
#include "platform/http/tls_test_server.h"
#include "tests/support/hysteria/hysteria_test_server.h"
#include "platform/singbox/loopback_url_test_default.h"
#include "platform/singbox/registry.h"
#include "tests/support/text.h"
#include "platform/tls/hello_build.h"
#include "platform/tls/fingerprints.h"
#include "tests/support/half_answering_server.h"
#include "tests/support/stalled_listener.h"
#include "tests/support/support.h"

namespace singbox {
namespace {

using nlohmann::json;

// Returns null when decoding or building fails, with the failure already recorded, so callers
// assert the pointer before using it. A failing Start is recorded too, but the instance is still
// returned. An empty `ctx` gives the instance its own history, the built-in URL test and no log
// file.
std::shared_ptr<Instance> sbtStart(const json& doc, Context ctx = {}) {
  auto o = DecodeOptions(doc, *DefaultRegistries());
  EXPECT_TRUE(o) << o.error().Text();
  if (!o) return nullptr;
  auto inst = Instance::New(*o, std::move(ctx));
  EXPECT_TRUE(inst) << inst.error().Text();
  if (!inst) return nullptr;
  auto e = (*inst)->Start();
  EXPECT_FALSE(e) << e.Text();
  return *inst;
}

// Sends `msg` to an echo server through `out` and returns the bytes that came back. A failure
// comes back as text starting with the step that failed ("dial: ", "write: " or "read: "), so one
// string comparison covers success and failure, and a failed EXPECT_EQ prints the reason. Callers
// that expect failure only check that the result differs from `msg`.
std::string sbtEcho(Outbound& out, const std::string& addr, const std::string& msg) {
  auto c = out.DialContext(base::Context::Background(), addr);
  if (!c) return "dial: " + c.error().Text();
  auto w = (*c)->Write({reinterpret_cast<const uint8_t*>(msg.data()), msg.size()});
  if (w.err) return "write: " + w.err.Text();
  (*c)->SetReadDeadline(base::Now() + std::chrono::seconds(5));
  // The buffer has the message's size, so ReadFull returns once that many bytes are in and does
  // not wait for the peer to close: 5 bytes for "hello". The deadline set above bounds the wait
  // when fewer arrive.
  std::string got(msg.size(), '\0');
  auto r = base::ReadFull(**c, {reinterpret_cast<uint8_t*>(got.data()), got.size()});
  (*c)->Close();
  if (r.err) return "read: " + r.err.Text();
  return got;
}

TEST(SingboxInstance, DirectOutboundCarriesAStream) {
  testsupport::TCPEchoServer echo;
  auto inst = sbtStart(json::parse(R"({"outbounds":[{"type":"direct","tag":"direct"}]})"));
  ASSERT_TRUE(inst);
  auto out = inst->Outbounds().Default();
  ASSERT_TRUE(out);
  EXPECT_EQ(out->Tag(), "direct");
  EXPECT_EQ(sbtEcho(*out, echo.address(), "hello"), "hello");
  EXPECT_FALSE(inst->Close());
  // The test still holds the outbound after its instance closed. The object stays valid through
  // the shared pointer, but a dial through it must report an error.
  EXPECT_FALSE(out->DialContext(base::Context::Background(), echo.address()));
  EXPECT_FALSE(inst->Close());  // again: nothing left to close
}

TEST(SingboxInstance, ShadowsocksOutboundThroughSsServer) {
  testsupport::SsServer ss("chacha20-ietf-poly1305", "pw-sb");
  // ss-server is an external program; where it cannot run, the test is skipped instead of failed.
  if (!ss.ok()) GTEST_SKIP() << "ss-server missing";
  testsupport::TCPEchoServer echo;
  json doc = {{"outbounds", json::array({{{"type", "shadowsocks"},
                                          {"tag", "ss"},
                                          {"server", "127.0.0.1"},
                                          {"server_port", ss.port()},
                                          {"method", "chacha20-ietf-poly1305"},
                                          {"password", "pw-sb"}}})}};
  auto inst = sbtStart(doc);
  ASSERT_TRUE(inst);
  EXPECT_EQ(sbtEcho(*inst->Outbounds().Get("ss"), echo.address(), "through ss"), "through ss");
  // A wrong password carries nothing.
  doc["outbounds"][0]["password"] = "other";
  // A second instance is needed because the options are read when an instance is built; editing
  // `doc` does not change the running one.
  auto bad = sbtStart(doc);
  ASSERT_TRUE(bad);
  // Only inequality is checked, since a password mismatch may show up at the dial, the write or
  // the read, each with its own text.
  EXPECT_NE(sbtEcho(*bad->Outbounds().Get("ss"), echo.address(), "x"), "x");
}

TEST(SingboxInstance, DialFailsWhenTheServerIsGone) {
  // A port nothing listens on: the dial must say so, not hand back a
  // connection that carries nothing.
  const uint16_t dead = testsupport::FreePort();
  testsupport::TCPEchoServer echo;
  // One node for each protocol that reaches its destination through a server. The echo server
  // dialled below is alive, so a failure can only come from the dead server port.
  const json outs[] = {
    {{"type", "shadowsocks"}, {"tag", "x"}, {"server", "127.0.0.1"}, {"server_port", dead},
     {"method", "chacha20-ietf-poly1305"}, {"password", "p"}},
    {{"type", "vless"}, {"tag", "x"}, {"server", "127.0.0.1"}, {"server_port", dead},
     {"uuid", "b831381d-6324-4d53-ad4f-8cda48b30811"}},
    {{"type", "socks"}, {"tag", "x"}, {"server", "127.0.0.1"}, {"server_port", dead}},
  };
  for (const auto& o : outs) {
    // Each node gets an instance of its own, which is why all three can use the tag "x".
    // json::array keeps the one-element list an array; bare braces around a single JSON value may
    // be read as that value itself.
    auto inst = sbtStart({{"outbounds", json::array({o})}});
    ASSERT_TRUE(inst);
    auto c = inst->Outbounds().Get("x")->DialContext(base::Context::Background(), echo.address());
    EXPECT_FALSE(c) << o.dump();
  }
  // A direct outbound has no server between, so here the dead port is the destination itself.
  auto direct = sbtStart(json::parse(R"({"outbounds":[{"type":"direct","tag":"d"}]})"));
  ASSERT_TRUE(direct);
  EXPECT_FALSE(direct->Outbounds().Get("d")->DialContext(base::Context::Background(),
                                                          "127.0.0.1:" + std::to_string(dead)));
  // A dial whose context ends first returns then: a loopback listener whose
  // queue is full leaves the handshake unanswered.
  testsupport::StalledListener stalled;
  ASSERT_FALSE(stalled.addr().empty());
  // Hang is given a maker of contexts and a dial, and yields a dial that is still waiting, or null
  // when each one completed. The context ends after 1 second.
  auto pending = stalled.Hang(
      [] { return base::WithTimeout(base::Context::Background(), std::chrono::seconds(1)); },
      [&](const base::Context& ctx, const std::string& addr) { return direct->Outbounds().Get("d")->DialContext(ctx, addr); });
  ASSERT_TRUE(pending) << "every dial to the stalled listener completed";
  // The wait of 5 seconds leaves about 4 beyond the context's end. A dial that ignored its context
  // would still be running then, and the test fails here instead of blocking in get().
  ASSERT_EQ(pending->f.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_FALSE(pending->f.get());
  pending->cancel();
}

// A node's dial through a server that takes the connection and then stays
// silent, or sends half an answer and stops, returns no later than its
// context's end (cancelled, or its deadline passed): at once with a
// connection when the node has nothing to wait for before its first byte,
// else with the context's error.  Each row has a server of its own and two
// dials (one cancelled, one with a deadline), all rows at once.
TEST(SingboxInstance, ADialToAServerThatNeverAnswersEndsWithItsContext) {
  const json uuid = "b831381d-6324-4d53-ad4f-8cda48b30811";
  const json tls = {{"enabled", true}, {"server_name", "silent.test"}};
  json reality = tls;
  reality["reality"] = {
      {"enabled", true}, {"public_key", "SBtUNt3ZQqlQ2e1wfxa4XQW7fhpo7mlv4I5FN6PMxXo"}, {"short_id", "6ba85179e30d4fc2"}};
  // One row of the table: a node, what its server sends, and whether the dial should hand back a
  // connection although the server never gives a full answer. The plain and multiplexed rows
  // connect; those with TLS, REALITY or QUIC must first hear from the server, so their dials fail.
  struct Case {
    const char* name;
    json node;  // without the server's address
    bool connects;  // nothing to wait for before the first byte
    // What the server sends before it stops; rows that leave it out get a silent server. The
    // half-record row passes the length 7 explicitly because its bytes include zeros: built from
    // the pointer alone, the string would end after 3 bytes.
    std::string reply = {};
  } cases[] = {
      {"vless", {{"type", "vless"}, {"uuid", uuid}}, true},
      {"vless over tls", {{"type", "vless"}, {"uuid", uuid}, {"tls", tls}}, false},
      {"vless over tls, half a record", {{"type", "vless"}, {"uuid", uuid}, {"tls", tls}}, false,
       std::string("\x16\x03\x03\x00\x7a\x02\x00", 7)},
      {"vless over reality with vision",
       {{"type", "vless"}, {"uuid", uuid}, {"flow", "xtls-rprx-vision"}, {"tls", reality}}, false},
      {"vless multiplexed", {{"type", "vless"}, {"uuid", uuid}, {"multiplex", {{"enabled", true}}}}, true},
      {"shadowsocks", {{"type", "shadowsocks"}, {"method", "aes-128-gcm"}, {"password", "p"}}, true},
      {"shadowsocks multiplexed",
       {{"type", "shadowsocks"}, {"method", "aes-128-gcm"}, {"password", "p"}, {"multiplex", {{"enabled", true}}}},
       true},
      {"socks", {{"type", "socks"}}, true},
      {"hysteria2", {{"type", "hysteria2"}, {"password", "p"}, {"tls", tls}}, false},
  };
  // The rows keep plain pointers to these servers. Holding each through a unique_ptr keeps its
  // address fixed while the vector grows, and the vector must outlive the run of the rows below.
  std::vector<std::unique_ptr<testsupport::HalfAnsweringServer>> servers;
  std::vector<std::shared_ptr<Instance>> insts;
  std::vector<testsupport::ContextBoundRow> rows;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    servers.push_back(std::make_unique<testsupport::HalfAnsweringServer>(c.reply));
    ASSERT_TRUE(servers.back()->ok());
    // The table row is const and has no address, so a copy gets the tag and the port of this row's
    // own server.
    json node = c.node;
    node["tag"] = "x";
    node["server"] = "127.0.0.1";
    node["server_port"] = servers.back()->port();
    insts.push_back(sbtStart({{"outbounds", json::array({node})}}));
    ASSERT_TRUE(insts.back());
    auto out = insts.back()->Outbounds().Get("x");
    ASSERT_TRUE(out);
    // The lambda holds the outbound by value, so it stays alive for dials made after this loop
    // turn ended. The destination is only a name passed to the node's protocol: the server behind
    // it answers no request, so nothing is dialled there.
    rows.push_back({c.name, servers.back().get(),
                    [out](const base::Context& ctx) -> base::Result<std::function<void()>> {
                      auto conn = out->DialContext(ctx, "127.0.0.1:9");
                      if (!conn) return conn.error();
                      // The node's first bytes, for those that speak only then.
                      (void)(*conn)->Write({reinterpret_cast<const uint8_t*>("hi"), 2});
                      // The closer owns the connection, so it stays open until the helper has
                      // finished with the row and calls it.
                      return std::function<void()>([conn = *conn] { conn->Close(); });
                    },
                    c.connects});
  }
  // Runs once all rows are ready, so their waits overlap and the test takes about as long as its
  // slowest row instead of the sum of them.
  testsupport::ExpectEachDialEndsWithItsContext(rows);
  // Closing after dials were cancelled or timed out must still report no error.
  for (auto& inst : insts) EXPECT_FALSE(inst->Close());
}

TEST(SingboxInstance, AConnectionOutlivesItsDialContext) {
  // The packet path cancels the context of a dial once it returned; the
  // connection must carry on.
  testsupport::TCPEchoServer echo;
  auto inst = sbtStart(json::parse(R"({"outbounds":[{"type":"direct","tag":"d"}]})"));
  ASSERT_TRUE(inst);
  // The context is cancelled by hand rather than by a timeout, so it ends at a known point: after
  // the dial returned and before the first byte is written.
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto c = inst->Outbounds().Get("d")->DialContext(ctx, echo.address());
  ASSERT_TRUE(c) << c.error().Text();
  cancel();
  const std::string msg = "after the dial";
  ASSERT_FALSE((*c)->Write({reinterpret_cast<const uint8_t*>(msg.data()), msg.size()}).err);
  (*c)->SetReadDeadline(base::Now() + std::chrono::seconds(5));
  std::string got;
  uint8_t buf[64];
  // A Read may return part of the message, so the loop gathers pieces until the size is reached.
  // It ends early only on an error that comes without bytes; bytes delivered together with an
  // error are still kept. The deadline above stops it from waiting without end.
  while (got.size() < msg.size()) {
    auto r = (*c)->Read(buf);
    if (r.n == 0 && r.err) break;
    got.append(reinterpret_cast<char*>(buf), r.n);
  }
  EXPECT_EQ(got, msg);
  (*c)->Close();
}

// Checks the translation from platform options to engine JSON alone, so no instance is started and
// no packet is sent.
TEST(SingboxInstance, HoppingHysteria2DialsTheFirstUsablePortAndHopsOverTheRanges) {
  struct Case {
    const char* ports;  // "server_ports" and the hop keys
    int port;
    json hop;  // the engine's udpHop; null = none
  };
  // The dialled port is the first port of the first usable entry, and unusable entries are
  // dropped. In the second row "20000:20100" becomes "20000-20100", " 443 " loses its spaces and
  // the descending "9:1" goes, which leaves "20000-20100,443"; 10s and 1m become "10-60" in
  // seconds. The third row gives one string instead of a list, and its 500 ms come out as 1
  // second. The last row has a single port and so no hopping.
  const Case cases[] = {
    {R"("server_ports":["bad","20000-20100"])", 20000, {{"ports", "20000-20100"}}},
    {R"("server_ports":["20000:20100"," 443 ","9:1"],"hop_interval":"10s","hop_interval_max":"1m")", 20000,
     {{"ports", "20000-20100,443"}, {"interval", "10-60"}}},
    {R"("server_ports":"7000:7010","hop_interval":"500ms")", 7000, {{"ports", "7000-7010"}, {"interval", "1"}}},
    {R"("server_port":8443)", 8443, nullptr},
  };
  for (const auto& c : cases) {
    // The document is joined as text because the rows differ in which keys they have and in the
    // type of "server_ports", list or string.
    auto o = DecodeOptions(json::parse(std::string(R"({"outbounds":[{"type":"hysteria2","tag":"h","server":"192.0.2.3",)") +
                                       c.ports + R"(,"password":"p","tls":{"enabled":true}}]})"),
                           *DefaultRegistries());
    ASSERT_TRUE(o) << c.ports << ": " << o.error().Text();
    auto e = EngineOutbound(o->outbounds[0], "outbounds[0]");
    ASSERT_TRUE(e) << e.error().Text();
    EXPECT_EQ((*e)["settings"]["port"], c.port) << c.ports;
    // Each level falls back to an empty object, so an outbound without hop settings ends in a null
    // value, which equals the nullptr of the last row. Plain indexing would hide whether the level
    // existed.
    const json hop = (*e)["streamSettings"].value("finalmask", json::object()).value("quicParams", json::object())
                       .value("udpHop", json());
    EXPECT_EQ(hop, c.hop) << c.ports;
  }
}

// These documents decode without error; it is Instance::New that refuses them, before anything is
// started. A message names the path of the offending key, so a user can find it in a long
// configuration.
TEST(SingboxInstance, BuildRefusals) {
  struct Case {
    const char* doc;
    const char* want;
  };
  // A cycle is reported at the reference that closes it. With a -> b -> c -> a, the walk starts at
  // "a" (index 0), goes to "b" (2) and "c" (3), and the second member of "c" leads back, hence
  // outbounds[3].outbounds[1]. Having "d" as a way out, or as route.final, does not make the ring
  // acceptable. Detours count as references just like group members, so a ring may mix both.
  const Case cases[] = {
    // Served "insecure" without a certificate pin.
    {R"({"outbounds":[{"type":"vless","tag":"v","server":"127.0.0.1","server_port":443,
        "uuid":"b831381d-6324-4d53-ad4f-8cda48b30811","tls":{"enabled":true,"insecure":true}}]})",
     "pinned certificate"},
    {R"({"outbounds":[{"type":"direct","tag":"d"}],"route":{"final":"nope"}})", "route.final: no outbound tagged \"nope\""},
    {R"({"outbounds":[{"type":"urltest","tag":"g","outbounds":["a"]}]})",
     "outbounds[0].outbounds[0]: no outbound tagged \"a\""},
    {R"({"outbounds":[{"type":"selector","tag":"g","outbounds":["g"]}]})", "a group cannot hold itself"},
    // Groups that name each other: two, then three, with a way out.
    {R"({"outbounds":[{"type":"direct","tag":"d"},{"type":"selector","tag":"s1","outbounds":["d","s2"]},
        {"type":"urltest","tag":"s2","outbounds":["s1"]}]})",
     "outbounds[2].outbounds[0]: groups and detours form a cycle: s1 -> s2 -> s1"},
    {R"({"outbounds":[{"type":"urltest","tag":"a","outbounds":["b"]},{"type":"direct","tag":"d"},
        {"type":"selector","tag":"b","outbounds":["d","c"]},{"type":"selector","tag":"c","outbounds":["d","a"]}],
        "route":{"final":"d"}})",
     "outbounds[3].outbounds[1]: groups and detours form a cycle: a -> b -> c -> a"},
    // Detours that lead nowhere or back: to itself, in a ring of two, and
    // through a group that holds the outbound.
    {R"({"outbounds":[{"type":"direct","tag":"d","detour":"x"}]})", "outbounds[0].detour: no outbound tagged \"x\""},
    {R"({"outbounds":[{"type":"direct","tag":"d","detour":"d"}]})",
     "outbounds[0].detour: an outbound cannot detour through itself"},
    {R"({"outbounds":[{"type":"socks","tag":"x","server":"127.0.0.1","server_port":1,"detour":"y"},
                      {"type":"socks","tag":"y","server":"127.0.0.1","server_port":2,"detour":"x"}]})",
     "outbounds[1].detour: groups and detours form a cycle: x -> y -> x"},
    {R"({"outbounds":[{"type":"socks","tag":"x","server":"127.0.0.1","server_port":1,"detour":"g"},
                      {"type":"direct","tag":"d"},{"type":"urltest","tag":"g","outbounds":["d","x"]}]})",
     "outbounds[2].outbounds[1]: groups and detours form a cycle: x -> g -> x"},
    {R"({"outbounds":[{"type":"shadowsocks","tag":"s","method":"aes-128-gcm","password":"p"}]})",
     "outbounds[0].server: missing"},
    {R"({"outbounds":[{"type":"direct","tag":"d"}],"experimental":{"v2ray_api":{"listen":"127.0.0.1:8080"}}})",
     "experimental.v2ray_api: not supported by this client"},
  };
  for (const auto& c : cases) {
    auto o = DecodeOptions(std::string_view(c.doc), *DefaultRegistries());
    ASSERT_TRUE(o) << o.error().Text();
    auto inst = Instance::New(*o, {});
    // A document that builds by mistake stops the test here, as there would be no error to read
    // below.
    ASSERT_FALSE(inst) << c.doc;
    EXPECT_NE(inst.error().Text().find(c.want), std::string::npos) << inst.error().Text();
  }
}

// The counterpart of the first refusal in the table above: the same "insecure" node is accepted
// once it carries a pin. It is built but not started, as only the acceptance matters.
TEST(SingboxInstance, PinnedInsecureTLSBuilds) {
  // 32 zero bytes in base64: any digest of the right size is a pin.
  auto o = DecodeOptions(std::string_view(R"({"outbounds":[{"type":"vless","tag":"v","server":"127.0.0.1","server_port":443,
      "uuid":"b831381d-6324-4d53-ad4f-8cda48b30811","tls":{"enabled":true,"insecure":true,
      "certificate_sha256":["AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="]}}]})"),
                         *DefaultRegistries());
  ASSERT_TRUE(o) << o.error().Text();
  auto inst = Instance::New(*o, {});
  EXPECT_TRUE(inst) << inst.error().Text();
}

TEST(SingboxInstance, DefaultIsFinalElseFirst) {
  // Neither outbound is named as final here, so the blocking one is the default merely by coming
  // first.
  auto a = sbtStart(json::parse(R"({"outbounds":[{"type":"block","tag":"b"},{"type":"direct","tag":"d"}]})"));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->Outbounds().Default()->Tag(), "b");
  EXPECT_FALSE(a->Outbounds().Default()->DialContext(base::Context::Background(), "127.0.0.1:1"));
  // Same outbounds in the same order; only route.final differs, so it alone moves the default from
  // "b" to "d".
  auto b = sbtStart(json::parse(R"({"outbounds":[{"type":"block","tag":"b"},{"type":"direct","tag":"d"}],
                                    "route":{"final":"d"}})"));
  ASSERT_TRUE(b);
  EXPECT_EQ(b->Outbounds().Default()->Tag(), "d");
  EXPECT_EQ(b->Outbounds().List().size(), 2u);
  // An unknown tag gives a null pointer, not an error, so callers must check it before dialling.
  EXPECT_EQ(b->Outbounds().Get("zz"), nullptr);
}

TEST(SingboxInstance, SelectorPassesDialsToItsSelection) {
  testsupport::TCPEchoServer echo;
  // The default "d" is the second member, so finding it selected shows that the "default" key
  // decides and not the order. The group is also listed before its members, which shows that they
  // may be defined later in the list.
  auto inst = sbtStart(json::parse(R"({"outbounds":[{"type":"selector","tag":"s","outbounds":["b","d"],"default":"d"},
      {"type":"block","tag":"b"},{"type":"direct","tag":"d"}]})"));
  ASSERT_TRUE(inst);
  // Get returns a plain Outbound; Select and Now are reached by casting to the group's interface,
  // which gives null when the tag belongs to another kind.
  auto sel = std::dynamic_pointer_cast<Selector>(inst->Outbounds().Get("s"));
  ASSERT_TRUE(sel);
  EXPECT_EQ(sel->Now(), "d");
  EXPECT_EQ(sbtEcho(*sel, echo.address(), "x"), "x");
  EXPECT_FALSE(sel->Select("nope"));
  EXPECT_TRUE(sel->Select("b"));
  // The same group object now passes the dial to the blocking member: a selection takes effect on
  // the next dial without a restart.
  EXPECT_NE(sbtEcho(*sel, echo.address(), "x"), "x");
}

// A local HTTP server answering every request with 204.
class SbtHTTP204 {
 public:
  // Port 0 lets the system choose a free port. The address is read back before the thread starts,
  // so address() needs no lock afterwards.
  SbtHTTP204() {
    auto ln = base::ListenTCP("127.0.0.1:0");
    ln_ = std::move(*ln);
    addr_ = ln_->Addr().String();
    // Serves one connection at a time until Accept fails, which is how the destructor ends the
    // thread.
    th_ = std::thread([this] {
      for (;;) {
        auto c = ln_->Accept();
        if (!c) return;
        // A single read is enough: the answer does not depend on the request, whose content is
        // dropped.
        uint8_t buf[512];
        (*c)->Read(buf);
        // A 204 response has no body, so it is complete at the blank line and needs no length.
        const std::string resp = "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n";
        (*c)->Write({reinterpret_cast<const uint8_t*>(resp.data()), resp.size()});
        (*c)->Close();
      }
    });
  }
  // The order matters: closing the listener makes the waiting Accept fail, and only then can the
  // thread finish. Joining first would wait without end.
  ~SbtHTTP204() {
    ln_->Close();
    th_.join();
  }
  std::string address() const { return addr_; }

 private:
  std::unique_ptr<base::TCPListener> ln_;
  std::string addr_;
  std::thread th_;
};

TEST(SingboxInstance, URLTestSelectsTheMemberThatAnswers) {
  SbtHTTP204 http;
  testsupport::TCPEchoServer echo;
  // The real HTTP test through each member: "b" blocks, "d" reaches the server.
  json doc = json::parse(R"({"outbounds":[{"type":"urltest","tag":"auto","outbounds":["b","d"]},
      {"type":"block","tag":"b"},{"type":"direct","tag":"d"}]})");
  // The port is known only at run time, so the URL is filled in after parsing. With no tester in
  // the context, the instance uses its own HTTP test.
  doc["outbounds"][0]["url"] = "http://" + http.address() + "/generate_204";
  auto inst = sbtStart(doc);
  ASSERT_TRUE(inst);
  auto g = std::dynamic_pointer_cast<URLTestGroup>(inst->Outbounds().Get("auto"));
  ASSERT_TRUE(g);
  // Start does not wait for the group's first tests, so the selection is polled until it appears.
  ASSERT_TRUE(testsupport::Eventually([&] { return g->Now() == "d"; }));
  EXPECT_TRUE(inst->History()->Load("d"));
  // A failed test leaves no result in the history, so a blocked member has none at all instead of
  // a large delay.
  EXPECT_FALSE(inst->History()->Load("b"));
  EXPECT_EQ(sbtEcho(*g, echo.address(), "via group"), "via group");
}

// A better member replaces the current one only when it wins by more than the tolerance, so that
// small changes in delay do not move the group back and forth.
TEST(SingboxInstance, URLTestKeepsTheSelectionWithinTolerance) {
  std::map<std::string, uint16_t> delays = {{"a", 100}, {"b", 130}};
  std::mutex mu;
  Context ctx;
  // The tester reads `delays` through a reference, so the test can change the network it sees
  // between rounds. The lock is needed because the first round runs beside the test's own thread.
  // Both locals are declared before the instance and so are destroyed after it.
  ctx.tester = [&](const base::Context&, Outbound& m, const std::string&) -> base::Result<uint16_t> {
    std::lock_guard<std::mutex> l(mu);
    return delays[m.Tag()];
  };
  auto inst = sbtStart(json::parse(R"({"outbounds":[{"type":"urltest","tag":"g","outbounds":["a","b"],"tolerance":50},
      {"type":"direct","tag":"a"},{"type":"direct","tag":"b"}]})"),
                       ctx);
  ASSERT_TRUE(inst);
  auto g = std::dynamic_pointer_cast<URLTestGroup>(inst->Outbounds().Get("g"));
  // First round: "a" at 100 beats "b" at 130, and this is the selection that the tolerance then
  // protects.
  ASSERT_TRUE(testsupport::Eventually([&] { return g->Now() == "a"; }));
  {
    std::lock_guard<std::mutex> l(mu);
    delays = {{"a", 120}, {"b", 90}};  // b better by 30: within tolerance
  }
  // CheckNow returns after its round is done and the selection made, so Now can be checked at
  // once, without polling.
  g->CheckNow(base::Context::Background());
  EXPECT_EQ(g->Now(), "a");
  {
    std::lock_guard<std::mutex> l(mu);
    delays = {{"a", 300}, {"b", 90}};
  }
  g->CheckNow(base::Context::Background());
  // Now "b" leads by 300 - 90 = 210, which is above the tolerance of 50, so the group switches.
  EXPECT_EQ(g->Now(), "b");
}

// When a URL-test group tests its members.  A test round is counted when
// its first member is tested.  Steps: 't' touch, 'd' a dial through the
// group, 'n' nudge, 'w' wait `arg` ms, 'q' no round begins within 400 ms,
// '+' `arg` more rounds begin (both counted from the end of the last 'w',
// 'q' or '+').
TEST(SingboxInstance, URLTestGroupTestsWhileInUseRestsAndWakes) {
  struct Step {
    char op;
    int arg = 0;
  };
  struct Case {
    const char* name;
    const char* interval;  // "" and "": the defaults (3m, 30m)
    const char* idle;
    std::vector<Step> steps;
  };
  // An idle window of 50 ms is shorter than the interval of 100 ms. A touch then brings one round
  // at once, but when the next falls due the group is already out of use and rests: one round,
  // then quiet. In the fourth row the window is 1 s, so waiting 1500 ms after the last touch lets
  // it pass, and the next touch wakes the group.
  const std::vector<Case> cases = {
    {"a dial's touch of a fresh group does not test again; a nudge does", "", "",
     {{'q'}, {'t'}, {'t'}, {'t'}, {'q'}, {'n'}, {'+', 1}, {'q'}}},
    {"touched: tests every interval", "100ms", "1h", {{'t'}, {'+', 3}}},
    {"never touched: rests, and the first touch tests at once", "100ms", "50ms",
     {{'q'}, {'t'}, {'+', 1}, {'q'}}},
    {"rests once its idle window passes, wakes on a touch", "100ms", "1s",
     {{'t'}, {'+', 2}, {'w', 1500}, {'q'}, {'t'}, {'+', 1}}},
    {"a nudge tests a resting group at once", "100ms", "50ms", {{'q'}, {'n'}, {'+', 1}, {'q'}}},
    {"a dial through the group puts it in use", "100ms", "50ms", {{'q'}, {'d'}, {'+', 1}, {'q'}}},
  };
  // The 'd' step dials a closed port: the dial is made only for its effect on the group, so its
  // result is dropped.
  const uint16_t closed = testsupport::FreePort();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> rounds{0};
    Context ctx;
    // Counts a round through member "a" only, so a round over both members adds 1 and not 2. The
    // counter is atomic because rounds run on threads other than the test's.
    ctx.tester = [&](const base::Context&, Outbound& m, const std::string&) -> base::Result<uint16_t> {
      if (m.Tag() == "a") rounds++;
      return uint16_t{10};
    };
    json group = {{"type", "urltest"}, {"tag", "g"}, {"outbounds", {"a", "b"}}};
    // An empty string leaves the key out of the document, so the default is used instead of an
    // empty duration being parsed.
    if (*c.interval) group["interval"] = c.interval;
    if (*c.idle) group["idle_timeout"] = c.idle;
    auto inst = sbtStart({{"outbounds", {group, {{"type", "direct"}, {"tag", "a"}}, {{"type", "direct"}, {"tag", "b"}}}}},
                         ctx);
    ASSERT_TRUE(inst);
    auto g = std::dynamic_pointer_cast<URLTestGroup>(inst->Outbounds().Get("g"));
    ASSERT_TRUE(g);
    // The start's round.
    ASSERT_TRUE(testsupport::Eventually([&] { return rounds.load() >= 1; }));
    // The count from which the next 'q' or '+' measures. The local name does not disturb
    // `base::Context` below: a name before :: is looked up only among namespaces, types and
    // templates.
    int base = rounds.load();
    for (size_t i = 0; i < c.steps.size(); i++) {
      const Step& st = c.steps[i];
      SCOPED_TRACE("step " + std::to_string(i) + " '" + st.op + "'");
      switch (st.op) {
        case 't': g->Touch(); break;
        case 'n': g->Nudge(); break;
        case 'd': (void)g->DialContext(base::Context::Background(), "127.0.0.1:" + std::to_string(closed)); break;
        case 'w':
          std::this_thread::sleep_for(std::chrono::milliseconds(st.arg));
          // Rounds that began during the wait are expected and dropped from the count; only later
          // ones matter to the next step.
          base = rounds.load();
          break;
        case 'q':
          // In the rows with an interval of 100 ms, 400 ms cover about four ticks, so a group that
          // failed to rest would show up here.
          std::this_thread::sleep_for(std::chrono::milliseconds(400));
          EXPECT_EQ(rounds.load(), base);
          base = rounds.load();
          break;
        case '+':
          // "At least" is used because with a short interval another round may begin between two
          // polls. The count is then read again, so such an extra round is not charged to the next
          // step.
          EXPECT_TRUE(testsupport::Eventually([&] { return rounds.load() >= base + st.arg; }, std::chrono::seconds(5)))
            << rounds.load() - base << " rounds";
          base = rounds.load();
          break;
      }
    }
    // Closed before `rounds` and the tester's other captures go out of scope at the end of this
    // turn.
    inst->Close();
  }
}

// A round that runs past the interval's next tick is not followed by
// another at once: the next round begins at the first tick after it ended.
TEST(SingboxInstance, URLTestRoundsThatOverrunTheirTickSkipIt) {
  std::mutex mu;
  std::vector<std::pair<base::TimePoint, base::TimePoint>> rounds;  // member "a"'s test: begin, end
  Context ctx;
  // Member "b" answers at once, so the length of a round is set by the 250 ms of "a" alone.
  ctx.tester = [&](const base::Context&, Outbound& m, const std::string&) -> base::Result<uint16_t> {
    if (m.Tag() != "a") return uint16_t{10};
    const auto begin = base::Now();
    // The sleep comes before the lock is taken; otherwise the polling below would be blocked for
    // most of each round.
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    std::lock_guard<std::mutex> l(mu);
    rounds.emplace_back(begin, base::Now());
    return uint16_t{10};
  };
  auto inst = sbtStart(json::parse(R"({"outbounds":[{"type":"urltest","tag":"g","outbounds":["a","b"],
      "interval":"200ms","idle_timeout":"1h"},{"type":"direct","tag":"a"},{"type":"direct","tag":"b"}]})"),
                       ctx);
  ASSERT_TRUE(inst);
  auto g = std::dynamic_pointer_cast<URLTestGroup>(inst->Outbounds().Get("g"));
  // Puts the group in use; with an idle window of an hour it then keeps testing for the whole run.
  g->Touch();
  // Four rounds give three gaps to measure.
  ASSERT_TRUE(testsupport::Eventually(
    [&] {
      std::lock_guard<std::mutex> l(mu);
      return rounds.size() >= 4;
    },
    std::chrono::seconds(10)));
  // Closed before the rounds are examined, so the test stops adding to them.
  inst->Close();
  std::lock_guard<std::mutex> l(mu);
  // Compares each round's begin with the one before, so it starts at the second. The bound of 350
  // ms lies between the 250 ms of rounds run back to back and the 400 ms of a skipped tick, with
  // 50 ms of slack for scheduling.
  for (size_t i = 1; i < rounds.size(); ++i) {
    // Each round took over 250 ms of a 200 ms interval: the tick at 200 ms
    // is skipped, the next is at 400 ms (less the time a round takes to
    // reach its member: taken back to back, they would be 250 ms apart).
    EXPECT_GE(rounds[i].first - rounds[i - 1].first, std::chrono::milliseconds(350)) << "round " << i;
  }
}

// A member that is itself a group is tested through its selection and its
// result stored under the selected outbound's tag, which is what the
// group's own selection reads; two members behind one outbound are tested
// once.
TEST(SingboxInstance, URLTestResultsAreStoredUnderTheRealTag) {
  std::mutex mu;
  std::map<std::string, int> tested;
  Context ctx;
  // Outbound "d" gets 80 ms and whatever leads to "x" gets 20, so the group should prefer "s" or
  // "x". The interval of an hour keeps a second round from raising the counts during the test.
  ctx.tester = [&](const base::Context&, Outbound& m, const std::string&) -> base::Result<uint16_t> {
    std::lock_guard<std::mutex> l(mu);
    tested[m.Tag()]++;
    return uint16_t(m.Tag() == "d" ? 80 : 20);
  };
  auto inst = sbtStart(json::parse(R"({"outbounds":[{"type":"urltest","tag":"g","outbounds":["s","x","d"],
      "interval":"1h"},{"type":"selector","tag":"s","outbounds":["x"]},{"type":"direct","tag":"x"},
      {"type":"direct","tag":"d"}]})"),
                       ctx);
  ASSERT_TRUE(inst);
  auto g = std::dynamic_pointer_cast<URLTestGroup>(inst->Outbounds().Get("g"));
  ASSERT_TRUE(testsupport::Eventually([&] { return !g->Now().empty(); }));
  // "s" and "x" share one result of 20, so they tie, and the member listed first wins. Now gives
  // the member's own tag "s", not the outbound behind it.
  EXPECT_EQ(g->Now(), "s");
  EXPECT_TRUE(inst->History()->Load("x"));
  EXPECT_TRUE(inst->History()->Load("d"));
  EXPECT_FALSE(inst->History()->Load("s"));
  std::lock_guard<std::mutex> l(mu);
  // The sum is checked because the tester may be handed either member for the shared outbound; one
  // test in total is what counts.
  EXPECT_EQ(tested["s"] + tested["x"], 1) << "s and x are one outbound";
  // Follows two selections: "g" has chosen "s", and "s" holds "x".
  EXPECT_EQ(RealTag(&inst->Outbounds(), *g), "x");
}

// A log output is accepted only as a file directly in the folder of the file manager. Each refused
// output must come back as an error, and the ones checked at the end must leave no file outside
// the folder.
TEST(SingboxInstance, LogFileStaysInTheStateFolder) {
  testsupport::TempDir state, elsewhere;
  auto files = std::make_shared<ConfinedFileManager>(state.path());
  // Builds, starts and closes an instance with the given log output and returns the first error on
  // the way, an empty one when it ran. A refusal may thus come from any of these steps. The
  // instance is closed before returning, so the file can be read afterwards.
  auto build = [&](const std::string& output) -> base::Error {
    json doc = {{"log", {{"level", "info"}, {"output", output}}}, {"outbounds", json::array({{{"type", "direct"}, {"tag", "d"}}})}};
    auto o = DecodeOptions(doc, *DefaultRegistries());
    if (!o) return o.error();
    Context c;
    c.files = files;
    auto inst = Instance::New(*o, c);
    if (!inst) return inst.error();
    auto e = (*inst)->Start();
    (*inst)->Close();
    return e;
  };
  EXPECT_FALSE(build(state.File("core.log")));
  std::ifstream in(state.File("core.log"));
  std::string line;
  EXPECT_TRUE(std::getline(in, line));
  EXPECT_NE(line.find("started"), std::string::npos);

  // Three refused outputs: a file in another folder, a path that starts in the right folder and
  // climbs out through "..", and a relative path with a subfolder.
  EXPECT_TRUE(build(elsewhere.File("x.log")));
  EXPECT_TRUE(build(state.path() + "/../x.log"));
  EXPECT_TRUE(build("sub/x.log"));
  // The link lies inside the folder, so its own path looks acceptable, while its target lies
  // outside. The target does not exist yet: opening the log through the link would create it, and
  // the stat below would then find it.
  ASSERT_EQ(::symlink(elsewhere.File("target.log").c_str(), state.File("link.log").c_str()), 0);
  EXPECT_TRUE(build(state.File("link.log")));
  struct stat st {};
  EXPECT_NE(::stat(elsewhere.File("target.log").c_str(), &st), 0) << "followed the link";
  EXPECT_NE(::stat(elsewhere.File("x.log").c_str(), &st), 0);
}

// What an outbound's ClientHello choice means on the wire is written to
// the instance's log at its start: a capture the outbound cannot use, a
// capture whose ALPN the outbound overrides, REALITY losing the hybrid
// share, and fingerprints that imitate no current browser.
TEST(SingboxInstance, TheClientHelloChoiceIsLogged) {
  testsupport::TempDir state;
  // Makes a usable capture by building a ClientHello for the named client and writing its bytes as
  // hex. The two-digit format keeps leading zeros: a byte of 5 gives "05", without which the
  // digits would no longer pair up. Its ALPN list is "h2" and "http/1.1", which the "alpn"
  // outbound below contradicts with "h2" alone.
  auto captureHex = [](const char* client) {
    auto st = tls::BuildHello(*tls::NamedSpec({client, "auto"}), "capture.test", {"h2", "http/1.1"});
    std::string hex;
    for (uint8_t b : (*st)->message) hex += fmt::format("{:02x}", b);
    return hex;
  };
  // Takes `tls` by value, so "enabled" is added to a copy and the caller lists only the keys that
  // matter to the case.
  auto vless = [](const std::string& tag, json tls) {
    tls["enabled"] = true;
    return json{{"type", "vless"}, {"tag", tag}, {"server", "127.0.0.1"}, {"server_port", 443},
                {"uuid", "b831381d-6324-4d53-ad4f-8cda48b30811"}, {"tls", tls}};
  };
  const json reality = {{"enabled", true}, {"public_key", "AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA="}};
  // One outbound for each warning, plus "quiet" as a control that should cause none. The level
  // "warn" is the lowest that still lets these lines through. The tags end up in the log lines,
  // which ties each warning to its outbound.
  json doc = {{"log", {{"level", "warn"}, {"output", state.File("core.log")}}},
              {"outbounds",
               json::array({vless("bad", {{"utls", {{"enabled", true}, {"client_hello_raw", "zz"}}}}),
                            vless("alpn", {{"alpn", {"h2"}},
                                           {"utls", {{"enabled", true}, {"client_hello_raw", captureHex("Firefox")}}}}),
                            vless("pq", {{"utls", {{"enabled", true}, {"disable_pq", true}}}, {"reality", reality}}),
                            vless("old", {{"utls", {{"enabled", true}, {"fingerprint", "ios"}}}}),
                            vless("rnd", {{"utls", {{"enabled", true}, {"fingerprint", "randomized"}}}}),
                            vless("quiet", {{"utls", {{"enabled", true}, {"fingerprint", "firefox"}}}})})}};
  Context c;
  c.files = std::make_shared<ConfinedFileManager>(state.path());
  auto inst = sbtStart(doc, c);
  ASSERT_TRUE(inst);
  // Closed before the log file is read, so the lines written at the start are compared in a
  // finished file.
  inst->Close();
  const std::string log = testsupport::ReadFile(state.File("core.log"));
  // The pieces are searched as substrings, so they may leave out what follows. The first stops at
  // the opening bracket, which leaves the reason for the rejection open.
  for (const char* want : {
           "warn: outbound/vless[bad]: utls: client_hello_raw rejected (",
           "warn: outbound/vless[alpn]: utls: client_hello_raw carries ALPN [h2 http/1.1] but the outbound forces "
           "[h2]; the emitted ClientHello will not match the capture",
           "warn: outbound/vless[pq]: utls: tls.utls.disable_pq is set, so REALITY strips the X25519MLKEM768 key share",
           "warn: outbound/vless[old]: utls: fingerprint=ios is a parrot frozen years ago",
           "warn: outbound/vless[rnd]: utls: fingerprint=randomized does not use a maintained browser parrot",
       }) {
    EXPECT_NE(log.find(want), std::string::npos) << want << "\n" << log;
  }
  // A current browser's fingerprint gives no warning; without this check, code that warned about
  // each outbound would pass.
  EXPECT_EQ(log.find("[quiet]"), std::string::npos) << log;
}

TEST(SingboxInstance, LogOutputWithoutAFileManagerIsNeverOpened) {
  testsupport::TempDir dir;
  json doc = {{"log", {{"output", dir.File("served.log")}}}, {"outbounds", json::array({{{"type", "direct"}, {"tag", "d"}}})}};
  // No context is passed, so there is no file manager. The start must still succeed: the log is
  // left off, and the output path is not treated as an error.
  auto inst = sbtStart(doc);
  ASSERT_TRUE(inst);
  struct stat st {};
  EXPECT_NE(::stat(dir.File("served.log").c_str(), &st), 0);
}

}  // namespace
}  // namespace singbox

namespace singbox {
namespace {

// The Hysteria 2 test server on loopback with a test PKI of its own, and a
// hysteria2 outbound "hy" that reaches it (`keys` added to the outbound).
struct SbtHy2 {
  // The server's certificate covers both the name the outbound asks for and the loopback address.
  // The PKI is kept as a member because doc() later needs its root certificate.
  http::TestPKI pki{{"server.test", "127.0.0.1"}};
  std::unique_ptr<hytest::Server> server;
  std::string password;
  // With an empty `ports` the server picks its port, which tests then read with Port(). Several
  // ports are given for hopping. Tests check server->ok() before building an outbound, as a server
  // that failed to start is not reported here.
  SbtHy2(std::string pw, std::vector<uint16_t> ports) : password(std::move(pw)) {
    hytest::ServerOptions so;
    so.password = password;
    so.certPEM = pki.LeafChainPEM();
    so.keyPEM = pki.LeafKeyPEM();
    so.ports = std::move(ports);
    server = std::make_unique<hytest::Server>(so);
  }
  // The fixed keys are laid over `keys`, so they win where both name the same one; a caller cannot
  // change the tag or the password this way. The port is left to the caller, as it may be
  // "server_port" or "server_ports". Giving the test's root as "certificate" lets the outbound
  // verify the server without "insecure".
  json doc(json keys) const {
    keys.update({{"type", "hysteria2"},
                 {"tag", "hy"},
                 {"server", "127.0.0.1"},
                 {"password", password},
                 {"tls", {{"enabled", true}, {"server_name", "server.test"},
                          {"certificate", testsupport::PemLines(pki.RootPEM())}}}});
    return {{"outbounds", json::array({keys})}};
  }
};

TEST(SingboxInstance, Hysteria2OutboundThroughTheTestServer) {
  SbtHy2 hy("hy-pass", {});
  ASSERT_TRUE(hy.server->ok()) << hy.server->error();
  testsupport::TCPEchoServer echo;
  auto inst = sbtStart(hy.doc({{"server_port", hy.server->Port()}}));
  ASSERT_TRUE(inst);
  EXPECT_EQ(sbtEcho(*inst->Outbounds().Get("hy"), echo.address(), "over quic"), "over quic");
  // Shows that the stream went through the Hysteria 2 server: the echo alone would also succeed if
  // the outbound had dialled the target directly.
  EXPECT_GE(hy.server->Authenticated(), 1);
}

// A hysteria2 outbound's rates, receive windows and network reach the
// engine: Brutal's rates and the QUIC windows in its settings, and an
// outbound for TCP alone refuses datagrams; values the engine cannot take
// are refused with the key's path.
TEST(SingboxInstance, Hysteria2RatesWindowsAndNetworkReachTheEngine) {
  SbtHy2 hy("hy-rates", {});
  ASSERT_TRUE(hy.server->ok()) << hy.server->error();
  testsupport::TCPEchoServer echo;
  auto inst = sbtStart(hy.doc({{"server_port", hy.server->Port()},
                               {"up_mbps", 50},
                               {"down_mbps", 200},
                               {"stream_receive_window", 1048576},
                               {"connection_receive_window", 4194304},
                               {"network", "tcp"}}));
  ASSERT_TRUE(inst);
  const json qp = json::parse(inst->EngineConfig())["outbounds"][0]["streamSettings"]["finalmask"]["quicParams"];
  // The whole object is compared, so an extra key would fail as well. Each window sets both its
  // initial and its maximum value, so 1048576 appears twice and the window does not grow.
  EXPECT_EQ(qp, json({{"brutalUp", "50 mbps"},
                      {"brutalDown", "200 mbps"},
                      {"initStreamReceiveWindow", 1048576},
                      {"maxStreamReceiveWindow", 1048576},
                      {"initConnectionReceiveWindow", 4194304},
                      {"maxConnectionReceiveWindow", 4194304}}));
  auto out = inst->Outbounds().Get("hy");
  EXPECT_EQ(sbtEcho(*out, echo.address(), "rated"), "rated");
  // The refusal comes from the outbound itself, which names its type, its tag and the setting that
  // caused it.
  auto udp = out->ListenPacket(base::Context::Background(), "127.0.0.1:53");
  ASSERT_FALSE(udp);
  EXPECT_EQ(udp.error().Text(), "outbound/hysteria2[hy]: UDP is not enabled (network \"tcp\")");

  struct Case {
    json keys;
    const char* want;
  };
  for (const auto& c : std::vector<Case>{
           {{{"up_mbps", -1}}, "outbounds[0].up_mbps: must not be negative"},
           {{{"stream_receive_window", 100}}, "outbounds[0].stream_receive_window: must be from 16384 to"},
           {{{"network", "quic"}}, "outbounds[0].network: want \"tcp\" or \"udp\""},
       }) {
    // Each case gets a valid port, so the key under test is the only thing left to refuse. The
    // values decode without error and are rejected by Instance::New, so nothing is dialled.
    json keys = c.keys;
    keys["server_port"] = 443;
    auto o = DecodeOptions(hy.doc(keys), *DefaultRegistries());
    ASSERT_TRUE(o) << o.error().Text();
    auto bad = Instance::New(*o, {});
    ASSERT_FALSE(bad) << keys.dump();
    EXPECT_NE(bad.error().Text().find(c.want), std::string::npos) << bad.error().Text();
  }
}

// An outbound that hops over two ports of the test server (a new socket
// each second) keeps carrying streams, and both ports see its packets.
TEST(SingboxInstance, Hysteria2HopsAcrossItsServerPorts) {
  SbtHy2 hy("hy-hop", {testsupport::FreePort(false), testsupport::FreePort(false)});
  ASSERT_TRUE(hy.server->ok()) << hy.server->error();
  testsupport::TCPEchoServer echo;
  const auto& p = hy.server->Ports();
  // The two ports are written in the two accepted forms, a single port and a range; "p:p" is a
  // range of one port.
  auto inst = sbtStart(
      hy.doc({{"server_ports", {std::to_string(p[0]), fmt::format("{}:{}", p[1], p[1])}}, {"hop_interval", "1s"}}));
  ASSERT_TRUE(inst);
  auto out = inst->Outbounds().Get("hy");
  bool both = false;
  // With a pause of 100 ms a turn, 40 turns last at least 4 s, or about four hop intervals, and
  // the loop ends as soon as both ports have seen packets. The assertion inside makes each echo
  // count, so a stream lost during a hop fails the test.
  for (int i = 0; i < 40 && !both; ++i) {
    ASSERT_EQ(sbtEcho(*out, echo.address(), "hop " + std::to_string(i)), "hop " + std::to_string(i));
    // The server counts packets per port, which is the only place the hop can be seen: the streams
    // themselves look the same on either port.
    auto seen = hy.server->PacketsByPort();
    both = seen[p[0]] > 0 && seen[p[1]] > 0;
    if (!both) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(both) << "only one port was used";
}

}  // namespace
}  // namespace singbox

namespace singbox {
namespace {

// microsocks on a free loopback port.
struct SbtSocks {
  // Must stay declared before `proc`: members are initialised in the order of declaration, and the
  // command line of the process uses the port.
  uint16_t port = testsupport::FreePort(false);
  testsupport::Process proc{{"microsocks", "-i", "127.0.0.1", "-p", std::to_string(port)}};
  // The process needs a moment before it listens, so this dials until a connection is accepted;
  // false means it did not come up in time.
  bool up() {
    return testsupport::Eventually([&] { return base::DialTCP(base::Context::Background(), addr()).ok(); });
  }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port); }
};

// An outbound with a detour reaches its server through the outbound it
// names: a Shadowsocks outbound through a SOCKS one (microsocks) carries a
// stream, and the same through a SOCKS outbound whose server is gone
// carries nothing.
TEST(SingboxInstance, ADetouredOutboundDialsThroughTheOtherOne) {
  testsupport::SsServer ss("chacha20-ietf-poly1305", "pw-detour");
  if (!ss.ok()) GTEST_SKIP() << "ss-server missing";
  SbtSocks socks;
  ASSERT_TRUE(socks.up()) << socks.proc.Log();
  testsupport::TCPEchoServer echo;
  // The live run comes with its opposite: the same document with a dead SOCKS port must fail.
  // Otherwise a detour that was ignored would go unnoticed, since ss-server can also be reached
  // directly.
  for (const bool live : {true, false}) {
    SCOPED_TRACE(live ? "through microsocks" : "through a closed port");
    const uint16_t socksPort = live ? socks.port : testsupport::FreePort(false);
    // The detour names "hop", which comes later in the list, so references may point forward.
    json doc = {{"outbounds", json::array({{{"type", "shadowsocks"},
                                            {"tag", "ss"},
                                            {"server", "127.0.0.1"},
                                            {"server_port", ss.port()},
                                            {"method", "chacha20-ietf-poly1305"},
                                            {"password", "pw-detour"},
                                            {"detour", "hop"}},
                                           {{"type", "socks"}, {"tag", "hop"}, {"server", "127.0.0.1"},
                                            {"server_port", socksPort}}})}};
    auto inst = sbtStart(doc);
    ASSERT_TRUE(inst);
    const std::string got = sbtEcho(*inst->Outbounds().Get("ss"), echo.address(), "chained");
    if (live) {
      EXPECT_EQ(got, "chained");
    } else {
      EXPECT_NE(got, "chained");
    }
  }
}

// Hysteria 2 through another outbound: its QUIC datagrams go as the UDP of a
// Shadowsocks outbound (ss-server relays them), so with that server gone
// nothing arrives; with server ports to hop over, nothing is dialled, as
// there is no socket of its own to move.
TEST(SingboxInstance, Hysteria2OverADetourCarriesStreamsAndRefusesHopping) {
  testsupport::SsServer ss("chacha20-ietf-poly1305", "pw-hy-detour");
  if (!ss.ok()) GTEST_SKIP() << "ss-server missing";
  SbtHy2 hy("hy-detour", {});
  ASSERT_TRUE(hy.server->ok()) << hy.server->error();
  testsupport::TCPEchoServer echo;
  // `viaLive` says whether the Shadowsocks server is running, `hopping` whether the node gives its
  // port as "server_ports", and `carries` whether the echo should come back.
  struct Case {
    const char* name;
    bool viaLive;
    bool hopping;
    bool carries;
  };
  for (const Case& c : {Case{"through ss-server", true, false, true}, Case{"ss-server gone", false, false, false},
                        Case{"hopping ports", true, true, false}}) {
    SCOPED_TRACE(c.name);
    const json via = {{"type", "shadowsocks"},
                      {"tag", "via"},
                      {"server", "127.0.0.1"},
                      {"server_port", c.viaLive ? ss.port() : testsupport::FreePort(false)},
                      {"method", "chacha20-ietf-poly1305"},
                      {"password", "pw-hy-detour"}};
    json keys = {{"detour", "via"}};
    // Even a list with a single port counts as hopping. The instance still builds and starts with
    // it; the refusal comes at the dial.
    if (c.hopping) {
      keys["server_ports"] = {std::to_string(hy.server->Port())};
    } else {
      keys["server_port"] = hy.server->Port();
    }
    json doc = hy.doc(keys);
    // Added after the "hy" outbound, which stays first in the list.
    doc["outbounds"].push_back(via);
    auto inst = sbtStart(doc);
    ASSERT_TRUE(inst);
    // The three cases share one Hysteria 2 server, whose count keeps growing, so each compares
    // with the value at its own start.
    const int before = hy.server->Authenticated();
    const std::string got = sbtEcho(*inst->Outbounds().Get("hy"), echo.address(), "quic over ss");
    if (c.carries) {
      EXPECT_EQ(got, "quic over ss");
      // A higher count shows that the QUIC handshake got through the Shadowsocks relay to the
      // server.
      EXPECT_GT(hy.server->Authenticated(), before);
    } else {
      EXPECT_NE(got, "quic over ss");
      // An unchanged count also rules out that the outbound dropped its detour and reached the
      // server directly, which is alive in all three cases.
      EXPECT_EQ(hy.server->Authenticated(), before) << "no QUIC connection was made";
    }
  }
}

}  // namespace
}  // namespace singbox
