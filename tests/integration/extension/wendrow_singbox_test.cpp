// Wendrow with the universal platform's tunnels, through its TUN in
// namespaces (the servers of pool_bed.h): a "singbox" options document whose
// URL-test group holds a VLESS-over-TLS member (v2ray) and a Shadowsocks
// member (ss-server), and the one-server "vless" and "hysteria2" nodes (the
// latter against our Hysteria 2 test server); and an "xray" tunnel whose leg
// is Hysteria 2 (plain, masked and hopping), on the same bed.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/integration/extension/pool_bed.h"

namespace {

using namespace std::chrono_literals;
using wendrowpool::LegState;
using wendrowpool::PoolBed;

const char* const kWsbHy2Password = "wsb-hy2-secret";

// Our Hysteria 2 test server in the server namespace, serving `ports` (a
// port or a range), with the Salamander mask when `salamander` is set.
std::unique_ptr<testsupport::Process> wsbStartHy2(const PoolBed& bed, const std::string& ports,
                                                  const std::string& salamander = "") {
  std::vector<std::string> argv = {HYSTERIA_SERVER_BINARY, "--listen", bed.server(), "--ports", ports, "--password",
                                   kWsbHy2Password, "--cert", bed.cert.certFile, "--key", bed.cert.keyFile};
  if (!salamander.empty()) argv.insert(argv.end(), {"--salamander", salamander});
  return std::make_unique<testsupport::Process>(argv, bed.srvNetns());
}

class WendrowSingbox : public wendrowpool::PoolBedTest {
 protected:
  WendrowSingbox() : PoolBedTest("WSB_SHOW_LOG") {}

  // The group's document: "auto" tests both members against the bed's page
  // every `interval`; `groupExtra` adds keys to the group.  `ownURL` false
  // leaves the group's "url" out (the profile's urlTestURL applies).
  std::string groupNode(const std::string& groupExtra = "", bool ownURL = true,
                        const std::string& interval = "10m") const {
    const std::string ip = bed.server();
    const std::string url = ownURL ? fmt::format(R"("url":"http://{0}:8080/page.txt",)", ip) : "";
    return fmt::format(
      R"({{"$type":"singbox","outbounds":[)"
      R"({{"type":"urltest","tag":"auto","outbounds":["px-a","px-c"],{7}"interval":"{8}"{6}}},)"
      R"({{"type":"vless","tag":"px-a","server":"{0}","server_port":{1},"uuid":"{2}",)"
      R"("tls":{{"enabled":true,"server_name":"server.test","certificate":{3}}}}},)"
      R"({{"type":"shadowsocks","tag":"px-c","server":"{0}","server_port":{4},"method":"chacha20-ietf-poly1305",)"
      R"("password":"{5}"}}],"route":{{"final":"auto"}}}})",
      ip, bed.legPort("px-a"), PoolBed::vlessUser(), enginetest::PemLinesJSON(bed.cert.caPEM), bed.legPort("px-c"),
      PoolBed::ssPassword(), groupExtra, url, interval);
  }

  // The group's URL tests that Wendrow's own log holds: when each began
  // to be reported, by outbound, and whether it answered.
  struct UrlTest {
    std::chrono::system_clock::time_point at;
    std::string outbound;
    bool ok = false;
  };
  std::vector<UrlTest> urlTests() const {
    std::vector<UrlTest> out;
    const std::string logs = testsupport::Run("cat " + bed.dir.File("logs") + "/*.log 2>/dev/null").output;
    size_t at = 0;
    for (size_t eol; at < logs.size(); at = eol + 1) {
      eol = logs.find('\n', at);
      if (eol == std::string::npos) eol = logs.size();
      const std::string line = logs.substr(at, eol - at);
      const bool ok = line.find(R"(msg="url test" group=auto )") != std::string::npos;
      if (!ok && line.find(R"(msg="url test failed" group=auto )") == std::string::npos) continue;
      size_t t = line.find("time="), o = line.find(" outbound=");
      if (t == std::string::npos || o == std::string::npos) continue;
      std::tm tm{};
      int ms = 0;
      if (sscanf(line.c_str() + t + 5, "%d-%d-%dT%d:%d:%d.%dZ", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour,
                 &tm.tm_min, &tm.tm_sec, &ms) != 7)
        continue;
      tm.tm_year -= 1900;
      tm.tm_mon -= 1;
      const size_t e = line.find(' ', o + 10);
      out.push_back({std::chrono::system_clock::from_time_t(timegm(&tm)) + std::chrono::milliseconds(ms),
                     line.substr(o + 10, e == std::string::npos ? std::string::npos : e - o - 10), ok});
    }
    return out;
  }
  // Waits (bounded) for a test of `outbound` reported after `after` with
  // the outcome `ok`; its time, or none.
  std::optional<std::chrono::system_clock::time_point> urlTestAfter(const std::string& outbound, bool ok,
                                                                    std::chrono::system_clock::time_point after,
                                                                    std::chrono::seconds within) const {
    std::optional<std::chrono::system_clock::time_point> found;
    testsupport::Eventually(
      [&] {
        for (const auto& t : urlTests())
          if (t.outbound == outbound && t.ok == ok && t.at > after) {
            found = t.at;
            return true;
          }
        return false;
      },
      within);
    return found;
  }

  // The member the route block names as connected ("" when none).
  std::string connectedMember() const {
    const std::string log = bed.RouteLog();
    size_t at = log.rfind("✓ Connected via: ");
    if (at == std::string::npos) return "";
    size_t eol = log.find('\n', at);
    const std::string line = log.substr(at, eol == std::string::npos ? std::string::npos : eol - at);
    for (const char* tag : {"px-a", "px-c"})
      if (line.find(std::string("[") + tag + "]") != std::string::npos) return tag;
    return "";
  }

  void expectPageAndName() {
    EXPECT_TRUE(bed.PageThrough(10));
    EXPECT_EQ(bed.App("dig +short +time=3 +tries=2 example.test").output, bed.server() + "\n");
  }
};

// The group's first selection is in place when the tunnel comes up; a page,
// a name over UDP and 50 MB byte for byte cross the tunnel; when the
// selected member's server is killed, new connections fall back to
// the other member without restarting Wendrow, and after three failures in
// a row the dead route is avoided.
TEST_F(WendrowSingbox, URLTestGroupCarriesPagesBulkAndDNSAndFallsBack) {
  // 50 MB of random bytes next to the page.
  ASSERT_TRUE(testsupport::Run("head -c 52428800 /dev/urandom > " + bed.dir.path() + "/www/big.bin").ok());
  const std::string want = testsupport::Run("sha256sum < " + bed.dir.path() + "/www/big.bin").output;

  ASSERT_TRUE(bed.StartWendrow(groupNode())) << bed.WendrowLog();
  // Built only once the group has a tested selection: the route block names it.
  ASSERT_TRUE(bed.LogShows("✓ Connected via: ", 10));
  const std::string selected = connectedMember();
  ASSERT_FALSE(selected.empty()) << bed.RouteLog();

  expectPageAndName();
  const auto got = bed.App("sh -c 'curl -sS --max-time 60 http://" + bed.server() + ":8080/big.bin | sha256sum'", 70);
  EXPECT_EQ(got.output, want);

  // The selected member's server is killed.
  const std::string other = selected == "px-a" ? "px-c" : "px-a";
  const int64_t otherBefore = bed.LegConnections(other);
  bed.StopLeg(selected);
  const size_t mark = bed.RouteLog().size();
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(bed.PageThrough(10)) << "fetch " << i << " falls back to " << other;
  EXPECT_GE(bed.LegConnections(other) - otherBefore, 3);
  EXPECT_TRUE(bed.LogShows("selected route " + selected + " failed 3 dials in a row", 10, mark));
  // The platform's own line for each failed dial stands in the core log.
  const std::string type = selected == "px-a" ? "vless" : "shadowsocks";
  EXPECT_TRUE(bed.LogShows("error: outbound/" + type + "[" + selected + "]: ", 5, mark)) << bed.RouteLog();
  EXPECT_TRUE(bed.PageThrough(10));
  // Once the group has tested its members again and selected the other,
  // `Wendrow status` names that member's server.
  const std::string otherServer = bed.server() + ":" + std::to_string(bed.legPort(other));
  EXPECT_TRUE(testsupport::Eventually([&] { return bed.Status().value("server", "") == otherServer; }, 30s))
      << bed.Status().dump() << bed.RouteLog().substr(mark);
  EXPECT_TRUE(bed.wendrow()->Running());
  EXPECT_TRUE(bed.StopWendrow()) << bed.WendrowLog();
}

// A group without its own "url" tests its members against the profile's
// "urlTestURL": here the bed's page, so the first selection is a tested,
// live member and the tunnel is up as fast as with the group's own URL.
TEST_F(WendrowSingbox, AGroupWithoutItsOwnURLTestsAgainstTheProfilesURL) {
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(bed.StartWendrow(groupNode("", false), {{"urlTestURL", "http://" + bed.server() + ":8080/page.txt"}}))
      << bed.WendrowLog();
  ASSERT_TRUE(bed.LogShows("✓ Connected via: ", 10));
  EXPECT_TRUE(bed.LogShows("responding path — RTT ", 5)) << bed.RouteLog();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s) << "the members were tested against another URL";
  EXPECT_TRUE(bed.PageThrough(10));
  EXPECT_TRUE(bed.StopWendrow()) << bed.WendrowLog();
}

// The selected member turns slow but keeps answering (a relay in front of
// its server holds every chunk 0.6 s each way): the supervisor's liveness
// probes through it run over the slow mark three times in a row, the core
// probes the other member, finds it more than twice as fast, and routes new
// connections around the slow one for 300 s; Wendrow keeps running.  The
// group's tolerance is wide, so its own re-tests keep the slow member
// selected and the move is the core's switch, not a new selection.
TEST_F(WendrowSingbox, ADegradedSelectionIsSwitchedAwayFrom) {
  ASSERT_TRUE(bed.StartWendrow(groupNode(R"(,"tolerance":10000)"))) << bed.WendrowLog();
  ASSERT_TRUE(bed.LogShows("✓ Connected via: ", 10));
  const std::string selected = connectedMember();
  ASSERT_FALSE(selected.empty()) << bed.RouteLog();
  const std::string other = selected == "px-a" ? "px-c" : "px-a";
  ASSERT_TRUE(bed.PageThrough(10));

  bed.slowHoldSec = 0.6;
  ASSERT_TRUE(bed.SetLeg(selected, LegState::slow));
  const size_t mark = bed.RouteLog().size();
  {
    auto traffic = bed.StartTraffic();  // the supervisor probes at its busy cadence
    ASSERT_TRUE(bed.LogShows("route " + selected + " severely degraded (", 60, mark)) << bed.RouteLog().substr(mark);
  }
  const std::string log = bed.RouteLog().substr(mark);
  EXPECT_NE(log.find("→ SEAMLESS switch: new connections via " + other + " ("), std::string::npos) << log;
  EXPECT_EQ(log.find("failed 3 dials in a row"), std::string::npos) << "slow is not dead\n" << log;

  // New connections leave through the other member.  The slow member's
  // server sees only the group's tests (after the supervisor's nudges),
  // every one of them with one of the other member, so the fetches show as
  // the other member's connections beyond the slow one's.  A fetch of the
  // traffic dialed before the switch may still be on its way to the slow
  // server (the relay connects only once it has accepted), so the counts
  // start once the slow one has held still for a second.
  int64_t slowBefore = bed.LegConnections(selected);
  for (int i = 0; i < 20; ++i) {
    std::this_thread::sleep_for(1s);
    const int64_t now = bed.LegConnections(selected);
    if (now == slowBefore) break;
    slowBefore = now;
  }
  const int64_t otherBefore = bed.LegConnections(other);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(bed.PageThrough(10)) << i;
  // The last test reaches the other member after the slow one when the slow
  // one comes first in the group: wait for it (a test gives up after 5 s).
  int64_t slowGot = 0, otherGot = 0;
  for (int i = 0; i < 50; ++i) {
    slowGot = bed.LegConnections(selected) - slowBefore;
    otherGot = bed.LegConnections(other) - otherBefore;
    if (otherGot - slowGot >= 3) break;
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_GE(otherGot - slowGot, 3) << "new connections to the slow member: " << slowGot << ", to the other: " << otherGot;
  EXPECT_TRUE(bed.wendrow()->Running());
  EXPECT_TRUE(bed.StopWendrow()) << bed.WendrowLog();
}

// A group in use under steady traffic (a page a second, spreading off)
// tests its members every 10 s interval, never back to back; when the
// selected member goes silent (its port dropped both ways) the next round
// finds it dead and new pages load again through the other member within
// two intervals; restored, the member is tested alive again within one.
TEST_F(WendrowSingbox, AGroupInUseTestsOnItsIntervalAndRoutesAroundASilencedMember) {
  using clock = std::chrono::system_clock;
  ASSERT_TRUE(bed.StartWendrow(groupNode("", true, "10s"))) << bed.WendrowLog();
  ASSERT_TRUE(bed.LogShows("✓ Connected via: ", 10));
  const std::string selected = connectedMember();
  ASSERT_FALSE(selected.empty()) << bed.RouteLog();
  const std::string other = selected == "px-a" ? "px-c" : "px-a";

  auto traffic = bed.StartTraffic();
  const auto steady = clock::now();
  std::this_thread::sleep_for(36s);
  for (const std::string& member : {selected, other}) {
    SCOPED_TRACE(member);
    std::vector<clock::time_point> at;
    for (const auto& t : urlTests())
      if (t.outbound == member && t.at > steady) at.push_back(t.at);
    EXPECT_GE(at.size(), 3u) << "tested every interval while the traffic runs";
    for (size_t i = 1; i < at.size(); ++i) {
      const auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(at[i] - at[i - 1]);
      EXPECT_GE(gap, 9s) << "test " << i << " came back to back";
      EXPECT_LE(gap, 12s) << "test " << i << " came late";
    }
  }

  ASSERT_TRUE(bed.SetLeg(selected, LegState::silenced));
  const auto silenced = clock::now();
  bool loaded = false;
  while (!loaded && clock::now() - silenced < 30s) loaded = bed.PageThrough(10);
  const auto took = std::chrono::duration_cast<std::chrono::seconds>(clock::now() - silenced);
  EXPECT_TRUE(loaded);
  EXPECT_LE(took, 20s) << "new pages load again within two intervals";
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(bed.PageThrough(5)) << "page " << i << " after the move";
  EXPECT_TRUE(urlTestAfter(selected, false, silenced, 15s)) << "the silenced member failed its test";

  ASSERT_TRUE(bed.SetLeg(selected, LegState::up));
  const auto restored = clock::now();
  auto alive = urlTestAfter(selected, true, restored, 15s);
  ASSERT_TRUE(alive) << "the restored member is tested alive again";
  EXPECT_LE(*alive - restored, 11s) << "within one interval";
  traffic.reset();
  EXPECT_TRUE(bed.wendrow()->Running());
  EXPECT_TRUE(bed.StopWendrow()) << bed.WendrowLog();
}

// The supervisor's re-dial with a fresh document from the backend whose
// exit never answers: the fresh instance is kept, parked, while the
// re-dial reports failure; the next re-dial finds it still silent and
// reverts to the confirmed document, which the backend's answer (the same
// fresh document) does not displace again; once the confirmed exit is back,
// pages go through it.
TEST_F(WendrowSingbox, AFreshDocumentWhoseExitNeverAnswersIsReverted) {
  const std::string ip = bed.server();
  const std::string confirmed = fmt::format(
    R"({{"$type":"singbox","outbounds":[{{"type":"vless","tag":"px-a","server":"{0}","server_port":{1},"uuid":"{2}",)"
    R"("tls":{{"enabled":true,"server_name":"server.test","certificate":{3}}}}}]}})",
    ip, bed.legPort("px-a"), PoolBed::vlessUser(), enginetest::PemLinesJSON(bed.cert.caPEM));
  const std::string silent = fmt::format(
    R"({{"$type":"singbox","outbounds":[{{"type":"shadowsocks","tag":"px-silent","server":"{0}","server_port":{1},)"
    R"("method":"chacha20-ietf-poly1305","password":"{2}"}}]}})",
    ip, bed.silentPort(), PoolBed::ssPassword());
  ASSERT_EQ(bed.StartBackend(silent), "");
  ASSERT_TRUE(bed.StartWendrow(confirmed, {{"reconnectPolicy", bed.BackendPolicy()}})) << bed.WendrowLog();
  ASSERT_TRUE(bed.PageThrough(10));

  const size_t from = bed.RouteLog().size();
  auto traffic = bed.StartTraffic();  // the supervisor probes at its busy cadence
  ASSERT_TRUE(bed.SetLeg("px-a", LegState::silenced));
  const std::string noAnswer = "box rebuilt but the fresh exit did NOT answer a liveness probe";
  ASSERT_TRUE(bed.LogShows(noAnswer, 120, from)) << bed.RouteLog().substr(from);
  ASSERT_TRUE(bed.LogShows("the parked fresh config still does not answer a liveness probe — reverting to the "
                           "last-known-good config",
                           120, from))
    << bed.RouteLog().substr(from);
  {
    // The fresh document was built once: the revert's re-dial was the
    // second, with the confirmed one.
    const std::string log = bed.RouteLog().substr(from);
    const size_t first = log.find(noAnswer);
    EXPECT_LT(first, log.find("reverting to the last-known-good config"));
    EXPECT_EQ(log.find("reverting to the last-known-good config", log.find("reverting to the last-known-good config") + 1),
              std::string::npos)
      << log;
  }

  ASSERT_TRUE(bed.SetLeg("px-a", LegState::up));
  const int64_t before = bed.LegConnections("px-a");
  bool carried = false;
  for (int i = 0; i < 60 && !carried; ++i) carried = bed.PageThrough(5);
  EXPECT_TRUE(carried) << bed.RouteLog().substr(from);
  EXPECT_TRUE(bed.PageThrough(5));
  EXPECT_GT(bed.LegConnections("px-a"), before) << "the confirmed exit carries the pages";
  EXPECT_GE(bed.BackendAnswers(), 2);
  traffic.reset();
  EXPECT_TRUE(bed.wendrow()->Running());
  EXPECT_TRUE(bed.StopWendrow()) << bed.WendrowLog();
}

// The one-server forms: a "vless" node to the VLESS-over-TLS server and a
// "hysteria2" node to the Hysteria 2 test server, each a page and a name.
// Both trust the bed's test root through the system store.
TEST_F(WendrowSingbox, VLESSAndHysteria2NodesCarryAPageAndDNS) {
  bed.dir.Write("roots.pem", bed.cert.caPEM);
  bed.wendrowEnv = {"SSL_CERT_FILE=" + bed.dir.File("roots.pem")};
  const std::string ip = bed.server();

  const std::string vless =
    fmt::format(R"({{"$type":"vless","server":"{}","port":{},"uuid":"{}","tls":{{"enabled":true,"sni":"server.test"}}}})",
                ip, bed.legPort("px-a"), PoolBed::vlessUser());
  ASSERT_TRUE(bed.StartWendrow(vless)) << bed.WendrowLog();
  EXPECT_TRUE(bed.LogShows("✓ Connected via: VLESS → " + ip + ":" + std::to_string(bed.legPort("px-a")), 5));
  expectPageAndName();
  ASSERT_TRUE(bed.StopWendrow()) << bed.WendrowLog();

  const uint16_t hyPort = testsupport::FreePort(false);
  auto hy = wsbStartHy2(bed, std::to_string(hyPort));
  ASSERT_TRUE(testsupport::Eventually([&] { return hy->Log().find("listening") != std::string::npos; }))
    << hy->Log();
  const std::string hy2 = fmt::format(
    R"({{"$type":"hysteria2","server":"{}","port":{},"password":"{}","tls":{{"enabled":true,"sni":"server.test"}}}})",
    ip, hyPort, kWsbHy2Password);
  ASSERT_TRUE(bed.StartWendrow(hy2)) << bed.WendrowLog();
  EXPECT_TRUE(bed.LogShows("✓ Connected via: Hysteria2 → " + ip + ":" + std::to_string(hyPort), 5));
  expectPageAndName();
  EXPECT_TRUE(bed.StopWendrow()) << bed.WendrowLog();
}

// A "vless" node that cannot work says why on the first line of the failed
// start: its server's CA is not in the trust store, or the server refuses
// the user id.
TEST_F(WendrowSingbox, AVLESSNodeThatFailsSaysWhyFirst) {
  const std::string ip = bed.server();
  auto vless = [&](const std::string& uuid) {
    return fmt::format(R"({{"$type":"vless","server":"{}","port":{},"uuid":"{}","tls":{{"enabled":true,"sni":"server.test"}}}})",
                       ip, bed.legPort("px-a"), uuid);
  };
  bed.dir.Write("roots.pem", bed.cert.caPEM);
  bed.dir.Write("no-roots.pem", "");
  struct Case {
    const char* name;
    std::string roots, uuid, first;
  } cases[] = {
      {"untrusted CA", bed.dir.File("no-roots.pem"), PoolBed::vlessUser(),
       "Wendrow: the tunnel did not start: the server's certificate is not trusted for this name"},
      {"wrong user id", bed.dir.File("roots.pem"), "0f3c6a52-1d0e-4b8e-8d8f-2a7c1b9e4d33",
       "Wendrow: the tunnel did not start: the server closed the connection without an answer: it refused the "
       "authentication (a wrong password, key or user id?)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bed.wendrowEnv = {"SSL_CERT_FILE=" + c.roots};
    EXPECT_FALSE(bed.StartWendrow(vless(c.uuid))) << bed.WendrowLog();
    EXPECT_TRUE(testsupport::Eventually([&] { return !bed.wendrow()->Running(); }, 60s));
    const std::string log = bed.WendrowLog();
    const auto at = log.find("Wendrow: the tunnel did not start");
    ASSERT_NE(at, std::string::npos) << log;
    EXPECT_EQ(log.substr(at, c.first.size()), c.first) << log;
    const std::string route = bed.RouteLog();
    EXPECT_GT(route.rfind("✗ The tunnel did not start: "), route.rfind("✓ Connected via: ")) << route;
  }
  bed.wendrowEnv.clear();
}

// The Hysteria 2 leg of an "xray" tunnel, as a user writes it: plain,
// behind a Salamander mask, or hopping across a range of ports.
struct WsbHy2Leg {
  const char* name;
  std::string salamander;  // the mask's password; empty: none
  int ports = 1;           // > 1: the server serves the range; the leg hops every 5 s
};

// The leg's "xray" node.  It announces a download rate, so the server
// sends with Brutal.
std::string wsbHy2Node(const PoolBed& bed, uint16_t port, const std::string& ports, const WsbHy2Leg& leg) {
  std::string quic = R"("congestion":"brutal","brutalUp":"100 mbps","brutalDown":"200 mbps")";
  if (leg.ports > 1) quic += fmt::format(R"(,"udpHop":{{"ports":"{}","interval":"5"}})", ports);
  std::string mask;
  if (!leg.salamander.empty()) {
    mask = fmt::format(R"("udp":[{{"type":"salamander","settings":{{"password":"{}"}}}}],)", leg.salamander);
  }
  return fmt::format(
    R"({{"$type":"xray","outbounds":[{{"tag":"hy","protocol":"hysteria","settings":{{"version":2,"address":"{}","port":{}}},)"
    R"("streamSettings":{{"network":"hysteria","security":"tls","tlsSettings":{{"serverName":"server.test",)"
    R"("certificates":[{{"usage":"verify","certificate":{}}}]}},"hysteriaSettings":{{"version":2,"auth":"{}"}},)"
    R"("finalmask":{{{}"quicParams":{{{}}}}}}}}}]}})",
    bed.server(), port, enginetest::PemLinesJSON(bed.cert.caPEM), kWsbHy2Password, mask, quic);
}

// Datagrams that reached each UDP port of the server namespace's counting
// table (the hop test's), by port.
std::map<uint16_t, int64_t> wsbPacketsByPort(const PoolBed& bed) {
  std::map<uint16_t, int64_t> out;
  auto r = testsupport::Run("ip netns exec " + bed.srvNetns() + " nft -j list chain inet wsbhop count");
  auto doc = nlohmann::json::parse(r.output, nullptr, false);
  if (!doc.is_object() || !doc["nftables"].is_array()) return out;
  for (const auto& item : doc["nftables"]) {
    const auto rule = item.value("rule", nlohmann::json());
    if (!rule.is_object()) continue;
    const std::string port = rule.value("comment", "");
    for (const auto& e : rule["expr"]) {
      if (!e.contains("counter") || port.empty()) continue;
      out[static_cast<uint16_t>(std::stoi(port))] = e["counter"].value("packets", int64_t{0});
    }
  }
  return out;
}

// An "xray" tunnel with one Hysteria 2 leg, plain, masked and hopping: a
// page, a name over UDP and 50 MB byte for byte each.  The hopping leg's
// download is held to 5 MB/s, so it spans two of its 5 s hops; the
// server namespace counts the datagrams each port of the range receives,
// and at least two ports carry the download's acknowledgements.
TEST_F(WendrowSingbox, AnXrayHysteria2LegCarriesAPageBulkAndDNS) {
  ASSERT_TRUE(testsupport::Run("head -c 52428800 /dev/urandom > " + bed.dir.path() + "/www/big.bin").ok());
  const std::string want = testsupport::Run("sha256sum < " + bed.dir.path() + "/www/big.bin").output;
  const std::string ip = bed.server();
  for (const WsbHy2Leg& leg : {WsbHy2Leg{"plain", "", 1}, WsbHy2Leg{"salamander", "wsb-mask", 1},
                               WsbHy2Leg{"hopping", "", 10}}) {
    SCOPED_TRACE(leg.name);
    // The server namespace is the test's own: any port is free there.
    const uint16_t port = leg.ports > 1 ? 20000 : testsupport::FreePort(false);
    const std::string ports = leg.ports > 1 ? fmt::format("{}-{}", port, port + leg.ports - 1) : std::to_string(port);
    auto hy = wsbStartHy2(bed, ports, leg.salamander);
    ASSERT_TRUE(testsupport::Eventually([&] { return hy->Log().find("listening") != std::string::npos; }))
      << hy->Log();
    std::string limit;
    if (leg.ports > 1) {
      std::string rules;
      for (int p = port; p < port + leg.ports; ++p) {
        rules += fmt::format("    udp dport {0} counter comment \"{0}\"\n", p);
      }
      bed.dir.Write("hop.nft", "table inet wsbhop\ndelete table inet wsbhop\ntable inet wsbhop {\n  chain count {\n"
                               "    type filter hook input priority -10; policy accept;\n" + rules + "  }\n}\n");
      const std::string load = "ip netns exec " + bed.srvNetns() + " nft -f " + bed.dir.File("hop.nft") + " 2>&1";
      ASSERT_TRUE(testsupport::Run(load).ok());
      limit = "--limit-rate 5M ";
    }
    ASSERT_TRUE(bed.StartWendrow(wsbHy2Node(bed, port, ports, leg))) << bed.WendrowLog() << hy->Log();
    EXPECT_TRUE(bed.LogShows("✓ Connected via: ", 10));
    expectPageAndName();
    const auto before = wsbPacketsByPort(bed);
    const auto got =
      bed.App("sh -c 'curl -sS --max-time 60 " + limit + "http://" + ip + ":8080/big.bin | sha256sum'", 70);
    EXPECT_EQ(got.output, want);
    if (leg.ports > 1) {
      // Ports that took more than stray keep-alives while the download ran.
      std::vector<uint16_t> carried;
      for (const auto& [p, n] : wsbPacketsByPort(bed)) {
        auto was = before.find(p);
        if (n - (was == before.end() ? 0 : was->second) > 100) carried.push_back(p);
      }
      EXPECT_GE(carried.size(), 2u) << "the leg hopped while the download ran; server: " << hy->Log();
    }
    EXPECT_TRUE(bed.StopWendrow()) << bed.WendrowLog();
  }
}

}  // namespace
