/*
 * Checks the DNS message code, the HTTPS and plain lookups, the TLS chain checks and the resolver
 * race with loopback servers and callbacks, so that no case depends on public resolvers. The HTTPS
 * cases go through a responder that is given its answers by name and records the names it was
 * asked. Resolver tables, ports, roots and distrusted keys are process-wide settings, so a case
 * that changes them affects later ones unless it puts them back. The race cases measure real time
 * and leave wide gaps between the expected and the failing durations.
 */
#include "core/config/controlplane/doh.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "core/config/controlplane/control_tls.h"
#include "core/config/controlplane/dnsmsg.h"
#include "core/config/controlplane/doh_testing.h"
#include "tests/support/fresh_process.h"

namespace config {
namespace {

using testing::aRData;
using testing::dnsRR;
using testing::txtRData;

// Installs a fresh responder for each case and starts with no distrusted keys, so that a case
// refuses a chain only through keys it lists itself.
class DoHTest : public ::testing::Test {
 protected:
  void SetUp() override {
    doh.install();
    // The list must be read before it is cleared, or TearDown would restore an empty one for the
    // cases that follow.
    saved = controlTLSDistrustedKeys();
    setControlTLSDistrustedKeys({});
  }
  void TearDown() override {
    setControlTLSDistrustedKeys(saved);
    setControlPlaneRootsPEM("");
  }
  std::string lookupA(std::string_view name) {
    // The null dial selects preTunnelResolveDial, so these cases run the real TCP connect to the
    // loopback address at the configured port.
    return dohLookupAVia(base::Context::Background(), "127.0.0.1", "doh.test", name, nullptr);
  }
  txtLookup lookupTXT(std::string_view name) {
    return dohLookupTXTVia(base::Context::Background(), "127.0.0.1", "doh.test", name, nullptr);
  }
  testing::dohResponder doh;
  std::vector<std::string> saved;
};

TEST(DNSMessageTest, QueriesAndAnswers) {
  auto q = dnsPackQuery("mirror.example.test", kDNSTypeTXT, 0x1234);
  ASSERT_TRUE(q.has_value());
  auto q2 = dnsPackQuery("mirror.example.test.", kDNSTypeTXT, 0x1234);
  // With or without the final dot the name packs to the same bytes.
  EXPECT_EQ(*q, *q2);
  EXPECT_EQ(static_cast<uint8_t>((*q)[2]) & 0x01, 1);  // recursion desired

  // The literal is split because "\x03abc" would be read as one long hex escape. The count of 10
  // (1 + 3 + 1 + 4 + 1) keeps the closing zero byte, which a plain C string would lose.
  std::string cname = std::string("\x03" "abc\x04test\x00", 10);
  // Five answers, three results: the CNAME (type 5) is stepped over, the A record gives one
  // address, "ab" and "cd" join to "abcd", the TXT record without data adds nothing, and the one
  // with an empty string adds "".
  auto r = testing::dnsReply(*q, 0,
                             {{5, cname},
                              {kDNSTypeA, aRData(192, 0, 2, 7)},
                              {kDNSTypeTXT, txtRData({"ab", "cd"})},
                              {kDNSTypeTXT, ""},
                              {kDNSTypeTXT, txtRData({""})}});
  auto a = dnsParseAnswer(r);
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->id, 0x1234);
  EXPECT_EQ(a->a, std::vector<std::string>{"192.0.2.7"});
  EXPECT_EQ(a->txt, (std::vector<std::string>{"abcd", ""}));
  EXPECT_FALSE(dnsParseAnswer(*q).has_value());  // a query is no answer
  EXPECT_FALSE(dnsParseAnswer("junk").has_value());
  // A message cut short gives nothing at all, not the records read before the cut.
  EXPECT_FALSE(dnsParseAnswer(r.substr(0, r.size() - 3)).has_value());
}

TEST_F(DoHTest, ALookups) {
  std::string cname = std::string("\x01x\x04test\x00", 8);
  doh.set("srv.test.", {.answers = {{5, cname}, {kDNSTypeA, aRData(198, 51, 100, 4)}}});
  // Type 28 is AAAA with its 16 address bytes. The parser steps over it, so the lookup finds no
  // IPv4 address and answers "".
  doh.set("v6only.test.", {.answers = {{28, std::string(16, '\x01')}}});
  doh.set("gone.test.", {.status = 404});
  doh.set("junk.test.", {.rawBody = "not dns"});
  EXPECT_EQ(lookupA("srv.test"), "198.51.100.4");
  EXPECT_EQ(lookupA("srv.test."), "198.51.100.4");
  EXPECT_EQ(lookupA("v6only.test"), "");
  EXPECT_EQ(lookupA("gone.test"), "");
  EXPECT_EQ(lookupA("junk.test"), "");
  // The responder sees the fully qualified name although the first lookup left out the final dot.
  EXPECT_EQ(doh.asked().front(), "srv.test.");
}

TEST_F(DoHTest, TXTStatuses) {
  // The status counts records, not strings: "a" and "b" join into one value, so three strings in
  // two records give "ok:2".
  doh.set("two.test.", {.answers = {{kDNSTypeTXT, txtRData({"a", "b"})}, {kDNSTypeTXT, txtRData({"c"})}}});
  doh.set("cname.test.", {.answers = {{5, std::string("\x01x\x00", 3)}}});
  doh.set("busy.test.", {.status = 503});
  doh.set("junk.test.", {.rawBody = "x"});
  // missing.test was never given to the responder, and its "nxdomain" needs response code 3 in the
  // reply. cname.test gets an answer without TXT records, hence "norecord".
  struct {
    const char* name;
    std::string status;
    std::vector<std::string> values;
  } cases[] = {
      {"two.test", "ok:2", {"ab", "c"}}, {"cname.test", "norecord", {}}, {"missing.test", "nxdomain", {}},
      {"busy.test", "http503", {}},      {"junk.test", "badresp", {}},
  };
  for (const auto& c : cases) {
    auto r = lookupTXT(c.name);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.values, c.values) << c.name;
  }
  // A dial that fails ends the exchange before any HTTP status exists, which is the "unreachable"
  // case.
  auto r = dohLookupTXTVia(base::Context::Background(), "127.0.0.2", "doh.test", "two.test",
                           [](const base::Context&, std::string_view) -> base::Result<base::StreamConnPtr> {
                             return base::NewError("no route");
                           });
  EXPECT_EQ(r.status, "unreachable");
}

TEST_F(DoHTest, ResolveServerDomainAsksTheTableInOrder) {
  testing::dohResponder second("doh2.test");
  second.set("srv.test.", {.answers = {{kDNSTypeA, aRData(203, 0, 113, 5)}}});
  // Nobody listens on 127.0.0.2, so the first resolver fails at once.
  second.install({"127.0.0.2", "127.0.0.1"});
  EXPECT_EQ(resolveServerDomainIfNeeded("srv.test"), "203.0.113.5");
  EXPECT_EQ(resolveServerDomainIfNeeded(""), "");
  EXPECT_EQ(resolveServerDomainIfNeeded("192.0.2.1"), "192.0.2.1");
  EXPECT_EQ(resolveServerDomainIfNeeded("2001:db8::1"), "2001:db8::1");
  EXPECT_EQ(resolveServerDomainIfNeeded("none.test"), "");
  // Only two names reached the responder: the empty host and the two IP literals returned before a
  // resolver was asked.
  EXPECT_EQ(second.asked(), (std::vector<std::string>{"srv.test.", "none.test."}));
}

TEST_F(DoHTest, DistrustedKeysRefuseTheChainAnywhereInIt) {
  doh.set("srv.test.", {.answers = {{kDNSTypeA, aRData(198, 51, 100, 4)}}});
  // The lookup must fail whichever certificate of the chain has the listed key: intermediate, leaf
  // or root.
  for (const auto& key : {doh.pki().IntermediateSPKIHex(), doh.pki().LeafSPKIHex(), doh.pki().RootSPKIHex()}) {
    setControlTLSDistrustedKeys({key});
    EXPECT_EQ(lookupA("srv.test"), "") << key;
  }
  // A key that is not in the chain must not stop the lookup, which shows that the refusals above
  // come from the match and not from having a list at all.
  setControlTLSDistrustedKeys({std::string(64, 'a')});
  EXPECT_EQ(lookupA("srv.test"), "198.51.100.4");

  setControlTLSDistrustedKeys({doh.pki().IntermediateSPKIHex()});
  // The lookup functions turn any failure into "", so the transport is called directly here to
  // read its error text. Its dial ignores the address and goes to the responder's port.
  auto t = newControlPlaneTransport(
      [port = doh.front().Port()](const base::Context& c, std::string_view) {
        return base::DialTCP(c, "127.0.0.1:" + std::to_string(port));
      },
      nullptr);
  auto req = http::NewRequest(base::Context::Background(), "GET", "https://doh.test/dns-query");
  auto resp = t->RoundTrip(*req);
  ASSERT_FALSE(resp);
  // The message quotes the first 16 hex digits of the key's hash, which ties the refusal to the
  // listed key.
  EXPECT_NE(resp.error().Text().find("distrusted eMudhra intermediate key (SPKI SHA-256 " +
                                     doh.pki().IntermediateSPKIHex().substr(0, 16) + "..., CVE-2026-111943)"),
            std::string::npos)
      << resp.error().Text();
}

// A product run leaves the roots setting empty: the control plane trusts
// the system store as OpenSSL finds it, here a store of the test's own
// (SSL_CERT_FILE), and keeps its built-in distrusted keys.  The store is
// read once per process, so the case runs in a fresh one.
TEST(ControlTLSTest, AProductRunTrustsTheSystemStore) {
  if (!testsupport::InFreshProcess()) return;
  testing::dohResponder doh;
  doh.install();
  setControlPlaneRootsPEM("");
  testsupport::TempDir dir;
  dir.Write("roots.pem", doh.pki().RootPEM());
  testsupport::ScopedEnv store("SSL_CERT_FILE", dir.File("roots.pem").c_str());
  doh.set("srv.test.", {.answers = {{kDNSTypeA, aRData(198, 51, 100, 4)}}});
  EXPECT_EQ(dohLookupAVia(base::Context::Background(), "127.0.0.1", "doh.test", "srv.test", nullptr), "198.51.100.4");
  // A responder whose root the store does not hold is refused.
  testing::dohResponder stranger;
  stranger.install();
  setControlPlaneRootsPEM("");
  stranger.set("srv.test.", {.answers = {{kDNSTypeA, aRData(198, 51, 100, 4)}}});
  EXPECT_EQ(dohLookupAVia(base::Context::Background(), "127.0.0.1", "doh.test", "srv.test", nullptr), "");
  // No query arrived, so the refusal came before the request was sent and not from the answer.
  EXPECT_EQ(stranger.asked().size(), 0u);
}

TEST(ControlTLSTest, NoURLAndNoChain) {
  auto t = newControlPlaneTransport(nullptr, nullptr);
  http::Request empty;
  empty.url = http::URL{};
  auto r = t->RoundTrip(empty);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "control-plane transport: request has no URL");
  // An empty set of chains must be an error: a check that merely loops over the chains would find
  // nothing wrong with it.
  auto e = controlTLSCheckChains({}, {});
  ASSERT_TRUE(e);
  EXPECT_NE(e.Text().find("no verified chain"), std::string::npos);
}

// A plain DNS server on one loopback port (UDP and TCP) whose UDP answers
// can be marked truncated.
class plainDNSServer {
 public:
  plainDNSServer(std::vector<dnsRR> answers, bool truncateUDP) : answers_(std::move(answers)), trunc_(truncateUDP) {
    // The UDP port the system picks may be taken for TCP by another program
    // (tests run in parallel): try again until both are ours.
    for (int attempt = 0; attempt < 50; ++attempt) {
      udp_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ::bind(udp_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
      socklen_t len = sizeof sa;
      ::getsockname(udp_, reinterpret_cast<sockaddr*>(&sa), &len);
      // getsockname has put the chosen port into sa, and the TCP bind below asks for the same
      // number, because dnsQueryTXT uses one address for both protocols.
      port_ = ntohs(sa.sin_port);
      tcp_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      int one = 1;
      ::setsockopt(tcp_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      if (::bind(tcp_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 && ::listen(tcp_, 4) == 0) break;
      ::close(tcp_);
      ::close(udp_);
    }
    udpThread_ = std::thread([this] {
      char buf[512];
      sockaddr_in from{};
      socklen_t fl = sizeof from;
      for (;;) {
        ssize_t n = ::recvfrom(udp_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl);
        if (n <= 0) return;
        ++udpQueries;
        // A truncated reply carries no records, so any value the client returns must have come
        // over TCP.
        std::string r = testing::dnsReply(std::string(buf, static_cast<size_t>(n)), 0, trunc_ ? std::vector<dnsRR>{} : answers_, trunc_);
        ::sendto(udp_, r.data(), r.size(), 0, reinterpret_cast<sockaddr*>(&from), fl);
      }
    });
    tcpThread_ = std::thread([this] {
      for (;;) {
        int c = ::accept(tcp_, nullptr, nullptr);
        if (c < 0) return;
        ++tcpQueries;
        unsigned char lb[2];
        // MSG_WAITALL waits for the full count, first for the two length bytes and then for as
        // many query bytes as they announce.
        if (::recv(c, lb, 2, MSG_WAITALL) == 2) {
          std::string q((lb[0] << 8) | lb[1], '\0');
          if (::recv(c, q.data(), q.size(), MSG_WAITALL) == static_cast<ssize_t>(q.size())) {
            std::string r = testing::dnsReply(q, 0, answers_);
            std::string framed{static_cast<char>(r.size() >> 8), static_cast<char>(r.size() & 0xff)};
            framed += r;
            ::send(c, framed.data(), framed.size(), MSG_NOSIGNAL);
          }
        }
        ::close(c);
      }
    });
  }
  // The threads leave their loops only when a call on their socket fails or returns nothing, so
  // the sockets are shut down before the joins, which would otherwise wait forever.
  ~plainDNSServer() {
    ::shutdown(udp_, SHUT_RDWR);
    ::close(udp_);
    ::shutdown(tcp_, SHUT_RDWR);
    ::close(tcp_);
    udpThread_.join();
    tcpThread_.join();
  }
  int port() const { return port_; }
  std::atomic<int> udpQueries{0};
  std::atomic<int> tcpQueries{0};

 private:
  std::vector<dnsRR> answers_;
  bool trunc_;
  int udp_, tcp_, port_;
  std::thread udpThread_, tcpThread_;
};

TEST(PlainDNSTest, TruncatedAnswersAreFetchedAgainOverTCP) {
  plainDNSServer srv({{kDNSTypeTXT, txtRData({"v=1"})}}, true);
  // dnsQueryTXT takes the server as an argument but the port from the settings, so the port has to
  // be set here.
  setPlainDNSServers({"127.0.0.1"}, srv.port());
  auto vals = dnsQueryTXT(base::Context::Background(), "127.0.0.1", "name.test");
  ASSERT_TRUE(vals.has_value());
  EXPECT_EQ(*vals, std::vector<std::string>{"v=1"});
  // One query on each protocol shows that the truncated reply alone caused the TCP attempt and
  // that UDP was not asked again.
  EXPECT_EQ(srv.udpQueries.load(), 1);
  EXPECT_EQ(srv.tcpQueries.load(), 1);
  // Puts the built-in servers and port back, since the settings outlive this case.
  setPlainDNSServers({"77.88.8.8", "1.1.1.1", "8.8.8.8"}, 53);
}

TEST(PlainDNSTest, SystemFirstThenServersUntilTheStopTestHolds) {
  auto stopOnGood = [](const std::vector<std::string>& v) {
    return std::find(v.begin(), v.end(), "good") != v.end();
  };
  std::vector<std::string> askedServers;
  auto query = [&](const base::Context&, std::string_view s, std::string_view) {
    askedServers.emplace_back(s);
    if (s == "s1") return std::optional<std::vector<std::string>>({"bad", ""});
    if (s == "s2") return std::optional<std::vector<std::string>>({"bad", "good"});
    return std::optional<std::vector<std::string>>({"late"});
  };
  auto sysGood = [](const base::Context&, std::string_view) {
    return std::optional<std::vector<std::string>>({"good"});
  };
  // The system answer satisfies the stop test, so the search returns before any server is asked.
  auto got = lookupTXTPlainWith(base::Context::Background(), "n", stopOnGood, sysGood, query, {"s1", "s2", "s3"});
  EXPECT_EQ(got, std::vector<std::string>{"good"});
  EXPECT_TRUE(askedServers.empty());

  auto sysFail = [](const base::Context&, std::string_view) { return std::optional<std::vector<std::string>>(); };
  got = lookupTXTPlainWith(base::Context::Background(), "n", stopOnGood, sysFail, query, {"s1", "s2", "s3"});
  // s1 gives "bad" and an empty string, which is dropped; s2 repeats "bad", kept once, and adds
  // "good", which ends the search before s3.
  EXPECT_EQ(got, (std::vector<std::string>{"bad", "good"}));
  EXPECT_EQ(askedServers, (std::vector<std::string>{"s1", "s2"}));

  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // With the context cancelled beforehand the server loop ends before its first query.
  cancel();
  askedServers.clear();
  got = lookupTXTPlainWith(ctx, "n", stopOnGood, sysFail, query, {"s1", "s2"});
  EXPECT_TRUE(askedServers.empty());
}

TEST(MirrorTXTResolveTest, AFailureBringsTheNextQueryForwardAndAnAcceptStopsTheRest) {
  using clock = std::chrono::steady_clock;
  const auto start = clock::now();
  std::mutex mu;
  std::vector<std::pair<std::string, long>> started;
  auto query = [&](const base::Context& ctx, std::string_view ip, std::string_view, std::string_view) {
    {
      std::lock_guard lk(mu);
      started.emplace_back(std::string(ip),
                           std::chrono::duration_cast<std::chrono::milliseconds>(clock::now() - start).count());
    }
    if (ip == "r1") return txtLookup{{}, "unreachable"};
    if (ip == "r2") {
      // While r2 waits, the fan-out sits in the stagger wait before r3. The accept of r2's value
      // cancels the context, which ends that wait before r3 is started.
      ctx.WaitFor(std::chrono::milliseconds(50));
      return txtLookup{{"ok"}, "ok:1"};
    }
    ctx.WaitFor(std::chrono::seconds(5));  // ended by the accept's cancel
    return txtLookup{{}, "unreachable"};
  };
  // Stagger and plain delay are far longer than the answers, so a busy
  // machine cannot make the plain look-up start before r2 answers.
  std::atomic<bool> plainRan{false};
  mirrorTXTResolveName(
      base::Context::Background(), "n", {{"r1", "h"}, {"r2", "h"}, {"r3", "h"}}, true,
      std::chrono::milliseconds(1000), std::chrono::milliseconds(800), query,
      [&](const base::Context&, std::string_view) {
        plainRan = true;
        return std::vector<std::string>{};
      },
      [](const std::vector<std::string>& v, bool) { return !v.empty(); });
  // The list is read without the mutex because mirrorTXTResolveName has joined its tasks by now.
  ASSERT_GE(started.size(), 2u);
  EXPECT_EQ(started[1].first, "r2");
  EXPECT_LT(started[1].second, 500) << "the failure of r1 brings r2 forward, long before the stagger";
  EXPECT_FALSE(plainRan.load());
  // Well below the 5 seconds r3 would wait if it were started and not cancelled, as the call joins
  // its queries before it returns.
  EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(clock::now() - start).count(), 2500);
}

TEST(MirrorTXTResolveTest, PlainFallbackStartsOnceEveryQueryFailed) {
  using clock = std::chrono::steady_clock;
  const auto start = clock::now();
  std::atomic<long> plainAt{-1};
  // Both queries fail within about one 20 ms stagger. That ends the fan-out and starts the plain
  // lookup, although its own delay is 5 seconds.
  mirrorTXTResolveName(
      base::Context::Background(), "n", {{"r1", "h"}, {"r2", "h"}}, true, std::chrono::milliseconds(20),
      std::chrono::seconds(5),
      [](const base::Context&, std::string_view, std::string_view, std::string_view) {
        return txtLookup{{}, "nxdomain"};
      },
      [&](const base::Context&, std::string_view) {
        plainAt = std::chrono::duration_cast<std::chrono::milliseconds>(clock::now() - start).count();
        return std::vector<std::string>{"p"};
      },
      [](const std::vector<std::string>& v, bool viaPlain) { return viaPlain && !v.empty(); });
  // The start value -1 would remain if the plain lookup never ran; the upper bound shows that it
  // did not wait for the 5 seconds.
  EXPECT_GE(plainAt.load(), 0);
  EXPECT_LT(plainAt.load(), 1000);
}

}  // namespace
}  // namespace config
