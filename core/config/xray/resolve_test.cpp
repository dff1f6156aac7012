/*
 * Drives the pre-resolution pass end to end: a hook stands in for the network, a JSON config goes
 * through xrayResolveServers, and the result is judged by its rewritten text, the number of
 * lookups per host and the lines left in the route log. The hook, the download memo, the timings
 * and the log outlive a single test, so the fixture resets them around each one. Because lookups
 * may run on other threads, the table resolver counts under a lock. The last test calls the
 * pinning helpers directly, without a resolver.
 */
#include "core/config/xray/resolve.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include "core/config/routelog/routelog.h"
#include "core/configyaml/json.h"
#include "platform/base/sync.h"
#include "core/configyaml/json_testing.h"

namespace config {
namespace {

using namespace std::chrono_literals;

using configyaml::testing::J;
using configyaml::testing::W;

// A resolver from a table; counts its lookups.
class TableResolver {
 public:
  // Filled by a test before its pass. A host missing here yields an empty string, which the pass
  // takes as no answer.
  std::map<std::string, std::string> answers;
  std::map<std::string, int> calls;
  // One pass may look up several hosts in parallel, so the counter map needs the lock.
  std::mutex mu;

  void Install() {
    // The hook keeps a bare pointer to this object, so it must be uninstalled before the object is
    // destroyed.
    setXrayResolveHostHook([this](const std::string& host, bool) {
      std::lock_guard lk(mu);
      ++calls[host];
      auto it = answers.find(host);
      return it == answers.end() ? std::string() : it->second;
    });
  }
};

class ResolveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    resolver.Install();
    // An answer or failure remembered from an earlier test would skip the lookup and spoil the
    // call counts.
    xrayDownloadLegMemoReset();
    setXrayDownloadTiming({});
    setXrayResolveDeadline(12s);
    // Discards earlier log text, so that a later search can only match lines of the current test.
    drainRouteLog();
  }
  void TearDown() override {
    // The resolver is a member of the fixture and dies with it, so the hook pointing at it is
    // removed first.
    setXrayResolveHostHook(nullptr);
    setXrayDownloadTiming({});
    setXrayResolveDeadline(12s);
  }
  TableResolver resolver;
};

TEST_F(ResolveTest, PinsServerNamesAndKeepsTransportNames) {
  resolver.answers = {{"s.test", "192.0.2.10"}, {"r.test", "192.0.2.11"}, {"x.test", "not-an-ip"}};
  std::string in = R"({"outbounds":[
    {"tag":"ip","protocol":"vless","settings":{"address":"192.0.2.1","port":1}},
    {"tag":"ws","protocol":"vless","settings":{"address":"s.test","port":443},
     "streamSettings":{"network":"ws","security":"tls","tlsSettings":{"serverName":"front.test"}}},
    {"tag":"wsh","protocol":"trojan","settings":{"servers":[{"address":"s.test","port":443}]},
     "streamSettings":{"network":"ws","security":"tls","wsSettings":{"headers":{"HOST":"h.test"}}}},
    {"tag":"rx","protocol":"vless","settings":{"address":"r.test","port":443},
     "streamSettings":{"network":"xhttp","security":"reality","realitySettings":{}}},
    {"tag":"bad","protocol":"vless","settings":{"address":"x.test","port":443}},
    {"tag":"via","protocol":"vless","settings":{"address":"s.test","port":1},"proxySettings":{"tag":"ip"}},
    {"tag":"via-ds","protocol":"vless","settings":{"address":"s.test","port":1},
     "streamSettings":{"sockopt":{"dialerProxy":"ip","domainStrategy":"UseIPv4"}}},
    {"tag":"via-gone","protocol":"vless","settings":{"address":"s.test","port":1},"proxySettings":{"tag":"gone"}}]})";
  ConfigNode out = J(xrayResolveServers(in));
  const auto& obs = out["outbounds"].AsList();
  EXPECT_EQ(W(obs[0]["settings"]), R"({"address":"192.0.2.1","port":1})");
  // The outbound already has a TLS server name, so front.test, not s.test, becomes the WebSocket
  // host. The expected text lists keys in sorted order, unlike the input.
  EXPECT_EQ(W(obs[1]), R"({"protocol":"vless","settings":{"address":"192.0.2.10","port":443},"streamSettings":)"
                       R"({"network":"ws","security":"tls","tlsSettings":{"serverName":"front.test"},"wsSettings":{"host":"front.test"}},"tag":"ws"})");
  // The upper-case HOST header counts as a host already chosen, so no wsSettings.host is added.
  // Only the missing TLS server name is filled from the domain.
  EXPECT_EQ(W(obs[2]["streamSettings"]),
            R"({"network":"ws","security":"tls","tlsSettings":{"serverName":"s.test"},"wsSettings":{"headers":{"HOST":"h.test"}}})");
  EXPECT_EQ(W(obs[3]["streamSettings"]),
            R"({"network":"xhttp","realitySettings":{"serverName":"r.test"},"security":"reality","xhttpSettings":{"host":"r.test"}})");
  // An answer that is not an IP address is never pinned.
  EXPECT_EQ(obs[4]["settings"]["address"].AsString(), "x.test");
  // proxySettings names an existing outbound, so this server is reached through it and keeps its
  // domain.
  EXPECT_EQ(obs[5]["settings"]["address"].AsString(), "s.test");
  // Also chained, but the domainStrategy in sockopt makes the difference: this address is pinned.
  EXPECT_EQ(obs[6]["settings"]["address"].AsString(), "192.0.2.10");
  // The tag "gone" matches no outbound, so the entry is treated like one without a proxy.
  EXPECT_EQ(obs[7]["settings"]["address"].AsString(), "192.0.2.10");
  // Five outbounds name s.test, yet the pass asks for it once.
  EXPECT_EQ(resolver.calls["s.test"], 1);
  EXPECT_EQ(resolver.calls.count("192.0.2.1"), 0u);
  EXPECT_NE(drainRouteLog().find("[xray] 1 server lookup answer(s) were not IP addresses"), std::string::npos);
}

TEST_F(ResolveTest, NothingPinnedLeavesTheBytes) {
  // The table is empty, so nothing is pinned. The blank after the last brace would be lost if the
  // config were parsed and written again, so equality proves that the input bytes come back.
  std::string in = R"({"outbounds":[{"protocol":"vless","settings":{"address":"s.test","port":443}}]} )";
  EXPECT_EQ(xrayResolveServers(in), in);
  EXPECT_EQ(xrayResolveServers("not json"), "not json");
}

// A resolver that never answers cannot hold the build past the deadline.
TEST_F(ResolveTest, ResolverThatNeverAnswers) {
  // The hook captures this handle by value, since a lookup can still be waiting on it after the
  // pass has given up.
  auto release = base::Signal::Make();
  setXrayResolveHostHook([release](const std::string&, bool) {
    // Far longer than both limits set below; a build that waited for it would break the 3 s bound.
    release->WaitFor(10s);
    // A valid address on purpose: if a late answer were pinned, the output would differ from the
    // input.
    return std::string("192.0.2.99");
  });
  setXrayResolveDeadline(200ms);
  setXrayDownloadTiming({300ms, 60000ms, 1000ms});
  // Names of this test only: the late answer is remembered after the test.
  std::string in = R"({"outbounds":[{"protocol":"vless","settings":{"address":"slow.test","port":443},
    "streamSettings":{"network":"xhttp","security":"tls","xhttpSettings":{"downloadSettings":{"address":"late.test","security":"tls"}}}}]})";
  auto start = std::chrono::steady_clock::now();
  std::string out = xrayResolveServers(in);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(out, in);
  EXPECT_LT(took, 3s);
  std::string log = drainRouteLog();
  EXPECT_NE(log.find("[xray] 1 XHTTP downloadSettings lookup(s) did not answer within 300ms: left for the engine's "
                     "own resolver on this build"),
            std::string::npos)
      << log;
  // Lets the waiting lookups finish now instead of sitting out their 10 s.
  release->Fire();
}

TEST_F(ResolveTest, DownloadLegs) {
  resolver.answers = {{"s.test", "192.0.2.10"}, {"d.test", "192.0.2.20"}};
  // Leg a has TLS to carry its name, b sits under "extra" and reuses the server domain of a, c has
  // nowhere to keep its name, and d dials through another outbound.
  std::string in = R"({"outbounds":[
    {"tag":"a","protocol":"vless","settings":{"address":"s.test","port":443},
     "streamSettings":{"network":"xhttp","security":"tls","xhttpSettings":{"downloadSettings":{"address":"d.test","security":"tls"}}}},
    {"tag":"b","protocol":"vless","settings":{"address":"192.0.2.1","port":443},
     "streamSettings":{"network":"xhttp","xhttpSettings":{"extra":{"downloadSettings":{"address":"s.test","security":"none","xhttpSettings":{}}}}}},
    {"tag":"c","protocol":"vless","settings":{"address":"192.0.2.1","port":443},
     "streamSettings":{"network":"xhttp","xhttpSettings":{"downloadSettings":{"address":"n.test","security":"none"}}}},
    {"tag":"d","protocol":"vless","settings":{"address":"192.0.2.1","port":443},
     "streamSettings":{"network":"xhttp","xhttpSettings":{"downloadSettings":{"address":"p.test","security":"tls","sockopt":{"dialerProxy":"a"}}}}}]})";
  ConfigNode out = J(xrayResolveServers(in));
  const auto& obs = out["outbounds"].AsList();
  EXPECT_EQ(W(obs[0]["streamSettings"]["xhttpSettings"]["downloadSettings"]),
            R"({"address":"192.0.2.20","security":"tls","tlsSettings":{"serverName":"d.test"}})");
  // A download domain that is also a server domain takes the server answer.
  EXPECT_EQ(W(obs[1]["streamSettings"]["xhttpSettings"]["extra"]["downloadSettings"]),
            R"({"address":"192.0.2.10","security":"none","xhttpSettings":{"host":"s.test"}})");
  EXPECT_EQ(obs[2]["streamSettings"]["xhttpSettings"]["downloadSettings"]["address"].AsString(), "n.test");
  EXPECT_EQ(obs[3]["streamSettings"]["xhttpSettings"]["downloadSettings"]["address"].AsString(), "p.test");
  EXPECT_EQ(resolver.calls["s.test"], 1);
  // Legs c and d are ruled out before the lookup, not after it.
  EXPECT_EQ(resolver.calls.count("n.test") + resolver.calls.count("p.test"), 0u);
  std::string log = drainRouteLog();
  EXPECT_NE(log.find("[xray] pre-resolved 2 XHTTP downloadSettings address(es): the download leg dials its own "
                     "address"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("[xray] 1 XHTTP downloadSettings domain(s) left for the engine's own resolver: security none "
                     "and no xhttpSettings block to keep the Host header on"),
            std::string::npos);
}

TEST_F(ResolveTest, DownloadMemoRemembersCostlyFailures) {
  setXrayDownloadTiming({2000ms, 60000ms, 0ms});  // every failure counts as costly
  std::string in = R"({"outbounds":[{"protocol":"vless","settings":{"address":"192.0.2.1","port":443},
     "streamSettings":{"network":"xhttp","xhttpSettings":{"downloadSettings":{"address":"f.test","security":"tls"}}}}]})";
  xrayResolveServers(in);
  // Drops the lines of the first pass, so the message checked below must come from the second.
  drainRouteLog();
  xrayResolveServers(in);
  EXPECT_EQ(resolver.calls["f.test"], 1);
  EXPECT_NE(drainRouteLog().find("[xray] 1 XHTTP downloadSettings domain(s) left for the engine's own resolver "
                                 "without a lookup: it failed or timed out less than 1m0s ago"),
            std::string::npos);
  // Clears the remembered failure, so the third pass asks again and the count goes from 1 to 2.
  xrayDownloadLegNetworkChanged();
  xrayResolveServers(in);
  EXPECT_EQ(resolver.calls["f.test"], 2);
}

TEST(XrayResolve, HostKeyAndPinning) {
  EXPECT_EQ(xrayPinHostKey("  Edge.Example.TEST. "), "edge.example.test");
  // Only one trailing dot is removed, so ".." becomes "." and not an empty key.
  EXPECT_EQ(xrayPinHostKey(".."), ".");
  // The network name "gun" is handled as gRPC: the missing grpcSettings block is created to hold
  // the authority.
  ConfigNode grpc = J(R"({"network":"gun","security":"tls","tlsSettings":{}})");
  xrayPinDomain(grpc, "g.test");
  EXPECT_EQ(W(grpc), R"({"grpcSettings":{"authority":"g.test"},"network":"gun","security":"tls","tlsSettings":{"serverName":"g.test"}})");
  // A null block is replaced by an object under the spelling already present, and without TLS no
  // server name is added.
  ConfigNode split = J(R"({"network":"splithttp","splithttpSettings":null})");
  xrayPinDomain(split, "s.test");
  EXPECT_EQ(W(split), R"({"network":"splithttp","splithttpSettings":{"host":"s.test"}})");
}

}  // namespace
}  // namespace config
